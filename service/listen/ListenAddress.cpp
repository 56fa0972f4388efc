// Listening addresses from the "listen", "<prefix>_port",
// "<prefix>_alternate_ports" and "<prefix>_addr" keys.

#include "service/listen/ListenAddress.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/strings/FString.h"
#include "net/socket/NetEnvironment.h"
#include "streams/config/CCfgTree.h"

namespace {

// Turns listening options into IPv4 address and port pairs for the caller's array, and checks the
// same options for mistakes worth a message. Both paths split a value with ForEachToken and cut
// each token at its last colon, so they judge the same pieces. Reading is lenient: a token without
// a usable port is dropped silently. Checking stops at the first bad value and returns false with
// one message appended. Neither path calls the other, so a caller that wants mistakes reported
// runs CheckListenPorts itself.
constexpr u32 kTokenMax = 256;

struct EndpointList {
    ListenEndpoint* out;
    u32 max;
    u32 count;
    u32 defaultAddress;
};

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == ',' || c == ';'; }

// Port text: digits only, 1 to 65535; else 0.
u16 ParsePort(const char* text) {
    if (!*text) return 0;
    char* end;
    long port = strtol(text, &end, 10);
    // The end test rejects trailing text such as "80x"; a number too big for long comes back
    // clamped and fails the upper bound.
    if (*end != 0 || port <= 0 || port > 65535) return 0;
    return static_cast<u16>(port);
}

void AddToken(EndpointList& list, const char* token) {
    ListenEndpoint e;
    const char* colon = strrchr(token, ':');
    if (colon) {
        char address[kTokenMax];
        size_t n = static_cast<size_t>(colon - token);
        // Fits: ForEachToken hands out at most 255 characters and the colon is one of them, so n
        // is at most 254.
        memcpy(address, token, n);
        address[n] = 0;
        e.address = ResolveListenAddress(address);
        e.port = ParsePort(colon + 1);
    } else {
        e.address = list.defaultAddress;
        e.port = ParsePort(token);
    }
    if (e.port == 0) return;
    for (u32 i = 0; i < list.count; ++i) {
        if (list.out[i].address == e.address && list.out[i].port == e.port) return;
    }
    // Once max entries are stored, further ones are dropped; the earliest tokens win.
    if (list.count < list.max) list.out[list.count++] = e;
}

// Splits value into tokens and hands each to use; empty tokens between two
// separators are kept (they name no port and are skipped by AddToken).
template <typename Use>
void ForEachToken(const char* value, Use use) {
    if (!value || !*value) return;
    char token[kTokenMax];
    u32 len = 0;
    bool quoted = false;
    // The loop has no end condition because the terminating 0 must still flush the last token:
    // "80, 443" yields "80", "" and "443".
    for (const char* p = value;; ++p) {
        char c = *p;
        // Quotes are removed and only switch separators off; an unclosed one makes the rest of the
        // value a single token.
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        if (c == 0 || (!quoted && IsSeparator(c))) {
            token[len] = 0;
            use(token);
            len = 0;
            if (c == 0) break;
            continue;
        }
        if (len + 1 < kTokenMax) token[len++] = c;
    }
}

void AddTokens(EndpointList& list, const char* value) {
    ForEachToken(value, [&list](const char* token) { AddToken(list, token); });
}

// A port that is a number, but none a socket can have: below 0 or above
// 65535. (0 names no port and is skipped.)
bool IsOutOfRangePort(const char* text) {
    const char* digits = *text == '-' || *text == '+' ? text + 1 : text;
    if (*digits < '0' || *digits > '9') return false;
    for (const char* p = digits; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    // Any nonzero digit after the minus means below 0: "-5" is out of range, "-0" is not.
    if (*text == '-') return strspn(digits, "0") != strlen(digits);
    // Leading zeros don't count towards the length: "0000080" has two digits left and passes,
    // "100000" has six and fails before its value matters.
    return strlen(digits) - strspn(digits, "0") > 5 || strtol(digits, nullptr, 10) > 65535;
}

// A port token that is no number at all ("8080x", "http"); an empty one
// names no port and passes.
bool IsNotANumber(const char* text) {
    const char* digits = *text == '-' || *text == '+' ? text + 1 : text;
    if (*text == 0) return false;
    // A lone sign is not a number.
    if (*digits == 0) return true;
    for (const char* p = digits; *p; ++p)
        if (*p < '0' || *p > '9') return true;
    return false;
}

// An address that is a dotted IPv4 address or the name of an interface.
bool IsKnownListenAddress(const char* text) {
    in_addr addr;
    return inet_pton(AF_INET, text, &addr) == 1 || FindInterfaceAddress(text) != 0;
}

const char* ValueOf(CCfgTree* section, const char* prefix, const char* suffix, const char* def) {
    if (!section) return def;
    char name[128];
    snprintf(name, sizeof(name), "%s%s", prefix, suffix);
    return section->GetString(name, def);
}

}  // namespace

u32 ResolveListenAddress(const char* text) {
    if (!text) return 0;
    in_addr addr;
    if (inet_pton(AF_INET, text, &addr) == 1) return ntohl(addr.s_addr);
    return FindInterfaceAddress(text);
}

u32 ReadListenEndpoints(CCfgTree* section, const char* prefix, const char* defaultPort, ListenEndpoint* out,
                        u32 max) {
    EndpointList list{out, max, 0, ResolveListenAddress(ValueOf(section, prefix, "_addr", "0.0.0.0"))};
    const char* listen = section ? section->GetString("listen", "") : "";
    const char* port = ValueOf(section, prefix, "_port", "");
    const char* alternate = ValueOf(section, prefix, "_alternate_ports", "");
    // The default applies only when all three values are empty. A "listen" value of "0" is not
    // empty, so the result is no endpoints rather than the default port.
    if (!*listen && !*port && !*alternate) {
        AddTokens(list, defaultPort);
    } else {
        AddTokens(list, listen);
        AddTokens(list, port);
        AddTokens(list, alternate);
    }
    return list.count;
}

bool CheckListenPorts(CCfgTree* section, const char* sectionName, const char* prefix, FString& messages) {
    if (!section) return true;
    // The null entry stands for "listen", the one key without the prefix.
    const char* suffixes[] = {nullptr, "_port", "_alternate_ports"};
    bool ok = true;
    char addrKey[128];
    snprintf(addrKey, sizeof(addrKey), "%s_addr", prefix);
    const char* defaultAddress = section->GetString(addrKey, "");
    if (*defaultAddress && !IsKnownListenAddress(defaultAddress)) {
        messages.AppendFormat("ERROR: Invalid address '%s' (specified via option '%s/%s') - aborting\n",
                              defaultAddress, sectionName, addrKey);
        return false;
    }
    for (const char* suffix : suffixes) {
        char key[128];
        if (suffix) {
            snprintf(key, sizeof(key), "%s%s", prefix, suffix);
        } else {
            snprintf(key, sizeof(key), "listen");
        }
        ForEachToken(section->GetString(key, ""), [&](const char* token) {
            // ForEachToken can't be stopped early, so after the first error the remaining tokens
            // and keys are skipped here.
            if (!ok) return;
            const char* colon = strrchr(token, ':');
            const char* port = colon ? colon + 1 : token;
            if (colon) {
                char address[kTokenMax];
                const size_t n = static_cast<size_t>(colon - token);
                memcpy(address, token, n);
                address[n] = 0;
                if (!IsKnownListenAddress(address)) {
                    messages.AppendFormat("ERROR: Invalid address '%s' (specified via option '%s/%s') - aborting\n",
                                          token, sectionName, key);
                    ok = false;
                    return;
                }
            }
            // "address:" names no port: as unreadable as a word.
            const bool missing = colon != nullptr && *port == 0;
            // Empty tokens and port 0 pass, matching what AddToken skips; "eth0:" is refused.
            if (!missing && !IsOutOfRangePort(port) && !IsNotANumber(port)) return;
            messages.AppendFormat("ERROR: Invalid port '%s' (specified via option '%s/%s') - aborting\n", token,
                                  sectionName, key);
            ok = false;
        });
    }
    return ok;
}
