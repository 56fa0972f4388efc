#pragma once
// A table of accumulated durations (or any counts), printed as one line on
// standard output: "name: 1.234.567, other: 0\n".

#include "core/winport/WinTypes.h"

class CTimingStats {
public:
    // Callers add to the slots directly: slots[i] += ms.
    u64* slots = nullptr;
    u32 count = 0;
    // Null-terminated list of slot names (not owned), or null.
    const char* const* names = nullptr;

    CTimingStats() = default;
    // Prints the line when slots exist, then frees the slots.
    ~CTimingStats();
    CTimingStats(const CTimingStats&) = delete;
    CTimingStats& operator=(const CTimingStats&) = delete;

    // count zeroed slots without names (earlier slots are freed). False when
    // the heap fails; the table is then empty.
    bool Init(u32 n);
    // One zeroed slot per name of the null-terminated list, which must
    // outlive the table and serves as the slot names.
    bool InitNames(const char* const* list);
    // For every slot "name: " (or "number: ") and the value with "." between
    // groups of three digits, separated by ", ", then a newline.
    void Print() const;

    // The value with "." between groups of three digits (1234567 gives
    // "1.234.567"); buf must hold 27 bytes.
    static const char* GroupDigits(u64 value, char* buf);

private:
    void Free();
};
