// Matching a peer against an address-list setting of the HTTP proxy.

#include "webproxy/FrontEndAddresses.h"

#include <string.h>

#include "config/ConfigSnapshot.h"
#include "core/strings/FString.h"
#include "net/socket/FSockAddr.h"

namespace {

// Tests whether a peer's IPv4 address falls within a configured list. SettingListsPeer takes the
// text from the snapshot and hands it to AddressListHolds, which walks it entry by entry and stops
// at the first network that contains the address.
bool IsSeparator(u8 c) { return c == ' ' || c == '\t' || c == ',' || c == ';' || c == '\r' || c == '\n'; }

}  // namespace

bool AddressListHolds(const char* list, u32 ipv4) {
    if (list == nullptr) return false;
    FString_G text;
    text.AssignCStr(list);
    const u32 length = text.Length();
    const u8* data = text.Data();
    u32 pos = 0;
    while (pos < length) {
        if (IsSeparator(data[pos])) {
            ++pos;
            continue;
        }
        u32 network = 0, mask = 0;
        const u32 used = text.ParseIPv4MaskAt(network, mask, pos);
        u32 end = pos + used;
        // An entry must end at a separator; anything else skips the entry.
        const bool whole = used != 0 && (end == length || IsSeparator(data[end]));
        if (whole && (ipv4 & mask) == (network & mask)) return true;
        while (end < length && !IsSeparator(data[end])) ++end;
        // This moves past pos even when used is 0, because data[pos] was no separator.
        pos = end;
    }
    return false;
}

bool SettingListsPeer(ConfigSnapshot* snapshot, const char* path, const FSockAddr& peer) {
    if (snapshot == nullptr || !peer.IsIPv4()) return false;
    return AddressListHolds(snapshot->GetPathStringF(nullptr, "%s", path), peer.GetIPv4());
}
