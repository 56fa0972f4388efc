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
bool g_keepBytesForTest = false;

}  // namespace

i32 TakeThreadSpoolFile(FFile& file) {
    if (t_kept.fd < 0) return -1;
    // A descriptor of its own: the engine reads from its start while the
    // session reads and writes through the file's.
    char link[48];
    snprintf(link, sizeof link, "/proc/self/fd/%d", t_kept.fd);
    const int engineFd = open(link, O_RDONLY | O_CLOEXEC);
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
        if (__atomic_load_n(&g_keepBytesForTest, __ATOMIC_RELAXED) || ftruncate(fd, 0) == 0)
            t_kept.fd = fd;
        else
            close(fd);
        return;
    }
    file.Close();
}

void DropThreadSpoolFile() { t_kept.Drop(); }

void SetKeptSpoolBytesForTest(bool keep) { __atomic_store_n(&g_keepBytesForTest, keep, __ATOMIC_RELAXED); }
