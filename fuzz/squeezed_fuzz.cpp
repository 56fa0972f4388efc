// libFuzzer target: arbitrary bytes as a squeezed single file: the header
// with its name and the squeezed-tree decoder with the byte sum.
// Output is capped at 1 MiB.
#include "unpack/arc/CUnpackQ.h"

#include "ReaderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FuzzOneReader<CUnpackQ>(data, size);
}
