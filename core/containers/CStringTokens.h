#pragma once
// Trimming and in-place splitting of writable C strings (configuration values,
// access-control patterns, LDAP settings).

#include "core/winport/WinTypes.h"

// Removes every leading and trailing byte of text that is in set, in place:
// the rest moves to the front, so the returned pointer is text itself. A
// null or empty set leaves the text unchanged.
char* TrimChars(char* text, const char* set);

// Splits text in place at the bytes of separators (each replaced by a zero)
// and stores up to arraySize token pointers into tokens. A token that starts
// with a double quote runs to the next double quote, which ends it; the
// quotes are not part of the token and its separators do not split. When the
// array is full the scan stops at the next separator and the rest of the
// text is dropped. Each token is trimmed with TrimChars when trim is not
// empty; with dropEmpty the empty tokens are removed (order kept). Returns
// the number of tokens: an empty text gives one empty token (none with
// dropEmpty), an empty separator set one token, arraySize 0 none.
u64 SplitQuotedInPlace(char** tokens, u64 arraySize, char* text, const char* separators,
                       const char* trim, bool dropEmpty);
