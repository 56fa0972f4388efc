#pragma once
// The greylisting settings of "smtp/receive/greylist": the times and the
// ignore list of clients and addresses that are never greylisted.

#include "core/winport/WinTypes.h"

class CCfgTree;
class MailboxList;

class GreylistSettings {
public:
    GreylistSettings() = default;
    ~GreylistSettings();
    GreylistSettings(const GreylistSettings&) = delete;
    GreylistSettings& operator=(const GreylistSettings&) = delete;

    // minlastseen (default 20, clamped to 6..600), timeout (21600, clamped
    // to 60..43200), ttlwhitelist (0) and the "ignore" entries: each entry
    // name is one criterion; entries that do not parse are skipped. section
    // may be null (all defaults). Cannot fail.
    void Load(const CCfgTree* section);

    // A network entry of the ignore list contains the client (host order).
    bool IgnoresClient(u32 client) const;
    // Another entry matches the lower-cased address and its domain part.
    bool IgnoresAddress(const char* address, const char* domain) const;

    u32 timeout = 0;
    u32 minLastSeen = 0;
    u32 whitelistLifetime = 0;
    MailboxList** ignore = nullptr;
    u32 ignoreCount = 0;

private:
    u32 m_ignoreCapacity = 0;
};
