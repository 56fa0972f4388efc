/*
 * Renders a binary Windows SID as text, after checking that the value is long enough for the
 * sub-authorities it announces.
 */
#include "access/auth/SidText.h"

#include "core/strings/FString.h"

namespace {

constexpr u32 kMaxSubAuthorities = 8;

}  // namespace

bool FormatSidText(const u8* data, u32 length, FString& out) {
    if (data == nullptr || length < 8 || data[0] != 1)
        return false;
    u32 count = data[1];
    if (count > kMaxSubAuthorities)
        count = kMaxSubAuthorities;
    // Five sub-authorities need 8 + 4 * 5 = 28 bytes; bytes beyond that are ignored.
    if (length < 8 + 4 * count)
        return false;
    unsigned long long authority = 0;
    for (u32 i = 2; i < 8; ++i)
        authority = (authority << 8) | data[i];
    out.Format("S-1-%llu", authority);
    for (u32 i = 0; i < count; ++i) {
        const u8* p = data + 8 + 4 * i;
        // Assembled byte by byte, so host byte order and alignment do not matter: 20 02 00 00
        // gives 544.
        const u32 sub = static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
                        static_cast<u32>(p[3]) << 24;
        out.AppendFormat("-%u", sub);
    }
    return true;
}
