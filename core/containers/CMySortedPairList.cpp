/*
 * Keeps name/value records in name order by running the base list's sorted insertion and
 * early-ending lookup with name comparisons. Records must enter through InsertSortedPair, and
 * compareMode has to stay the same while there are any. Otherwise the order no longer fits the
 * lookup, which can then stop too soon.
 */
#include "core/containers/CMySortedPairList.h"

#include <cstdlib>

#include "core/winport/TextHelpers.h"

namespace {

int CompareNames(void* context, const void* a, const void* b) {
    u32 mode = *static_cast<const u32*>(context);
    return ComparePathText(static_cast<const CMyPair*>(a)->name,
                           static_cast<const CMyPair*>(b)->name, mode & 3);
}

// The walk passes the bare name as first argument here, not a record as in CompareNames.
int CompareKey(void* context, const void* key, const void* data) {
    u32 mode = *static_cast<const u32*>(context);
    return ComparePathText(static_cast<const char*>(key), static_cast<const CMyPair*>(data)->name,
                           mode & 3);
}

} // namespace

CMyList::Node* CMySortedPairList::InsertSortedPair(const char* name, const void* value,
                                                   u32 length) {
    CMyPair* pair = NewPairRecord(name, value, length);
    if (pair == nullptr) return nullptr;
    u32 mode = compareMode;
    Node* node = InsertSorted(pair, CompareNames, &mode);
    if (node == nullptr) free(pair);
    return node;
}

CMyList::Node* CMySortedPairList::FindPairSorted(const char* name) const {
    // The context parameter is a non-const pointer, so this const method passes the address of a
    // local copy.
    u32 mode = compareMode;
    return FindByCompare(name, CompareKey, &mode);
}

char* CMySortedPairList::FindPairValueSorted(const char* name) const {
    Node* node = FindPairSorted(name);
    return node ? static_cast<CMyPair*>(node->data)->value : nullptr;
}
