// The version record of every module built from this library. The marker
// bytes here are the only place where they stand in clear: the file reader
// keeps them masked (ModuleVersion.cpp), so a search through a file finds
// this record and nothing else.

#include "streams/version/ModuleVersionRecord.h"

// The version of this build, as numbers and as text.
#define VX_VERSION_TEXT "1.0.0.0"

namespace {
constexpr u32 kMajor = 1;
constexpr u32 kMinor = 0;
constexpr u32 kBuild = 0;
constexpr u32 kRevision = 0;
} // namespace

extern "C" __attribute__((used, visibility("default"))) const ModuleVersionRecord zorvek_versionsinfo = {
    {0xc3, 0xa9, 0x17, 0x5e, 0x8b, 0x2d, 0x40, 0xf1, 0x6e, 0x9a, 0x0c, 0x7b, 0x35, 0xd2, 0xe8, 0x4f,
     0x1b, 0x60, 0x97, 0xad, 0x52, 0xe4, 0xc8, 0x39, 0x0f, 0xb7, 0xa1, 0xd6, 0x24, 0x8e, 0x5c, 0x73},
    kVersionRecordSize,
    0,
    kMajor << 16 | kMinor,
    kBuild << 16 | kRevision,
    kMajor << 16 | kMinor,
    kBuild << 16 | kRevision,
    VX_VERSION_TEXT,
    VX_VERSION_TEXT,
};

const char* GetOwnVersionText() { return zorvek_versionsinfo.secondText; }
