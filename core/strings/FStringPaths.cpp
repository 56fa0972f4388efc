// FString path normalisation and the hex dump of the network debug log.

#include <cstring>

#include "core/strings/FString.h"
#include "core/text/CodecChars.h"

// Bit 0 enables the whole operation; bit 1 then chooses whether the path ends in a slash. With
// flags 3, "a\b" becomes "a/b/" and an empty string becomes "/". With flags 1, "a/b/" becomes
// "a/b", and just one trailing slash is cut.
void FString::NormalizeSlashes(u32 flags) {
    if ((flags & 1) == 0) return;
    ReplaceChar('\\', '/');
    bool endsInSlash = m_len > 0 && m_buf[m_len - 1] == '/';
    if (flags & 2) {
        if (!endsInSlash) AppendChar('/');
    } else if (endsInSlash) {
        CutRight(1);
    }
}

FString FString::HexDump(const void* data, u32 length) {
    // 48 columns of hex, a space, 16 text columns from 49, then CR and LF at 65 and 66.
    static constexpr u32 kLine = 67;
    FString out;
    if (length == 0) return out;
    const u8* p = static_cast<const u8*>(data);
    // Rounds up without adding to length, which could wrap: 17 bytes need 2 lines.
    u32 lines = length / 16 + (length % 16 != 0);
    out.GrowFor(u64{lines} * kLine);
    u8* line = out.m_buf;
    for (u32 off = 0; off < length; off += 16, line += kLine) {
        // Blanks the line first, so a short last row keeps its full width and its text column.
        std::memset(line, ' ', kLine - 2);
        u32 n = length - off < 16 ? length - off : 16;
        for (u32 i = 0; i < n; i++) {
            u8 b = p[off + i];
            line[i * 3] = static_cast<u8>(HexDigitUpper(b >> 4));
            line[i * 3 + 1] = static_cast<u8>(HexDigitUpper(b));
            line[49 + i] = b < 32 || b >= 128 ? '.' : b;
        }
        line[kLine - 2] = '\r';
        line[kLine - 1] = '\n';
    }
    out.m_len = lines * kLine;
    return out;
}
