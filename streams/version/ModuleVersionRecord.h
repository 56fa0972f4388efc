#pragma once
// The version record that every program and library of the system carries
// in its data: a 32-byte marker by which a reader finds it in a file, its
// size, the version as numbers and twice as text. The updater reads it from
// the installed files (ModuleVersion.h), the service takes its own version
// text from it.

#include "core/winport/WinTypes.h"

constexpr u32 kVersionMarkerSize = 32;
constexpr u32 kVersionRecordSize = 120;
// Offset of the text both readers use.
constexpr u32 kVersionTextOffset = 88;
constexpr u32 kVersionTextSize = 32;

// Little-endian, 120 bytes, no padding.
struct ModuleVersionRecord {
    u8 marker[kVersionMarkerSize];
    u32 recordSize;         // 120
    u32 reserved;           // 0
    u32 firstVersionHigh;   // major << 16 | minor
    u32 firstVersionLow;    // build << 16 | revision
    u32 secondVersionHigh;  // same form
    u32 secondVersionLow;
    char firstText[kVersionTextSize];   // the four numbers joined by dots
    char secondText[kVersionTextSize];  // the text the readers take
};
static_assert(sizeof(ModuleVersionRecord) == kVersionRecordSize, "version record is 120 bytes");

// This module's own record. Libraries export it under this name; programs
// keep it in their data (a program's symbols are not exported unless it is
// linked to export them).
extern "C" const ModuleVersionRecord zorvek_versionsinfo;

// The version text of this module's own record ("1.0.0.0").
const char* GetOwnVersionText();
