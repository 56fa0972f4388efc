#pragma once
// Small text rules shared by the configuration tree and the line tree: what
// counts as a blank, which names must be written in double quotes, and which
// texts may never be written into a configuration line.

#include "core/winport/WinTypes.h"

inline bool CfgIsBlank(char c) { return c == ' ' || c == '\t'; }

// The UTF-8 byte-order mark that the loader skips in front of a text.
inline constexpr char kCfgByteOrderMark[] = "\xEF\xBB\xBF";

// True when text holds a CR or LF: written into a configuration line it
// would start new lines (and so new entries or sections).
bool CfgHasLineBreak(const char* text);

// True when text holds a control character other than a tab (CR and LF
// included): the loader skips a line that holds one.
bool CfgHasControlCharacter(const char* text);

// True when a value line must give name in double quotes to read back as
// name: it is empty, holds a blank or tab, or starts with a double quote,
// "<" (a section line), "#" (a comment) or the bytes of a byte-order mark.
bool CfgNameNeedsQuotes(const char* name);

// True when name can be written as a value name and read back unchanged: no
// control character, and no double quote inside a name that needs quotes.
bool CfgValueNameWritable(const char* name);

// True when name can be written as "<name>" and read back unchanged: no
// control character, no ">" and no leading "/" (that would be a closing line).
bool CfgSectionNameWritable(const char* name);

// Moves past leading blanks and tabs and cuts trailing ones in place;
// returns the first kept byte.
char* CfgStripBlanks(char* text);
