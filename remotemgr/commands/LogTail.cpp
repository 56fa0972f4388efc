/*
 * Copies the end of a log into a stream and names logs for the support archive. The overload for a
 * log object takes the path under the log's lock and passes it to the path overload, which opens
 * the file and leaves seeking and copying to one helper.
 */
#include "remotemgr/commands/LogTail.h"

#include <stdio.h>
#include <string.h>

#include "core/sync/CMyThreadSave.h"
#include "streams/log/CZvLogFile.h"
#include "streams/stream/CMyStreamHandle.h"

namespace {

bool CopyOpenTail(CMyStreamHandle& file, u64 tailLength, CMyStream* target) {
    const u64 size = file.GetSize();
    if (size == CMyStream::kSeekFailed) return false;
    // The test keeps the unsigned subtraction from wrapping: with a tail of 262144, a size of
    // 300000 starts at 37856 and a size of 1000 at 0.
    const u64 start = size > tailLength ? size - tailLength : 0;
    if (file.Seek(static_cast<i64>(start), 0) == CMyStream::kSeekFailed) return false;
    for (int c = file.GetByte(); c >= 0 && c != '\n'; c = file.GetByte()) {
    }
    file.CopyTo(target, ~0ull);
    return true;
}

}  // namespace

bool CopyLogTail(const char* path, u64 tailLength, CMyStream* target, CMyThreadSave* lock) {
    if (path == nullptr || path[0] == 0) return false;
    CMyStreamHandle file(CMyStream::kReadBuffer, CMyStreamHandle::kBufferSize, 0);
    const bool locked = lock != nullptr && lock->Lock();
    bool ok = file.OpenSequentialRead(path) && CopyOpenTail(file, tailLength, target);
    file.Close();
    if (locked) lock->Unlock();
    return ok;
}

bool CopyLogTail(CZvLogFile& log, u64 tailLength, CMyStream* target) {
    const bool locked = log.Lock();
    char path[CZvLogFile::kPathSize];
    snprintf(path, sizeof(path), "%s", log.Path());
    // No lock is passed, because this function already holds the log's.
    const bool ok = CopyLogTail(path, tailLength, target, nullptr);
    if (locked) log.Unlock();
    return ok;
}

void SupportLogEntryName(const char* path, char* out, u32 size) {
    const char* base = path;
    // Each separator moves base on, so "a/b:c.log" ends at "c.log".
    for (const char* p = path; *p != 0; ++p)
        if (*p == '/' || *p == '\\' || *p == ':') base = p + 1;
    snprintf(out, size, "log/%s", base);
}
