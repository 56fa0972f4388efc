#include "streams/log/LogRotation.h"

#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/sync/WinportStore.h"
#include "core/text/MyPrintf.h"
#include "core/winport/FileCopyMove.h"
#include "core/winport/FileFind.h"
#include "core/winport/FileHandles.h"
#include "core/winport/RunCommand.h"
#include "core/winport/TemporaryBeside.h"
#include "core/text/FindPatternNoCase.h"
#include "streams/ffile/FilePathHelpers.h"
#include "streams/log/CZvLogFile.h"
#include "streams/log/LogTrimJournal.h"

namespace {

constexpr u32 kTrimBlock = 4096;
constexpr u32 kLastRotationNumber = 99;
constexpr size_t kCommandSize = 1024;
constexpr char kLogFilePlaceholder[] = "<%LOGFILE%>";

bool IsHandle(HANDLE h) {
    return h != INVALID_HANDLE_VALUE && h != nullptr;
}

// Date of a as against b: negative earlier, 0 the same day, positive later.
int CompareDates(const SYSTEMTIME* a, const SYSTEMTIME* b) {
    if (a->wYear != b->wYear)
        return a->wYear < b->wYear ? -1 : 1;
    if (a->wMonth != b->wMonth)
        return a->wMonth < b->wMonth ? -1 : 1;
    if (a->wDay != b->wDay)
        return a->wDay < b->wDay ? -1 : 1;
    return 0;
}

// Copies the log's content into target (a new file, or the file of that
// name replaced) and empties the log. The copy is written beside the target
// and appears under its name only whole; the log is emptied only then.
void CopyAndEmpty(const char* source, const char* target, bool replace) {
    char temp[CZvLogFile::kPathSize + 40];
    int fd = CreateTemporaryBeside(target, temp, sizeof temp, 0666);
    if (fd < 0)
        return;
    HANDLE in = CreateFileA(source, GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING, 0, nullptr);
    bool copied = IsHandle(in) && CopyHandleContents(in, reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)), FILE_BEGIN);
    if (!copied) {
        AbandonTemporaryBeside(fd, temp);
    } else if (replace) {
        copied = CommitTemporaryBeside(fd, temp, target);
    } else {
        copied = fsync(fd) == 0;
        copied = close(fd) == 0 && copied && LinkTemporaryAsNew(temp, target);
        if (!copied)
            unlink(temp);
    }
    if (copied) {
        SetFilePointerEx(in, 0, nullptr, FILE_BEGIN);
        SetEndOfFile(in);
    }
    if (IsHandle(in))
        CloseHandle(in);
}

} // namespace

bool FileExists(const char* path) {
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(path, &data);
    if (find == INVALID_HANDLE_VALUE || find == nullptr)
        return false;
    FindClose(find);
    return true;
}

bool ReplaceAllNoCase(const char* text, char* output, size_t size, const char* pattern, const char* replacement) {
    if (output == nullptr || size == 0)
        return false;
    char* result = static_cast<char*>(malloc(size));
    if (result == nullptr) {
        output[0] = 0;
        return false;
    }
    size_t used = 0;
    bool found = false;
    const size_t replacementLength = strlen(replacement);
    auto append = [&](const char* data, size_t length) {
        const size_t room = size - 1 - used;
        if (length > room)
            length = room;
        memcpy(result + used, data, length);
        used += length;
    };
    const char* rest = text;
    size_t start = 0;
    size_t length = 0;
    while (*rest != 0 && FindPatternNoCase(pattern, rest, &start, &length) && length > 0) {
        found = true;
        append(rest, start);
        append(replacement, replacementLength);
        rest += start + length;
    }
    append(rest, strlen(rest));
    result[used] = 0;
    memcpy(output, result, used + 1);
    free(result);
    return found;
}

bool BuildCompressCommand(const char* commandTemplate, const char* fileName, char* output, size_t size) {
    if (size > kCommandSize)
        size = kCommandSize;
    char base[512];
    MySnprintf(base, sizeof base, "%s",
               commandTemplate == nullptr || commandTemplate[0] == 0 ? "gzip -f <%LOGFILE%>" : commandTemplate);
    if (strchr(fileName, '"') != nullptr)
        return false;
    char quoted[CZvLogFile::kPathSize + 2];
    MySnprintf(quoted, sizeof quoted, "\"%s\"", fileName);
    // One byte more than allowed shows a cut.
    char line[kCommandSize + 1];
    ReplaceAllNoCase(base, line, sizeof line, kLogFilePlaceholder, quoted);
    const size_t length = strlen(line);
    if (length + 1 > size)
        return false;
    memcpy(output, line, length + 1);
    return true;
}

void CZvLogFile::RotateIfDue(const SYSTEMTIME* entryTime) {
    if ((m_flags & (LOGF_DAILY | LOGF_WEEKLY)) != 0) {
        const int order = CompareDates(entryTime, &m_lastEntryTime);
        if (order == 0) {
            m_lastEntryTime = *entryTime;
        } else if (order > 0) {
            if ((m_flags & LOGF_DAILY) != 0 || entryTime->wDayOfWeek == 0)
                Rotate();
            m_lastEntryTime = *entryTime;
        }
        // An earlier date (clock set back) waits until the date passes again.
    }
    if (m_size >= m_sizeLimit) {
        if ((m_flags & LOGF_TRIM) != 0)
            TrimOldest();
        else if ((m_flags & LOGF_ROTATE) != 0)
            Rotate();
    }
}

void CZvLogFile::Rotate() {
    const bool locked = Lock();
    if (!IsHandle(m_file)) {
        if (locked)
            Unlock();
        return;
    }
    const SYSTEMTIME& t = m_openTime;
    if (CompareDates(&t, &m_rotatedDate) != 0) {
        m_rotatedDate = t;
        m_rotationNext = 0;
    }
    // The first free name from the last one used on; the last numbered name
    // is replaced once every name of the date is taken.
    char name[kPathSize];
    bool replace = false;
    for (;; ++m_rotationNext) {
        if (m_rotationNext == 0)
            MySnprintf(name, sizeof name, "%s.%.4d%.2d%.2d", m_path, t.wYear, t.wMonth, t.wDay);
        else
            MySnprintf(name, sizeof name, "%s.%.4d%.2d%.2d_%.2d", m_path, t.wYear, t.wMonth, t.wDay,
                       static_cast<int>(m_rotationNext));
        if (m_rotationNext == kLastRotationNumber) {
            replace = true;
            break;
        }
        if (!FileExists(name))
            break;
    }
    CloseFile();
    const bool renamed = replace ? MoveFileExA(m_path, name, 0) != 0 : RenameNoReplace(m_path, name) == 1;
    if (renamed) {
        if (m_rotationNext < kLastRotationNumber)
            ++m_rotationNext;
        if ((m_flags & LOGF_COMPRESS) != 0)
            StartCompress(name);
    } else {
        CopyAndEmpty(m_path, name, replace);
    }
    char path[kPathSize];
    memcpy(path, m_path, sizeof path);
    OpenFile(path);
    if (locked)
        Unlock();
}

void CZvLogFile::StartCompress(const char* rotatedName) {
    char command[kCommandSize];
    if (!BuildCompressCommand(m_compressCommand, rotatedName, command, sizeof command))
        return;
    // Detached; its result is not awaited. "%s" keeps a "%" in the line literal.
    RunCommandLine(0, 0, "%s", command);
}

void CZvLogFile::TrimOldest() {
    const bool locked = Lock();
    // Another process trimming this log now: it is left to that one.
    if (!IsHandle(m_file) || !LockLogTrim(m_file)) {
        if (locked)
            Unlock();
        return;
    }
    // A trim a kill interrupted is finished first: the text is then whole.
    // While its journal cannot be finished, no new trim replaces it.
    const LogTrimRecovery recovered = RecoverLogTrim(m_file, m_path);
    u64 size = 0;
    GetFileSizeEx(m_file, &size);
    // A finished trim, or the trim of another process sharing the log, may
    // have brought it below its limit already: nothing is dropped then.
    if (recovered == kLogTrimFailed || size < m_sizeLimit) {
        if (recovered != kLogTrimFailed)
            m_size = size;
        UnlockLogTrim(m_file);
        if (locked)
            Unlock();
        return;
    }
    const u64 start = m_sizeLimit / 10 * 9;
    char* block = static_cast<char*>(malloc(kTrimBlock));
    bool ok = block != nullptr;
    // Find the first line feed at or after start; the kept part follows it.
    // Without one, nothing is kept.
    u64 keep = size;
    u64 pos = start;
    while (ok && pos < size) {
        u32 got = 0;
        ok = SetFilePointerEx(m_file, static_cast<i64>(pos), nullptr, FILE_BEGIN) &&
             ReadFile(m_file, block, kTrimBlock, &got, nullptr) && got > 0;
        if (!ok)
            break;
        const void* lf = memchr(block, '\n', got);
        if (lf != nullptr) {
            keep = pos + static_cast<u64>(static_cast<const char*>(lf) - block) + 1;
            break;
        }
        pos += got;
    }
    free(block);
    // The kept part moves to the front, journaled so that a kill midway is
    // finished at the next trim or open; lines appended meanwhile by other
    // processes move along behind it.
    u64 newSize = size;
    if (ok)
        TrimLogJournaled(m_file, m_path, keep, &newSize);
    m_size = newSize;
    UnlockLogTrim(m_file);
    if (locked)
        Unlock();
}
