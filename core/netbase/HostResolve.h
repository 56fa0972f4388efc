#pragma once
// Host names for the log files and the network clients: a host text with an
// optional port turned into an IPv4 address, and the machine's full host
// name.
//
// Host texts come from the configuration (syslog server, remote log
// receivers): trusted as to intent, but read strictly. Addresses and ports
// are in network byte order (first octet in the lowest byte, 25 is 0x1900).

#include <netdb.h>

#include <cstddef>

#include "core/winport/WinTypes.h"

// The longest host text taken, port included; a longer one is refused, not
// cut, so that a cut name never resolves to some other host.
constexpr size_t kMaxHostText = 269;

// Splits "host" or "host:port" into the host (blanks and tabs around it
// dropped) and the port: without ":" the port is defaultPort unchanged,
// with it the decimal number after the first ":" (1 to 65535, digits only,
// blanks and tabs around it dropped). False for a null text, one of more
// than kMaxHostText characters, an empty host, or a port of 0 or one that
// is not a number.
bool SplitHostPort(const char* text, u16 defaultPort, char (&host)[kMaxHostText + 1], u16* port);

// Resolves "host" or "host:port", split as SplitHostPort does. host is a dotted IPv4 address, taken as it
// is, or a name whose first IPv4 address is taken; "localhost" (any case)
// that the resolver does not know is 127.0.0.1. Without ":" the port is
// defaultPort unchanged; with it the port is the decimal number after the
// first ":" (1 to 65535, digits only). Returns false, and leaves *addr
// untouched, for a null or empty text, a text of more than 269 characters, an
// empty host, a port of 0 or an unreadable port, and a name that does not
// resolve. *port may have been set to the default even on false.
bool ResolveHostIPv4(const char* text, u16 defaultPort, u32* addr, u16* port);

// Every IPv4 address of a host name, in the resolver's order, in host byte
// order: at most max of them are stored; returns the count (0 when the name
// does not resolve).
u32 ResolveAllHostIPv4(const char* name, u32* addresses, u32 max);

// Writes the machine's host name into buffer (cut to size - 1 characters and
// ended by a zero; nothing for a null buffer or size 0): gethostname, or
// "localhost" when that fails. A name without "." is replaced by the
// resolver's official name for it when that contains "." and does not begin
// with "localhost" (any case), else by the first such alias; when there is
// none, or the look-up fails, the short name stays. Always returns 0.
int GetFullHostName(char* buffer, size_t size);

// The name look-up both functions use, with the arguments and results of
// gethostbyname_r (IPv4 answers only). Tests install their own to answer
// without sending queries; null restores gethostbyname_r. Set it before other
// threads resolve. Returns the previous look-up (null for the default).
typedef int (*HostLookupFn)(const char* name, struct hostent* entry, char* work, size_t workSize,
                            struct hostent** result, int* hostError);
HostLookupFn SetHostLookup(HostLookupFn lookup);
