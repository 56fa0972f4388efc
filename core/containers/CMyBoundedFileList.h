#pragma once
// Ordered list of at most maxCount files (name and two keys), used by the
// file-quota trimming and the log compression to collect the files of a
// directory in the order they are to be handled.

#include "core/containers/CMyList.h"

// The owned data of each node.
struct CMyBoundedFileItem {
    char name[264]; // up to 259 bytes and a terminating zero
    u64 key1;       // last write time
    u64 key2;       // size
};
static_assert(sizeof(CMyBoundedFileItem) == 280, "file item is 280 bytes");

class CMyBoundedFileList : public CMyList {
public:
    // Order kinds.
    static constexpr i32 kKey1Descending = 0;
    static constexpr i32 kKey1Ascending = 1; // searched from the tail
    static constexpr i32 kKey2Ascending = 2;
    static constexpr i32 kKey2Descending = 3;
    static constexpr i32 kNameAscending = 4;  // without regard to case
    static constexpr i32 kNameDescending = 5; // without regard to case

    i32 orderKind;
    i32 maxCount;

    CMyBoundedFileList(i32 kind, i32 max) : orderKind(kind), maxCount(max) {}

    // Inserts the item at its place in the order: after the items it equals,
    // except in kKey1Ascending, where it goes before them. When the list is
    // full, the last item makes room for an item that sorts before it.
    // Returns 1 when the item was kept; 0 when the list is full and the item
    // sorts after every kept item (or the heap fails). The name is cut at
    // 259 bytes.
    int Insert(u64 key1, u64 key2, const char* name);

private:
    // True when the new item goes before the existing one.
    bool GoesBefore(const CMyBoundedFileItem& item, const CMyBoundedFileItem& existing) const;
};

// At most maxCount u64 values in descending order; equal values keep their
// arrival order. The values live in the nodes' data pointers.
class CMyBoundedValueList : public CMyList {
public:
    i32 maxCount;

    explicit CMyBoundedValueList(i32 max) : maxCount(max) { ownsData = false; }

    // Returns 1 when the value was kept, 0 when the list is full and the
    // value is not above the last kept one (or the heap fails).
    int Insert(u64 value);

    static u64 ValueOf(const Node* node) { return reinterpret_cast<u64>(node->data); }
};
