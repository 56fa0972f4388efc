#pragma once
// The records of the URL-category engine: keys with their category, list
// source lines, categories and country ranges.

#include <cstdlib>

#include "core/winport/WinTypes.h"
#include "filterlib/base/GrowArray.h"

// Built-in categories, created in this order by every engine.
constexpr u16 kCategoryIgnoredUrl = 0;
constexpr u16 kCategoryPublicIp = 1;
constexpr u16 kCategoryPrivateIp = 2;
constexpr u32 kBuiltInCategories = 3;

// Keys of 129 bytes and more share the last table.
constexpr u32 kKeyTableCount = 130;
constexpr u32 kLongKeyTable = kKeyTableCount - 1;

#pragma pack(push, 4)
// A key and the category that lists it (12 bytes).
struct UrlKeyRecord {
    u64 key;
    u16 category;
    u16 reserved;
};

// Where a key came from: a list file and its line, or the database with
// line 0 (24 bytes).
struct UrlSourceLineRecord {
    u64 key;
    u16 category;
    u16 reserved;
    const char* source;
    u32 line;
};

// A key with the number of bytes hashed, as UrlFilter_CrcList lists them.
struct UrlKeyLength {
    u64 key;
    u16 length;
};
#pragma pack(pop)
static_assert(sizeof(UrlKeyRecord) == 12, "key record is 12 bytes");
static_assert(sizeof(UrlSourceLineRecord) == 24, "source-line record is 24 bytes");

// An IPv4 range: its first address as a number and the country code. The
// range ends where the next one starts.
struct CountryRange {
    u32 start;
    char code[2];
    u16 reserved;
};
static_assert(sizeof(CountryRange) == 8, "country entry is 8 bytes");

using CategorySet = GrowArray<u16>;

struct UrlCategory {
    char* name;         // heap text
    u32 urlKeys;
    u32 domainKeys;
    CategorySet implied; // sorted, no duplicates
};

struct UrlCategoryTraits {
    static void Release(UrlCategory& c) {
        std::free(c.name);
        c.implied.~CategorySet();
    }
    static void Construct(UrlCategory* c) { new (c) UrlCategory{nullptr, 0, 0, {}}; }
};

using CategoryTable = GrowArray<UrlCategory, UrlCategoryTraits>;
using KeyTable = GrowArray<UrlKeyRecord>;

inline int CompareU64(u64 a, u64 b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Key tables are sorted by key alone.
inline int CompareByKey(const UrlKeyRecord& a, const UrlKeyRecord& b) { return CompareU64(a.key, b.key); }
inline int CompareRecordToKey(const UrlKeyRecord& a, u64 key) { return CompareU64(a.key, key); }

// Lookup results and source lines are sorted by category, then key.
template <typename A, typename B> inline int CompareByCategoryAndKey(const A& a, const B& b) {
    if (a.category != b.category)
        return a.category < b.category ? -1 : 1;
    return CompareU64(a.key, b.key);
}
