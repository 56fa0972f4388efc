#pragma once
// Where an address leads: the public internet, or this machine and the
// networks behind it that a proxy must not open to its clients on their
// word alone (loopback, private, link-local, unspecified, the machine's own
// interface addresses).

#include "core/winport/WinTypes.h"
#include "net/socket/FSockAddr.h"
#include "net/socket/TargetScope.h"

// True for 0.0.0.0/8, 10/8, 100.64/10, 127/8, 169.254/16, 172.16/12,
// 192.168/16 and the machine's interface addresses (host order).
bool IsPrivateOrLocalIPv4(u32 address);
// The same for an IPv4 or IPv6 socket address: ::, ::1, fc00::/7,
// fe80::/10 and IPv4-mapped or -compatible forms of the IPv4 ranges. An
// empty address counts as private.
bool IsPrivateOrLocalAddress(const FSockAddr& address);
// True for the gateway itself and what only its own host reaches: 0/8,
// loopback (127/8, ::1), link-local (169.254/16, fe80::/10), the
// IPv4-mapped or -compatible forms of these, and every address of this
// machine, also one added after start. Private LAN addresses are not.
bool IsGatewayLocalAddress(const FSockAddr& address);
// True when address lies within scope: kAny takes every address,
// kNotGatewayLocal none that IsGatewayLocalAddress names, kPublicOnly none
// that IsPrivateOrLocalAddress names.
bool IsWithinTargetScope(const FSockAddr& address, TargetScope scope);
// True when host is an IPv4 or IPv6 address literal ("127.0.0.1", "::1",
// "[::1]"): a name never is, whatever it resolves to, nor a short or
// numeric spelling such as "127.1" or "2130706433".
bool IsAddressLiteral(const char* host);
// True when host is an address literal (as IsAddressLiteral reads it) of
// address itself; the port is not compared.
bool AddressLiteralNames(const char* host, const FSockAddr& address);
