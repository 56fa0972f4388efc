#pragma once
// Allow list of IPv4 networks: entries {network, mask}, both in network byte
// order (first octet in the lowest-addressed byte).

#include "core/containers/CMyItemList.h"

class CIpMaskList : public CMyItemList {
public:
    struct Entry {
        u32 network;
        u32 mask;
    };

    CIpMaskList() : CMyItemList(sizeof(Entry)) {}

    // Appends an entry; false when the heap fails.
    bool Add(u32 network, u32 mask);
    // The first entry with (address & mask) == network, or null.
    const Entry* Find(u32 address) const;
    // Prints every entry to standard output as "a.b.c.d /  m.m.m.m".
    void Print() const;
};
