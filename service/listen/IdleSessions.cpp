#include "service/listen/IdleSessions.h"

#include <errno.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>

namespace {

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
// Oldest first: new entries go to the tail.
IdleSessions::Entry* g_head = nullptr;
IdleSessions::Entry* g_tail = nullptr;
u32 g_idle = 0;
// Room the listener wants, and sessions shut down for it whose room has not
// been taken yet: each start of a waiting client (the wanted count going
// down) takes one.
u32 g_wanted = 0;
u32 g_leaving = 0;
std::atomic<u64> g_closed{0};

void Unlink(IdleSessions::Entry* entry) {
    if (entry->previous != nullptr)
        entry->previous->next = entry->next;
    else
        g_head = entry->next;
    if (entry->next != nullptr)
        entry->next->previous = entry->previous;
    else
        g_tail = entry->previous;
    entry->previous = entry->next = nullptr;
    entry->listed = false;
    g_idle--;
}

// True when the client has sent bytes the session has not read yet: its
// next request is on the way, the session is not idle.
bool HasPendingBytes(i32 fd) {
    char byte;
    const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

void ShutDown(IdleSessions::Entry* entry) {
    entry->closed = true;
    shutdown(entry->fd, SHUT_RDWR);
    g_closed.fetch_add(1, std::memory_order_relaxed);
}

// Under g_lock: shuts idle sessions down, oldest first, until the room
// wanted is on its way.
void MakeRoom() {
    IdleSessions::Entry* entry = g_head;
    while (g_leaving < g_wanted && entry != nullptr) {
        IdleSessions::Entry* next = entry->next;
        if (!HasPendingBytes(entry->fd)) {
            Unlink(entry);
            ShutDown(entry);
            g_leaving++;
        }
        entry = next;
    }
}

} // namespace

bool IdleSessions::Enter(Entry* entry, i32 fd) {
    pthread_mutex_lock(&g_lock);
    entry->fd = fd;
    entry->closed = false;
    const bool wanted = g_leaving < g_wanted;
    if (wanted) {
        ShutDown(entry);
        g_leaving++;
    } else {
        entry->next = nullptr;
        entry->previous = g_tail;
        if (g_tail != nullptr)
            g_tail->next = entry;
        else
            g_head = entry;
        g_tail = entry;
        entry->listed = true;
        g_idle++;
    }
    pthread_mutex_unlock(&g_lock);
    return !wanted;
}

bool IdleSessions::Leave(Entry* entry) {
    pthread_mutex_lock(&g_lock);
    if (entry->listed) Unlink(entry);
    const bool closed = entry->closed;
    entry->closed = false;
    pthread_mutex_unlock(&g_lock);
    return !closed;
}

void IdleSessions::Withdraw(Entry* entry) {
    pthread_mutex_lock(&g_lock);
    if (entry->listed) Unlink(entry);
    pthread_mutex_unlock(&g_lock);
}

void IdleSessions::WantRoom(u32 count) {
    pthread_mutex_lock(&g_lock);
    if (count < g_wanted) {
        const u32 taken = g_wanted - count;
        g_leaving = g_leaving > taken ? g_leaving - taken : 0;
    }
    g_wanted = count;
    MakeRoom();
    pthread_mutex_unlock(&g_lock);
}

u32 IdleSessions::GetIdleCount() {
    pthread_mutex_lock(&g_lock);
    const u32 idle = g_idle;
    pthread_mutex_unlock(&g_lock);
    return idle;
}

u64 IdleSessions::GetClosedCount() {
    return g_closed.load(std::memory_order_relaxed);
}
