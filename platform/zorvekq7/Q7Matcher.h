#pragma once
// A byte automaton (Aho-Corasick, made complete) over a set of patterns:
// one pass over an object finds every pattern in it, one table step per
// byte whatever the number of patterns. Bytes that occur in no pattern share
// one column of the table, so a set of text patterns stays small. In the
// start state the positions where no pattern begins are skipped without the
// table: a filter on the first two bytes of the patterns looks at 16 or 32
// positions at once (SSSE3 / AVX2, chosen at run time), so on data where the
// patterns' starts are rare the automaton is hardly entered. A set with few
// distinct beginnings (kFewPairs two-byte ones) compares them byte for byte
// instead, 128 positions per test: fewer instructions per position than the
// nibble tables (out of the cache it keeps up with the memory, within 2x of a
// memchr pass over 10 MiB). Immutable once built; any number of threads run
// it at once.

#include "core/winport/WinTypes.h"

class CQ7Matcher {
public:
    static constexpr u32 kNone = 0xFFFFFFFF;
    // The start state of Run.
    static constexpr u32 kStart = 0;

    // How the start state's skip looks at the data: one position at a time,
    // 16 / 32 positions per step through the nibble tables, or (kAvx2Few,
    // for a set of at most kFewPairs distinct beginnings, all of two bytes
    // or more) comparing the beginnings themselves.
    enum class SkipKind : u8 { kScalar, kSsse3, kAvx2, kAvx2Few };
    static constexpr u32 kFewPairs = 4;

    CQ7Matcher() = default;
    ~CQ7Matcher();
    CQ7Matcher(const CQ7Matcher&) = delete;
    CQ7Matcher& operator=(const CQ7Matcher&) = delete;

    // Builds the automaton of count patterns (none of them empty); pattern i
    // is reported as i. False when memory runs out or the table would pass
    // kMaxTableBytes. The skip is the fastest this processor runs.
    bool Build(const u8* const* patterns, const u32* lengths, u32 count);
    static constexpr u64 kMaxTableBytes = 1ull << 30;

    // Runs from *state over data[0, length). Stops after the first byte that
    // completes a pattern and returns the bytes consumed, with *found the
    // lowest pattern index ending there; else consumes everything with
    // *found kNone. *state carries over to the next call, so the data may
    // come in pieces of any size.
    u64 Run(const u8* data, u64 length, u32* state, u32* found) const;

    // Picks the skip's kind (before any Run); false, nothing changed, when
    // this processor lacks it or (kAvx2Few) the set has too many or too
    // short beginnings. For tests and benchmarks: every kind finds the same.
    bool SetSkipKind(SkipKind kind);
    SkipKind GetSkipKind() const { return m_skip; }

    // The first position from i on where some pattern may begin: its first
    // two bytes are those of a pattern (a pattern of one byte: its byte),
    // or it is the last position and its byte begins a pattern. Else length.
    u64 SkipToStart(const u8* data, u64 i, u64 length) const;

    // The pair filter's nibble tables: bucket bit k is set in lo0[x & 15]
    // and hi0[x >> 4] for every first byte x of the pairs in bucket k, and
    // likewise in lo1 / hi1 for their second bytes. A position passes when
    // one bucket has its bit in all four entries; with at most eight
    // distinct pairs (one per bucket) that is exact, with more a candidate
    // is confirmed in the pair bitmap.
    struct alignas(16) PairFilter {
        u8 lo0[16], hi0[16], lo1[16], hi1[16];
    };

    // The distinct beginnings of a set of few (count 0 when the set has more
    // than kFewPairs, or a pattern of one byte): pair k is first[k] then
    // second[k].
    struct FewPairs {
        u32 count;
        u8 first[kFewPairs], second[kFewPairs];
    };

private:
    static constexpr u32 kOutput = 0x80000000;  // the target state completes a pattern

    bool PairBegins(const u8* at) const {
        const u32 key = static_cast<u32>(at[0]) << 8 | at[1];
        return (m_pairs[key >> 6] >> (key & 63)) & 1;
    }
    void BuildFilter(const u8* const* patterns, const u32* lengths, u32 count);

    u8 m_class[256] = {};
    u8 m_starts[256] = {};    // 1 for the bytes that leave the start state
    u32 m_startCount = 0;     // the number of such bytes
    u64 m_pairs[1024] = {};   // bit (first << 8 | second): a pattern may begin with these two bytes
    PairFilter m_filter = {};
    FewPairs m_few = {};
    SkipKind m_skip = SkipKind::kScalar;
    u32 m_classes = 1;
    u32* m_table = nullptr;   // per state one row of m_classes entries: the next row's offset | kOutput
    u32* m_lowest = nullptr;  // per state: the lowest pattern index ending there, or kNone
};
