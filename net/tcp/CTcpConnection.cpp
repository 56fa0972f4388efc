/*
 * Puts a TCP socket under the buffered stream interface and opens, accepts and closes it. Connect
 * resolves a name and passes on to ConnectIPv4, which binds if asked, waits in FinishConnect and
 * gives the finished socket to Attach, the same entry that accepted sockets use. From then on
 * RawRead and RawWrite move the bytes through m_wait, under m_timeoutMs and m_stopEvent. The SMTP
 * reply reader and the line writer at the end work on top of the stream's buffers.
 */
#include "net/tcp/CTcpConnection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/containers/CMyStringListT.h"
#include "core/netbase/HostResolve.h"
#include "core/text/MyPrintf.h"
#include "core/winport/ThreadClock.h"

namespace {

u32 g_highPort = 5000;

// Both arguments are already in network order and are stored unconverted.
sockaddr_in MakeAddress(u32 addr, u16 port) {
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = port;
    return sa;
}

// "a.b.c.d[:port]" into address and port (network order); false otherwise.
bool ParseSource(const char* text, u32* addr, u16* port) {
    char host[32];
    const char* colon = strchr(text, ':');
    size_t length = colon != nullptr ? static_cast<size_t>(colon - text) : strlen(text);
    if (length == 0 || length >= sizeof host) return false;
    memcpy(host, text, length);
    host[length] = 0;
    in_addr a;
    if (inet_pton(AF_INET, host, &a) != 1) return false;
    *addr = a.s_addr;
    *port = 0;
    if (colon != nullptr) {
        char* end = nullptr;
        unsigned long value = strtoul(colon + 1, &end, 10);
        if (end == colon + 1 || *end != 0 || value > 65535) return false;
        *port = htons(static_cast<u16>(value));
    }
    return true;
}

} // namespace

// Returns the port in host order. The first call gives 5001; after 65533 the counter is set back
// and 5001 follows again. Threads may meet the same port around the reset, which the bind loop in
// ConnectIPv4 handles by moving on.
u16 NextHighPort() {
    for (;;) {
        u32 port = __atomic_add_fetch(&g_highPort, 1, __ATOMIC_SEQ_CST);
        if (port <= 65533) return static_cast<u16>(port);
        __atomic_store_n(&g_highPort, 5000, __ATOMIC_SEQ_CST);
    }
}

CTcpConnection::CTcpConnection(u32 bufferFlags) : CMyStream(bufferFlags, 65536, 65536) {}

CTcpConnection::~CTcpConnection() {
    // Closing has to happen in this destructor: once it has ended, virtual calls from the base no
    // longer reach RawWrite, and buffered output could not be sent.
    Close();
    m_wait.Init(-1, CSocketWait::kSelect);
}

u32 CTcpConnection::RawRead(void* buffer, u32 size) {
    m_lastError = 0;
    // Kept away from recv, whose 0 for an empty request would look like the end of the stream.
    if (size == 0) return 0;
    u32 n = m_wait.Read(m_stopEvent, m_timeoutMs, buffer, size);
    // At the peer's orderly end errno is 0, so a result of 0 with last error 0 means end of stream
    // and not failure.
    if (n == 0) m_lastError = static_cast<u32>(errno);
    return n;
}

u32 CTcpConnection::RawWrite(const void* data, u32 length) {
    u32 n = m_wait.WriteAll(m_stopEvent, m_timeoutMs, data, length);
    m_lastError = n == length ? 0 : static_cast<u32>(errno);
    return n;
}

bool CTcpConnection::RawSeek(i64, u64* newPos, u32) {
    if (newPos != nullptr) *newPos = 0;
    return true;
}

void CTcpConnection::ForgetPeer() {
    m_peerAddr = 0;
    m_peerPort = 0;
    m_peerText[0] = 0;
}

void CTcpConnection::Close() {
    // Buffered output needs the socket still open. This can wait as long as the I/O time-out
    // allows.
    Flush();
    if (m_socket != -1) {
        close(m_socket);
        m_socket = -1;
        m_wait.Init(-1, CSocketWait::kSelect);
        ForgetPeer();
    }
}

void CTcpConnection::Attach(i32 socket, u32 peerAddr, u16 peerPort, HANDLE stopEvent, u32 timeoutMs) {
    Close();
    // Bytes left from the previous connection must not be read as data of the new peer.
    DiscardBuffers();
    m_wait.Init(socket, CSocketWait::kEpoll);
    m_socket = socket;
    m_peerAddr = peerAddr;
    m_peerPort = peerPort;
    m_stopEvent = stopEvent;
    if (timeoutMs != 0) m_timeoutMs = timeoutMs;
    // In network order the first byte in memory is the first number of the address, whatever the
    // host's byte order. The longest text, 15 characters, fills m_peerText with its terminator.
    const u8* b = reinterpret_cast<const u8*>(&peerAddr);
    snprintf(m_peerText, sizeof m_peerText, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    fcntl(socket, F_SETFD, FD_CLOEXEC);
    int on = 1;
    // The timed transfers depend on EAGAIN to start their wait, and an accepted socket arrives
    // here still blocking.
    ioctl(socket, FIONBIO, &on);
}

int CTcpConnection::FinishConnect(i32 fd) {
    // A wait object of its own, since the socket belongs to the connection only after Attach.
    CSocketWait wait;
    wait.Init(fd, CSocketWait::kEpoll);
    // Bounded by the time-out and the stop event like every transfer.
    const u64 deadline = GetTickCount64() + m_timeoutMs;
    for (;;) {
        i32 r = wait.Wait(500, true);
        // An errno of 0 is replaced by EIO, because 0 would tell the caller that the connect
        // succeeded.
        if (r < 0) return errno != 0 ? errno : EIO;
        if (r > 0) break;
        if (GetTickCount64() >= deadline) return ETIMEDOUT;
        if (IsStopEventSet(m_stopEvent)) return EINTR;
    }
    // Writable means only that the attempt has ended; SO_ERROR holds its outcome, 0 when
    // connected.
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

bool CTcpConnection::ConnectIPv4(u32 addr, u16 port, u32 srcAddr, u16 srcPort) {
    m_lastError = 0;
    Close();
    i32 fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        m_lastError = static_cast<u32>(errno);
        return false;
    }
    // Until Attach takes the socket over, failing exits go through here so that it gets closed.
    // The error is passed as a value because printf and close may change errno.
    auto fail = [&](int error) {
        m_lastError = static_cast<u32>(error);
        close(fd);
        return false;
    };
    if (srcAddr != 0 || srcPort != 0) {
        // Must precede bind: the option is what permits a source address that is not local to this
        // host.
        if ((m_options & kBindTransparent) != 0) {
            int on = 1;
            if (setsockopt(fd, SOL_IP, IP_TRANSPARENT, &on, sizeof on) != 0) {
                int error = errno;
                printf("tproxy: setsockopt error %d\n", error);
                return fail(error);
            }
        }
        sockaddr_in local = MakeAddress(srcAddr, srcPort == 0xFFFF ? 0 : srcPort);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            int error = errno;
            if ((m_options & kBindTransparent) != 0) printf("tproxy: bind error %d\n", error);
            return fail(error);
        }
    } else if ((m_options & kBindHighPort) != 0) {
        // A port that is taken or forbidden moves on to the next one; other errors end the
        // attempt. The limit of 60001 binds stays just below one round of the 60533 ports.
        for (u32 tries = 0;; tries++) {
            sockaddr_in local = MakeAddress(0, htons(NextHighPort()));
            if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) break;
            int error = errno;
            if ((error != EADDRINUSE && error != EACCES) || tries >= 60000) return fail(error);
        }
    }
    sockaddr_in peer = MakeAddress(addr, port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        int error = errno == EINPROGRESS ? FinishConnect(fd) : errno;
        if (error != 0) return fail(error);
    }
    Attach(fd, addr, port, m_stopEvent, m_timeoutMs);
    return true;
}

bool CTcpConnection::Connect(const char* host, u16 port, const char* source) {
    u32 srcAddr = 0;
    u16 srcPort = 0;
    if (source != nullptr && source[0] != 0 && !ParseSource(source, &srcAddr, &srcPort)) {
        srcAddr = 0;
        srcPort = 0;
    }
    Close();
    u32 addr = 0;
    u16 resolvedPort = port;
    if (host == nullptr || host[0] == 0 || !ResolveHostIPv4(host, port, &addr, &resolvedPort)) return false;
    return ConnectIPv4(addr, resolvedPort, srcAddr, srcPort);
}

u32 CTcpConnection::GetLocalAddress(u16* port) {
    sockaddr_in local = {};
    socklen_t length = sizeof local;
    if (m_socket < 0 || getsockname(m_socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        m_lastError = m_socket < 0 ? EBADF : static_cast<u32>(errno);
        return 0;
    }
    if (port != nullptr) *port = local.sin_port;
    return local.sin_addr.s_addr;
}

int CTcpConnection::SetLinger(bool on, u32 ms) {
    if (m_socket < 0) return -1;
    // Whole seconds, rounded down: 1500 ms gives 1. Below 1000 ms the time is 0, and with on set
    // close then resets the connection and drops unsent data.
    linger l = {on ? 1 : 0, static_cast<int>(ms / 1000)};
    return setsockopt(m_socket, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

u32 CTcpConnection::ReadAvailable(void* buffer, u32 n) {
    if (n == 0) return 0;
    u32 buffered = GetBufferedCount();
    // Buffered bytes are older than those in the socket and have to go first. The socket is read
    // directly only when the buffer is empty, which keeps the order.
    if (buffered != 0) return Read(buffer, buffered < n ? buffered : n);
    u32 ready = m_wait.AvailableBytes();
    if (ready == 0) return 0;
    ssize_t got = recv(m_socket, buffer, ready < n ? ready : n, MSG_DONTWAIT);
    return got > 0 ? static_cast<u32>(got) : 0;
}

u32 CTcpConnection::ReadWithTimeout(void* buffer, u32 n, u32 timeoutMs) {
    if (timeoutMs == 0) return ReadAvailable(buffer, n);
    const u32 saved = m_timeoutMs;
    // RawRead takes its limit from the field, so the value is swapped for this one call and put
    // back afterwards.
    m_timeoutMs = timeoutMs;
    u32 got = Read(buffer, n);
    m_timeoutMs = saved;
    return got;
}

i32 CTcpConnection::ReadSmtpReply(char* buffer, bool join, u32 size, CMyStringListT* keywords) {
    constexpr u32 kLineRoom = 1024;
    if (buffer == nullptr || size == 0) return -1;
    u32 pos = 0;
    for (bool first = true;; first = false) {
        u32 room = size - pos < kLineRoom ? size - pos : kLineRoom;
        i32 n = ReadLine(buffer + pos, true, false, room);
        if (n == kLineNone || (n < 0 && n != kLineTooLong)) return -1;
        // An over-long line: its rest is skipped so the next read starts
        // with the next line.
        if (n == kLineTooLong) {
            char skip[256];
            while (ReadLine(skip, true, false, sizeof skip) == kLineTooLong) {
            }
        }
        char* line = buffer + pos;
        u32 length = static_cast<u32>(strlen(line));
        // From here on the line has at least 3 characters, so line + 3 is at worst its terminator.
        if (length <= 2) return -1;
        if (!first && keywords != nullptr) {
            // "250-SIZE 1000" adds "SIZE 1000".
            const char* p = line + 3;
            while (*p == ' ' || *p == '\t' || *p == '-') p++;
            keywords->AddTail(p);
        }
        // A bare "250" ends the reply just as "250 OK" does; only a dash in fourth place announces
        // another line.
        if (length < 4 || line[3] != '-') return atoi(line);
        // A 10-character line at position 0 puts the next one at 12 with CR LF or at 11 with a
        // blank. The test for next < size keeps the unsigned subtraction from wrapping. When pos
        // stays put, the next line replaces this one.
        u32 next = pos + length + (join ? 2 : 1);
        if (next < size && size - next >= kLineRoom) {
            if (join) {
                line[length] = '\r';
                line[length + 1] = '\n';
            } else {
                line[length] = ' ';
            }
            pos = next;
        }
    }
}

u32 WriteLineCRLF(CMyStream* stream, const char* format, ...) {
    char line[4097];
    va_list args;
    va_start(args, format);
    int n = MyVsnprintf(line, 4095, format, args);
    va_end(args);
    // The result is clamped because printf-style functions may report the length the full text
    // would have had: 5000 becomes 4094, which leaves room for CR LF. A formatting error sends an
    // empty line.
    u32 length = n < 0 ? 0 : (n > 4094 ? 4094 : static_cast<u32>(n));
    line[length] = '\r';
    line[length + 1] = '\n';
    return stream->Write(line, length + 2);
}
