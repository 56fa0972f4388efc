// libFuzzer target: arbitrary bytes as a ZOO archive: the directory chain and the stored, LZW and LZH
// decoders.
// Output is capped at 1 MiB per item.
#include "unpack/zoo/CUnpackZoo.h"

#include "ReaderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FuzzOneReader<CUnpackZoo>(data, size);
}
