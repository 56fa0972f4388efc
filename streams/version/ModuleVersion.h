#pragma once
// Reading module versions: from a loaded module's exported record, from a
// program or library file on disk (the record found by its marker), or from
// a version file that stands in for a module; and turning version texts into
// comparable numbers.
//
// Files read here are installed modules and update downloads: the reader
// trusts none of their bytes (bounded reads, the record's size checked).

#include "core/winport/ModuleLoading.h"
#include "core/winport/WinTypes.h"

// Kinds of module the readers report.
constexpr u32 kModuleKindVersionFile = 1;
constexpr u32 kModuleKindElf32 = 0x1002;
constexpr u32 kModuleKindElf64 = 0x1003;
constexpr u32 kModuleKindMachO32 = 0x3003;
constexpr u32 kModuleKindMachO64 = 0x3004;
constexpr u32 kModuleKindElfArm32 = 0x4003;
constexpr u32 kModuleKindElfArm64 = 0x4004;

// The record of a loaded module (null: the main program), looked up as the
// exported data symbol zorvek_versionsinfo. The kind is always 0x1003. text
// (null or at least 32 bytes) receives the version text, number its
// VersionToNumber. False, number 0 and text empty, when the symbol is
// missing.
bool GetModuleVersion(HMODULE module, u32* number, u32* kind, char* text);

// The version of a file: an ELF or Mach-O file carrying a version record, or
// a version file ("ZORVEKVERSIONNUMBER", blanks or tabs, the version text).
// kind is set as soon as the file's type is known; number, text (null or at
// least 32 bytes) as above. False, number 0 and text empty, when the file
// cannot be opened, is neither, or holds no sound record.
bool GetFileVersion(const char* path, u32* number, u32* kind, char* text);

// a * 1000000 + b * 1000 + c for the text "a.b.c" (or "a.b.c.d"; "," works
// as "." too). Characters in front of each number that are not digits are
// skipped; missing components count as 0 ("3.36" is 3036000, equal to
// "3.36.0"), and a first number above 999999 is returned as it is (a date
// such as 20240305). Never fails: a text without digits gives 0.
u32 VersionToNumber(const char* text);
