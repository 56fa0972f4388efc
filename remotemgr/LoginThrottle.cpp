#include "remotemgr/LoginThrottle.h"

#include <ctype.h>
#include <string.h>

LoginThrottle::LoginThrottle() { memset(m_entries, 0, sizeof(m_entries)); }

void LoginThrottle::Reset() {
    m_lock.Lock();
    memset(m_entries, 0, sizeof(m_entries));
    m_lock.Unlock();
}

void LoginThrottle::MakeKey(char* key, const char* address, const char* user) {
    u32 n = 0;
    for (const char* p = address; *p != 0 && n < kKeySize - 1; ++p) key[n++] = *p;
    if (user != nullptr && n < kKeySize - 1) {
        key[n++] = '\n';
        // User names compare without regard to case at login.
        for (const char* p = user; *p != 0 && n < kKeySize - 1; ++p)
            key[n++] = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    }
    key[n] = 0;
}

LoginThrottle::Entry* LoginThrottle::Find(const char* key) {
    for (Entry& e : m_entries)
        if (e.key[0] != 0 && strcmp(e.key, key) == 0) return &e;
    return nullptr;
}

LoginThrottle::Entry* LoginThrottle::FindOrAdd(const char* key, u32 now) {
    if (Entry* e = Find(key)) {
        if (now - e->last > kForgetSeconds && static_cast<i32>(e->lockedUntil - now) <= 0) e->failures = 0;
        return e;
    }
    Entry* slot = &m_entries[0];
    for (Entry& e : m_entries) {
        if (e.key[0] == 0) {
            slot = &e;
            break;
        }
        // Reuse the entry quiet for longest, but never one still locked.
        bool locked = static_cast<i32>(e.lockedUntil - now) > 0;
        bool slotLocked = static_cast<i32>(slot->lockedUntil - now) > 0;
        if ((slotLocked && !locked) || (slotLocked == locked && now - e.last > now - slot->last)) slot = &e;
    }
    memset(slot, 0, sizeof(*slot));
    strcpy(slot->key, key);
    slot->last = now;
    return slot;
}

bool LoginThrottle::Locked(const char* key, u32 now) {
    Entry* e = Find(key);
    return e != nullptr && static_cast<i32>(e->lockedUntil - now) > 0;
}

u32 LoginThrottle::Count(const char* key, u32 limit, u32 now) {
    Entry* e = FindOrAdd(key, now);
    ++e->failures;
    e->last = now;
    if (e->failures >= limit) e->lockedUntil = now + kLockSeconds;
    return e->failures;
}

bool LoginThrottle::IsLocked(const char* address, const char* user, u32 now) {
    char pair[kKeySize];
    char single[kKeySize];
    MakeKey(pair, address, user != nullptr ? user : "");
    MakeKey(single, address, nullptr);
    m_lock.Lock();
    bool locked = Locked(pair, now) || Locked(single, now);
    m_lock.Unlock();
    return locked;
}

u32 LoginThrottle::Failed(const char* address, const char* user, u32 now) {
    char pair[kKeySize];
    char single[kKeySize];
    MakeKey(pair, address, user != nullptr ? user : "");
    MakeKey(single, address, nullptr);
    m_lock.Lock();
    u32 failures = Count(pair, kUserFailures, now);
    Count(single, kAddressFailures, now);
    m_lock.Unlock();
    u32 delay = failures * kDelayStepMs;
    return delay < kMaxDelayMs ? delay : kMaxDelayMs;
}

void LoginThrottle::Succeeded(const char* address, const char* user) {
    char pair[kKeySize];
    MakeKey(pair, address, user != nullptr ? user : "");
    m_lock.Lock();
    if (Entry* e = Find(pair)) memset(e, 0, sizeof(*e));
    m_lock.Unlock();
}
