#pragma once
// Record types of the antispam engine's tables, as the database stores
// them (little-endian) or as the engine holds them after loading.

#include "core/winport/WinTypes.h"
#include "filterlib/base/GrowArray.h"

// A network of a black- or whitelist: network and mask as numbers (the four
// address bytes read big-endian), value = rule number (0 for whitelists).
struct NetworkRange {
    u32 network;
    u32 mask;
    u32 value;
};

// Sorted, merged network list with bisection lookup.
class NetworkRangeArray {
public:
    bool Reset(u64 capacity) { return m_items.Reset(capacity, 16); }
    bool Append(u32 network, u32 mask, u32 value);
    // Sorts by network and removes every range that a neighbour covers
    // (two neighbours overlap when their networks agree under both masks;
    // the narrower one goes).
    void SortAndMerge();
    // The range holding address (a number), or null.
    const NetworkRange* Find(u32 address) const;
    u64 Count() const { return m_items.Count(); }
    const NetworkRange& operator[](u64 i) const { return m_items[i]; }

private:
    GrowArray<NetworkRange> m_items;
};

// A token statistic of sections 9 and 10.
#pragma pack(push, 1)
struct TokenRecord {
    u32 hash;
    i16 score;
    u16 weight;
};
#pragma pack(pop)
static_assert(sizeof(TokenRecord) == 8, "token record is 8 bytes");

// An answer record of a DNS zone.
struct ZoneAnswer {
    u32 rule;
    u32 value;  // network byte order
    u32 mask;   // network byte order
    u32 flags;
};
static_assert(sizeof(ZoneAnswer) == 16, "zone answer is 16 bytes");

// A DNS zone of section 6; name and answers are owned.
struct DnsZone {
    u32 kind;
    u32 answerCount;
    char* name;
    ZoneAnswer* answers;
};
struct DnsZoneTraits {
    static void Release(DnsZone& zone);
    static void Construct(DnsZone* zone) { *zone = DnsZone{}; }
};

// Zone kinds.
constexpr u32 kZoneRelay = 1;
constexpr u32 kZoneUrlAddress = 2;
constexpr u32 kZoneUrlDomain = 3;
constexpr u32 kZoneSenderDomain = 4;
constexpr u32 kZoneDigest = 5;

// A meta rule of section 13 inside its kept section buffer.
struct MetaRuleRecord {
    u32 rule;
    u32 disabled;
    u32 length;  // bytes of u32 tokens that follow
};

// A rule definition as the table hands it out.
struct RuleDefinition {
    u32 number;  // 0 when the rule is not defined
    i32 points;
    const char* name;  // "" when not defined
};

// Unsigned three-way comparisons for the sorted arrays.
template <typename T> int CompareUnsigned(const T& a, const T& b) { return a < b ? -1 : (a > b ? 1 : 0); }
