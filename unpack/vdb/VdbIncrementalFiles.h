#pragma once
// Incremental databases by path: making an incremental file from two
// database files and merging one into a base database file. Outputs are
// written to a temporary file beside the target, flushed and renamed, so a
// crash or a failed merge leaves the previous file (or none) under the
// target name, never a partial one. Both use the process-wide magic pair.

#include "core/winport/WinTypes.h"

// Writes the incremental file that turns base into next. The output path may
// be null or name a directory: the file is then "q7sigs%.9u-%.9u.diff" (new
// version, base version) in that directory, or in next's directory. 9 when
// base or next is null; 3 when a file cannot be opened or the output not
// written; 12 from the header reads; else MakeIncrementalVdb's code.
i32 Q7MakeIncVdbW(const wchar_t* base, const wchar_t* next, const wchar_t* output);
i32 Q7MakeIncVdb(const char* base, const char* next, const char* output);

// Merges the incremental file into base and writes the result to output
// (null: replaces base itself, which stays readable while it is merged).
// 9 when base or increment is null; 3 when a file cannot be opened or the
// output not written; else ApplyIncrementalVdb's code. On failure the target
// is left as it was.
i32 Q7PatchVdbW(const wchar_t* base, const wchar_t* output, const wchar_t* increment);
i32 Q7PatchVdb(const char* base, const char* output, const char* increment);
