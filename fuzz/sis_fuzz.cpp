// libFuzzer target: arbitrary bytes as a Symbian installation file: the
// header, the file records in every language, and the stored or
// zlib-compressed data of each item. Output is capped at 1 MiB per item.
#include "unpack/sis/CUnpackSis.h"

#include "ReaderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FuzzOneReader<CUnpackSis>(data, size);
}
