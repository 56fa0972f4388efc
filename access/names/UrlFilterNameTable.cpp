/*
 * Builds immutable-style name tables in single heap blocks, looks names up in them and publishes a
 * current table to several threads. Position 0 of the built tables is "none", so supplied names
 * start at position 1. A PublishedNameTable owns its current table and hands out only clones, made
 * under its lock, so a reader's copy outlives a later Publish or reset.
 */
#include "access/names/UrlFilterNameTable.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "access/names/GeoTables.h"
#include "core/text/Checksum.h"

PublishedNameTable g_categoryNameTable;
PublishedNameTable g_countryNameTable;
PublishedNameTable g_continentNameTable;

namespace {

const char kNone[] = "none";

// One block for count names: header, pointers, packed texts.
UrlFilterNameTable* Allocate(const char* const* names, u32 count) {
    // Each text counts its terminator, and a null name is stored as an empty text: "none" and "AF"
    // need 5 + 3 = 8 bytes after the two pointers.
    u64 textBytes = 0;
    for (u32 i = 0; i < count; ++i)
        textBytes += strlen(names[i] != nullptr ? names[i] : "") + 1;
    const u64 size = sizeof(UrlFilterNameTable) + count * sizeof(char*) + textBytes;
    auto* table = static_cast<UrlFilterNameTable*>(malloc(size));
    if (table == nullptr)
        return nullptr;
    table->generation = 0;
    table->count = count;
    table->reserved = 0;
    auto** slots = reinterpret_cast<const char**>(table + 1);
    char* text = reinterpret_cast<char*>(slots + count);
    char* const textStart = text;
    for (u32 i = 0; i < count; ++i) {
        const char* name = names[i] != nullptr ? names[i] : "";
        const u64 length = strlen(name) + 1;
        memcpy(text, name, length);
        slots[i] = text;
        text += length;
    }
    // The terminators are included, so "ab", "c" and "a", "bc" are different input to the
    // checksum. The generation is left out, which lets Publish compare contents alone.
    table->checksum = Crc32Update(textStart, static_cast<u64>(text - textStart), 0xFFFFFFFFu);
    return table;
}

// "none" followed by count names, cut to the set size.
UrlFilterNameTable* AllocateWithNone(const char* const* names, u32 count) {
    if (count > kNameTableMaxEntries - 1)
        count = kNameTableMaxEntries - 1;
    const char* all[kNameTableMaxEntries];
    all[0] = kNone;
    for (u32 i = 0; i < count; ++i)
        all[i + 1] = names[i];
    return Allocate(all, count + 1);
}

}  // namespace

UrlFilterNameTable* UrlFilterNameTable::BuildWithNone(const char* const* names, u32 count) {
    return AllocateWithNone(names, count);
}

UrlFilterNameTable* UrlFilterNameTable::Clone(const UrlFilterNameTable* table) {
    if (table == nullptr)
        return nullptr;
    // The name pointers are absolute addresses within the block, so a plain byte copy would still
    // point into the source; Allocate sets them anew.
    UrlFilterNameTable* copy = Allocate(table->Names(), table->count);
    if (copy != nullptr)
        copy->generation = table->generation;
    return copy;
}

void UrlFilterNameTable::Free(UrlFilterNameTable*& table) {
    free(table);
    table = nullptr;
}

i32 LookupNameNoCase(const UrlFilterNameTable* table, const char* name, u32 length) {
    if (table == nullptr || name == nullptr)
        return -1;
    // Searches from the end, so among duplicate names the highest position wins.
    for (u32 i = table->count; i-- > 0;) {
        const char* entry = table->Names()[i];
        // The terminator test rejects mere prefixes: "net" with length 3 does not match an entry
        // "network".
        if (strncasecmp(entry, name, length) == 0 && entry[length] == '\0')
            return static_cast<i32>(i);
    }
    return -1;
}

i32 LookupNameNoCase(const UrlFilterNameTable* table, const char* name) {
    return name != nullptr ? LookupNameNoCase(table, name, static_cast<u32>(strlen(name))) : -1;
}

// Skipping the leading "--" lets "none" take its place, so every other country keeps its index in
// kGeoCountryCodes as its position.
UrlFilterNameTable* BuildCountryNameTable() { return AllocateWithNone(kGeoCountryCodes + 1, kGeoCountryCount - 1); }

UrlFilterNameTable* BuildContinentNameTable() { return AllocateWithNone(kGeoContinentCodes, kGeoContinentCount); }

UrlFilterNameTable* BuildCategoryNameTable(const char* const* names, u32 count) {
    return AllocateWithNone(names, count);
}

PublishedNameTable::PublishedNameTable() {
    m_builtIn = AllocateWithNone(nullptr, 0);
    m_current = m_builtIn;
}

PublishedNameTable::~PublishedNameTable() {
    if (m_current != m_builtIn)
        UrlFilterNameTable::Free(m_current);
    UrlFilterNameTable::Free(m_builtIn);
}

// Takes ownership of table, which the caller must not use afterwards: it is either freed here as a
// duplicate or becomes current. Only a change of content raises the generation, so readers can
// compare generations to see whether their clone is outdated.
void PublishedNameTable::Publish(UrlFilterNameTable* table) {
    if (table == nullptr)
        return;
    pthread_mutex_lock(&m_lock);
    if (m_current != nullptr && table->count == m_current->count && table->checksum == m_current->checksum) {
        UrlFilterNameTable::Free(table);
    } else {
        table->generation = (m_current != nullptr ? m_current->generation : 0) + 1;
        // The built-in table is kept for ResetToBuiltIn and freed only by the destructor.
        if (m_current != m_builtIn)
            UrlFilterNameTable::Free(m_current);
        m_current = table;
    }
    pthread_mutex_unlock(&m_lock);
}

// The caller owns the copy and releases it with Free; null means that the allocation failed or
// there is no current table.
UrlFilterNameTable* PublishedNameTable::CloneCurrent() {
    pthread_mutex_lock(&m_lock);
    UrlFilterNameTable* copy = UrlFilterNameTable::Clone(m_current);
    pthread_mutex_unlock(&m_lock);
    return copy;
}

u32 PublishedNameTable::GetGeneration() {
    pthread_mutex_lock(&m_lock);
    const u32 generation = m_current != nullptr ? m_current->generation : 0;
    pthread_mutex_unlock(&m_lock);
    return generation;
}

void PublishedNameTable::ResetToBuiltIn() {
    pthread_mutex_lock(&m_lock);
    if (m_current != m_builtIn)
        UrlFilterNameTable::Free(m_current);
    // The built-in table still has generation 0, so the next differing table published gets 1.
    m_current = m_builtIn;
    pthread_mutex_unlock(&m_lock);
}
