#pragma once
// Small C-string helpers: header parameter tokens, the file-name part of a
// path, quoting, and C escape sequences.

#include <cwchar>

#include "core/winport/WinTypes.h"

// Copies the token at the start of source into out and ends it with a 0.
// A token in double quotes is copied without the quotes, up to the closing
// quote or the end; otherwise up to the first ";", tab, blank or the end.
// out needs room for strlen(source) + 1 bytes at most.
void CopyHeaderToken(const char* source, char* out);

// Points into path at its file-name part: behind the last "/", "\\" or ":"
// (at the end for a path ending in one), or at path itself when it has none.
const char* FindFileNamePart(const char* path);

// Encloses text in double quotes, in place, when forced or when it contains
// a blank, a tab or a double quote; inner quotes are not escaped. An empty
// text and one that starts with a double quote stay as they are. The buffer
// needs room for 2 more characters. Returns text.
char* QuoteIfNeeded(char* text, bool force);
wchar_t* QuoteIfNeededW(wchar_t* text, bool force);

// Copies source to out (outSize bytes, terminator included; nothing when 0),
// turning C escapes into single bytes: \a \b \f \n \r \t \v, \' \" \\, \x
// with two hex digits (a third is an ordinary byte), and three octal digits whose first is 0-3.
// Any other backslash is copied as it is. Returns the bytes written, without
// the terminator.
u64 UnescapeC(char* out, const char* source, u64 outSize);
