/*
 * Remembers for a limited time why sessions ended, so that a cookie still naming one can be
 * answered with the reason. The entries form a fixed ring under one lock: when it is full,
 * Remember overwrites the oldest.
 */
#include "webapi/server/EndedSessions.h"

#include <string.h>

#include "net/httpproto/HttpCookie.h"

namespace {

// Unsigned subtraction survives the tick counter's wrap: at 0xFFFFFFF0 and now 0x10 give 32.
bool Within(u32 at, u32 now, u32 span) { return now - at < span; }

}  // namespace

void EndedSessions::Remember(const char* id, const char* reason, u32 now) {
    if (id == nullptr || strlen(id) != kIdLength) return;
    if (reason == nullptr) reason = "";
    m_lock.Lock();
    Entry& entry = m_entries[m_next];
    m_next = (m_next + 1) % kMaxEntries;
    memcpy(entry.id, id, kIdLength + 1);
    // Longer reasons are cut to kMaxReason bytes, with the 0 added behind them.
    const size_t length = strnlen(reason, kMaxReason);
    memcpy(entry.reason, reason, length);
    entry.reason[length] = 0;
    entry.at = now;
    entry.used = true;
    m_lock.Unlock();
}

bool EndedSessions::Find(const char* cookie, FString& reason, u32 now) {
    const char* value = nullptr;
    u32 length = 0;
    if (!FindCookieValue(cookie, "value", &value, &length) || length != kIdLength) return false;
    bool found = false;
    m_lock.Lock();
    for (Entry& entry : m_entries) {
        if (!entry.used || memcmp(entry.id, value, kIdLength) != 0) continue;
        if (Within(entry.at, now, kKeepMs)) {
            reason.AssignCStr(entry.reason);
            found = true;
        } else {
            entry.used = false;  // past its time: forgotten
        }
        break;
    }
    m_lock.Unlock();
    return found;
}
