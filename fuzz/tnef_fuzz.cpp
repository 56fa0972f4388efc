// libFuzzer target: arbitrary bytes as a TNEF stream: the attribute walk, the name rules and the attachment copy.
// Output is capped at 1 MiB per item.
#include "unpack/tnef/CUnpackTnef.h"

#include "ReaderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FuzzOneReader<CUnpackTnef>(data, size);
}
