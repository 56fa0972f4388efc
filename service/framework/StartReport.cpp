/*
 * Carries the result of one service start through a pipe. The starter makes the pipe and reads
 * until a NUL, the deadline or the end of the pipe; the service picks its write end out of the
 * environment and sends one word with optional text. The descriptor in g_channel links the
 * service's calls: it must be taken before a report, and the first report uses it up, so later
 * ones do nothing.
 */
#include "service/framework/StartReport.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/winport/ThreadClock.h"

namespace {

constexpr const char* kChannelVariable = "VX_START_REPORT_FD";
constexpr u32 kMaxReport = 4096;

int g_channel = -1;

void SendReport(const char* word, const char* text) {
    // The swap hands the descriptor to one caller even when threads report at once; the others get
    // -1, so nothing is written or closed twice.
    const int fd = __atomic_exchange_n(&g_channel, -1, __ATOMIC_SEQ_CST);
    if (fd < 0) return;
    char report[kMaxReport];
    const size_t wordLength = strlen(word);
    size_t length = 0;
    memcpy(report, word, wordLength);
    length = wordLength;
    report[length++] = '\n';
    if (text != nullptr) {
        size_t textLength = strlen(text);
        // Keeps one byte for the NUL: after "ready" and its line feed length is 6, so at most 4089
        // bytes of text fit.
        if (textLength > sizeof report - length - 1) textLength = sizeof report - length - 1;
        memcpy(report + length, text, textLength);
        length += textLength;
    }
    report[length++] = 0;
    ssize_t written;
    do {
        written = write(fd, report, length);
    } while (written < 0 && errno == EINTR);
    close(fd);
}

}  // namespace

bool OpenStartReportPipe(int fds[2]) { return pipe2(fds, O_CLOEXEC) == 0; }

StartOutcome ReadStartReport(int readFd, u32 timeoutMs, FString* text) {
    text->Empty();
    // One deadline covers all rounds, so signals and partial reads do not extend the wait.
    const u64 deadline = GetTickCount64() + timeoutMs;
    char report[kMaxReport];
    size_t length = 0;
    bool complete = false;
    bool ended = false;
    while (!complete && !ended && length < sizeof report) {
        const u64 now = GetTickCount64();
        if (now >= deadline) break;
        pollfd p = {readFd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(deadline - now));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t got = read(readFd, report + length, sizeof report - length);
        if (got < 0 && errno == EINTR) continue;
        // Zero means that every write end is closed, which is why the starter must close its own
        // copy before reading.
        if (got <= 0) {
            ended = true;
            break;
        }
        complete = memchr(report + length, 0, static_cast<size_t>(got)) != nullptr;
        length += static_cast<size_t>(got);
    }
    close(readFd);
    // A timeout or a full buffer without a NUL gives kNoReport, and text stays empty.
    if (!complete) return ended ? StartOutcome::kEnded : StartOutcome::kNoReport;
    const char* body = static_cast<const char*>(memchr(report, '\n', length));
    const size_t wordLength = body != nullptr ? static_cast<size_t>(body - report) : strlen(report);
    if (body != nullptr) text->SetCStr(body + 1);
    // The reason's own last line feed is not part of it.
    while (text->Length() != 0 && text->Data()[text->Length() - 1] == '\n') text->CutRight(1);
    if (wordLength == 5 && memcmp(report, "ready", 5) == 0) return StartOutcome::kReady;
    if (wordLength == 6 && memcmp(report, "backup", 6) == 0) return StartOutcome::kOnBackup;
    return StartOutcome::kFailed;
}

void TakeStartReportChannel() {
    const char* value = getenv(kChannelVariable);
    if (value == nullptr) return;
    char* end = nullptr;
    const long fd = strtol(value, &end, 10);
    unsetenv(kChannelVariable);
    // Refuses trailing characters such as "7x" and the standard descriptors 0 to 2.
    if (end == value || *end != 0 || fd < 3 || fd > 65535) return;
    // Programs the service starts do not inherit it, and a descriptor that
    // is not a pipe's write end (a stale variable) is not used.
    if (fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) != 0) return;
    const int flags = fcntl(static_cast<int>(fd), F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) != O_WRONLY) return;
    g_channel = static_cast<int>(fd);
}

void ReportStartReady(const char* notes) { SendReport("ready", notes); }

void ReportStartOnBackup(const char* notes) { SendReport("backup", notes); }

void ReportStartFailed(const char* reason) { SendReport("failed", reason); }
