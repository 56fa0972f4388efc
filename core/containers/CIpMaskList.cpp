/*
 * Matches an IPv4 address against network and mask pairs in the order they were added, so the
 * earliest match wins.
 */
#include "core/containers/CIpMaskList.h"

#include <cstdio>
#include <cstring>

bool CIpMaskList::Add(u32 network, u32 mask) {
    Entry entry{network, mask};
    return AddTail(&entry) != nullptr;
}

const CIpMaskList::Entry* CIpMaskList::Find(u32 address) const {
    for (const Node* node = head; node; node = node->next) {
        const Entry* entry = reinterpret_cast<const Entry*>(node->Item());
        if ((address & entry->mask) == entry->network) return entry;
    }
    return nullptr;
}

void CIpMaskList::Print() const {
    for (const Node* node = head; node; node = node->next) {
        Entry e;
        memcpy(&e, node->Item(), sizeof e);
        const u8* n = reinterpret_cast<const u8*>(&e.network);
        const u8* m = reinterpret_cast<const u8*>(&e.mask);
        printf("%u.%u.%u.%u /  %u.%u.%u.%u\n", n[0], n[1], n[2], n[3], m[0], m[1], m[2], m[3]);
    }
}
