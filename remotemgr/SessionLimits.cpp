#include "remotemgr/SessionLimits.h"

#include <string.h>
#include <strings.h>

#include "service/log/FZvLogD.h"
#include "streams/ffile/FMutexHold.h"

SessionLimits::SessionLimits() { memset(m_accounts, 0, sizeof(m_accounts)); }

void SessionLimits::Reset() {
    FMutexHold lock(m_lock);
    m_waiting = 0;
    m_proven = 0;
    memset(m_accounts, 0, sizeof(m_accounts));
    m_refusals.Reset();
}

bool SessionLimits::Enter(Kind kind) {
    FMutexHold lock(m_lock);
    u32& count = kind == kWaiting ? m_waiting : m_proven;
    const u32 limit = kind == kWaiting ? kMaxWaiting : kMaxProven;
    if (count >= limit) return false;
    ++count;
    return true;
}

void SessionLimits::Promote() {
    FMutexHold lock(m_lock);
    if (m_waiting > 0) --m_waiting;
    ++m_proven;
}

void SessionLimits::Leave(Kind kind) {
    FMutexHold lock(m_lock);
    u32& count = kind == kWaiting ? m_waiting : m_proven;
    if (kind != kNone && count > 0) --count;
}

u32 SessionLimits::Count(Kind kind) {
    FMutexHold lock(m_lock);
    return kind == kWaiting ? m_waiting : kind == kProven ? m_proven : 0;
}

bool SessionLimits::TakeAccount(const char* user) {
    if (strlen(user) >= kNameSize) return false;
    FMutexHold lock(m_lock);
    Account* free = nullptr;
    for (Account& a : m_accounts) {
        if (a.name[0] == 0) {
            if (free == nullptr) free = &a;
        } else if (strcasecmp(a.name, user) == 0) {
            if (a.count >= kMaxPerAccount) return false;
            ++a.count;
            return true;
        }
    }
    // Every account slot in use: more sessions than the limits allow.
    if (free == nullptr) return false;
    strcpy(free->name, user);
    free->count = 1;
    return true;
}

void SessionLimits::ReleaseAccount(const char* user) {
    FMutexHold lock(m_lock);
    for (Account& a : m_accounts) {
        if (a.name[0] == 0 || strcasecmp(a.name, user) != 0) continue;
        if (--a.count == 0) a.name[0] = 0;
        return;
    }
}

void SessionLimits::LogRefusal(const char* peer, const char* text, u32 now) {
    u32 unlogged = 0;
    if (!m_refusals.Pass(now, &unlogged)) return;
    if (unlogged == 0)
        g_zvlogGlobal.Print(LOGT_WARN, "Remote-Manager[%s]: %s", peer, text);
    else
        g_zvlogGlobal.Print(LOGT_WARN, "Remote-Manager[%s]: %s (%u more refusal(s) not logged before)", peer, text,
                            unlogged);
}

u64 SessionLimits::GetRefusals() { return m_refusals.GetEvents(); }
