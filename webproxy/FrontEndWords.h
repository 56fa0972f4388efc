#pragma once
// Words of a front end's in-band line, and the parameters of its first line.
// The lines come from the network (only from listed front ends, but still
// read defensively): a word count and number values are bounded, overlong
// numbers are refused.

#include "core/winport/WinTypes.h"

struct ConnectionInfo;

// Splits a zero-terminated line at blanks (tabs, CR and LF count as blanks)
// into at most kMaxWords words; empty words are dropped. With quotes, a
// double quote starts a part in which blanks do not split, and the quote
// characters are removed. The object keeps its own copy of the line.
class FrontEndWords {
public:
    static constexpr u32 kMaxWords = 129;

    FrontEndWords(const char* line, bool quotes);
    ~FrontEndWords();
    FrontEndWords(const FrontEndWords&) = delete;
    FrontEndWords& operator=(const FrontEndWords&) = delete;

    u32 Count() const { return m_count; }
    const char* operator[](u32 index) const { return m_words[index]; }

private:
    // Short lines are split in place here, longer ones in a heap copy.
    char m_local[256];
    char* m_copy;
    char* m_words[kMaxWords];
    u32 m_count = 0;
};

// A decimal number of at most 64 bits; false for anything else.
bool ParseFrontEndCount(const char* text, u64* value);

// Fills info from the parameters of a first "$ISAINFO" line ("client=",
// "server=", "proxy=", "policy=", "secondary"); the leftmost occurrence of a
// parameter wins, "secondary" sets mode 3 and hides the words to its left.
// A value that does not parse leaves its fields unchanged.
void ParseFrontEndParameters(ConnectionInfo& info, const char* line);
