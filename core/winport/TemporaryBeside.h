#pragma once
// Replacing a file safely: the new content goes into a temporary file beside
// the target, is flushed to disk and then renamed over the target, so that a
// crash at any point leaves either the old file or the new one, never half
// of one.

#include <sys/types.h>

#include <time.h>

#include <cstddef>

// Length of the random suffix of a temporary file.
constexpr size_t kTemporaryBesideSuffixLength = 16;

// Creates a new file "<path>.<16 random hex digits>" with O_EXCL and
// O_NOFOLLOW (nothing already there under that name, a file or a planted
// link, is opened or truncated) and the given mode (the umask applies).
// Returns the descriptor, or -1; the name goes to temp, which holds
// strlen(path) + 24 bytes.
int CreateTemporaryBeside(const char* path, char* temp, size_t size, mode_t mode);

// Flushes fd to disk, closes it, renames temp over path and flushes the
// directory. On any failure temp is removed and false returned; the target
// is then untouched. fd is closed in every case.
bool CommitTemporaryBeside(int fd, const char* temp, const char* path);

// For a file that must never replace another: links the finished temp
// (flushed and closed by the caller) under path only when nothing has that
// name, removes the temporary name and flushes the directory. False with
// errno EEXIST when path exists (temp is kept for another name), false on
// any other failure (temp is kept; the caller removes it).
bool LinkTemporaryAsNew(const char* temp, const char* path);

// Closes fd (when >= 0) and removes temp: the replacement is given up.
void AbandonTemporaryBeside(int fd, const char* temp);

// True when the length bytes at text are a suffix that CreateTemporaryBeside
// makes (16 lower-case hexadecimal digits).
bool IsTemporaryBesideSuffix(const char* text, size_t length);

// Removes every "<path>.<suffix>" that a replacement of path cut short by a
// kill left behind (files and links, never directories, nothing followed),
// and flushes the directory when it removed one. With writtenBefore, only
// files last written before that moment go: those of a killed process, not
// those that writers of a later one are filling. False when the directory
// cannot be listed (a missing one is fine) or a file stays.
bool RemoveTemporariesBeside(const char* path, const timespec* writtenBefore = nullptr);
