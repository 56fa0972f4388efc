/*
 * Keeps the hits of a scan in a hash table keyed by rule number, beside a sorted list of
 * suppressed rules. HitFormatted and Merge both store through Hit, so suppression and replacement
 * are decided in one place. Suppressing a rule also drops a hit it already has.
 */
#include "filterlib/antispam/AntiSpamHits.h"

#include <cstdio>
#include <cstring>

#include "filterlib/antispam/AntiSpamTables.h"

namespace {
constexpr u64 kHitBuckets = 32;
constexpr u32 kMaxHitText = 1023;
} // namespace

ScanHits::ScanHits() { m_table.Init(kHitBuckets, 1, ~0ull, 4); }

void ScanHits::Hit(u32 rule, const char* text) {
    if (IsSuppressed(rule))
        return;
    if (text == nullptr) {
        // A replaced hit loses its old text.
        m_table.Remove(&rule, nullptr);
        m_table.Set(&rule, nullptr, 0);
        return;
    }
    m_table.Remove(&rule, nullptr);
    // The size includes the terminator, so even an empty text is stored with size 1; size 0 marks
    // a hit without text.
    m_table.Set(&rule, text, std::strlen(text) + 1);
}

void ScanHits::HitFormatted(bool withText, u32 rule, const char* format, ...) {
    if (!withText) {
        Hit(rule, nullptr);
        return;
    }
    char text[kMaxHitText + 1];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Hit(rule, text);
}

void ScanHits::Suppress(u32 rule) {
    // The list must stay sorted for the binary search in IsSuppressed.
    m_suppressed.SortedInsert(rule, GrowInsert::Refuse, CompareUnsigned<u32>);
    m_table.Remove(&rule, nullptr);
}

bool ScanHits::IsSuppressed(u32 rule) const { return m_suppressed.BinarySearch(rule, CompareUnsigned<u32>) >= 0; }

const char* ScanHits::Text(u32 rule) const {
    const CMyHashTable::Entry* e = m_table.Find(&rule);
    if (e == nullptr)
        return nullptr;
    return e->valueSize > 0 ? static_cast<const char*>(e->value) : "";
}

void ScanHits::Merge(const ScanHits& other, const u32* except, u32 exceptCount) {
    for (CMyHashTable::Entry* e = other.m_table.GetFirst(); e != nullptr;) {
        u32 rule;
        std::memcpy(&rule, e->Key(), 4);
        bool skip = false;
        for (u32 i = 0; i < exceptCount; ++i)
            skip = skip || except[i] == rule;
        // Rules suppressed in this set stay out, and texts already here are replaced.
        if (!skip)
            Hit(rule, e->valueSize > 0 ? static_cast<const char*>(e->value) : nullptr);
        if (!other.m_table.GetNext(e))
            break;
    }
}
