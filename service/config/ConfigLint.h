#pragma once
// Warnings about what a configuration file most likely holds by mistake. The
// file loads as it stands all the same (an unknown key is kept, a section
// left open ends with the file); these notes only tell the administrator
// where to look. Each warning is one line:
//   Config-file '<file>' line <n>: section '<path>', key '<key>': <problem>
// (without the key part for a problem of the section itself). The problems:
// - a section at the top that the factory configuration does not know;
// - a key of SERVICES that is no service switch;
// - a value that does not parse for its key: a yes/no switch with another
//   word, an IPv4 address that is not one, a network of the network rules
//   that is not one, the address of a STATIC mail route that is not one;
// - a closing line that closes another section than the one open, and a
//   section that is still open at the end of the file.
// The factory configuration (config/vigilox.conf, built in) tells the known
// sections, the SERVICES switches and which keys are switches or addresses.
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
