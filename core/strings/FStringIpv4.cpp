// FString dotted IPv4 addresses and masks (configuration values, headers,
// FTP replies): untrusted text. Values are host order, first number in the
// top byte. Numbers never wrap: above 255 is an error however many digits.

#include "core/strings/FString.h"

namespace {

bool IsDigit(u8 c) { return c >= '0' && c <= '9'; }

}  // namespace

u32 FString::ParseIPv4At(u32& address, u32 pos) const {
    u32 p = pos;
    u32 value = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (p >= m_len || m_buf[p] != '.') return 0;
            ++p;
        }
        u32 octet = 0;
        u32 start = p;
        for (; p < m_len && IsDigit(m_buf[p]); ++p) {
            octet = octet * 10 + (m_buf[p] - '0');
            if (octet > 255) return 0;
        }
        if (p == start) return 0;
        value = value << 8 | octet;
    }
    address = value;
    return p - pos;
}

u32 FString::ParseIPv4MaskAt(u32& address, u32& mask, u32 pos) const {
    u32 addr;
    u32 used = ParseIPv4At(addr, pos);
    if (used == 0) return 0;
    u32 p = pos + used;
    if (p >= m_len || m_buf[p] != '/') {
        address = addr;
        mask = 0xFFFFFFFFu;
        return used;
    }
    ++p;
    u32 m;
    u32 maskUsed = ParseIPv4At(m, p);
    if (maskUsed == 0) {
        // A prefix length: one or two digits, at most 32.
        u32 prefix = 0;
        for (; maskUsed < 3 && p + maskUsed < m_len && IsDigit(m_buf[p + maskUsed]); ++maskUsed)
            prefix = prefix * 10 + (m_buf[p + maskUsed] - '0');
        if (maskUsed == 0 || maskUsed == 3 || prefix > 32) return 0;
        m = prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
    }
    address = addr;
    mask = m;
    return used + 1 + maskUsed;
}
