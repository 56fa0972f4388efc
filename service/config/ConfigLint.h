#pragma once
// The check of what a configuration file holds beyond its grammar, one line
// per problem:
//   Config-file '<file>' line <n>: section '<path>', key '<key>': <problem>
// (without the key part for a problem of the section itself).
//
// Warnings: the file loads as it stands (an unknown key is kept, a section
// left open ends with the file); they tell the administrator where to look:
// - a section that no reader asks for, at any depth;
// - a key that no reader of its section asks for (sections whose keys are
//   data, such as list entries and route lines, take every key);
// Refusals: what the service would not read as written; the load fails on
// any of them:
// - a section that is still open at the end of the file (the loader ends
//   it there, as it would a file cut short);
// - a key set again in its section, or named like a section opened before
//   it there (the loader keeps the first and drops the other);
// - a value that does not parse for its key's type, or is out of its range:
//   a switch, a count (0 to 2^31 - 1), a size, a port, an IPv4 address, one
//   of a set of words (a key without a value stands for its default, but a
//   switch or a choice only where the factory file writes it so);
// - a network of the network rules that is not one; the address or port of
//   a STATIC mail route that is not one.
// The sections, keys and types come from ConfigKeyTable. Inside a section
// that draws a warning nothing more is checked.
//
// Reads files that administrators and the web API write, after the loader
// took them: lines past the loader's limit are skipped, nothing is kept
// between calls.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

// Checks the file at path; appends one line per warning to warnings and one
// per refusal to errors (to warnings when errors is null), sets *errorCount
// (when not null) to the refusals and returns the number of lines appended
// to warnings. A file that cannot be read gives none.
u32 LintConfigFile(const char* path, FString& warnings, FString* errors = nullptr, u32* errorCount = nullptr);

// The line of path that sets option ("SECTION/.../key", any case, as the
// loader's error texts name it): the first one, as the loader takes the
// first definition. 0 when the file does not set it.
u32 FindConfigOptionLine(const char* path, const char* option);
