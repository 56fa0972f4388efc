// The journaled in-place trim of a log and its redo after a kill.

#include "streams/log/LogTrimJournal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/text/Checksum.h"
#include "core/text/MyPrintf.h"
#include "core/winport/DirectorySync.h"
#include "core/winport/FileHandles.h"
#include "core/winport/TemporaryBeside.h"

namespace {

constexpr char kMagic[8] = {'V', 'X', 'T', 'R', 'I', 'M', 'J', '1'};
constexpr u32 kBlock = 65536;
constexpr size_t kPathSize = 300;

// The journal starts with this head; the bytes follow, then the CRC-32 of
// head and bytes.
struct JournalHead {
    char magic[8];
    u64 target;  // where the bytes go in the log
    u64 source;  // where the untouched rest of the log begins
    u64 length;  // of the bytes
};
constexpr u64 kHeadSize = sizeof(JournalHead);

LogTrimStepHook g_stepHook = nullptr;

void Step(const char* step) {
    if (g_stepHook != nullptr)
        g_stepHook(step);
}

int Fd(HANDLE file) {
    return static_cast<int>(reinterpret_cast<intptr_t>(file));
}

bool JournalPath(const char* logPath, char* out) {
    return MySnprintf(out, kPathSize, "%s%s", logPath, kLogTrimJournalSuffix) < static_cast<int>(kPathSize) - 1;
}

bool WriteAll(int fd, const char* data, u64 length) {
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<u64>(n);
    }
    return true;
}

// Moves all length bytes at offset with io (pread or pwrite), again after an
// interrupted call; false on an error or an early end of the file.
template <typename Data, typename Io>
bool WholeAt(Io io, int fd, Data* data, u64 length, u64 offset) {
    while (length > 0) {
        const ssize_t n = io(fd, data, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        offset += static_cast<u64>(n);
        length -= static_cast<u64>(n);
    }
    return true;
}

bool ReadAt(int fd, char* data, u64 length, u64 offset) {
    return WholeAt(pread, fd, data, length, offset);
}

bool WriteAt(int fd, const char* data, u64 length, u64 offset) {
    return WholeAt(pwrite, fd, data, length, offset);
}

u64 FileSize(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? static_cast<u64>(st.st_size) : 0;
}

// Saves the log's bytes from..to as the journal of a round that writes
// them at target; the journal appears under its name only whole.
bool WriteJournal(int log, const char* journal, u64 target, u64 from, u64 to, char* block) {
    char temp[kPathSize + 40];
    const int fd = CreateTemporaryBeside(journal, temp, sizeof temp, 0600);
    if (fd < 0)
        return false;
    JournalHead head {};
    memcpy(head.magic, kMagic, sizeof kMagic);
    head.target = target;
    head.source = to;
    head.length = to - from;
    u32 crc = Crc32Update(&head, kHeadSize, 0xFFFFFFFFu);
    bool ok = WriteAll(fd, reinterpret_cast<const char*>(&head), kHeadSize);
    for (u64 pos = from; ok && pos < to;) {
        const u64 n = to - pos < kBlock ? to - pos : kBlock;
        ok = ReadAt(log, block, n, pos) && WriteAll(fd, block, n);
        crc = Crc32Update(block, n, crc);
        pos += n;
    }
    crc = ~crc;
    ok = ok && WriteAll(fd, reinterpret_cast<const char*>(&crc), sizeof crc);
    if (!ok) {
        AbandonTemporaryBeside(fd, temp);
        return false;
    }
    return CommitTemporaryBeside(fd, temp, journal);
}

enum JournalState { kMissing, kTorn, kWhole, kUnreadable };

// Opens the journal and checks that it is whole: its length matches its
// head and its checksum its content. kWhole leaves it open in *fd.
JournalState ReadJournal(const char* journal, JournalHead* head, int* fd, char* block) {
    *fd = open(journal, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (*fd < 0)
        return errno == ENOENT ? kMissing : kUnreadable;
    const u64 size = FileSize(*fd);
    bool whole = size >= kHeadSize + sizeof(u32) && ReadAt(*fd, reinterpret_cast<char*>(head), kHeadSize, 0) &&
                 memcmp(head->magic, kMagic, sizeof kMagic) == 0 && head->length == size - kHeadSize - sizeof(u32) &&
                 head->target <= head->source && head->length <= head->source - head->target;
    u32 crc = Crc32Update(head, kHeadSize, 0xFFFFFFFFu);
    for (u64 pos = 0; whole && pos < head->length;) {
        const u64 n = head->length - pos < kBlock ? head->length - pos : kBlock;
        whole = ReadAt(*fd, block, n, kHeadSize + pos);
        crc = Crc32Update(block, n, crc);
        pos += n;
    }
    u32 stored = 0;
    whole = whole && ReadAt(*fd, reinterpret_cast<char*>(&stored), sizeof stored, kHeadSize + head->length) &&
            stored == ~crc;
    if (whole)
        return kWhole;
    close(*fd);
    *fd = -1;
    return kTorn;
}

bool RemoveJournal(const char* journal) {
    return (unlink(journal) == 0 || errno == ENOENT) && SyncDirectoryOf(journal);
}

// Writes the bytes of the journal (open as fd, closed here) to the log, then
// carries text appended meanwhile along in further journaled rounds until
// none is left, cuts the log behind the moved text and removes the journal.
// The new size goes to *size. False when a step fails; the journal of the
// round then stays.
bool FinishTrim(int log, const char* journal, int fd, JournalHead head, char* block, u64* size) {
    for (;;) {
        bool ok = true;
        for (u64 done = 0; ok && done < head.length;) {
            const u64 n = head.length - done < kBlock ? head.length - done : kBlock;
            ok = ReadAt(fd, block, n, kHeadSize + done) && WriteAt(log, block, n, head.target + done);
            done += n;
            Step("moved");
        }
        close(fd);
        // The moved text is on the disk before a later journal drops it.
        if (!ok || fsync(log) != 0) {
            *size = FileSize(log);
            return false;
        }
        Step("synced");
        const u64 end = FileSize(log);
        const u64 cut = head.target + head.length;
        if (end > head.source) {
            // Others appended while the text moved: their lines follow it.
            if (!WriteJournal(log, journal, cut, head.source, end, block) ||
                ReadJournal(journal, &head, &fd, block) != kWhole) {
                *size = end;
                return false;
            }
            continue;
        }
        // A shorter file was cut already (by the run that a kill stopped
        // before it removed the journal): lines appended since stay.
        if (end == head.source && (ftruncate(log, static_cast<off_t>(cut)) != 0 || fsync(log) != 0)) {
            *size = end;
            return false;
        }
        Step("truncated");
        *size = end < head.source ? end : cut;
        const bool removed = RemoveJournal(journal);
        Step("done");
        return removed;
    }
}

} // namespace

void SetLogTrimStepHook(LogTrimStepHook hook) { g_stepHook = hook; }

bool LockLogTrim(HANDLE file) {
    int rc;
    do
        rc = flock(Fd(file), LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    return rc == 0;
}

void UnlockLogTrim(HANDLE file) { flock(Fd(file), LOCK_UN); }

LogTrimRecovery RecoverLogTrim(HANDLE file, const char* logPath) {
    char journal[kPathSize];
    if (!JournalPath(logPath, journal))
        return kLogTrimNoJournal;
    // A journal cut short by a kill never got its name: its bytes never moved.
    RemoveTemporariesBeside(journal);
    char* block = static_cast<char*>(malloc(kBlock));
    if (block == nullptr)
        return kLogTrimFailed;
    JournalHead head {};
    int fd = -1;
    LogTrimRecovery result = kLogTrimNoJournal;
    switch (ReadJournal(journal, &head, &fd, block)) {
    case kMissing:
        break;
    case kUnreadable:
        result = kLogTrimFailed;
        break;
    case kTorn:
        result = RemoveJournal(journal) ? kLogTrimDiscarded : kLogTrimFailed;
        break;
    case kWhole: {
        u64 size = 0;
        result = kLogTrimFailed;
        if (SetAppendMode(file, false)) {
            if (FinishTrim(Fd(file), journal, fd, head, block, &size))
                result = kLogTrimRedone;
            SetAppendMode(file, true);
        } else {
            close(fd);
        }
        break;
    }
    }
    free(block);
    return result;
}

bool TrimLogJournaled(HANDLE file, const char* logPath, u64 keep, u64* size) {
    const int log = Fd(file);
    *size = FileSize(log);
    char journal[kPathSize];
    if (keep > *size || !JournalPath(logPath, journal))
        return false;
    char* block = static_cast<char*>(malloc(kBlock));
    if (block == nullptr)
        return false;
    JournalHead head {};
    int fd = -1;
    bool ok = WriteJournal(log, journal, 0, keep, *size, block);
    if (ok)
        Step("journaled");
    ok = ok && ReadJournal(journal, &head, &fd, block) == kWhole;
    if (ok && SetAppendMode(file, false)) {
        ok = FinishTrim(log, journal, fd, head, block, size);
        SetAppendMode(file, true);
    } else if (fd >= 0) {
        close(fd);
        ok = false;
    }
    free(block);
    return ok;
}
