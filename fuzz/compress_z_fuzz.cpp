// libFuzzer target: arbitrary bytes as a Unix compress (.Z) file: the LZW decoder.
// Output is capped at 1 MiB per item.
#include "unpack/compress/CUnpackZ.h"

#include "ReaderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FuzzOneReader<CUnpackZ>(data, size);
}
