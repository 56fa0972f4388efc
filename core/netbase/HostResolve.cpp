// Host-and-port texts to IPv4 addresses, and the full host name.

#include "core/netbase/HostResolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "core/text/Ipv4Text.h"

namespace {

// Work area of one look-up.
constexpr size_t kLookupWork = 4096;
// "localhost" and every name that begins with it are no full host names.
constexpr char kLocalhost[] = "localhost";
// Leaves out the terminating zero: comparing it too would make IsFullName reject only the exact
// name, not longer names that begin with it.
constexpr size_t kLocalhostLength = sizeof(kLocalhost) - 1;

HostLookupFn g_lookup = nullptr;

int SystemLookup(const char* name, struct hostent* entry, char* work, size_t workSize,
                 struct hostent** result, int* hostError) {
    return gethostbyname_r(name, entry, work, workSize, result, hostError);
}

// One look-up through the installed function: the answer, or null.
struct hostent* LookUpName(const char* name, struct hostent* entry, char* work) {
    // The acquire load pairs with the exchange in SetHostLookup. The pointer is read once into a
    // local, so the null test and the call see the same function.
    HostLookupFn lookup = __atomic_load_n(&g_lookup, __ATOMIC_ACQUIRE);
    if (lookup == nullptr) lookup = SystemLookup;
    struct hostent* result = nullptr;
    int hostError = 0;
    // A look-up can return 0 and still leave result null when the name is unknown, so callers test
    // the pointer. The answer's strings and addresses lie in work, which must live as long as they
    // are used.
    if (lookup(name, entry, work, kLookupWork, &result, &hostError) != 0) return nullptr;
    return result;
}

bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

// Drops the blanks and tabs at both ends of text (changed in place).
char* TrimBlanks(char* text) {
    while (IsBlankOrTab(*text)) ++text;
    // Measured after the leading blanks are skipped, so a text of blanks alone has length 0 here
    // and comes back empty.
    size_t length = strlen(text);
    while (length != 0 && IsBlankOrTab(text[length - 1])) text[--length] = '\0';
    return text;
}

// Reads a port of 1 to 65535 decimal digits that makes up the whole text.
bool ParsePort(const char* text, u16* port) {
    u32 value = 0;
    // Catches "host:" and "host: ", whose port part is empty once trimmed.
    if (*text == '\0') return false;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') return false;
        value = value * 10 + static_cast<u32>(*text - '0');
        // Testing after each digit keeps value at 65535 or less before the next multiplication, so
        // a long run of digits cannot overflow u32.
        if (value > 65535) return false;
    }
    if (value == 0) return false;
    *port = htons(static_cast<u16>(value));
    return true;
}

// A dotted name that the log and the mail headers may show as this host's.
bool IsFullName(const char* name) {
    return name != nullptr && strchr(name, '.') != nullptr &&
           strncasecmp(name, kLocalhost, kLocalhostLength) != 0;
}

void CopyCut(char* buffer, size_t size, const char* text) {
    size_t n = strlen(text);
    // size must be at least 1, since size - 1 would wrap for 0; GetFullHostName returns early in
    // that case.
    if (n > size - 1) n = size - 1;
    memcpy(buffer, text, n);
    buffer[n] = '\0';
}

}  // namespace

HostLookupFn SetHostLookup(HostLookupFn lookup) {
    return __atomic_exchange_n(&g_lookup, lookup, __ATOMIC_ACQ_REL);
}

bool SplitHostPort(const char* text, u16 defaultPort, char (&host)[kMaxHostText + 1], u16* port) {
    if (text == nullptr) return false;
    size_t length = strlen(text);
    if (length > kMaxHostText) return false;
    char copy[kMaxHostText + 1];
    memcpy(copy, text, length + 1);

    *port = defaultPort;
    // Only the first colon splits the text: "a:1:2" leaves "1:2" as the port, which ParsePort
    // refuses at the second colon.
    char* colon = strchr(copy, ':');
    if (colon != nullptr) {
        *colon = '\0';
        if (!ParsePort(TrimBlanks(colon + 1), port)) return false;
    }
    // ParsePort never yields 0, so this refuses a zero defaultPort when the text names no port.
    // Zero reads the same in either byte order.
    if (*port == 0) return false;
    const char* name = TrimBlanks(copy);
    if (name[0] == '\0') return false;
    memmove(host, name, strlen(name) + 1);
    return true;
}

bool ResolveHostIPv4(const char* text, u16 defaultPort, u32* addr, u16* port) {
    char host[kMaxHostText + 1];
    if (!SplitHostPort(text, defaultPort, host, port)) return false;

    // A dotted address is settled here, without any look-up.
    if (ParseIpv4Address(host, addr)) return true;

    struct hostent entry;
    char work[kLookupWork];
    struct hostent* found = LookUpName(host, &entry, work);
    // The length must be 4 because exactly four bytes are copied, and an empty address list has a
    // null first entry.
    if (found != nullptr && found->h_addrtype == AF_INET && found->h_length == 4 &&
        found->h_addr_list != nullptr && found->h_addr_list[0] != nullptr) {
        memcpy(addr, found->h_addr_list[0], 4);
        return true;
    }
    // Reached only when the look-up gave no usable IPv4 address, so a resolver's own answer for
    // this name takes precedence.
    if (strcasecmp(host, kLocalhost) == 0) {
        *addr = htonl(INADDR_LOOPBACK);
        return true;
    }
    return false;
}

// name is looked up as it stands: no port is split off and no blanks are trimmed.
u32 ResolveAllHostIPv4(const char* name, u32* addresses, u32 max) {
    if (name == nullptr || *name == '\0' || strlen(name) > kMaxHostText) return 0;
    struct hostent entry;
    char work[kLookupWork];
    struct hostent* found = LookUpName(name, &entry, work);
    if (found == nullptr || found->h_addrtype != AF_INET || found->h_length != 4 || found->h_addr_list == nullptr)
        return 0;
    u32 count = 0;
    for (char** a = found->h_addr_list; *a != nullptr && count < max; ++a) {
        u32 address;
        memcpy(&address, *a, 4);
        // Converted to host byte order, unlike the address from ResolveHostIPv4, which stays in
        // network order.
        addresses[count++] = ntohl(address);
    }
    return count;
}

int GetFullHostName(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return 0;
    char name[HOST_NAME_MAX + 1];
    if (gethostname(name, sizeof(name)) != 0) {
        CopyCut(name, sizeof(name), kLocalhost);
    }
    // gethostname need not write a terminating zero when it cuts a long name, and strchr below
    // relies on one.
    name[sizeof(name) - 1] = '\0';
    const char* chosen = name;
    // Declared outside the if block because chosen may point into work until CopyCut has run.
    struct hostent entry;
    char work[kLookupWork];
    if (strchr(name, '.') == nullptr) {
        struct hostent* found = LookUpName(name, &entry, work);
        if (found != nullptr) {
            if (IsFullName(found->h_name)) {
                chosen = found->h_name;
            } else if (found->h_aliases != nullptr) {
                for (char** alias = found->h_aliases; *alias != nullptr; ++alias) {
                    if (IsFullName(*alias)) {
                        chosen = *alias;
                        break;
                    }
                }
            }
        }
    }
    CopyCut(buffer, size, chosen);
    return 0;
}
