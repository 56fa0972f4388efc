// FSockAddr: conversions between the address value, the system's socket
// addresses and text.

#include "net/socket/FSockAddr.h"

#include <arpa/inet.h>

#include <cstring>

#include "core/text/Ipv4Text.h"

void FSockAddr::Clear() {
    m_length = 0;
    // Clearing the whole union also zeroes the padding and the bytes past an IPv4 address, so
    // SameBytes compares known contents after SetIPv4.
    memset(&m_addr, 0, sizeof(m_addr));
}

void FSockAddr::SetIPv4(u32 address, u16 port) {
    Clear();
    m_length = kIPv4Length;
    m_addr.v4.sin_family = AF_INET;
    m_addr.v4.sin_port = htons(port);
    m_addr.v4.sin_addr.s_addr = htonl(address);
}

void FSockAddr::SetFromSystem(const sockaddr* address, u64 length) {
    Clear();
    if (!address || (length != kIPv4Length && length != kIPv6Length)) return;
    // Both accepted lengths are the size of a union member, so the copy cannot run past the
    // storage. The length alone decides later which member is read.
    memcpy(&m_addr, address, length);
    m_length = length;
}

FString_G FSockAddr::ToString() const {
    char text[INET6_ADDRSTRLEN] = "0.0.0.0";
    if (IsIPv4()) {
        // The stored address is in network order, so its bytes already lie in the order the dotted
        // text needs.
        FormatDottedQuad(reinterpret_cast<const u8*>(&m_addr.v4.sin_addr), text);
    } else if (IsIPv6()) {
        inet_ntop(AF_INET6, &m_addr.v6.sin6_addr, text, sizeof(text));
    }
    FString_G result;
    result.AssignCStr(text);
    return result;
}

u16 FSockAddr::GetPort() const {
    if (IsIPv4()) return ntohs(m_addr.v4.sin_port);
    if (IsIPv6()) return ntohs(m_addr.v6.sin6_port);
    return 0;
}

void FSockAddr::SetPort(u16 port) {
    if (IsIPv4()) m_addr.v4.sin_port = htons(port);
    if (IsIPv6()) m_addr.v6.sin6_port = htons(port);
}

u32 FSockAddr::GetIPv4() const { return IsIPv4() ? ntohl(m_addr.v4.sin_addr.s_addr) : 0; }

bool FSockAddr::SameHost(const FSockAddr& other) const {
    if (m_length != other.m_length) return false;
    if (IsIPv4()) return m_addr.v4.sin_addr.s_addr == other.m_addr.v4.sin_addr.s_addr;
    if (IsIPv6()) return memcmp(&m_addr.v6.sin6_addr, &other.m_addr.v6.sin6_addr, 16) == 0;
    // Equal lengths that are neither IPv4 nor IPv6 mean two empty addresses, which count as the
    // same host.
    return true;
}

bool FSockAddr::SameBytes(const FSockAddr& other) const {
    // Unlike SameHost this includes the port, and two empty addresses are equal because zero bytes
    // are compared.
    return m_length == other.m_length && memcmp(&m_addr, &other.m_addr, m_length) == 0;
}
