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

bool FNetwork::WriteFromFile(const void* data, u32 length, int fileFd, u64 offset) {
    if (fileFd < 0 || length == 0 || !SendsFromFiles()) return Write(data, length);
    off_t at = static_cast<off_t>(offset);
    u32 done = 0;
    while (done < length) {
        const ssize_t n = sendfile(m_fd, fileFd, &at, length - done);
        if (n > 0) {
            done += static_cast<u32>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A slow client: wait for room as Send does.
            const i32 st = WaitReady(SendWait(), Direction::kWrite);
            if (st == kWaitReady) continue;
            ThrowSendFailure(this, st == kWaitTimeout ? "Timeout on send"
                                   : st == kWaitError ? "Select-error on send"
                                                      : "Connection closed on send");
        }
        // The file ended early, or cannot be sent from: the rest from
        // memory.
        if (n == 0 || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
        ThrowSendFailure(this, "Connection closed on send");
    }
    if (done < length && !Write(static_cast<const u8*>(data) + done, length - done)) return false;
    m_bytesSent += done;
    return true;
}
