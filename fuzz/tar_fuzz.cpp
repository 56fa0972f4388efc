// libFuzzer target: arbitrary bytes as a tar archive: the header walk and the stored copy of every member.
// Output is capped at 1 MiB per item.
#include "unpack/tar/CUnpackTar.h"

#include "ReaderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FuzzOneReader<CUnpackTar>(data, size);
}
