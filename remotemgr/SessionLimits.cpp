/*
 * Counts the remote manager's sessions by kind and by account, and thins out the log lines about
 * refusals. A session starts through EnterWaiting or Enter, may pass from waiting to proven
 * through Promote, and ends with one Leave of the kind it has by then; TakeAccount and
 * ReleaseAccount pair up by user name. The proven count and the account table are guarded by
 * m_lock, while the waiting places are kept by m_waiting.
 */
#include "remotemgr/SessionLimits.h"

#include <string.h>
#include <strings.h>

#include "service/log/FZvLogD.h"
#include "streams/ffile/FMutexHold.h"

SessionLimits::SessionLimits() {
    memset(m_accounts, 0, sizeof(m_accounts));
    // Told to a session whose place gives way (its log line says why).
    m_waiting.SetReason("the remote manager's limit of sessions waiting for a login");
    m_waiting.SetPressureDrop(kMaxWaiting / 2, kDropRatePercent);
}

void SessionLimits::Reset() {
    FMutexHold lock(m_lock);
    m_proven = 0;
    memset(m_accounts, 0, sizeof(m_accounts));
    m_refusals.Reset();
}

bool SessionLimits::Enter(Kind kind) {
    // A waiting session needs a key and a place to give back, so it goes through EnterWaiting
    // instead.
    if (kind != kProven) return false;
    FMutexHold lock(m_lock);
    if (m_proven >= kMaxProven) return false;
    ++m_proven;
    return true;
}

bool SessionLimits::EnterWaiting(const u8* key, SharePlace* place, i32 socket, bool* dropped) {
    const FairShares::Taken taken = m_waiting.TakeReclaiming(key, place, socket);
    if (dropped != nullptr) *dropped = taken == FairShares::Taken::kDropped;
    return FairShares::IsTaken(taken);
}

const char* SessionLimits::WaitingRefusalText(bool dropped) {
    return dropped ? "too many sessions waiting for a login, connection closed (a newcomer dropped at random under "
                     "load)"
                   : "too many sessions waiting for a login, connection closed";
}

// The waiting place is given back before the proven count rises, so for a moment the session is in
// neither count.
void SessionLimits::Promote(SharePlace* place) {
    m_waiting.Give(place);
    FMutexHold lock(m_lock);
    ++m_proven;
}

void SessionLimits::Leave(Kind kind, SharePlace* place) {
    if (kind == kWaiting) {
        if (place != nullptr) m_waiting.Give(place);
        return;
    }
    FMutexHold lock(m_lock);
    // The test for 0 keeps a session that ends after Reset from taking the count below zero.
    if (kind == kProven && m_proven > 0) --m_proven;
}

u32 SessionLimits::Count(Kind kind) {
    if (kind == kWaiting) return m_waiting.Count();
    FMutexHold lock(m_lock);
    return kind == kProven ? m_proven : 0;
}

bool SessionLimits::TakeAccount(const char* user) {
    if (strlen(user) >= kNameSize) return false;
    FMutexHold lock(m_lock);
    Account* free = nullptr;
    // The search goes on past a free slot: a released slot can lie before the one that already
    // holds this user, and taking it at once would split the user's count over two slots.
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
