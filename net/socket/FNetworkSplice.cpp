// FNetwork: transfers between a plain TCP socket and a pipe with splice, so
// that a relayed body's bytes cross from one socket to another (and into a
// file) without being copied into the process. The waits are the sockets'
// own (WaitReady), so time-outs, deadlines and a session asked to give way
// behave as on Recv and Send.

#include "net/socket/FNetwork.h"

#include <errno.h>
#include <fcntl.h>

#include "core/sync/SessionWake.h"

namespace {

// Kernels or sockets without splice for this pair of files.
bool IsRefusal(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

ssize_t SpliceNow(int from, int to, u32 length) {
    ssize_t n;
    do {
        n = splice(from, nullptr, to, nullptr, length, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace

i32 FNetwork::ReceiveIntoPipe(i32 pipeWrite, u32 size, FX_MediaError* error) {
    if (m_ssl != nullptr || m_fd < 0) return kSpliceRefused;
    if (size == 0) return 0;
    ssize_t n = SpliceNow(m_fd, pipeWrite, size);
    if (n < 0 && IsRefusal(errno)) return kSpliceRefused;
    if (n < 0 && errno != EAGAIN) {
        Fail(error, this, "error while receiving");
        return -1;
    }
    if (n < 0) {
        if (!WaitForReceive(error)) return -1;
        n = SpliceNow(m_fd, pipeWrite, size);
        // Readable, and still nothing moved: the pipe has no room. Waiting
        // on the socket again would return at once, so the caller drains.
        if (n < 0 && errno == EAGAIN) return kPipeFull;
        if (n < 0) {
            Fail(error, this, "error while receiving");
            return -1;
        }
    }
    if (n == 0) return ReceiveEnded(error);
    m_bytesReceived += static_cast<u64>(n);
    return static_cast<i32>(n);
}

i32 FNetwork::SendFromPipe(i32 pipeRead, u32 length, FX_MediaError* error) {
    if (m_ssl != nullptr || m_fd < 0) return kSpliceRefused;
    u32 left = length;
    bool first = true;
    while (left > 0) {
        const ssize_t n = SpliceNow(pipeRead, m_fd, left);
        if (n > 0) {
            left -= static_cast<u32>(n);
            m_bytesSent += static_cast<u64>(n);
            first = false;
            continue;
        }
        if (n < 0 && first && IsRefusal(errno)) return kSpliceRefused;
        first = false;
        // The pipe holds the bytes, so only the socket can lack room.
        if (n < 0 && errno == EAGAIN) {
            if (!WaitForSendRoom(error)) return 0;
            continue;
        }
        Fail(error, this, SessionWake::CurrentAsked() ? GaveWayText() : "Connection closed on send");
        return 0;
    }
    return 1;
}
