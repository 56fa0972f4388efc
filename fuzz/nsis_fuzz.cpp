// libFuzzer target: arbitrary bytes as an NSIS installer at offset 0: the
// first header and layout choice, the stored, deflate, bzip2 and LZMA
// header and file blocks (solid or not), the command table, the string
// expansion and the script. Output is capped at 1 MiB per item.
#include "unpack/nsis/CUnpackNsis.h"

#include "ReaderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FuzzOneReader<CUnpackNsis>(data, size);
}
