#pragma once
// Pair list kept sorted by name: records like those of CMyList's pair list
// (CMyPair), with the value held as raw bytes of a given length followed by
// a zero. Names compare with ComparePathText under the list's mode.

#include "core/containers/CMyList.h"

class CMySortedPairList : public CMyList {
public:
    // ComparePathText mode: 1 ignores case, 2 treats "/" and "\\" as equal.
    u32 compareMode;

    explicit CMySortedPairList(u32 mode = 0) : compareMode(mode) {}

    // Builds a record holding length bytes of value and inserts it after the
    // records whose names compare less or equal. Null when the heap fails.
    Node* InsertSortedPair(const char* name, const void* value, u32 length);
    // The first node whose record name compares equal, or null; the walk
    // stops once the names compare greater.
    Node* FindPairSorted(const char* name) const;
    // The value of that node, or null.
    char* FindPairValueSorted(const char* name) const;
};
