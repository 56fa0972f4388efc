/*
 * Feeds one TCP connection from a fixed ring of heap copies: Post appends under the mutex, and Run
 * takes the oldest packet out and sends it with the mutex released. The receiver settings cross to
 * the thread under the same mutex, while the socket and the next connect time are the thread's own
 * until it is joined. Start has to succeed before Post accepts a packet. A stop needs two signals:
 * the condition reaches an idle thread, the eventfd one that waits in poll.
 */
#include "streams/log/LogTcpSender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/winport/ThreadClock.h"

CLogTcpSender::CLogTcpSender() {
    pthread_mutex_init(&m_mutex, nullptr);
    pthread_cond_init(&m_wake, nullptr);
    m_stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

CLogTcpSender::~CLogTcpSender() {
    pthread_mutex_lock(&m_mutex);
    m_stop = true;
    const bool running = m_running;
    pthread_cond_signal(&m_wake);
    pthread_mutex_unlock(&m_mutex);
    if (m_stopFd >= 0) {
        // Nothing reads the eventfd, so it stays readable and later waits in WaitWritable fail at
        // once too.
        const u64 one = 1;
        (void)!write(m_stopFd, &one, sizeof one);
    }
    if (running)
        pthread_join(m_thread, nullptr);
    // The thread is joined, so the ring needs no lock here. With m_head 1022 and m_count 3 the
    // slots freed are 1022, 1023 and 0.
    for (u32 i = 0; i < m_count; ++i)
        free(m_queue[(m_head + i) % kQueueSlots].data);
    CloseSocket();
    if (m_stopFd >= 0)
        close(m_stopFd);
    pthread_cond_destroy(&m_wake);
    pthread_mutex_destroy(&m_mutex);
}

bool CLogTcpSender::Start(u32 addr, u16 port, u32 sendTimeoutMs, u32 retryPauseMs) {
    pthread_mutex_lock(&m_mutex);
    m_addr = addr;
    m_port = port;
    m_sendTimeout = sendTimeoutMs;
    m_retryPause = retryPauseMs;
    m_reset = true;
    bool ok = true;
    if (!m_running) {
        // Run first takes the mutex held here, so it sees the settings complete. After a failed
        // create m_running stays false and a later Start tries again.
        ok = pthread_create(&m_thread, nullptr, ThreadEntry, this) == 0;
        m_running = ok;
    }
    pthread_mutex_unlock(&m_mutex);
    return ok;
}

bool CLogTcpSender::Post(const void* data, u32 length) {
    // Allocated before the lock to keep the critical section short. An empty packet asks for one
    // byte because malloc(0) may return null, which would count as a failure.
    u8* copy = static_cast<u8*>(malloc(length == 0 ? 1 : length));
    pthread_mutex_lock(&m_mutex);
    // Without a running thread nothing would empty the ring, so the packet is dropped then as
    // well.
    if (copy == nullptr || m_count == kQueueSlots || !m_running) {
        ++m_dropped;
        pthread_mutex_unlock(&m_mutex);
        free(copy);
        return false;
    }
    memcpy(copy, data, length);
    m_queue[(m_head + m_count) % kQueueSlots] = Packet{copy, length};
    ++m_count;
    pthread_cond_signal(&m_wake);
    pthread_mutex_unlock(&m_mutex);
    return true;
}

u64 CLogTcpSender::Dropped() const {
    pthread_mutex_lock(&m_mutex);
    const u64 n = m_dropped;
    pthread_mutex_unlock(&m_mutex);
    return n;
}

u64 CLogTcpSender::Sent() const {
    pthread_mutex_lock(&m_mutex);
    const u64 n = m_sent;
    pthread_mutex_unlock(&m_mutex);
    return n;
}

void* CLogTcpSender::ThreadEntry(void* self) {
    static_cast<CLogTcpSender*>(self)->Run();
    return nullptr;
}

void CLogTcpSender::Run() {
    pthread_mutex_lock(&m_mutex);
    for (;;) {
        while (!m_stop && m_count == 0)
            pthread_cond_wait(&m_wake, &m_mutex);
        // A stop goes before waiting packets; the destructor frees them.
        if (m_stop)
            break;
        // The slot is copied and its data now belongs to this thread, since Post may reuse the
        // slot once the mutex is released.
        const Packet packet = m_queue[m_head];
        m_head = (m_head + 1) % kQueueSlots;
        --m_count;
        const bool reset = m_reset;
        m_reset = false;
        const u32 addr = m_addr;
        const u16 port = m_port;
        const u32 sendTimeout = m_sendTimeout;
        const u32 retryPause = m_retryPause;
        pthread_mutex_unlock(&m_mutex);

        if (reset) {
            CloseSocket();
            m_nextConnect = 0;
        }
        const bool delivered = Deliver(packet, addr, port, sendTimeout, retryPause);
        free(packet.data);

        pthread_mutex_lock(&m_mutex);
        if (delivered)
            ++m_sent;
        else
            ++m_dropped;
    }
    pthread_mutex_unlock(&m_mutex);
}

bool CLogTcpSender::Deliver(const Packet& packet, u32 addr, u16 port, u32 sendTimeoutMs, u32 retryPauseMs) {
    // The second attempt serves a connection that broke since the last packet: it sends the whole
    // packet again over a new one. A failed connect is not repeated.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (m_socket < 0) {
            const u64 now = GetSystemTimeMillis();
            if (now < m_nextConnect)
                return false;
            if (!Connect(addr, port, sendTimeoutMs)) {
                // The pause counts from before the connect: with a pause of 10000 ms, a connect
                // that took 2000 ms leaves 8000 ms in which packets are dropped at once.
                m_nextConnect = now + retryPauseMs;
                return false;
            }
        }
        u32 done = 0;
        while (done < packet.length) {
            // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE that could
            // end the process.
            const ssize_t n = send(m_socket, packet.data + done, packet.length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<u32>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitWritable(sendTimeoutMs))
                continue;
            break;
        }
        if (done == packet.length)
            return true;
        // A packet cut in the middle would garble the stream: start afresh.
        CloseSocket();
    }
    return false;
}

bool CLogTcpSender::Connect(u32 addr, u16 port, u32 sendTimeoutMs) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0)
        return false;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = addr;
    target.sin_port = port;
    // Set before the outcome is known because WaitWritable and CloseSocket work on m_socket.
    m_socket = fd;
    bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
    if (!ok && errno == EINPROGRESS) {
        // The connect waits no longer than one send time-out.
        int error = 0;
        socklen_t length = sizeof error;
        // Writable only means that the connect has ended; SO_ERROR tells whether it succeeded.
        ok = WaitWritable(sendTimeoutMs) && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
             error == 0;
    }
    if (!ok)
        CloseSocket();
    return ok;
}

bool CLogTcpSender::WaitWritable(u32 timeoutMs) {
    // The socket stays non-blocking; the wait is here, where a stop can end it.
    pollfd p[2] = {{m_socket, POLLOUT, 0}, {m_stopFd, POLLIN, 0}};
    const nfds_t count = m_stopFd >= 0 ? 2 : 1;
    int n;
    do
        n = poll(p, count, static_cast<int>(timeoutMs));
    while (n < 0 && errno == EINTR);
    // A stop wins even when the socket is writable.
    return n > 0 && (p[0].revents & POLLOUT) != 0 && (count == 1 || p[1].revents == 0);
}

void CLogTcpSender::CloseSocket() {
    if (m_socket >= 0)
        close(m_socket);
    m_socket = -1;
}
