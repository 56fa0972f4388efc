#pragma once
// FSockAddr: the socket address value that all socket code passes around.
// It holds an IPv4 address (length 16), an IPv6 address (length 28) or
// nothing (length 0), as the system's sockaddr_in / sockaddr_in6 with port
// and address in network order. Copied by value.

#include <netinet/in.h>
#include <sys/socket.h>

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

class FSockAddr {
public:
    static constexpr u64 kIPv4Length = sizeof(sockaddr_in);   // 16
    static constexpr u64 kIPv6Length = sizeof(sockaddr_in6);  // 28

    // No address.
    FSockAddr() { Clear(); }

    // An IPv4 address (host order) with port 0.
    static FSockAddr FromIPv4(u32 address) {
        FSockAddr result;
        result.SetIPv4(address, 0);
        return result;
    }

    void Clear();
    // Length 16, family AF_INET; address and port given in host order.
    void SetIPv4(u32 address, u16 port);
    // Copies length bytes of a system address; lengths other than 16 and 28
    // (or a null address) leave it empty.
    void SetFromSystem(const sockaddr* address, u64 length);

    // inet_ntop text of the address; "0.0.0.0" for an empty address.
    FString_G ToString() const;
    // Port in host order; 0 for an empty address.
    u16 GetPort() const;
    // Sets the port (host order) of an IPv4 or IPv6 address; nothing for an
    // empty one.
    void SetPort(u16 port);
    // IPv4 address in host order; 0 unless the length is 16.
    u32 GetIPv4() const;
    // True when both have the same length and the same host address (the
    // IPv4 address for 16, the 16 address bytes for 28); ports are ignored.
    bool SameHost(const FSockAddr& other) const;
    // Same length and same bytes over that length.
    bool SameBytes(const FSockAddr& other) const;

    bool IsEmpty() const { return m_length == 0; }
    bool IsIPv4() const { return m_length == kIPv4Length; }
    bool IsIPv6() const { return m_length == kIPv6Length; }
    u64 GetLength() const { return m_length; }
    const sockaddr* Get() const { return &m_addr.any; }
    sockaddr* Get() { return &m_addr.any; }
    const sockaddr_in* GetV4() const { return &m_addr.v4; }
    const sockaddr_in6* GetV6() const { return &m_addr.v6; }
    // The whole storage area, for system calls that fill it.
    static constexpr socklen_t kStorageSize = sizeof(sockaddr_in6);

private:
    u64 m_length;
    union {
        sockaddr any;
        sockaddr_in v4;
        sockaddr_in6 v6;
    } m_addr;
};
