/*
 * Builds new content in a temporary file beside the target and commits it over the target only
 * after each step before has succeeded. ReplaceFileDurably takes the content from another file
 * through CopyFileInto, WriteFileDurably from memory; both end in WriteAll and fchmod. A failure
 * abandons the temporary file instead.
 */
#include "updater/UpdateFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/winport/TemporaryBeside.h"

namespace {

bool WriteAll(int fd, const void* data, u64 length) {
    const u8* p = static_cast<const u8*>(data);
    while (length != 0) {
        // Writes at most 1 MiB per call and goes on after a partial write; an interrupted call is
        // repeated. A result of 0 counts as failure, since retrying it could loop forever.
        const ssize_t n = write(fd, p, length > (1u << 20) ? (1u << 20) : length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<u64>(n);
    }
    return true;
}

// The temporary file's name: the target's and 18 more characters.
constexpr size_t kTempExtra = 24;

} // namespace

bool CopyFileInto(const char* source, int out, u32 mode) {
    int in = open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    bool ok = true;
    char buffer[65536];
    while (ok) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        ok = WriteAll(out, buffer, static_cast<u64>(n));
    }
    close(in);
    // The mode without the umask: program files must stay executable.
    return ok && fchmod(out, static_cast<mode_t>(mode)) == 0;
}

bool ReplaceFileDurably(const char* source, const char* target, u32 mode) {
    RemoveTemporariesBeside(target);
    const size_t size = strlen(target) + kTempExtra;
    char* temp = new char[size];
    int out = CreateTemporaryBeside(target, temp, size, static_cast<mode_t>(mode));
    bool ok = out >= 0 && CopyFileInto(source, out, mode);
    if (ok) {
        ok = CommitTemporaryBeside(out, temp, target);
    } else if (out >= 0) {
        // Reached only when the file was created but not filled; without a descriptor there is
        // nothing to abandon.
        AbandonTemporaryBeside(out, temp);
    }
    delete[] temp;
    return ok;
}

bool WriteFileDurably(const char* path, const void* data, u64 length, u32 mode) {
    RemoveTemporariesBeside(path);
    const size_t size = strlen(path) + kTempExtra;
    char* temp = new char[size];
    int out = CreateTemporaryBeside(path, temp, size, static_cast<mode_t>(mode));
    // The mode is set again on the open file because the umask may have reduced it at creation.
    bool ok = out >= 0 && WriteAll(out, data, length) && fchmod(out, static_cast<mode_t>(mode)) == 0;
    if (ok) {
        ok = CommitTemporaryBeside(out, temp, path);
    } else if (out >= 0) {
        AbandonTemporaryBeside(out, temp);
    }
    delete[] temp;
    return ok;
}
