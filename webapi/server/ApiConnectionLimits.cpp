#include "webapi/server/ApiConnectionLimits.h"

#include <string.h>

#include "core/winport/ThreadClock.h"
#include "net/socket/FSockAddr.h"
#include "service/log/FZvLogD.h"

ApiConnectionLimits::ApiConnectionLimits() { memset(m_entries, 0, sizeof(m_entries)); }

ApiConnectionLimits& TheApiConnectionLimits() {
    static ApiConnectionLimits* limits = new ApiConnectionLimits;
    return *limits;
}

void ApiConnectionLimits::MakeKey(const FSockAddr& client, u8* key) {
    memset(key, 0, 16);
    if (client.IsIPv6()) {
        // One host has a whole /64 to pick addresses from.
        memcpy(key, &client.GetV6()->sin6_addr, 8);
        key[15] = 6;
    } else if (client.IsIPv4()) {
        const u32 address = client.GetIPv4();
        memcpy(key, &address, sizeof address);
        key[15] = 4;
    }
}

ApiConnectionLimits::Entry* ApiConnectionLimits::Find(const u8* key) {
    for (Entry& e : m_entries)
        if (e.count != 0 && memcmp(e.key, key, sizeof e.key) == 0) return &e;
    return nullptr;
}

bool ApiConnectionLimits::Admit(const FSockAddr& client) {
    u8 key[16];
    MakeKey(client, key);
    const char* refusal = nullptr;
    m_lock.Lock();
    Entry* entry = Find(key);
    if (m_total >= kMaxConnections) {
        refusal = "too many connections";
    } else if (entry != nullptr && entry->count >= kMaxPerAddress) {
        refusal = "too many connections from this address";
    } else {
        if (entry == nullptr) {
            // A free entry exists: fewer than kMaxConnections are counted.
            for (Entry& e : m_entries) {
                if (e.count != 0) continue;
                entry = &e;
                memcpy(e.key, key, sizeof e.key);
                break;
            }
        }
        ++entry->count;
        ++m_total;
    }
    m_lock.Unlock();
    if (refusal == nullptr) return true;
    u32 unlogged = 0;
    if (m_refusals.Pass(static_cast<u32>(time32(nullptr)), &unlogged)) {
        FString_G peer = client.ToString();
        g_zvlogGlobal.Print(LOGT_WARN, "Web API: %s (%s), connection closed; %u more refusal(s) not logged before",
                            refusal, peer.CStr(), unlogged);
    }
    return false;
}

void ApiConnectionLimits::Ended(const FSockAddr& client) {
    u8 key[16];
    MakeKey(client, key);
    m_lock.Lock();
    if (Entry* entry = Find(key)) {
        --entry->count;
        --m_total;
    }
    m_lock.Unlock();
}

u32 ApiConnectionLimits::Count() {
    m_lock.Lock();
    const u32 total = m_total;
    m_lock.Unlock();
    return total;
}

u32 ApiConnectionLimits::CountFrom(const FSockAddr& client) {
    u8 key[16];
    MakeKey(client, key);
    m_lock.Lock();
    const Entry* entry = Find(key);
    const u32 count = entry != nullptr ? entry->count : 0;
    m_lock.Unlock();
    return count;
}
