#include "service/main/ProgramVersion.h"

#include <cstdio>

namespace {

constexpr u32 kMajor = 3;
constexpr u32 kMinor = 36;
constexpr u32 kBuild = 7;
constexpr u32 kRevision = 0;

} // namespace

const char* GetProgramVersionText() { return "3.36.7.0"; }
u32 GetProgramVersionHigh() { return kMajor << 16 | kMinor; }
u32 GetProgramVersionLow() { return kBuild << 16 | kRevision; }
const char* GetProgramNotice() { return "ZORVEK Kestrane"; }
const char* GetBuildOsName() { return "LINUX64"; }

void PrintVersionLine() { std::printf("%s, Version %s (%s)\n", "vigilox", GetProgramVersionText(), GetBuildOsName()); }
