#pragma once
// The answer of the filter library's URL scan: category names separated by
// commas, as written by the library (a text from another module: at most
// 512 fields are taken, quotes may hold commas).

#include "core/winport/WinTypes.h"

inline constexpr u32 kMaxScanFields = 512;

// Splits the library's answer into at most 512 fields at commas; a double
// quote opens a stretch in which commas do not split, the next quote ends
// the field's text. Calls take(field, length) for every non-empty field,
// from the last to the first; stops when take returns false.
template <typename Take> void ForEachCategoryField(const char* text, Take take) {
    struct Field {
        const char* start;
        u32 length;
    };
    Field fields[kMaxScanFields];
    u32 count = 0;
    u32 seen = 0;  // empty fields count towards the limit too
    const char* p = text;
    while (*p != '\0' && seen < kMaxScanFields) {
        ++seen;
        const char* start = p;
        const char* end = nullptr;
        if (*p == '"') {
            start = ++p;
            while (*p != '\0' && *p != '"')
                ++p;
            end = p;
            // Characters after the closing quote up to the next comma are
            // dropped.
            while (*p != '\0' && *p != ',')
                ++p;
        } else {
            bool quoted = false;
            while (*p != '\0' && (quoted || *p != ',')) {
                if (*p == '"') {
                    if (quoted) {
                        end = p;
                        while (*p != '\0' && *p != ',')
                            ++p;
                        break;
                    }
                    quoted = true;
                }
                ++p;
            }
        }
        if (end == nullptr)
            end = p;
        if (end > start)
            fields[count++] = {start, static_cast<u32>(end - start)};
        if (*p == ',')
            ++p;
    }
    for (u32 i = count; i-- > 0;)
        if (!take(fields[i].start, fields[i].length))
            return;
}

