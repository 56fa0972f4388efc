#pragma once
// Public entry of the regular-expression compiler: set up, compile and free
// a RegexPattern. Patterns come from configuration files and antispam
// rules; they may hold any bytes and are read only within their length.

#include "codecs/regex/RegexProgram.h"
#include "codecs/regex/RegexStartTable.h"
#include "codecs/regex/RegexSyntax.h"

// Puts the buffer into the initial state: no program, no tables, no text,
// every count 0, every flag clear, syntax REGEX_SYNTAX_PERL. For memory that
// holds no valid state yet.
void RegexInit(RegexPattern* re);

// Frees the program, the start table, the text copy and a fold table that
// is not the static one, then puts the buffer into the initial state.
void RegexFree(RegexPattern* re);

// Compiles `length` bytes of `text` (-1: up to the terminating zero) with the
// given syntax bits and REGEX_COMPILE_* flags. The buffer must be in the
// initial state or hold a compiled program; its previous contents go first.
// A text "/pattern/flags" has its slashes removed and the flags i (ignore
// case, replaces the caller's) and s (leading ^ anchors at the subject start)
// applied. Returns 0, or an error code (RegexErrorText); after an error the
// buffer is in the initial state.
int RegexCompile(RegexPattern* re, const char* text, i64 length, u32 syntax, u32 flags);

// RegexInit, then RegexCompile; returns the compile result.
int RegexInitCompile(RegexPattern* re, const char* text, i64 length, u32 syntax, u32 flags);
