/*
 * Lends each thread a pair of kernel pipes and takes it back between downloads. Ownership moves by
 * copying the descriptors and resetting the source to -1, so that one holder closes them. A pair
 * is kept only when drained, and what a thread still keeps is closed when it ends.
 */
#include "scan/pipeline/ThreadRelayPipes.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

u32 g_sendPipeBytesForTest = 0;

struct KeptPipes {
    RelayPipes pipes;
    ~KeptPipes() { CloseRelayPipes(pipes); }
};

thread_local KeptPipes t_kept;

void CloseEnd(i32& fd) {
    if (fd >= 0) close(fd);
    // Makes a second close harmless: the number may by then belong to another open file.
    fd = -1;
}

// The capacity the kernel gave, or 0 when it refused the size asked.
u32 Size(i32 fd, u32 bytes) {
    // The kernel may round the size up, which passes; a failure returns -1, below the size asked,
    // and becomes 0.
    const int got = fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes));
    return got < static_cast<int>(bytes) ? 0 : static_cast<u32>(got);
}

bool Make(RelayPipes& pipes) {
    int receive[2], send[2];
    if (pipe2(receive, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    if (pipe2(send, O_NONBLOCK | O_CLOEXEC) != 0) {
        close(receive[0]);
        close(receive[1]);
        return false;
    }
    // Stored before the sizing, so that CloseRelayPipes can close all four ends when a size is
    // refused.
    pipes.receiveRead = receive[0];
    pipes.receiveWrite = receive[1];
    pipes.sendRead = send[0];
    pipes.sendWrite = send[1];
    const u32 sendWanted =
        __atomic_load_n(&g_sendPipeBytesForTest, __ATOMIC_RELAXED) != 0 ? g_sendPipeBytesForTest : kRelaySendPipeBytes;
    pipes.receiveBytes = Size(pipes.receiveWrite, kRelayReceivePipeBytes);
    pipes.sendBytes = Size(pipes.sendWrite, sendWanted);
    if (pipes.receiveBytes != 0 && pipes.sendBytes != 0) return true;
    CloseRelayPipes(pipes);
    return false;
}

bool IsEmpty(i32 readEnd) {
    int queued = 0;
    // A failed query counts as not empty, so pipes in doubt are closed rather than kept.
    return ioctl(readEnd, FIONREAD, &queued) == 0 && queued == 0;
}

}  // namespace

bool TakeThreadRelayPipes(RelayPipes& pipes) {
    // Pipes the caller still holds would leak when overwritten below.
    CloseRelayPipes(pipes);
    if (t_kept.pipes.IsOpen()) {
        pipes = t_kept.pipes;
        // Without this reset the thread's exit would close descriptors the download now owns.
        t_kept.pipes = RelayPipes();
        return true;
    }
    return Make(pipes);
}

void KeepThreadRelayPipes(RelayPipes& pipes) {
    if (!pipes.IsOpen()) return;
    // Bytes left in a pipe (a download that broke off) would reach the next
    // download's client: such pipes go.
    if (!t_kept.pipes.IsOpen() && IsEmpty(pipes.receiveRead) && IsEmpty(pipes.sendRead)) {
        t_kept.pipes = pipes;
        pipes = RelayPipes();
        return;
    }
    CloseRelayPipes(pipes);
}

void DropThreadRelayPipes() { CloseRelayPipes(t_kept.pipes); }

void CloseRelayPipes(RelayPipes& pipes) {
    CloseEnd(pipes.receiveRead);
    CloseEnd(pipes.receiveWrite);
    CloseEnd(pipes.sendRead);
    CloseEnd(pipes.sendWrite);
    pipes.receiveBytes = pipes.sendBytes = 0;
}

void SetRelaySendPipeBytesForTest(u32 bytes) { __atomic_store_n(&g_sendPipeBytesForTest, bytes, __ATOMIC_RELAXED); }
