#pragma once
// In-place, non-recursive quick sort over an array, shared by the list sorts
// and the array sorts of the common library. Not stable.

#include "core/winport/WinTypes.h"

// Sorts a[0..n) ascending by cmp(x, y) (<0, 0, >0). Ranges wait on an
// explicit stack; the smaller part is always sorted first, so the stack stays
// below 64 entries. The pivot is the median of the first, middle and last
// element, moved to the front, which keeps sorted and reversed input at
// O(n log n).
template <typename T, typename Compare> void QuickSortArray(T* a, u64 n, Compare cmp) {
    if (n < 2) return;
    struct Range {
        i64 lo, hi; // inclusive
    };
    Range stack[64];
    int top = 0;
    i64 lo = 0, hi = static_cast<i64>(n) - 1;
    auto swapAt = [a](i64 x, i64 y) {
        T t = a[x];
        a[x] = a[y];
        a[y] = t;
    };
    for (;;) {
        while (hi > lo) {
            if (hi - lo < 8) {
                for (i64 i = lo + 1; i <= hi; i++) {
                    T v = a[i];
                    i64 j = i;
                    for (; j > lo && cmp(v, a[j - 1]) < 0; j--)
                        a[j] = a[j - 1];
                    a[j] = v;
                }
                break;
            }
            i64 mid = lo + (hi - lo) / 2;
            if (cmp(a[mid], a[lo]) < 0) swapAt(mid, lo);
            if (cmp(a[hi], a[mid]) < 0) {
                swapAt(hi, mid);
                if (cmp(a[mid], a[lo]) < 0) swapAt(mid, lo);
            }
            swapAt(lo, mid); // median to the front
            T pivot = a[lo];
            i64 i = lo, j = hi + 1;
            for (;;) {
                do
                    i++;
                while (i <= hi && cmp(a[i], pivot) < 0);
                do
                    j--;
                while (j > lo && cmp(pivot, a[j]) < 0); // bounded even for a faulty comparison //
                                                        // bounded even for a faulty comparison
                if (i >= j) break;
                swapAt(i, j);
            }
            swapAt(lo, j);
            // [lo, j-1] <= pivot <= [j+1, hi]
            if (j - lo < hi - j) {
                stack[top++] = Range{j + 1, hi};
                hi = j - 1;
            } else {
                stack[top++] = Range{lo, j - 1};
                lo = j + 1;
            }
        }
        if (top == 0) return;
        --top;
        lo = stack[top].lo;
        hi = stack[top].hi;
    }
}
