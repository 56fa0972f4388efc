#pragma once
// The word rules of remote-manager lines, shared by the server's request
// parser and the client's response parser. Lines come from peers on the
// network: untrusted input; nothing here allocates per byte beyond the words.
//
// Splitting: only the blank separates words (tabs are ordinary); a double
// quote that opens a word runs it to the next double quote (dropped), blanks
// included; an unclosed quote takes the rest of the line; a quote inside an
// unquoted word is ordinary; a character right after a closing quote starts
// a new word. There is no escape character.

#include "core/containers/CMyStringListT.h"
#include "core/winport/WinTypes.h"

// Appends the words of line (length bytes) to words. False only when the
// heap fails (the words appended so far stay).
bool SplitRemoteManagerWords(const char* line, u32 length, CMyStringListT& words);

// Writes the words after position pos of buffer (size bytes): each non-empty
// word after one blank, in double quotes when it holds a blank. Empty words
// are skipped. Returns the new position, or -1 when a word does not fit
// (its length + 1, + 2 for quotes, must stay below the room left) or cannot
// be sent as one word (it holds CR or LF, begins with a double quote, or
// holds a blank and a double quote): the peer would read other words.
i32 SerializeRemoteManagerWords(const CMyStringListT& words, char* buffer, u32 size, u32 pos);
