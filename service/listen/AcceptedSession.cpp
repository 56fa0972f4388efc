// AcceptedSession: the early bytes of a record and the count of what all
// records hold, which bounds what waiting request headers may take.

#include "service/listen/AcceptedSession.h"

#include <string.h>

#include <new>

bool AcceptedSession::GrowEarlyBytes(u32 capacity) {
    u8* grown = new (std::nothrow) u8[capacity];
    if (grown == nullptr) return false;
    if (earlyCount != 0) memcpy(grown, early, earlyCount);
    delete[] early;
    s_earlyBytesHeld.fetch_add(capacity - earlyCapacity, std::memory_order_relaxed);
    early = grown;
    earlyCapacity = capacity;
    return true;
}

void AcceptedSession::DropEarlyBytes() {
    s_earlyBytesHeld.fetch_sub(earlyCapacity, std::memory_order_relaxed);
    delete[] early;
    early = nullptr;
    earlyCount = earlyCapacity = 0;
    earlyTested = earlyLineEnd = 0;
}
