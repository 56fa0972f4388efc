#pragma once
// Name tables of URL categories, countries and continents: a name's position
// in its table is its bit number in a 256-bit name set. Entry 0 is always
// "none" (not categorised, no country or continent known).
//
// A table is one heap block: the header, count name pointers, then the packed
// zero-terminated names the pointers point to. The URL filter publishes the
// current table of each kind; a configuration snapshot works on private
// clones, so its rules keep consistent names while the filter loads a new
// database.

#include <pthread.h>

#include "core/winport/WinTypes.h"

// At most this many entries fit a name set; a longer list is cut.
inline constexpr u32 kNameTableMaxEntries = 256;

struct UrlFilterNameTable {
    u32 generation;  // 0 for a built-in table, +1 for each published one
    u32 count;       // entries, "none" included
    u32 checksum;    // CRC-32 (no final inversion) over the packed names with their zeros
    u32 reserved;

    const char* const* Names() const { return reinterpret_cast<const char* const*>(this + 1); }
    const char* Name(u32 index) const { return index < count ? Names()[index] : nullptr; }

    // A new table: "none" followed by the count given names (null names are
    // taken as empty); entries past kNameTableMaxEntries are dropped.
    // Generation 0. Null when memory runs out. Free it with Free.
    static UrlFilterNameTable* BuildWithNone(const char* const* names, u32 count);
    // A copy in one new block whose pointers point into the copy; null when
    // memory runs out or table is null.
    static UrlFilterNameTable* Clone(const UrlFilterNameTable* table);
    // Frees a table made by BuildWithNone or Clone and nulls the pointer.
    static void Free(UrlFilterNameTable*& table);
};

// Position of name (length bytes, compared without regard to case) in the
// table, searching from the last entry down to entry 0; -1 when absent or
// when table is null.
i32 LookupNameNoCase(const UrlFilterNameTable* table, const char* name, u32 length);
i32 LookupNameNoCase(const UrlFilterNameTable* table, const char* name);

// The country table ("none" and the country codes of index 1 to 253) and the
// continent table ("none" and the seven continent codes).
UrlFilterNameTable* BuildCountryNameTable();
UrlFilterNameTable* BuildContinentNameTable();
// The category table: "none" followed by the database's category names.
UrlFilterNameTable* BuildCategoryNameTable(const char* const* names, u32 count);

// A published table: the current table of one kind, guarded by its mutex.
class PublishedNameTable {
public:
    PublishedNameTable();
    ~PublishedNameTable();
    PublishedNameTable(const PublishedNameTable&) = delete;
    PublishedNameTable& operator=(const PublishedNameTable&) = delete;

    // Takes the table over. When its count and checksum equal the current
    // table's, it is freed and nothing changes; otherwise it becomes current
    // with the current generation + 1, and the previous table is freed
    // unless it is the built-in one.
    void Publish(UrlFilterNameTable* table);
    // A private copy of the current table (caller frees it); null when
    // memory runs out.
    UrlFilterNameTable* CloneCurrent();
    u32 GetGeneration();
    // Back to the built-in table {generation 0, "none"} (for tests).
    void ResetToBuiltIn();

private:
    pthread_mutex_t m_lock = PTHREAD_MUTEX_INITIALIZER;
    UrlFilterNameTable* m_builtIn;
    UrlFilterNameTable* m_current;
};

extern PublishedNameTable g_categoryNameTable;
extern PublishedNameTable g_countryNameTable;
extern PublishedNameTable g_continentNameTable;

// A set of positions of one table: bit p is bit (p mod 64) of word p / 64.
struct UrlFilterNameSet {
    const UrlFilterNameTable* table = nullptr;
    u64 bits[4] = {0, 0, 0, 0};

    void Clear() { bits[0] = bits[1] = bits[2] = bits[3] = 0; }
    bool IsEmpty() const { return (bits[0] | bits[1] | bits[2] | bits[3]) == 0; }
    void Set(u32 position) {
        if (position < kNameTableMaxEntries)
            bits[position >> 6] |= u64(1) << (position & 63);
    }
    bool Test(u32 position) const {
        return position < kNameTableMaxEntries && (bits[position >> 6] >> (position & 63) & 1) != 0;
    }
    // Exactly {position 0}: "none".
    void SetNone() {
        Clear();
        bits[0] = 1;
    }
};
