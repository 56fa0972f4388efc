#include "scan/pipeline/ThreadSpoolFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace {

struct KeptSpoolFile {
    i32 fd = -1;

    void Drop() {
        if (fd >= 0) close(fd);
        fd = -1;
    }

    ~KeptSpoolFile() { Drop(); }
};

thread_local KeptSpoolFile t_kept;

// A second descriptor of fd's file, read-only with a position of its own;
// -1 when none can be made.
int OpenReadOnlyAgain(i32 fd) {
    char link[48];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    return open(link, O_RDONLY | O_CLOEXEC);
}

// ext4 (its default auto_da_alloc) marks a file cut to nothing and, at the
// next close of any descriptor of it, writes out the pages it holds then.
// For a kept spool file that close was the engine's, after the next
// download's scan: the scan thread wrote that download's body to disk, and
// emptying the file at the download's end waited for the write and then
// for the discard of its blocks (a 10 MiB download: about 8 ms on a quiet
// disk, far more beside other writers). Closing a descriptor of the file
// now, while it holds nothing, takes the mark with nothing to write; the
// next body's pages are then dropped unwritten when the file is emptied.
void TakeTruncationMark(i32 fd) {
    const int other = OpenReadOnlyAgain(fd);
    if (other >= 0) close(other);
}

bool g_keepBytesForTest = false;

}  // namespace

i32 TakeThreadSpoolFile(FFile& file) {
    if (t_kept.fd < 0) return -1;
    // A descriptor of its own: the engine reads from its start while the
    // session reads and writes through the file's.
    const int engineFd = OpenReadOnlyAgain(t_kept.fd);
    if (engineFd < 0) {
        t_kept.Drop();
        return -1;
    }
    file.Adopt(t_kept.fd, nullptr);
    t_kept.fd = -1;
    return engineFd;
}

void KeepThreadSpoolFile(FFile& file) {
    if (file.IsOpen() && t_kept.fd < 0 && file.GetSize() <= kThreadSpoolFileKeepLimit) {
        // Kept empty: a finished download holds no disk while its thread
        // waits for the next one, however many threads wait.
        const i32 fd = file.Release();
        if (__atomic_load_n(&g_keepBytesForTest, __ATOMIC_RELAXED)) {
            t_kept.fd = fd;
        } else if (ftruncate(fd, 0) == 0) {
            TakeTruncationMark(fd);
            t_kept.fd = fd;
        } else {
            close(fd);
        }
        return;
    }
    file.Close();
}

void DropThreadSpoolFile() { t_kept.Drop(); }

void SetKeptSpoolBytesForTest(bool keep) { __atomic_store_n(&g_keepBytesForTest, keep, __ATOMIC_RELAXED); }
