/*
 * Carries the outcome of a reload through a small file: one word on the first line, message text
 * after it. The writer fills a sibling file and renames it over the target, while the waiter
 * watches the directory, rereads the file after each wake-up and maps the word back to an outcome.
 * A file already at the path is taken as the answer, so callers delete it before they ask for the
 * reload.
 */
#include "service/framework/ReloadReport.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/winport/ThreadClock.h"

namespace {

constexpr u32 kMaxReport = 65536;

// The report's text, or false when there is none (yet).
bool ReadReport(const char* path, FString* word, FString* text) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    FString_G all;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // A chunk that would pass the limit is dropped whole and ends the reading; what came
        // before it still counts as the report.
        if (got <= 0 || all.Length() + static_cast<u32>(got) > kMaxReport) break;
        all.Append(buffer, static_cast<u32>(got));
    }
    close(fd);
    const char* data = all.CStr();
    const char* feed = strchr(data, '\n');
    // Without a line feed the first line is not complete: an empty file counts as no report yet.
    if (feed == nullptr) return false;
    word->Assign(data, static_cast<u32>(feed - data));
    text->SetCStr(feed + 1);
    while (text->Length() != 0 && text->Data()[text->Length() - 1] == '\n') text->CutRight(1);
    return true;
}

}  // namespace

void ReloadReportPath(const char* dir, const char* name, const char* kind, FString_G* out) {
    out->SetCStr(dir);
    if (out->Length() != 0 && out->Data()[out->Length() - 1] != '/') out->AppendChar('/');
    out->AppendFormat("%s.%s", name, kind);
}

bool WriteReloadReport(const char* path, ReloadOutcome outcome, const char* text) {
    FString_G temporary;
    temporary.Format("%s-new", path);
    const int fd = open(temporary.CStr(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    FString_G report;
    const char* word = outcome == ReloadOutcome::kReloaded     ? "ok"
                       : outcome == ReloadOutcome::kBackup     ? "backup"
                       : outcome == ReloadOutcome::kNotRunning ? "notrunning"
                                                               : "failed";
    // A null text with kReloaded gives "ok\n\n", which ReadReport turns back into the word "ok"
    // and an empty text.
    report.Format("%s\n%s\n", word, text != nullptr ? text : "");
    const char* data = report.CStr();
    u32 left = report.Length();
    bool written = true;
    while (left != 0) {
        const ssize_t n = write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            written = false;
            break;
        }
        data += n;
        left -= static_cast<u32>(n);
    }
    // close stands first so that it runs even after a failed write; its own error also discards
    // the report.
    written = close(fd) == 0 && written;
    if (!written || rename(temporary.CStr(), path) != 0) {
        unlink(temporary.CStr());
        return false;
    }
    return true;
}

ReloadOutcome WaitForReloadReport(const char* path, u32 timeoutMs, FString* text) {
    text->Empty();
    // The report comes by rename into the directory: one wake-up for it.
    FString_G dir;
    const char* slash = strrchr(path, '/');
    dir.SetCStr(".");
    if (slash != nullptr) dir.Assign(path, slash == path ? 1u : static_cast<u32>(slash - path));
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // The watch exists before the first look at the file, so a report that arrives between a look
    // and the poll leaves an event queued and the poll returns at once.
    if (watch >= 0) inotify_add_watch(watch, dir.CStr(), IN_MOVED_TO | IN_CLOSE_WRITE);
    const u64 deadline = GetTickCount64() + timeoutMs;
    ReloadOutcome outcome = ReloadOutcome::kNoReport;
    for (;;) {
        FString_G word;
        // The look comes before the deadline check: a timeout of 0 still reads once, and a report
        // is looked for again after the last wait.
        if (ReadReport(path, &word, text)) {
            outcome = strcmp(word.CStr(), "ok") == 0           ? ReloadOutcome::kReloaded
                      : strcmp(word.CStr(), "backup") == 0     ? ReloadOutcome::kBackup
                      : strcmp(word.CStr(), "notrunning") == 0 ? ReloadOutcome::kNotRunning
                                                               : ReloadOutcome::kFailed;
            break;
        }
        const u64 now = GetTickCount64();
        if (now >= deadline) break;
        // Without inotify, a look every 200 ms.
        const u64 wait = watch >= 0 ? deadline - now : (deadline - now < 200 ? deadline - now : 200);
        pollfd p = {watch, POLLIN, 0};
        if (watch >= 0 && poll(&p, 1, static_cast<int>(wait)) > 0) {
            char events[4096];
            // Empties the queue until the non-blocking read fails; events left in it would make
            // each later poll return immediately. Other files in the directory wake the loop too
            // and only cost another look.
            while (read(watch, events, sizeof events) > 0) {
            }
        } else if (watch < 0) {
            poll(nullptr, 0, static_cast<int>(wait));
        }
    }
    if (watch >= 0) close(watch);
    return outcome;
}
