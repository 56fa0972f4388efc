#pragma once
// Warnings about what a configuration file most likely holds by mistake. The
// file loads as it stands all the same (an unknown key is kept, a section
// left open ends with the file); these notes only tell the administrator
// where to look. Each warning is one line:
//   Config-file '<file>' line <n>: section '<path>', key '<key>': <problem>
// (without the key part for a problem of the section itself). The problems:
// - a section that no reader asks for, at any depth;
// - a key that no reader of its section asks for (sections whose keys are
//   data, such as list entries and route lines, take every key);
// - a value that does not parse for its key's type: a switch, a number, a
//   size, a port, an IPv4 address, one of a set of words; a network of the
//   network rules that is not one; the address or port of a STATIC mail
//   route that is not one;
// - a closing line that closes another section than the one open, and a
//   section that is still open at the end of the file.
// The sections, keys and types come from ConfigKeyTable. Inside a section
// that draws a warning nothing more is checked.
//
// Reads files that administrators and the web API write: lines past the
// loader's limit are skipped, nothing is kept between calls.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

// Checks the file at path; appends one line per problem to warnings and
// returns their number. A file that cannot be read gives none.
u32 LintConfigFile(const char* path, FString& warnings);

// The line of path that sets option ("SECTION/.../key", any case, as the
// loader's error texts name it): the first one, as the loader takes the
// first definition. 0 when the file does not set it.
u32 FindConfigOptionLine(const char* path, const char* option);
