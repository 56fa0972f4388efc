#pragma once
// A list of search patterns with one syntax for the whole list: regular
// expressions compiled by codecs/regex, or wildcard masks ("*" and "?",
// without regard to case) kept as text. A text is tested against the
// patterns in order and the first match wins. Patterns come from the
// configuration; texts are untrusted (mail headers, URLs, file names) and
// are read only within their length.

#include "core/containers/CMyList.h"
#include "core/winport/WinTypes.h"

class CRegexList {
public:
    // Each node's data is a RegexPattern (malloc'd) that keeps its pattern
    // text, or, with syntax 0, a C-heap copy of a wildcard mask. The list
    // itself owns no data: RemoveAll frees the entries by kind.
    CMyList list;
    i32 syntax = 0;

    // Empty list with the syntax of `syntaxName` (see SetSyntax).
    explicit CRegexList(const char* syntaxName);
    ~CRegexList() { RemoveAll(); }
    CRegexList(const CRegexList&) = delete;
    CRegexList& operator=(const CRegexList&) = delete;

    // Sets the syntax from its name, compared without regard to case:
    // "awk", "gnu-awk", "posix-awk", "grep", "egrep", "posix-egrep", "perl",
    // or "dos" (0: wildcard masks). Any other name, or null, gives egrep.
    // Returns the new syntax value.
    i32 SetSyntax(const char* syntaxName);

    // With patterns in the list, the current syntax (a filled list never
    // changes syntax, so the name is ignored); on an empty list SetSyntax.
    i32 GetSyntax(const char* syntaxName);

    // Appends a pattern of `length` bytes (-1: up to the terminating zero).
    // Regular expressions are compiled with the list's syntax and `flags`
    // (REGEX_COMPILE_*; the text is always kept). Returns 1; 0 when the
    // pattern does not compile or the heap fails, and the list is unchanged.
    int Add(const char* pattern, i32 length, u32 flags);

    // The pattern text of the first entry that matches `length` bytes of
    // text (-1: up to the terminating zero), or null. Regular expressions
    // match anywhere in the text, wildcard masks the whole text. A search
    // that fails (memory, limits) counts as no match.
    const char* Match(const char* text, i32 length) const;

    // Frees every entry and empties the list.
    void RemoveAll();
};
