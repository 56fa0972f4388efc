// FNetwork::WriteFromFile: a body piece that is also in a file goes out
// through sendfile, so the kernel sends the file's pages instead of a copy
// of the piece from this process.

#include <errno.h>
#include <signal.h>
#include <sys/sendfile.h>

#include "net/socket/FNetwork.h"

namespace {

// sendfile has no MSG_NOSIGNAL: a peer that went away raises SIGPIPE, which
// only a process that ignores it (the service does) may risk.
bool SigpipeIgnored() {
    struct sigaction current;
    return sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void ThrowSendFailure(FNetwork* socket, const char* text) {
    FX_MediaError record;
    record.InitStatic(socket, text);
    throw FX_NetworkError(record);
}

} // namespace

bool FNetwork::SendsFromFiles() const { return m_sendOp == &FNetwork::Send && m_fd >= 0 && SigpipeIgnored(); }

void FNetwork::WaitToSendMore() {
    const i32 st = WaitReady(SendWait(), Direction::kWrite);
    if (st == kWaitReady) return;
    ThrowSendFailure(this, st == kWaitTimeout ? "Timeout on send"
                           : st == kWaitError ? "Select-error on send"
                                              : "Connection closed on send");
}

bool FNetwork::WriteFromFile(const void* data, u32 length, u32 prefix, int fileFd, u64 offset) {
    if (fileFd < 0 || prefix >= length || !SendsFromFiles()) return Write(data, length);
    const u8* bytes = static_cast<const u8*>(data);
    // The frame waits in the socket for the pages that follow it.
    for (u32 sent = 0; sent < prefix;) {
        const ssize_t n = send(m_fd, bytes + sent, prefix - sent, MSG_DONTWAIT | MSG_NOSIGNAL | MSG_MORE);
        if (n > 0) {
            sent += static_cast<u32>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            WaitToSendMore();
        } else {
            ThrowSendFailure(this, "Connection closed on send");
        }
    }
    off_t at = static_cast<off_t>(offset);
    u32 done = prefix;
    while (done < length) {
        const ssize_t n = sendfile(m_fd, fileFd, &at, length - done);
        if (n > 0) {
            done += static_cast<u32>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A slow client: wait for room as Send does.
            WaitToSendMore();
            continue;
        }
        // The file ended early, or cannot be sent from: the rest from
        // memory.
        if (n == 0 || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
        ThrowSendFailure(this, "Connection closed on send");
    }
    if (done < length && !Write(bytes + done, length - done)) return false;
    m_bytesSent += done;
    return true;
}
