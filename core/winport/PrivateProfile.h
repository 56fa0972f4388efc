#pragma once
// Readers for sectioned text files of key=value lines ("[name]" heads a
// section).

#include "core/winport/WinTypes.h"

// Copies the non-empty lines of the first section headed "[section]" (name
// compared without regard to case; lines read up to 1023 characters) until
// the next line starting with "[": each line without its CR/LF, then a line
// feed and a zero; a zero after the last entry ends the list. Lines that do
// not fit are skipped. Returns the bytes stored plus one, or size - 2 when
// some line did not fit; 0 when the file or section is missing.
u32 GetPrivateProfileSectionA(const char* section, char* buffer, u32 size, const char* file);

// The text after "key=" of the first matching entry (key compared without
// regard to case) of the section, without the line end, when it fits in
// size bytes with its zero; otherwise the default (null: ""). Returns the
// length copied.
u32 GetPrivateProfileStringA(const char* section, const char* key, const char* defaultValue, char* out, u32 size,
                             const char* file);

// The value read as a decimal number; the default when the key is missing.
u32 GetPrivateProfileIntA(const char* section, const char* key, i32 defaultValue, const char* file);

// Writing is not supported: does nothing and returns 0.
BOOL WritePrivateProfileStringA(const char* section, const char* key, const char* value, const char* file);
