// libFuzzer target: arbitrary bytes as a 7z archive: the header parser
// (plain, encoded, encrypted with a fixed password, the recovery search) and
// the decoder chains of every listed file.
// Output is capped at 1 MiB per item.
#include "unpack/sevenzip/CUnpack7z.h"

#include "ReaderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FuzzOneReader<CUnpack7z>(data, size, "password");
}
