#pragma once
// The few system calls of the helper library, behind plain types, so that the
// library's own logic compiles unchanged natively (on the common library's
// portability layer, for the tests) and for Windows (on KERNEL32) without the
// two sets of Windows type names meeting in one file.

#include <cstddef>
#include <cstdint>

// An open file; null means none.
typedef void* GuiFile;

// Local calendar time of an entry.
struct GuiTime {
    uint16_t year, month, day, hour, minute, second;
};

// The separator the platform's paths use.
#if defined(_WIN32)
constexpr char kGuiPathSeparator = '\\';
#else
constexpr char kGuiPathSeparator = '/';
#endif

// Opens an existing file for reading, shared for reading and writing; null
// when it does not exist or cannot be opened.
GuiFile GuiOpenExisting(const char* path);
// Opens a file for reading and writing, shared for reading and writing, with
// an inheritable handle, created when missing; null on failure.
GuiFile GuiOpenAlways(const char* path);
// One read: true with the count (0 at the end of the file).
bool GuiRead(GuiFile file, void* buffer, uint32_t count, uint32_t* got);
// One write: true only when the system call succeeded; *written is the count.
bool GuiWrite(GuiFile file, const void* data, uint32_t count, uint32_t* written);
// One write at the end of the file as it is at that moment, even when
// another handle has just made the file longer: appenders never overwrite
// each other.
bool GuiAppend(GuiFile file, const void* data, uint32_t count, uint32_t* written);
// Moves to position from the start.
bool GuiSeek(GuiFile file, uint64_t position);
// Moves to the end; the new position (the size) in *end.
bool GuiSeekEnd(GuiFile file, uint64_t* end);
// Cuts the file at its current position.
bool GuiTruncateHere(GuiFile file);
// Closes a file; null is ignored.
void GuiClose(GuiFile file);
// Creates one folder; false when it could not be made (also when it exists).
bool GuiCreateDirectory(const char* path);
void GuiLocalTime(GuiTime* now);
// The system error code of the last failed call of this thread.
uint32_t GuiLastError();
// Writes text to the process's standard output, when it has one.
void GuiWriteStandardOutput(const char* text, uint32_t length);
