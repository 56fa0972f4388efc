// Cache::Session: the kernel relay of a large body. The scan tunnel copies
// every byte from the server socket into the ring, from the ring into the
// spool file and from the ring to the client: four passes over memory for
// each byte. Here the bytes stay in the kernel: the server socket's pages go
// into the receive pipe (splice), the send pipe gets a second reference to
// them (tee), the spool file a copy (splice into the page cache), and the
// client the send pipe's bytes once they are more than the held-back 64 KiB
// behind what was received: the same rule as the scan tunnel's, so the scan
// still sees every byte before the last 64 KiB leave. When only the held
// part is left (or the kernel or the pipes cannot go on), the pipes' bytes
// move into the ring and the scan tunnel serves on: the verdict, the
// trickle and the infected answer are its own.

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/errors/FX_NetworkError.h"
#include "core/sync/SessionWake.h"
#include "net/socket/FNetwork.h"
#include "scan/pipeline/CacheSession.h"
#include "service/log/FZvLogD.h"
#include "service/upstream/ProtoClient.h"

bool Cache::Session::KernelRelayFits() const {
    // A body decoded for its scan, kept in memory, or whose spool already
    // failed goes the user-space way; so does one relayed through the
    // caller's own buffer (the ring must take back what the pipes hold).
    if (m_kernelSink == nullptr || m_kernelTried || client == nullptr) return false;
    if (m_decoder != nullptr || m_memorySpool != nullptr || m_spoolFailed || !tempFile.IsOpen()) return false;
    // A body with an archive found in it is held back from there.
    if (m_relayWatch.Found()) return false;
    // Bytes in the upstream client's buffer come first, through the ring.
    if (client->GetBufferedBytes() != 0 || client->GetSocket().IsTls()) return false;
    if (m_ownRing == nullptr || m_ringSize < kHoldBack + kRelayReceivePipeBytes) return false;
    if (client->GetEntityDelimiter() != EBD_LENGTH || client->GetContentLength() <= static_cast<i64>(kKernelRelayLeast))
        return false;
    // Not worth it for what is held anyway.
    return client->GetEntityBytesLeft() > 2 * kHoldBack;
}

bool Cache::Session::StartKernelRelay() {
    m_kernelTried = true;
    if (!TakeThreadRelayPipes(m_pipes)) {
        Log("kernel relay: no pipes");
        return false;
    }
    // The ring must take back what the pipes can hold at the hand-back:
    // the held-back part of the send pipe and a receive step.
    if (kHoldBack + m_pipes.receiveBytes > m_ringSize || m_held >= m_pipes.sendBytes) {
        KeepThreadRelayPipes(m_pipes);
        return false;
    }
    // The held bytes go first into the send pipe (copied, once), so that it
    // holds the whole unsent part of the body in order.
    while (m_held != 0) {
        const u32 count = ContiguousHeld();
        const u8* from = m_headLeft != 0 ? buffer + m_headPos : m_ring + readPosition;
        const ssize_t n = write(m_pipes.sendWrite, from, count);
        if (n <= 0) {
            // Nothing of the held bytes may be lost or doubled: the pipe's
            // part goes back in front of the rest only through the ring,
            // which still holds it all.
            GiveUpBody("Cannot relay the body in the kernel");
        }
        const u8* served = nullptr;
        ServeHeld("kernel_relay", static_cast<u32>(n), &served);
        m_pipeHeld += static_cast<u32>(n);
    }
    readPosition = 0;
    writePosition = 0;
    m_wrapped = false;
    m_spoolAt = tempFile.GetWritePosition();
    m_pipeEnd = m_spoolAt;
    readStep = &Session::readBytes_kernel_relay;
    Log("kernel relay from %llu bytes left", static_cast<unsigned long long>(client->GetEntityBytesLeft()));
    return true;
}

void Cache::Session::GiveUpBody(const char* text) {
    // Short of its length, as when a wait or a read fails: never taken for
    // a whole body, and its connection not used again.
    if (client != nullptr) client->GiveUpEntity();
    throw FX_NetworkError(this, text);
}

void Cache::Session::SendBeyondHeld() {
    if (m_pipeHeld <= kHoldBack) return;
    u32 count = m_pipeHeld - kHoldBack;
    // Nothing from an archive's start on goes before the verdict.
    if (m_relayWatch.Found()) {
        const u64 unsent = m_pipeEnd - m_pipeHeld;
        const u64 room = m_relayWatch.At() > unsent ? m_relayWatch.At() - unsent : 0;
        if (room < count) count = static_cast<u32>(room);
        if (count == 0) return;
    }
    FX_MediaError record;
    const u64 before = m_kernelSink->GetBytesSent();
    const i32 ok = m_kernelSink->SendFromPipe(m_pipes.sendRead, count, &record);
    const u64 sent = m_kernelSink->GetBytesSent() - before;
    m_kernelSent += sent;
    m_pipeHeld -= static_cast<u32>(sent);
    if (ok == 1) return;
    // The client went away (or the kernel refused the socket, which a plain
    // TCP socket never does): the transfer ends as a failed send.
    m_kernelSinkFailed = true;
    if (record.GetText()) throw FX_NetworkError(record);
    throw FX_NetworkError(this, "Connection closed on send");
}

bool Cache::Session::SpliceToSpool(u32 count) {
    const u64 begin = m_steps.Begin();
    const i32 fd = tempFile.GetDescriptor();
    u32 left = count;
    while (left != 0) {
        loff_t at = static_cast<loff_t>(m_spoolAt);
        const ssize_t n = splice(m_pipes.receiveRead, nullptr, fd, &at, left, SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            m_steps.End(DownloadSteps::kSpooling, begin);
            // As a failed write: no scan can speak for a file that lacks
            // bytes. The send pipe has these bytes already: their copies
            // in the receive pipe are dropped (read into the empty ring).
            SpoolWriteFailed();
            u32 scratch = 0;
            while (left != 0) {
                const u32 part = left < m_ringSize ? left : m_ringSize;
                scratch = 0;
                ReadPipeIntoRing(m_pipes.receiveRead, part, &scratch);
                left -= part;
                m_pipeReceived -= part;
            }
            return false;
        }
        m_spoolAt += static_cast<u64>(n);
        left -= static_cast<u32>(n);
        m_pipeReceived -= static_cast<u32>(n);
    }
    m_steps.End(DownloadSteps::kSpooling, begin);
    return true;
}

i32 Cache::Session::readBytes_kernel_relay(const u8** data) {
    // Without a sink (the caller has not written all it read) nothing may
    // leave the pipes: the ring takes them back at once.
    while (m_kernelSink != nullptr) {
        // Asked to give way: the waits notice, but a body that keeps
        // arriving and leaving may never wait.
        if (SessionWake::CurrentAsked()) GiveUpBody(FNetwork::GaveWayText());
        SendBeyondHeld();
        // The rest is held anyway: the scan tunnel serves it.
        const u64 left = client != nullptr ? client->GetEntityBytesLeft() : 0;
        if (left <= kHoldBack) break;
        const u32 step = left < m_pipes.receiveBytes ? static_cast<u32>(left) : m_pipes.receiveBytes;
        const i32 got = client->SpliceEntity(m_pipes.receiveWrite, step);
        // The end (done or cut: the scan tunnel's read finds it), or the
        // kernel cannot go on with this socket or pipe.
        if (got <= 0) break;
        m_steps.CountSpliced(static_cast<u64>(got));
        m_pipeReceived = static_cast<u32>(got);
        bool stuck = false;
        while (m_pipeReceived != 0 && !stuck) {
            const ssize_t teed = tee(m_pipes.receiveRead, m_pipes.sendWrite, m_pipeReceived, SPLICE_F_NONBLOCK);
            if (teed > 0) {
                m_pipeHeld += static_cast<u32>(teed);
                m_pipeEnd += static_cast<u64>(teed);
                if (!SpliceToSpool(static_cast<u32>(teed))) {
                    // The teed bytes that missed the file are in the send
                    // pipe already: only the rest goes on to the ring.
                    stuck = true;
                } else {
                    WatchSpliced(static_cast<u32>(teed));
                    // An archive starts: the ring holds the body back from it.
                    if (m_relayWatch.Found()) stuck = true;
                }
                continue;
            }
            if (teed < 0 && errno == EINTR) continue;
            // The send pipe is full (its slots, which partial pages fill
            // early): what may go out makes room; else the ring takes over.
            if (teed < 0 && errno == EAGAIN && m_pipeHeld > kHoldBack) {
                SendBeyondHeld();
                continue;
            }
            stuck = true;
        }
        if (stuck) break;
    }
    return HandBackToRing(data);
}

void Cache::Session::ReadPipeIntoRing(i32 pipeRead, u32 count, u32* at) {
    while (count != 0) {
        const ssize_t n = read(pipeRead, m_ring + *at, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) GiveUpBody("Cannot relay the body in the kernel");
        *at += static_cast<u32>(n);
        count -= static_cast<u32>(n);
    }
}

i32 Cache::Session::HandBackToRing(const u8** data) {
    // What may go out goes first: the send pipe then holds no more than the
    // held-back part.
    if (m_kernelSink != nullptr) SendBeyondHeld();
    // The spool file's position first: the bytes the receive pipe kept
    // back from it are spooled through it below.
    if (!m_spoolFailed) tempFile.SetPositions(m_spoolAt);
    const u32 pipeHeld = m_pipeHeld;
    const u32 received = m_pipeReceived;
    const u64 sent = m_kernelSink != nullptr ? m_kernelSink->GetBytesSent() : 0;
    u32 at = 0;
    ReadPipeIntoRing(m_pipes.sendRead, m_pipeHeld, &at);
    m_pipeHeld = 0;
    const u32 tail = at;
    ReadPipeIntoRing(m_pipes.receiveRead, m_pipeReceived, &at);
    m_pipeReceived = 0;
    if (at != tail) Spool(m_ring + tail, at - tail);
    KeepThreadRelayPipes(m_pipes);
    readPosition = 0;
    writePosition = at;
    m_held = at;
    m_wrapped = false;
    m_headLeft = 0;
    Log("kernel relay ends: client socket at %llu bytes, %u held and %u received go to the ring",
        static_cast<unsigned long long>(sent), pipeHeld, received);
    readStep = &Session::readBytes_scan_tunnel;
    return readBytes_scan_tunnel(data);
}
