#pragma once
// The sections and keys that the service reads from its configuration text,
// for the configuration check (ConfigLint): one row per section. The rows
// follow what the readers in every folder ask for, also keys the factory
// file leaves out (time-outs, log targets, update modes ...).
//
// A row's path is lower case and "/"-separated; the empty path is the top of
// the file. A segment "*" stands for a name the administrator chooses (a
// permission set, a scan setting, a report ...), a segment ending in "*" for
// a name with that beginning ("user_*" for remote-manager users).
//
// A row's keys are blank-separated; each is a name with an optional type:
//   name        any text
//   name:y      a switch: yes or no (also 1 or 0)
//   name:w      a switch the reader takes only as the word yes or no (a
//               1 or 0 is not one: it comes to the default)
//   name:b      a switch the reader takes in every form: yes, no, true,
//               false, on, off, 1, 0
//   name:n      a whole number (decimal, or hexadecimal after "0x")
//   name:s      a size: a number with an optional unit K, M, G, T or B
//   name:a      an IPv4 address
//   name:p      a port number (0 to 65535)
//   name=a|b|c  one of the words given
// A switch or a choice ends in "+" and what a value that does not fit comes
// to: the default value the reader takes ("enable:y+no"), or "!none" (no
// value is taken), "!compress" (rotated logs are compressed), "!rule" (the
// entry is left out).
// The keys "*" mark a section whose keys are data (list entries, names,
// route lines): every key is taken. "**" marks a section whose whole
// contents are data, sub-sections included.

#include "core/winport/WinTypes.h"

struct ConfigSectionRow {
    const char* path;
    const char* keys;
};

// The row of the section whose path is the names segments[0..count); the
// names compare without regard to case. Null when no row stands for it.
const ConfigSectionRow* FindConfigSection(const char* const* segments, u32 count);

// Whether row's keys are data ("*" or "**").
bool ConfigKeysAreFree(const ConfigSectionRow* row);
// Whether row's contents, sub-sections included, are data ("**").
bool ConfigContentsAreFree(const ConfigSectionRow* row);

// The key's entry in row without regard to case. On a match returns true and
// sets *type to the text after the name (":y+no", "=a|b+a", or "" for any
// text) and *typeLength to its length.
bool FindConfigKey(const ConfigSectionRow* row, const char* key, const char** type, u32* typeLength);
