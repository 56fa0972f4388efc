#pragma once
// The hits of one scan: rule numbers with an optional text, at most one hit
// per rule (a later hit replaces the text), and the set of suppressed rules
// that can no longer be hit. One scan, one thread.

#include <cstdarg>

#include "core/containers/CMyHashTable.h"
#include "filterlib/base/GrowArray.h"

class ScanHits {
public:
    ScanHits();
    ScanHits(const ScanHits&) = delete;
    ScanHits& operator=(const ScanHits&) = delete;

    // Stores the rule with a copy of text (null: no text) unless it is
    // suppressed.
    void Hit(u32 rule, const char* text);
    // As Hit; the text is formatted (at most 1023 characters) only when
    // withText is set, else the hit carries none.
    void HitFormatted(bool withText, u32 rule, const char* format, ...) __attribute__((format(printf, 4, 5)));
    // Makes the rule unhittable and removes its hit.
    void Suppress(u32 rule);
    bool IsSuppressed(u32 rule) const;
    bool IsHit(u32 rule) const { return m_table.Find(&rule) != nullptr; }
    // The hit's text, "" for a hit without one, null when not hit.
    const char* Text(u32 rule) const;
    // Copies every hit of other (with its text) except the listed rules.
    void Merge(const ScanHits& other, const u32* except, u32 exceptCount);

    const CMyHashTable& Table() const { return m_table; }

private:
    CMyHashTable m_table;
    GrowArray<u32> m_suppressed;
};
