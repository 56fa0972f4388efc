// libFuzzer target: arbitrary bytes as an ARC archive: the entry chain and
// the stored, packed, squeezed, crunched and squashed decoders.
// Output is capped at 1 MiB per item.
#include "unpack/arc/CUnpackArc.h"

#include "ReaderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FuzzOneReader<CUnpackArc>(data, size);
}
