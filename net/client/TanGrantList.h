#pragma once
// TanGrantList: the category unlocks that a client was granted by a TAN on a
// block page, newest first. Each grant lives ignore_cat_timeout seconds; an
// expired grant is freed, with every older one, by the next walk that meets
// it. The sessions of one client share the list through their client
// record.

#include "core/winport/WinTypes.h"

// The grant record of the HTTP gateway: a leading value, four 64-bit
// category masks (the categories unlocked) and a trailing value.
struct TanGrant {
    u64 lead;
    u64 categories[4];
    u32 value;
} __attribute__((packed));
static_assert(sizeof(TanGrant) == 44, "grant record layout");

class TanGrantList {
public:
    static constexpr u32 kDefaultLifetimeSeconds = 900;

    TanGrantList() = default;
    // Frees every node.
    ~TanGrantList();

    TanGrantList(const TanGrantList&) = delete;
    TanGrantList& operator=(const TanGrantList&) = delete;

    // Prepends grant (its masks stored inverted), expiring lifetimeSeconds
    // after nowMs (a GetTickMs value).
    void Add(const TanGrant& grant, u32 lifetimeSeconds, u32 nowMs);
    // Walks from the newest grant: the first expired one ends the walk and
    // is freed with every older grant; each unexpired grant clears its
    // categories from blockMasks (the four masks that decide what is
    // blocked).
    void ApplyGrants(u64 blockMasks[4], u32 nowMs);
    // Frees every node.
    void Clear();
    bool IsEmpty() const { return m_head == nullptr; }

private:
    struct Node;
    Node* m_head = nullptr;
};
