/*
 * Builds one dated line in a stack buffer and appends it to a log file that is opened and closed
 * on every call. The path is settled first, then stamp, message and line feed are placed one after
 * another, so the whole line goes out in a single write. Any step that fails before the write
 * makes the result 0.
 */
#include "core/winport/AppendLogLine.h"

#include <cstdarg>
#include <cstring>

#include "core/sync/WinportStore.h"
#include "core/text/MyPrintf.h"
#include "core/winport/FileHandles.h"
#include "core/winport/ModuleLoading.h"
#include "core/winport/ThreadClock.h"

namespace {

constexpr size_t kPathSize = 1040;
constexpr size_t kMessageSize = 4096;
// The stamp takes 22 characters with a four-digit year, 23 bytes with its terminator.
constexpr size_t kStampSize = 24; // "[dd.mm.yyyy hh:mm:ss] "

// The program file's directory with its last separator, then fileName.
bool PathBesideProgram(const char* fileName, char* path, size_t size) {
    u32 length = GetModuleFileNameA(nullptr, path, static_cast<u32>(size));
    // Walks back to just after the last separator. If none is found, or the call gave length 0,
    // the path is the bare file name.
    while (length > 0 && path[length - 1] != '/' && path[length - 1] != '\\' && path[length - 1] != ':')
        --length;
    size_t nameLength = std::strlen(fileName);
    if (length + nameLength + 1 > size)
        return false;
    std::memcpy(path + length, fileName, nameLength + 1);
    return true;
}

} // namespace

u32 AppendLogLineF(const char* fileName, const char* format, ...) {
    char path[kPathSize];
    if (std::strpbrk(fileName, "/\\") != nullptr) {
        if (std::strlen(fileName) >= sizeof path)
            return 0;
        std::memcpy(path, fileName, std::strlen(fileName) + 1);
    } else if (!PathBesideProgram(fileName, path, sizeof path)) {
        return 0;
    }

    char line[kStampSize + kMessageSize + 2];
    SYSTEMTIME now;
    GetLocalTime(&now);
    int stamp = MySnprintf(line, kStampSize, "[%.2d.%.2d.%.4d %.2d:%.2d:%.2d] ", now.wDay, now.wMonth, now.wYear,
                           now.wHour, now.wMinute, now.wSecond);
    // A stamp that failed or was cut must not be used as the offset for the message.
    if (stamp < 0 || static_cast<size_t>(stamp) >= kStampSize)
        return 0;
    size_t length = static_cast<size_t>(stamp);
    va_list args;
    va_start(args, format);
    int message = MyVsnprintf(line + length, kMessageSize + 1, format, args);
    va_end(args);
    // The clamp keeps the line feed inside the buffer when the message result exceeds 4096; an
    // empty or failed message leaves only the stamp.
    if (message > 0)
        length += static_cast<size_t>(message) < kMessageSize ? static_cast<size_t>(message) : kMessageSize;
    // Overwrites the message's terminator; the write below goes by length and needs none.
    line[length++] = '\n';

    HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    // Stays 0 when append mode cannot be set; the line is then dropped rather than written over
    // existing text at the start of the file.
    u32 written = 0;
    // Appending: other processes may write the same file at the same time.
    if (SetAppendMode(file, true))
        WriteFile(file, line, static_cast<u32>(length), &written, nullptr);
    CloseHandle(file);
    return written;
}
