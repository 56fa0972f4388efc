// Address ranges that count as local or private.

#include "net/socket/AddressScope.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include "net/socket/NetEnvironment.h"

namespace {

// Sorts addresses by testing them against fixed ranges and this machine's interface addresses. An
// IPv6 address that carries an IPv4 address in its last four bytes is unpacked and judged by the
// IPv4 rules, so both forms get the same answer. IsWithinTargetScope turns the two predicates into
// a yes or no for a given scope. The literal functions at the end work on the host text alone and
// look up no name.
struct Range {
    // Must have no bit outside mask, or the masked compare could not match.
    u32 network;
    u32 mask;
};

constexpr Range kPrivateIPv4[] = {
    {0x00000000u, 0xFF000000u},  // 0.0.0.0/8
    {0x0A000000u, 0xFF000000u},  // 10/8
    {0x64400000u, 0xFFC00000u},  // 100.64/10, carrier-grade NAT
    {0x7F000000u, 0xFF000000u},  // 127/8
    {0xA9FE0000u, 0xFFFF0000u},  // 169.254/16
    {0xAC100000u, 0xFFF00000u},  // 172.16/12
    {0xC0A80000u, 0xFFFF0000u},  // 192.168/16
};

}  // namespace

bool IsPrivateOrLocalIPv4(u32 address) {
    for (const Range& r : kPrivateIPv4)
        if ((address & r.mask) == r.network) return true;
    return IsLocalInterfaceAddress(address);
}

bool IsPrivateOrLocalAddress(const FSockAddr& address) {
    if (address.IsIPv4()) return IsPrivateOrLocalIPv4(address.GetIPv4());
    // Neither family, such as an empty address: counted as private, so kPublicOnly refuses it.
    if (!address.IsIPv6()) return true;
    const u8* b = address.GetV6()->sin6_addr.s6_addr;
    static const u8 kZero[12] = {};
    // ::a.b.c.d (including :: and ::1) and ::ffff:a.b.c.d carry an IPv4
    // address in their last four bytes.
    if (memcmp(b, kZero, 10) == 0 && ((b[10] == 0 && b[11] == 0) || (b[10] == 0xFF && b[11] == 0xFF))) {
        const u32 v4 = static_cast<u32>(b[12]) << 24 | static_cast<u32>(b[13]) << 16 |
                       static_cast<u32>(b[14]) << 8 | b[15];
        return IsPrivateOrLocalIPv4(v4);
    }
    // The mask drops the lowest bit, so a first byte of 0xFC or 0xFD matches.
    if ((b[0] & 0xFE) == 0xFC) return true;                   // fc00::/7 unique local
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;   // fe80::/10 link-local
    // The machine's own global IPv6 addresses lead to its own ports.
    return IsCurrentInterfaceAddress(address.Get());
}

namespace {

// The IPv4 address carried by ::a.b.c.d or ::ffff:a.b.c.d; false for other
// IPv6 addresses.
bool EmbeddedIPv4(const u8* b, u32& v4) {
    static const u8 kZero[10] = {};
    if (memcmp(b, kZero, 10) != 0 || !((b[10] == 0 && b[11] == 0) || (b[10] == 0xFF && b[11] == 0xFF))) return false;
    v4 = static_cast<u32>(b[12]) << 24 | static_cast<u32>(b[13]) << 16 | static_cast<u32>(b[14]) << 8 | b[15];
    return true;
}

bool IsGatewayLocalIPv4(u32 address) {
    return (address >> 24) == 0 || (address >> 24) == 127 || (address & 0xFFFF0000u) == 0xA9FE0000u ||
           IsLocalInterfaceAddress(address);
}

}  // namespace

bool IsGatewayLocalAddress(const FSockAddr& address) {
    if (address.IsIPv4()) return IsGatewayLocalIPv4(address.GetIPv4());
    if (!address.IsIPv6()) return true;
    const u8* b = address.GetV6()->sin6_addr.s6_addr;
    u32 v4 = 0;
    if (EmbeddedIPv4(b, v4)) return IsGatewayLocalIPv4(v4);
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10 link-local
    return IsCurrentInterfaceAddress(address.Get());
}

bool IsWithinTargetScope(const FSockAddr& address, TargetScope scope) {
    switch (scope) {
        case TargetScope::kAny:
            return true;
        case TargetScope::kNotGatewayLocal:
            return !IsGatewayLocalAddress(address);
        case TargetScope::kPublicOnly:
            return !IsPrivateOrLocalAddress(address);
    }
    // Reached only for a scope value without a case above: nothing is admitted.
    return false;
}

namespace {

// The address of a literal (brackets allowed around IPv6): its family, or
// 0 when host is no literal.
int ParseAddressLiteral(const char* host, u8 numeric[16]) {
    if (host == nullptr) return 0;
    char text[64];
    size_t length = strlen(host);
    if (length > 2 && host[0] == '[' && host[length - 1] == ']') {
        host++;
        length -= 2;
    }
    // No literal is lost here: the longest IPv6 text form has 45 characters.
    if (length >= sizeof text) return 0;
    memcpy(text, host, length);
    text[length] = '\0';
    if (inet_pton(AF_INET, text, numeric) == 1) return AF_INET;
    if (inet_pton(AF_INET6, text, numeric) == 1) return AF_INET6;
    return 0;
}

}  // namespace

bool IsAddressLiteral(const char* host) {
    u8 numeric[16];
    return ParseAddressLiteral(host, numeric) != 0;
}

bool AddressLiteralNames(const char* host, const FSockAddr& address) {
    u8 numeric[16];
    const int family = ParseAddressLiteral(host, numeric);
    // inet_pton writes network byte order, as sin_addr holds it, so the raw bytes can be compared.
    if (family == AF_INET) return address.IsIPv4() && memcmp(&address.GetV4()->sin_addr, numeric, 4) == 0;
    if (family == AF_INET6) return address.IsIPv6() && memcmp(&address.GetV6()->sin6_addr, numeric, 16) == 0;
    return false;
}
