/*
 * Turns the text of the "remotemanager" section into a listening address, a port and an allow
 * list. The configuration load calls LoadHook, which lets Load fill a new settings object and
 * hands it to the snapshot; readers fetch it through Of. The address parsers take a pointer and a
 * length, so list entries are read in place without a terminator, and they deliver addresses and
 * masks in network byte order.
 */
#include "remotemgr/RemoteManagerSettings.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include "config/ConfigLoadHooks.h"
#include "streams/config/CCfgTree.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A decimal number of 1 to 3 digits (the whole text), at most max.
bool ParseSmallNumber(const char* text, u32 length, u32 max, u32* value) {
    // The length test also bounds v to 999, so the sum cannot overflow; an empty part, as in
    // "10..1.2", is refused here.
    if (length == 0 || length > 3) return false;
    u32 v = 0;
    for (u32 i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + static_cast<u32>(text[i] - '0');
    }
    if (v > max) return false;
    *value = v;
    return true;
}

// Without a slash the entry is a single host; behind one, a dot tells a dotted mask from a prefix
// length.
bool ParseEntry(const char* text, u32 length, u32* network, u32* mask) {
    const char* slash = static_cast<const char*>(memchr(text, '/', length));
    const u32 addressLength = slash != nullptr ? static_cast<u32>(slash - text) : length;
    if (!ParseDottedIPv4(text, addressLength, network)) return false;
    *mask = 0xFFFFFFFFu;
    if (slash == nullptr) return true;
    const char* rest = slash + 1;
    const u32 restLength = length - addressLength - 1;
    if (memchr(rest, '.', restLength) != nullptr) return ParseDottedIPv4(rest, restLength, mask);
    u32 prefix = 0;
    if (ParseSmallNumber(rest, restLength, 999, &prefix)) {
        // Prefix 8 gives 0xFFFFFFFF << 24, the mask 255.0.0.0. Prefix 0 has its own branch because
        // shifting a 32-bit value by 32 is undefined; 32 and above keep the host mask set before.
        if (prefix == 0) *mask = 0;
        else if (prefix < 32) *mask = htonl(0xFFFFFFFFu << (32 - prefix));
    }
    return true;
}

// A port value: 1 to 5 decimal digits (blanks around them allowed) up to
// 65535; 0 stands for the default. -1 for anything else.
i32 ReadPort(const char* text) {
    while (IsBlank(*text)) ++text;
    u32 value = 0;
    u32 digits = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        // Five digits keep value at 99999 or less, so the range test below never sees a wrapped
        // number. Leading zeros count too: "000080" is refused.
        if (++digits > 5) return -1;
        value = value * 10 + static_cast<u32>(*text - '0');
    }
    while (IsBlank(*text)) ++text;
    if (digits == 0 || *text != 0 || value > 65535) return -1;
    return static_cast<i32>(value);
}

}  // namespace

bool ParseDottedIPv4(const char* text, u32 length, u32* address) {
    u32 host = 0;
    u32 pos = 0;
    for (int part = 0; part < 4; ++part) {
        u32 start = pos;
        while (pos < length && text[pos] != '.') ++pos;
        u32 value = 0;
        if (!ParseSmallNumber(text + start, pos - start, 255, &value)) return false;
        host = (host << 8) | value;
        if (part < 3) {
            if (pos >= length) return false;
            ++pos;  // the dot
        }
    }
    if (pos != length) return false;
    *address = htonl(host);
    return true;
}

u32 AddIpMasksFromText(CIpMaskList& list, const char* text) {
    if (text == nullptr) return 0;
    u32 added = 0;
    const char* p = text;
    while (*p != 0) {
        const char* end = p + strcspn(p, ",;");
        const char* start = p;
        const char* stop = end;
        while (start < stop && IsBlank(*start)) ++start;
        while (stop > start && IsBlank(stop[-1])) --stop;
        u32 network = 0;
        u32 mask = 0;
        // Host bits beyond the mask are dropped: "10.1.2.3/8" means the
        // network 10.0.0.0/8 (kept as written, it would match nothing).
        if (stop > start && ParseEntry(start, static_cast<u32>(stop - start), &network, &mask) &&
            list.Add(network & mask, mask))
            ++added;
        // At the terminator p stays where it is and the loop ends; a separator is stepped over, so
        // two in a row give an empty entry, which is skipped.
        p = *end != 0 ? end + 1 : end;
    }
    return added;
}

bool RemoteManagerSettings::Load(CCfgTree* tree, FString* messages) {
    CCfgTree* section = tree != nullptr ? tree->GetSubTree("remotemanager") : nullptr;
    const char* allowText = section != nullptr ? section->GetString("allowip", "") : "";
    AddIpMasksFromText(allow, allowText);
    allow.Add(htonl(0x7F000001u), 0xFFFFFFFFu);
    bool valid = true;
    const char* portText = section != nullptr ? section->GetString("port", nullptr) : nullptr;
    port = GetRemoteManagerPort(tree);
    // GetRemoteManagerPort turns unreadable text into the default silently, so the text is read
    // again here to tell a typing error from a missing, empty or zero value, which all pass as
    // valid.
    if (portText != nullptr && portText[0] != 0 && ReadPort(portText) < 0) {
        if (messages != nullptr)
            messages->AppendFormat("ERROR: Invalid port '%s' (specified via option 'remotemanager/port') - aborting\n",
                                   portText);
        valid = false;
    }
    // Without an address the service listens on loopback only, as the
    // factory configuration does; "0.0.0.0" must be asked for.
    const char* ip = section != nullptr ? section->GetString("ip", nullptr) : nullptr;
    address = htonl(0x7F000001u);
    if (ip != nullptr && ip[0] != 0 && !ParseDottedIPv4(ip, static_cast<u32>(strlen(ip)), &address)) {
        address = htonl(0x7F000001u);
        if (messages != nullptr)
            messages->AppendFormat(
                "ERROR: Invalid address '%s' (specified via option 'remotemanager/ip') - aborting\n", ip);
        valid = false;
    }
    return valid;
}

const RemoteManagerSettings* RemoteManagerSettings::Of(const ConfigSnapshot* snapshot) {
    return snapshot != nullptr ? dynamic_cast<const RemoteManagerSettings*>(snapshot->remoteManager) : nullptr;
}

bool RemoteManagerSettings::LoadHook(ConfigSnapshot* snapshot, FString& messages) {
    RemoteManagerSettings* settings = new RemoteManagerSettings;
    const bool valid = settings->Load(snapshot, &messages);
    delete snapshot->remoteManager;
    // The snapshot owns the object even when Load failed; only the return value fails the load.
    // Deleting the earlier part first keeps a repeated run on the same snapshot from leaking it.
    snapshot->remoteManager = settings;
    return valid;
}

u16 GetRemoteManagerPort(CCfgTree* tree) {
    CCfgTree* section = tree != nullptr ? tree->GetSubTree("remotemanager") : nullptr;
    const char* text = section != nullptr ? section->GetString("port", nullptr) : nullptr;
    const i32 value = text != nullptr ? ReadPort(text) : -1;
    return value > 0 ? static_cast<u16>(value) : 15639;
}
