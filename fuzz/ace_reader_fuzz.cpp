// libFuzzer target: arbitrary bytes as an ACE archive: the search for the
// main header, the header walk with its CRC and widening, and the
// extraction of every item (with a password for inputs of odd length).
// Output is capped at 1 MiB per item.
#include "unpack/ace/CUnpackAce.h"

#include "ReaderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FuzzOneReader<CUnpackAce>(data, size, (size & 1) != 0 ? "pw" : nullptr);
}
