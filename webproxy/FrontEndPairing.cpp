// The process-wide pairing lists of front-end connections.

#include "webproxy/FrontEndPairing.h"

#include "core/sync/FEvent.h"
#include "core/sync/FMutex.h"
#include "core/sync/SessionWake.h"
#include "core/winport/ThreadClock.h"
#include "net/socket/FNetwork.h"

namespace {

// One side's entry, on its session's stack while it is listed.
struct PairEntry {
    explicit PairEntry(u64 k, FNetwork* s) : key(k), socket(s) {}
    u64 key;
    FNetwork* socket;
    FEvent event{0};
    PairEntry* next = nullptr;
};

struct PairLists {
    FMutex lock;
    PairEntry* offered = nullptr;
    PairEntry* waiting = nullptr;
};

PairLists& Lists() {
    static PairLists lists;
    return lists;
}

void Append(PairEntry*& head, PairEntry* entry) {
    PairEntry** link = &head;
    while (*link != nullptr) link = &(*link)->next;
    entry->next = nullptr;
    *link = entry;
}

// Unlinks and returns the first entry of key (or entry itself when given);
// null when there is none.
PairEntry* Take(PairEntry*& head, u64 key, const PairEntry* entry) {
    for (PairEntry** link = &head; *link != nullptr; link = &(*link)->next) {
        PairEntry* found = *link;
        if (entry != nullptr ? found != entry : found->key != key) continue;
        *link = found->next;
        found->next = nullptr;
        return found;
    }
    return nullptr;
}

// Milliseconds left until deadline (a GetTickMs value), 0 when passed.
u32 Left(u32 deadline) {
    const i32 left = static_cast<i32>(deadline - GetTickMs());
    return left > 0 ? static_cast<u32>(left) : 0;
}

}  // namespace

bool PushSecondaryConnection(u64 key, u32 timeoutMs, FNetwork& socket) {
    PairLists& lists = Lists();
    PairEntry own(key, &socket);
    lists.lock.Lock();
    Append(lists.offered, &own);
    PairEntry* primary = Take(lists.waiting, key, nullptr);
    if (primary != nullptr) primary->event.Set();
    lists.lock.Unlock();

    // A session asked to end (it gives way to another client) stops
    // offering at once, as at the time-out.
    if (SessionWake::WaitEvent(own.event, timeoutMs) != 0) return true;
    lists.lock.Lock();
    const bool stillOffered = Take(lists.offered, key, &own) != nullptr;
    lists.lock.Unlock();
    if (stillOffered) return false;
    // A primary took the entry just as the wait ended: it moves the socket
    // now and then sets the event; the socket must stay untouched until then.
    own.event.Wait(INFINITE);
    return true;
}

bool FetchSecondaryConnection(u64 key, u32 timeoutMs, FNetwork& target) {
    PairLists& lists = Lists();
    PairEntry own(key, nullptr);
    const u32 deadline = GetTickMs() + timeoutMs;
    for (;;) {
        lists.lock.Lock();
        PairEntry* offer = Take(lists.offered, key, nullptr);
        if (offer == nullptr) {
            const u32 left = Left(deadline);
            if (left != 0) Append(lists.waiting, &own);
            lists.lock.Unlock();
            if (left == 0) return false;
            const bool woken = SessionWake::WaitEvent(own.event, left) != 0;
            if (woken) continue;
            // Time-out, or the session was asked to end: leave the waiting
            // list (a push may have taken us out already) and look one last
            // time.
            lists.lock.Lock();
            Take(lists.waiting, key, &own);
            offer = Take(lists.offered, key, nullptr);
            lists.lock.Unlock();
            if (offer == nullptr) return false;
        } else {
            lists.lock.Unlock();
        }
        target.MoveFrom(*offer->socket);
        offer->event.Set();
        return true;
    }
}
