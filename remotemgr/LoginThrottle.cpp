#include "remotemgr/LoginThrottle.h"

#include <ctype.h>
#include <string.h>

#include "streams/ffile/FMutexHold.h"

LoginThrottle::LoginThrottle() { memset(m_entries, 0, sizeof(m_entries)); }

void LoginThrottle::Reset() {
    FMutexHold lock(m_lock);
    memset(m_entries, 0, sizeof(m_entries));
}

void LoginThrottle::MakeKey(char* out, const char* key, const char* user) {
    u32 n = 0;
    for (const char* p = key; *p != 0 && n < kKeySize - 1; ++p) out[n++] = *p;
    if (user != nullptr && n < kKeySize - 1) {
        out[n++] = '\n';
        // User names compare without regard to case at login.
        for (const char* p = user; *p != 0 && n < kKeySize - 1; ++p)
            out[n++] = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    }
    out[n] = 0;
}

LoginThrottle::Entry* LoginThrottle::Find(const char* key) {
    for (Entry& e : m_entries)
        if (e.key[0] != 0 && strcmp(e.key, key) == 0) return &e;
    return nullptr;
}

LoginThrottle::Entry* LoginThrottle::FindOrAdd(const char* key, u64 now) {
    if (Entry* e = Find(key)) {
        if (now - e->last > kForgetMs) {
            e->failures = 0;
            e->notBefore = 0;
            e->last = now;
        }
        return e;
    }
    Entry* slot = &m_entries[0];
    for (Entry& e : m_entries) {
        if (e.key[0] == 0) {
            slot = &e;
            break;
        }
        if (e.last < slot->last) slot = &e;
    }
    memset(slot, 0, sizeof(*slot));
    strcpy(slot->key, key);
    slot->last = now;
    return slot;
}

u32 LoginThrottle::PairDelay(u32 failures) {
    const u32 shift = failures > 1 ? (failures - 1 < 16 ? failures - 1 : 16) : 0;
    const u64 doubled = static_cast<u64>(kFirstDelayMs) << shift;
    return doubled < kMaxDelayMs ? static_cast<u32>(doubled) : kMaxDelayMs;
}

u32 LoginThrottle::ClaimCheck(const char* key, const char* user, u64 nowMs) {
    char pair[kKeySize];
    MakeKey(pair, key, user != nullptr ? user : "");
    FMutexHold lock(m_lock);
    // Every login claims its check, the pair's first one included: logins
    // of a pair that arrive together are checked one after the other
    // before any of them has failed, not all at once.
    Entry* e = FindOrAdd(pair, nowMs);
    const u64 slot = e->notBefore > nowMs ? e->notBefore : nowMs;
    if (slot - nowMs > kMaxDelayMs) return kNoCheck;
    // The next login of the pair is checked one delay after this one (the
    // first failure's delay while the pair has none), however many
    // connections ask at once.
    e->notBefore = slot + PairDelay(e->failures);
    return static_cast<u32>(slot - nowMs);
}

u32 LoginThrottle::Failed(const char* key, const char* user, u64 nowMs) {
    char pair[kKeySize];
    char single[kKeySize];
    MakeKey(pair, key, user != nullptr ? user : "");
    MakeKey(single, key, nullptr);
    FMutexHold lock(m_lock);
    Entry* p = FindOrAdd(pair, nowMs);
    ++p->failures;
    p->last = nowMs;
    const u32 pairDelay = PairDelay(p->failures);
    // However many connections ask, the pair is checked again only once
    // its delay has passed.
    const u64 next = nowMs + pairDelay;
    if (next > p->notBefore) p->notBefore = next;

    Entry* s = FindOrAdd(single, nowMs);
    ++s->failures;
    s->last = nowMs;
    const u64 beyond = s->failures > kFreeKeyFailures ? s->failures - kFreeKeyFailures : 0;
    const u64 keyDelay = beyond * kKeyDelayStepMs;
    const u32 slowed = keyDelay < kMaxDelayMs ? static_cast<u32>(keyDelay) : kMaxDelayMs;
    return pairDelay > slowed ? pairDelay : slowed;
}

void LoginThrottle::Succeeded(const char* key, const char* user) {
    char pair[kKeySize];
    MakeKey(pair, key, user != nullptr ? user : "");
    FMutexHold lock(m_lock);
    if (Entry* e = Find(pair)) memset(e, 0, sizeof(*e));
}
