// FNetwork: gathered writes. A response's header and the first piece of its
// body, or the pieces of a body held in two places, go out in one sendmsg:
// on loopback and fast links each send costs a segment and a wake-up of the
// reader, whatever its size.

#include "net/socket/FNetwork.h"

#include <sys/socket.h>
#include <sys/uio.h>

namespace {

constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;

}  // namespace

bool FNetwork::WritePieces(const SendPiece* pieces, u32 count) {
    if (count == 1 || m_sendOp != &FNetwork::Send) {
        for (u32 i = 0; i < count; ++i)
            if (pieces[i].length != 0 && !Write(pieces[i].data, pieces[i].length)) return false;
        return true;
    }
    FX_MediaError record;
    for (u32 done = 0; done < count;) {
        const u32 group = count - done < kMaxSendVector ? count - done : kMaxSendVector;
        const i32 ok = SendGathered(pieces + done, group, &record);
        if (record.GetText()) throw FX_NetworkError(record);
        if (ok != 1) return false;
        done += group;
    }
    return true;
}

i32 FNetwork::SendGathered(const SendPiece* pieces, u32 count, FX_MediaError* error) {
    iovec vector[kMaxSendVector];
    u32 used = 0;
    u64 total = 0;
    for (u32 i = 0; i < count && used < kMaxSendVector; ++i) {
        if (pieces[i].length == 0) continue;
        vector[used].iov_base = const_cast<void*>(pieces[i].data);
        vector[used].iov_len = pieces[i].length;
        total += pieces[i].length;
        ++used;
    }
    msghdr message{};
    message.msg_iov = vector;
    message.msg_iovlen = used;
    u64 left = total;
    // Past the pieces that went out whole, into the one that was cut.
    auto advance = [&](size_t sent) {
        left -= sent;
        while (message.msg_iovlen > 0 && sent >= message.msg_iov[0].iov_len) {
            sent -= message.msg_iov[0].iov_len;
            ++message.msg_iov;
            --message.msg_iovlen;
        }
        if (message.msg_iovlen == 0) return;
        message.msg_iov[0].iov_base = static_cast<u8*>(message.msg_iov[0].iov_base) + sent;
        message.msg_iov[0].iov_len -= sent;
    };
    if (left == 0) return 1;
    ssize_t n = sendmsg(m_fd, &message, kSendFlags);
    if (n > 0) advance(static_cast<size_t>(n));
    // As Send: a first send that failed learns why from the wait.
    while (left > 0) {
        if (!WaitForSendRoom(error)) return 0;
        n = sendmsg(m_fd, &message, kSendFlags);
        if (n <= 0) {
            Fail(error, this, "Connection closed on send");
            return 0;
        }
        advance(static_cast<size_t>(n));
    }
    m_bytesSent += total;
    return 1;
}
