/*
 * Sorts arrays in place through QuickSortArray and finds elements again by binary search. Sorting
 * and searching pairs share ComparePairKeys, so an array must be searched with the mode it was
 * sorted with; strings likewise need the same caseSensitive value. A search in differently ordered
 * data can miss an element that is present.
 */
#include "core/text/ArraySort.h"

#include <cstring>
#include <strings.h> // strcasecmp

#include "core/containers/QuickSort.h"

namespace {

int ComparePairKeys(const KeyValuePair& a, const KeyValuePair& b, int mode) {
    switch (mode) {
    case kPairKeyCase:
        return strcmp(a.key.text, b.key.text);
    case kPairKeyNoCase:
        return strcasecmp(a.key.text, b.key.text);
    default:
        // Comparing avoids a subtraction whose result may not fit an int: 4294967296 - 0 cut to 32
        // bits would read as equal.
        return a.key.number < b.key.number ? -1 : a.key.number > b.key.number;
    }
}

// Binary search over [0, count): the index of an element that compares
// equal (cmp(i) == 0), or -1. cmp(i) is the wanted key compared with
// element i.
template <typename Compare> i64 BinarySearch(i64 count, Compare cmp) {
    i64 lo = 0, hi = count - 1;
    while (lo <= hi) {
        i64 mid = lo + (hi - lo) / 2;
        int rc = cmp(mid);
        // Among duplicates the first one probed wins, not the lowest: for keys 5, 5, 5 the result
        // is index 1.
        if (rc == 0) return mid;
        if (rc < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return -1;
}

} // namespace

void SortU32(u32* values, i64 count) {
    // Also keeps a negative count from turning into a huge u64 in the cast below.
    if (count < 2) return;
    QuickSortArray(values, static_cast<u64>(count),
                   [](u32 a, u32 b) { return a < b ? -1 : a > b; });
}

void SortStrings(const char** texts, i64 count, bool caseSensitive) {
    if (count < 2) return;
    if (caseSensitive)
        QuickSortArray(texts, static_cast<u64>(count), strcmp);
    else
        QuickSortArray(texts, static_cast<u64>(count), strcasecmp);
}

void SortPairs(KeyValuePair* pairs, i64 count, int mode) {
    // ComparePairKeys would treat an unknown mode as numeric, so it is stopped here.
    if (count < 2 || mode < kPairKeyCase || mode > kPairKeyNumber) return;
    QuickSortArray(pairs, static_cast<u64>(count),
                   [mode](const KeyValuePair& a, const KeyValuePair& b) {
                       return ComparePairKeys(a, b, mode);
                   });
}

KeyValuePair* FindPairByKey(KeyValuePair* pairs, i64 count, KeyValuePair key, int mode) {
    if (count <= 0 || mode < kPairKeyCase || mode > kPairKeyNumber) return nullptr;
    i64 at = BinarySearch(count, [&](i64 i) { return ComparePairKeys(key, pairs[i], mode); });
    return at < 0 ? nullptr : pairs + at;
}

const char** FindSortedString(const char** texts, i64 count, const char* text, bool caseSensitive) {
    if (count <= 0) return nullptr;
    i64 at = BinarySearch(count, [&](i64 i) {
        return caseSensitive ? strcmp(text, texts[i]) : strcasecmp(text, texts[i]);
    });
    return at < 0 ? nullptr : texts + at;
}
