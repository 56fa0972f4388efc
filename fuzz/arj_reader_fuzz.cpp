// libFuzzer target: arbitrary bytes as an ARJ archive: the header walk and
// the extraction of every listed entry (stored, Huffman, fastest). Output
// is capped at 1 MiB per entry.
#include "unpack/arj/CUnpackArj.h"

#include "ReaderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FuzzOneReader<CUnpackArj>(data, size);
}
