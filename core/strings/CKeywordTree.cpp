#include "core/strings/CKeywordTree.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/sync/FatalStop.h"

namespace {

constexpr u32 kWord = 8;
constexpr u32 kTableEntries = 16;
constexpr u32 kTableBytes = kTableEntries * kWord;

// Arena words hold pointers or small numbers; they are read and written
// bytewise so that the two uses of one word never clash.
char* LoadPtr(const void* at) {
    char* p;
    std::memcpy(&p, at, sizeof p);
    return p;
}

void StorePtr(void* at, const void* p) { std::memcpy(at, &p, sizeof p); }

u64 LoadValue(const void* at) {
    u64 v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

void StoreValue(void* at, u64 v) { std::memcpy(at, &v, sizeof v); }

u8 Fold(char c) {
    u8 b = static_cast<u8>(c);
    return (b & 0x60) == 0x40 ? static_cast<u8>(b | 0x20) : b;
}

// The entry of table that holds the chain for byte c.
char* EntryFor(char* table, char c) { return table + (static_cast<u8>(c) & 0xF) * kWord; }

size_t AlignUp(size_t n) { return (n + kWord - 1) & ~static_cast<size_t>(kWord - 1); }

// The value word of the node whose text contains t: the first aligned word
// after the text's terminating zero (node texts start aligned).
char* ValueWordOf(char* t) {
    char* end = t + std::strlen(t) + 1;
    return end + (AlignUp(reinterpret_cast<uintptr_t>(end)) - reinterpret_cast<uintptr_t>(end));
}

// Link word, text with its zero and padding, value word.
size_t NodeBytes(size_t textLen) { return kWord + AlignUp(textLen + 1) + kWord; }

bool IsTablePointer(u64 value) { return value > CKeywordTree::kMaxValue; }

// Moves a pointer that pointed into [lo, hi) down by gap.
char* Corrected(char* p, const char* lo, const char* hi, size_t gap) {
    return p >= lo && p < hi ? p - gap : p;
}

// Corrects every pointer stored in table, in its chains and in the tables
// below them. Each pointer is corrected before it is followed. The depth is
// bounded by the number of tables that fit in the arena.
void CorrectTable(char* table, const char* lo, const char* hi, size_t gap) {
    for (u32 i = 0; i < kTableEntries; ++i) {
        char* entry = table + i * kWord;
        char* node = Corrected(LoadPtr(entry), lo, hi, gap);
        StorePtr(entry, node);
        while (node) {
            char* valueWord = ValueWordOf(node);
            u64 value = LoadValue(valueWord);
            if (IsTablePointer(value)) {
                char* below = Corrected(reinterpret_cast<char*>(static_cast<uintptr_t>(value)), lo, hi, gap);
                StorePtr(valueWord, below);
                CorrectTable(below, lo, hi, gap);
            }
            char* linkWord = node - kWord;
            node = Corrected(LoadPtr(linkWord), lo, hi, gap);
            StorePtr(linkWord, node);
        }
    }
}

} // namespace

CKeywordTree::CKeywordTree() {
    m_arena = static_cast<char*>(std::malloc(kArenaBytes));
    m_cursor = m_arena;
    if (m_arena) {
        std::memset(m_arena, 0, kTableBytes);
        m_cursor += kTableBytes;
    }
}

CKeywordTree::~CKeywordTree() { std::free(m_arena); }

u32 CKeywordTree::FreeBytes() const {
    return m_arena ? static_cast<u32>(m_arena + kArenaBytes - m_cursor) : 0;
}

int CKeywordTree::LookupFirst(const char*& key, char*& node) const {
    if (!m_arena) return -1;
    char* first = LoadPtr(EntryFor(m_arena, *key));
    if (!first) return -1;
    node = first;
    return 0;
}

int CKeywordTree::LookupRest(const char*& key, char*& node, bool prefix, char*** slot) const {
    if (slot) *slot = nullptr;
    const char* k = key;
    char* t = node;
    for (;;) {
        // t is the start of a node's text: find the node of the chain whose
        // text begins with the key byte.
        u8 want = Fold(*k);
        while (static_cast<u8>(*t) != want) {
            char* linkWord = t - kWord;
            char* next = LoadPtr(linkWord);
            if (!next) {
                if (slot) *slot = reinterpret_cast<char**>(linkWord);
                key = k;
                node = t;
                return -1;
            }
            t = next;
        }
        while (*t && static_cast<u8>(*t) == Fold(*k)) {
            ++t;
            ++k;
        }
        key = k;
        node = t;
        // The key parted from the node (or ended) inside its text.
        if (*t) return -1;
        u64 value = LoadValue(ValueWordOf(t));
        if (!IsTablePointer(value)) return prefix || *k == 0 ? static_cast<int>(value) : -1;
        char* entry = EntryFor(reinterpret_cast<char*>(static_cast<uintptr_t>(value)), *k);
        char* next = LoadPtr(entry);
        if (!next) {
            if (slot) *slot = reinterpret_cast<char**>(entry);
            return -1;
        }
        t = next;
    }
}

char* CKeywordTree::AddNode(char** slot, const char* text, const u64* value) {
    size_t len = std::strlen(text);
    if (len == 0 || NodeBytes(len) > FreeBytes()) return nullptr;
    char* t = m_cursor + kWord;
    // A node's remainder moves with the value that ends it.
    u64 v = value ? *value : LoadValue(ValueWordOf(const_cast<char*>(text)));
    for (size_t i = 0; i < len; ++i) t[i] = static_cast<char>(Fold(text[i]));
    size_t textBytes = AlignUp(len + 1);
    std::memset(t + len, 0, textBytes - len);
    StoreValue(t + textBytes, v);
    StorePtr(m_cursor, LoadPtr(slot));
    StorePtr(slot, t);
    m_cursor += NodeBytes(len);
    return t;
}

int CKeywordTree::InsertFirst(const char*& key, char*& node, u64 value) {
    if (!m_arena || *key == 0 || value > kMaxValue) return kFailed;
    char* entry = EntryFor(m_arena, *key);
    char* first = LoadPtr(entry);
    if (first) {
        node = first;
        return 0;
    }
    char* added = AddNode(reinterpret_cast<char**>(entry), key, &value);
    if (!added) return kFailed;
    node = added;
    return -1;
}

int CKeywordTree::InsertRest(const char*& key, char*& node, u64 value, bool prefix) {
    if (value > kMaxValue) return kFailed;
    char** slot;
    if (LookupRest(key, node, prefix, &slot) >= 0) return 0;
    if (slot) return AddNode(slot, key, &value) ? 0 : kFailed;

    // The key parted from the node in the middle of its text. When either
    // ran out there, one would be a prefix of the other: refused.
    char* cut = node;
    const char* rest = key;
    if (*cut == 0 || *rest == 0) return kFailed;
    // Checked in full before anything changes, ignoring the gap the split
    // gives back, so that a refused insertion leaves the tree as it was.
    if (kTableBytes + NodeBytes(std::strlen(cut)) + NodeBytes(std::strlen(rest)) > FreeBytes())
        return kFailed;

    char* table = m_cursor;
    std::memset(table, 0, kTableBytes);
    m_cursor += kTableBytes;
    AddNode(reinterpret_cast<char**>(EntryFor(table, *cut)), cut, nullptr);

    char* oldValueWord = ValueWordOf(cut);
    char* newValueWord = cut + AlignUp(reinterpret_cast<uintptr_t>(cut) + 1) - reinterpret_cast<uintptr_t>(cut);
    std::memset(cut, 0, newValueWord - cut);
    StorePtr(newValueWord, table);
    u32 gap = static_cast<u32>(oldValueWord - newValueWord);
    if (gap) {
        CloseGap(newValueWord + kWord, gap);
        table -= gap;
    }
    AddNode(reinterpret_cast<char**>(EntryFor(table, *rest)), rest, &value);
    return 0;
}

void CKeywordTree::CloseGap(char* from, u32 gap) {
    char* movedStart = from + gap;
    char* oldCursor = m_cursor;
    std::memmove(from, movedStart, oldCursor - movedStart);
    m_cursor -= gap;
    std::memset(m_cursor, 0, gap);
    CorrectTable(m_arena, movedStart, oldCursor, gap);
}

int CKeywordTree::Lookup(const char*& key, bool prefix) const {
    char* node;
    if (LookupFirst(key, node) != 0) return -1;
    return LookupRest(key, node, prefix, nullptr);
}

int CKeywordTree::Insert(const char* keyword, u64 value) {
    const char* key = keyword;
    char* node;
    int rc = InsertFirst(key, node, value);
    if (rc == -1) return 0;
    if (rc == kFailed) return kFailed;
    return InsertRest(key, node, value, false);
}

namespace {

[[noreturn]] void NotFound(const char* keyword, int phase) {
    std::printf("ERROR: '%s' not properly found (phase %d).\n", keyword, phase);
    std::fflush(stdout);
    FatalStop("keyword tree self-check failed");
}

bool FoundAs(const CKeywordTree& tree, const char* keyword, u32 number) {
    const char* key = keyword;
    return tree.Lookup(key, false) == static_cast<int>(number);
}

} // namespace

void CKeywordTree::LoadKeywords(const char* const* keywords, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        Insert(keywords[i], i);
        if (!FoundAs(*this, keywords[i], i)) NotFound(keywords[i], 1);
    }
    for (u32 i = 0; i < count; ++i) {
        if (!FoundAs(*this, keywords[i], i)) NotFound(keywords[i], 2);
    }
}
