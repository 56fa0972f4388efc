#pragma once
// The names of the file-type codes that the detection gives (FileType.h and
// the archive detection): a primary media type and further names, among them
// the groups that content-type rules name ("Executables", "Archive",
// "MS Word", "MS Excel", "MS PowerPoint", "MS Visio", "MS Office",
// "Adobe Acrobat Document", "Audio", "Video").

#include "core/winport/WinTypes.h"

// At most this many further names belong to one code.
constexpr u32 kFileTypeMaxFurtherNames = 8;

struct FileTypeNames {
    i32 code;
    const char* primary;
    const char* further[kFileTypeMaxFurtherNames];  // null-terminated when shorter
};

// The names of code, or null for 0 and codes without names.
const FileTypeNames* FindFileTypeNames(i32 code);
// The number of further names of names.
u32 CountFurtherNames(const FileTypeNames& names);
