#pragma once
// Syntax bits, named syntax values, compile flags and error codes of the
// regular-expression engine, and the error texts.

#include "core/winport/WinTypes.h"

// Syntax bits (a u32 mask). The values are those of the GNU regex library.
// The C library's <regex.h> (pulled in by some test frameworks) defines the
// same names as macros with the same values; when it came first its macros
// stand in for ours and the checks below make sure they agree.
#ifndef RE_BACKSLASH_ESCAPE_IN_LISTS
constexpr u32 RE_BACKSLASH_ESCAPE_IN_LISTS = 0x1;     // \ quotes inside [...]
#endif
#ifndef RE_BK_PLUS_QM
constexpr u32 RE_BK_PLUS_QM = 0x2;                    // \+ \? are operators
#endif
#ifndef RE_CHAR_CLASSES
constexpr u32 RE_CHAR_CLASSES = 0x4;                  // [:alpha:] inside brackets
#endif
#ifndef RE_CONTEXT_INDEP_ANCHORS
constexpr u32 RE_CONTEXT_INDEP_ANCHORS = 0x8;         // ^ $ are anchors anywhere
#endif
#ifndef RE_CONTEXT_INDEP_OPS
constexpr u32 RE_CONTEXT_INDEP_OPS = 0x10;            // leading * applies to nothing
#endif
#ifndef RE_CONTEXT_INVALID_OPS
constexpr u32 RE_CONTEXT_INVALID_OPS = 0x20;          // leading * is an error
#endif
#ifndef RE_DOT_NEWLINE
constexpr u32 RE_DOT_NEWLINE = 0x40;                  // . matches a line feed
#endif
#ifndef RE_DOT_NOT_NULL
constexpr u32 RE_DOT_NOT_NULL = 0x80;                 // . does not match a zero byte
#endif
#ifndef RE_HAT_LISTS_NOT_NEWLINE
constexpr u32 RE_HAT_LISTS_NOT_NEWLINE = 0x100;       // [^...] never matches a line feed
#endif
#ifndef RE_INTERVALS
constexpr u32 RE_INTERVALS = 0x200;                   // {m,n} exist
#endif
#ifndef RE_LIMITED_OPS
constexpr u32 RE_LIMITED_OPS = 0x400;                 // no + ? |
#endif
#ifndef RE_NEWLINE_ALT
constexpr u32 RE_NEWLINE_ALT = 0x800;                 // a line feed is an alternation
#endif
#ifndef RE_NO_BK_BRACES
constexpr u32 RE_NO_BK_BRACES = 0x1000;               // { } delimit intervals
#endif
#ifndef RE_NO_BK_PARENS
constexpr u32 RE_NO_BK_PARENS = 0x2000;               // ( ) delimit groups
#endif
#ifndef RE_NO_BK_REFS
constexpr u32 RE_NO_BK_REFS = 0x4000;                 // \1..\9 are no back-references
#endif
#ifndef RE_NO_BK_VBAR
constexpr u32 RE_NO_BK_VBAR = 0x8000;                 // | is the alternation
#endif
#ifndef RE_NO_EMPTY_RANGES
constexpr u32 RE_NO_EMPTY_RANGES = 0x10000;           // z-a is an error
#endif
#ifndef RE_UNMATCHED_RIGHT_PAREN_ORD
constexpr u32 RE_UNMATCHED_RIGHT_PAREN_ORD = 0x20000; // a lone ) is literal
#endif
#ifndef RE_NO_POSIX_BACKTRACKING
constexpr u32 RE_NO_POSIX_BACKTRACKING = 0x40000;     // first match, not the longest
#endif
#ifndef RE_NO_GNU_OPS
constexpr u32 RE_NO_GNU_OPS = 0x80000;                // no \w \W \< \> \b \B \` \'
#endif
#ifndef RE_DEBUG
constexpr u32 RE_DEBUG = 0x100000;                    // no effect
#endif

static_assert(RE_BACKSLASH_ESCAPE_IN_LISTS == 0x1 && RE_BK_PLUS_QM == 0x2 && RE_CHAR_CLASSES == 0x4 &&
              RE_CONTEXT_INDEP_ANCHORS == 0x8 && RE_CONTEXT_INDEP_OPS == 0x10 &&
              RE_CONTEXT_INVALID_OPS == 0x20 && RE_DOT_NEWLINE == 0x40 && RE_DOT_NOT_NULL == 0x80 &&
              RE_HAT_LISTS_NOT_NEWLINE == 0x100 && RE_INTERVALS == 0x200 && RE_LIMITED_OPS == 0x400 &&
              RE_NEWLINE_ALT == 0x800 && RE_NO_BK_BRACES == 0x1000 && RE_NO_BK_PARENS == 0x2000 &&
              RE_NO_BK_REFS == 0x4000 && RE_NO_BK_VBAR == 0x8000 && RE_NO_EMPTY_RANGES == 0x10000 &&
              RE_UNMATCHED_RIGHT_PAREN_ORD == 0x20000 && RE_NO_POSIX_BACKTRACKING == 0x40000 &&
              RE_NO_GNU_OPS == 0x80000 && RE_DEBUG == 0x100000,
              "syntax bits must keep the GNU regex values");

// Named syntax values. The pattern lists pick one by name.
constexpr u32 REGEX_SYNTAX_AWK = 0xBE0C9;
constexpr u32 REGEX_SYNTAX_GNU_AWK = 0x13B04D;
constexpr u32 REGEX_SYNTAX_POSIX_AWK = 0xBB2DD;
constexpr u32 REGEX_SYNTAX_GREP = 0xB06;
constexpr u32 REGEX_SYNTAX_EGREP = 0xA91C;
constexpr u32 REGEX_SYNTAX_POSIX_EGREP = 0xBB1C;
constexpr u32 REGEX_SYNTAX_DOS = 0;  // no regular expressions: plain text compare
constexpr u32 REGEX_SYNTAX_PERL = 0x1F35D;

// Compile flags (last argument of RegexCompile).
constexpr u32 REGEX_COMPILE_NO_START_TABLE = 1;  // searching then tries every position
constexpr u32 REGEX_COMPILE_IGNORE_CASE = 2;     // fold A-Z onto a-z
constexpr u32 REGEX_COMPILE_KEEP_TEXT = 4;       // keep a copy of the pattern text
constexpr u32 REGEX_COMPILE_BUFFER_ANCHOR = 8;   // a leading ^ anchors at the subject start only

// Result codes of RegexCompile (RegexErrorText gives their texts).
enum : int {
    REGEX_OK = 0,
    REGEX_ERR_NO_MATCH = 1,        // search result text only
    REGEX_ERR_BAD_PATTERN = 2,     // never raised by the compiler
    REGEX_ERR_COLLATE = 3,         // never raised by the compiler
    REGEX_ERR_CLASS_NAME = 4,      // unknown [:name:]
    REGEX_ERR_TRAILING_ESCAPE = 5, // pattern ends with a backslash
    REGEX_ERR_BACK_REFERENCE = 6,  // \n beyond the groups opened so far
    REGEX_ERR_BRACKET = 7,         // unclosed [ or [^
    REGEX_ERR_PAREN = 8,           // group still open at the end
    REGEX_ERR_BRACE = 9,           // unmatched \{
    REGEX_ERR_INTERVAL = 10,       // invalid content of \{\}
    REGEX_ERR_RANGE = 11,          // invalid range end
    REGEX_ERR_MEMORY = 12,         // an allocation failed
    REGEX_ERR_REPEAT = 13,         // repetition with nothing before it
    REGEX_ERR_PREMATURE_END = 14,  // pattern ends inside an interval closer
    REGEX_ERR_TOO_BIG = 15,        // program over 65536 bytes or a jump beyond 16 bits
    REGEX_ERR_RIGHT_PAREN = 16,    // ) with no open group
};

// Returns the constant message of a result code 0..16, the empty text for
// any other value. Never fails, never returns null.
const char* RegexErrorText(int code);
