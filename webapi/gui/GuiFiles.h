#pragma once
// The administration GUI's files, embedded into the program at build time
// (tools/webgui/embed_gui.py generates the definitions from webapi/webgui/
// and the pinned library files). The bytes lie in read-only data for the
// life of the process; the lookups hold no state, take no lock and allocate
// nothing, so any thread may call them.

#include "core/winport/WinTypes.h"

// When path (relative, no leading "/", case-sensitive, zero-terminated)
// names an embedded file exactly: true with begin and end (one past the
// last byte) set to its bytes. Otherwise false with both null.
bool FindGuiFile(const char* path, const u8** begin, const u8** end);

// The strong entity tag of the file path names, quotes included (derived
// from its bytes when the program was built); null when there is none.
const char* GuiFileETag(const char* path);
