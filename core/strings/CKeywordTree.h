#pragma once
// CKeywordTree: maps a fixed set of keywords to small numbers (0..255),
// matched without regard to case, either exactly or as the prefix of a longer
// text (a header line: the caller checks the byte after the name). A lookup
// walks the key once: one table step per branch and byte compares within
// nodes, with no string built and no hash computed.
//
// Everything lies in one 64 KiB arena, allocated in order and never freed
// before the whole tree:
// - a table is 16 words; entry k is the chain of nodes whose text begins with
//   a byte whose low four bits are k (the first 16 words are the first-level
//   table);
// - a node is a link word (the next node of the chain, as a pointer to its
//   text), its folded zero-terminated text, padding to a multiple of 8 and a
//   value word: below 256 the number of the keyword ending here, else a
//   pointer to the table that continues the keyword.
// Folding: a byte with bit 6 set and bit 5 clear (0x40-0x5F, 0xC0-0xDF) gets
// bit 5 set; table slots use the low four bits, which folding never changes.
//
// Rules: keys are zero-terminated; no keyword is a prefix of another one of
// the same tree; numbers are below 256. An insertion that breaks a rule or
// does not fit in the arena fails cleanly (kFailed) and leaves the tree as it
// was. The tree is built once at start-up and only read afterwards; reading
// needs no lock.
//
// Cursors are passed by reference: a lookup leaves the key cursor after the
// matched part of the key and the node cursor where matching stopped.

#include "core/winport/WinTypes.h"

class CKeywordTree {
public:
    static constexpr u32 kArenaBytes = 64 * 1024;
    static constexpr u32 kMaxValue = 255;
    static constexpr int kFailed = -2;

    // Takes the arena from the C heap and zeroes the first-level table. When
    // the heap fails, the tree stays empty and every insertion fails.
    CKeywordTree();
    ~CKeywordTree();
    CKeywordTree(const CKeywordTree&) = delete;
    CKeywordTree& operator=(const CKeywordTree&) = delete;

    // The first-level entry for the key's first byte: 0 with node set to its
    // chain, -1 when empty. The key cursor does not move.
    int LookupFirst(const char*& key, char*& node) const;
    // Walks on from node (as set by LookupFirst). Returns the keyword number,
    // or -1. With prefix, a keyword that ends while the key goes on matches;
    // without, only a key that ends with the keyword does. On -1, *slot (when
    // slot is not null) receives the empty word where the rest of the key
    // would be linked in, or null when the key parted from a node in the
    // middle of its text.
    int LookupRest(const char*& key, char*& node, bool prefix, char*** slot) const;
    // When the first-level entry for the key's first byte is empty, stores
    // the whole key there as one node with value and returns -1; else returns
    // 0 with the chain in node (go on with InsertRest). kFailed for an empty
    // key, a value above kMaxValue or a full arena.
    int InsertFirst(const char*& key, char*& node, u64 value);
    // Goes on with an insertion below an occupied first-level entry: nothing
    // happens when the key is found already; a key that parts from a node in
    // the middle of its text splits that node. Returns 0, or kFailed (value
    // too big, full arena, the key is a prefix of a keyword or a keyword is a
    // prefix of the key) with the tree unchanged.
    int InsertRest(const char*& key, char*& node, u64 value, bool prefix);
    // Appends a node holding the folded text at the cursor and links it in
    // front of the chain in *slot. With a null value, the node takes the
    // value word that follows the source text (text is then the remainder of
    // a node being split). Returns the node's text, or null when text is
    // empty or the node does not fit in the arena (nothing is written then).
    char* AddNode(char** slot, const char* text, const u64* value);

    // One lookup (LookupFirst, then LookupRest): the keyword number or -1.
    int Lookup(const char*& key, bool prefix) const;
    // One insertion (InsertFirst, then InsertRest): 0 or kFailed.
    int Insert(const char* keyword, u64 value);
    // The start-up build: inserts keywords[i] with number i, looks each one
    // up right after its insertion and all of them again after the last one.
    // A keyword not found with its own number prints "ERROR: '%s' not
    // properly found (phase 1).\n" (or "(phase 2)") on standard output and
    // stops the process (fatal stop).
    void LoadKeywords(const char* const* keywords, u32 count);

    // Bytes of the arena still free.
    u32 FreeBytes() const;

private:
    // After shortening a node: moves [from + gap, cursor) down by gap and
    // corrects every stored pointer into the moved range.
    void CloseGap(char* from, u32 gap);

    char* m_arena;   // kArenaBytes from the C heap; null when that failed
    char* m_cursor;  // first free byte of the arena
};
