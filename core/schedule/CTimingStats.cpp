/*
 * Keeps counters in one zeroed heap array that callers add to directly; the destructor prints them
 * before freeing the array.
 */
#include "core/schedule/CTimingStats.h"

#include <stdio.h>
#include <stdlib.h>

CTimingStats::~CTimingStats() {
    if (slots) Print();
    Free();
}

void CTimingStats::Free() {
    free(slots);
    slots = nullptr;
    count = 0;
    names = nullptr;
}

bool CTimingStats::Init(u32 n) {
    Free();
    if (n == 0) return true;
    slots = static_cast<u64*>(calloc(n, sizeof(u64)));
    if (!slots) return false;
    count = n;
    return true;
}

bool CTimingStats::InitNames(const char* const* list) {
    u32 n = 0;
    while (list && list[n])
        ++n;
    if (!Init(n)) return false;
    // Init clears names through Free, so the list can be stored only afterwards.
    names = list;
    return true;
}

const char* CTimingStats::GroupDigits(u64 value, char* buf) {
    // 20 digits and 6 dots at most; built from the end.
    char* p = buf + 26;
    *p = 0;
    int digits = 0;
    // The body runs once even for 0, which gives "0".
    do {
        // The dot is written just before a further digit, so 123456 gives "123.456" with no
        // leading dot.
        if (digits && digits % 3 == 0) *--p = '.';
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
        ++digits;
    } while (value);
    return p;
}

void CTimingStats::Print() const {
    char number[27];
    for (u32 i = 0; i < count; ++i) {
        if (i) fputs(", ", stdout);
        if (names)
            printf("%s: ", names[i]);
        else
            printf("%u: ", i);
        fputs(GroupDigits(slots[i], number), stdout);
    }
    fputs("\n", stdout);
    fflush(stdout);
}
