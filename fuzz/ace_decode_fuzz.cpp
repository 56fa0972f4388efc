// libFuzzer target: arbitrary bytes through the ACE decoders without the
// header walk in the way. Byte 0 picks the compression type (bits 0-1:
// stored, LZ77, blocked, unknown), the dictionary exponent (bits 2-5, taken
// as 1 to 12) and encryption (bit 7); bytes 1-2 the unpacked size; the rest
// is the packed data behind a main header and a file header made for it.
// The blocked coder reaches its filters, sound and picture modes through
// the mode switches in the data. Nothing may crash, leak or read out of
// bounds, and output stays under the cap.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "ReaderFuzz.h"
#include "core/text/Checksum.h"
#include "unpack/ace/CUnpackAce.h"

namespace {

void Le(std::string* s, size_t at, u64 v, int bytes) {
    for (int i = 0; i < bytes; i++) (*s)[at + i] = char(v >> (8 * i));
}

std::string Header(const std::string& body) {
    std::string h(4, '\0');
    Le(&h, 2, body.size(), 2);
    Le(&h, 0, Crc32Update(body.data(), body.size(), 0xFFFFFFFF) & 0xFFFF, 2);
    return h + body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    u32 compression = data[0] & 3;  // type 3: unknown, writes nothing
    // Windows of 2 KiB to 4 MiB: the 1 KiB window and those above 4 MiB
    // differ only in a mask and the 8 MiB output piece, and each such
    // calloc'd block cost most of an input's time under ASan.
    u32 exponent = 1 + ((data[0] >> 2) & 15) % 12;
    bool encrypted = (data[0] & 0x80) != 0;
    u32 unpacked = u32(data[1]) | u32(data[2]) << 8;
    std::string packed(reinterpret_cast<const char*>(data + 3), size - 3);
    std::string main = Header(std::string("\0\0\0**ACE**\x14\x14\x02", 13) + std::string(11, '\0'));
    std::string body(39, '\0');
    body[0] = 3;
    Le(&body, 1, 0x0005 | (encrypted ? 0x4000 : 0), 2);
    Le(&body, 3, packed.size(), 8);
    Le(&body, 11, unpacked, 8);
    body[31] = char(compression);
    Le(&body, 33, exponent, 2);
    Le(&body, 37, 1, 2);
    std::string archive = main + Header(body + "f") + packed;
    return FuzzOneReader<CUnpackAce>(reinterpret_cast<const uint8_t*>(archive.data()), archive.size(),
                                     encrypted ? "pw" : nullptr);
}
