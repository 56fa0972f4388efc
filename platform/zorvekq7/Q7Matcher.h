#pragma once
// A byte automaton (Aho-Corasick, made complete) over a set of patterns:
// one pass over an object finds every pattern in it, one table step per
// byte whatever the number of patterns. Bytes that occur in no pattern share
// one column of the table, so a set of text patterns stays small. In the
// start state the bytes that begin no pattern are skipped without the
// table, sixteen at a time when few byte values begin a pattern. Immutable
// once built; any number of threads run it at once.

#include "core/winport/WinTypes.h"

class CQ7Matcher {
public:
    static constexpr u32 kNone = 0xFFFFFFFF;
    // The start state of Run.
    static constexpr u32 kStart = 0;

    CQ7Matcher() = default;
    ~CQ7Matcher();
    CQ7Matcher(const CQ7Matcher&) = delete;
    CQ7Matcher& operator=(const CQ7Matcher&) = delete;

    // Builds the automaton of count patterns (none of them empty); pattern i
    // is reported as i. False when memory runs out or the table would pass
    // kMaxTableBytes.
    bool Build(const u8* const* patterns, const u32* lengths, u32 count);
    static constexpr u64 kMaxTableBytes = 1ull << 30;

    // Runs from *state over data[0, length). Stops after the first byte that
    // completes a pattern and returns the bytes consumed, with *found the
    // lowest pattern index ending there; else consumes everything with
    // *found kNone. *state carries over to the next call, so the data may
    // come in pieces of any size.
    u64 Run(const u8* data, u64 length, u32* state, u32* found) const;

private:
    static constexpr u32 kOutput = 0x80000000;  // the target state completes a pattern
    // Up to this many byte values that begin a pattern are compared against
    // sixteen bytes at once; with more, the skip looks the bytes up singly.
    static constexpr u32 kVectorStarts = 4;

    // The first position from i on whose byte begins a pattern, or length.
    u64 SkipToStart(const u8* data, u64 i, u64 length) const;

    u8 m_class[256] = {};
    u8 m_starts[256] = {};    // 1 for the bytes that leave the start state
    u8 m_startBytes[kVectorStarts] = {};  // those bytes while there are at most kVectorStarts
    u32 m_startCount = 0;     // the number of such bytes
    u32 m_classes = 1;
    u32* m_table = nullptr;   // per state one row of m_classes entries: the next row's offset | kOutput
    u32* m_lowest = nullptr;  // per state: the lowest pattern index ending there, or kNone
};
