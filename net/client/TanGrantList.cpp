// TanGrantList: the TAN grants of one client.

#include "net/client/TanGrantList.h"

#include <string.h>

#include "core/sync/FMutex.h"

struct TanGrantList::Node {
    Node* next;
    TanGrant grant;  // masks inverted
    u32 expiry;      // millisecond tick
};

namespace {

// Guards every list: the sessions of one client add and walk concurrently,
// and a walk frees nodes that another walk may be reading. Never destroyed:
// client tables that static objects own free their lists at process exit,
// possibly after this file's statics are gone.
FMutex& TanMutex() {
    static FMutex* mutex = new FMutex;
    return *mutex;
}

bool Expired(u32 expiry, u32 now) { return static_cast<i32>(expiry - now) <= 0; }

}  // namespace

TanGrantList::~TanGrantList() { Clear(); }

void TanGrantList::Clear() {
    TanMutex().Lock();
    Node* n = m_head;
    m_head = nullptr;
    TanMutex().Unlock();
    while (n) {
        Node* next = n->next;
        delete n;
        n = next;
    }
}

void TanGrantList::Add(const TanGrant& grant, u32 lifetimeSeconds, u32 nowMs) {
    Node* node = new Node;
    node->grant = grant;
    for (int i = 0; i < 4; ++i) node->grant.categories[i] = ~node->grant.categories[i];
    node->expiry = nowMs + lifetimeSeconds * 1000;
    TanMutex().Lock();
    node->next = m_head;
    m_head = node;
    TanMutex().Unlock();
}

void TanGrantList::ApplyGrants(u64 blockMasks[4], u32 nowMs) {
    Node* cut = nullptr;
    TanMutex().Lock();
    for (Node** link = &m_head; *link; link = &(*link)->next) {
        Node* n = *link;
        if (Expired(n->expiry, nowMs)) {
            cut = n;
            *link = nullptr;
            break;
        }
        for (int i = 0; i < 4; ++i) blockMasks[i] &= n->grant.categories[i];
    }
    TanMutex().Unlock();
    while (cut) {
        Node* next = cut->next;
        delete cut;
        cut = next;
    }
}
