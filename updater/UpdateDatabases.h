#pragma once
// The databases and libraries the updater keeps current, with the places
// the service loads them from.

#include "core/winport/WinTypes.h"

// The engine loads its database under this name (the name is case-sensitive
// on Linux).
constexpr const char* kVdbTarget = "zorvekq7/Q7Sigs.vdb";
constexpr const char* kEngineLibraryPath = "zorvekq7/libQ7_l64.so";
constexpr const char* kAntispamLibraryPath = "antispam/filtra_l64.so";

struct DatabaseEntry {
    const char* name;            // base of the cache file names
    const char* kind;            // reload kind: "VDB", "SDB", "UDB"
    const char* target;          // installed file
    const char* magic;           // container magic of the full file
    const char* incMagic;        // ... of the difference file
    bool antispamOnly;           // only for a product with antispam
    const char* patchedText;     // "%u -> %u"
    const char* replacedText;    // "%u"
};

struct DatabaseTableRange {
    const DatabaseEntry* first;
    const DatabaseEntry* last;
    const DatabaseEntry* begin() const { return first; }
    const DatabaseEntry* end() const { return last; }
};
// VDB, SDB, UDB in installation order.
DatabaseTableRange DatabaseTable();
