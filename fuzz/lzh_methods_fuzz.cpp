// libFuzzer target: arbitrary bytes through the LHA and ARJ decoders
// without a header walk in the way. Byte 0 picks the method (the eleven
// LHA methods with data, then ARJ methods 1 to 4), bytes 1-2 the unpacked
// size; the rest is the packed data behind a header made for it. Nothing
// may crash, leak or read out of bounds, and output stays under the cap.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ReaderFuzz.h"
#include "unpack/arj/CUnpackArj.h"
#include "unpack/lha/CUnpackLHA.h"

namespace {

void Le(std::string* s, size_t at, u32 v, int bytes) {
    for (int i = 0; i < bytes; i++) (*s)[at + i] = char(v >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    static const char* kLha[] = {"-lh1-", "-lh2-", "-lh3-", "-lh4-", "-lh5-", "-lh6-",
                                 "-lh7-", "-lzs-", "-lz5-", "-lz4-", "-lh0-"};
    u32 pick = data[0] % 15, unpacked = u32(data[1]) | u32(data[2]) << 8;
    std::string packed(reinterpret_cast<const char*>(data + 3), size - 3), archive;
    if (pick < 11) {
        std::string h(26, '\0');  // level 2, no extension headers
        Le(&h, 0, 26, 2);
        memcpy(&h[2], kLha[pick], 5);
        Le(&h, 7, u32(packed.size()), 4);
        Le(&h, 11, unpacked, 4);
        h[20] = 2;
        archive = h + packed + '\0';
        return FuzzOneReader<CUnpackLHA>(reinterpret_cast<const uint8_t*>(archive.data()), archive.size());
    }
    // ARJ: main header, one entry, end header.
    auto header = [](u8 type, u8 method, u32 packedSize, u32 size) {
        std::string basic(30, '\0');
        basic[0] = 30;
        basic[5] = char(method);
        basic[6] = char(type);
        Le(&basic, 12, packedSize, 4);
        Le(&basic, 16, size, 4);
        basic += std::string("f\0\0", 3);
        std::string h("\x60\xEA\0\0", 4);
        Le(&h, 2, u32(basic.size()), 2);
        return h + basic + std::string(6, '\0');
    };
    archive = header(2, 0, 0, 0) + header(0, u8(pick - 10), u32(packed.size()), unpacked) + packed +
              std::string("\x60\xEA\0\0", 4);
    return FuzzOneReader<CUnpackArj>(reinterpret_cast<const uint8_t*>(archive.data()), archive.size());
}
