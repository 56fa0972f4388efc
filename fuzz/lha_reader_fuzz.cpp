// libFuzzer target: arbitrary bytes as an LHA archive: the header walk of
// levels 0 to 2 and the extraction of every listed item by its method.
// Output is capped at 1 MiB per item.
#include "unpack/lha/CUnpackLHA.h"

#include "ReaderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FuzzOneReader<CUnpackLHA>(data, size);
}
