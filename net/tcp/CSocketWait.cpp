/*
 * Waits for one socket to become ready and builds timed transfers on that wait. Read and Write try
 * the transfer first and enter WaitStep only when the socket would block; WaitStep calls Wait in
 * short steps and looks at the deadline and the stop event between them. Failures travel through
 * errno, so a caller must read it before making another system call. The socket has to be
 * non-blocking, or recv and send would themselves block past the time-out.
 */
#include "net/tcp/CSocketWait.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/sync/WinportStore.h"
#include "core/winport/ThreadClock.h"
#include "net/socket/NetEnvironment.h"
#include "net/socket/WaitHelpers.h"

namespace {

constexpr u32 kStepMs = 500;

bool IsNone(HANDLE event) { return event == nullptr || event == INVALID_HANDLE_VALUE; }

} // namespace

bool IsStopEventSet(HANDLE stopEvent) { return !IsNone(stopEvent) && WaitForSingleObject(stopEvent, 0) == 0; }

CSocketWait::~CSocketWait() { Release(); }

// Frees the select set and the epoll descriptor, but leaves the socket itself open: closing it is
// up to its owner.
void CSocketWait::Release() {
    free(m_selectBits);
    m_selectBits = nullptr;
    if (m_epoll >= 0) close(m_epoll);
    m_epoll = -1;
    m_registered = -1;
    m_fd = -1;
    m_kind = 0;
}

void CSocketWait::Init(i32 fd, u32 kind) {
    Release();
    m_fd = fd;
    if (kind == kEpoll && GetNetWaitMethod() == NetWaitMethod::kEpoll) {
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
        if (m_epoll >= 0) {
            m_kind = kEpoll;
            return;
        }
    }
    m_kind = kSelect;
    // Sized by the descriptor rather than by FD_SETSIZE, so larger descriptors fit too. Descriptor
    // 70 needs 70 / 64 + 1 = 2 longs and sets bit 6 of byte 8.
    if (fd >= 0) {
        // The kernel reads select sets in whole longs.
        m_selectBits = static_cast<u8*>(calloc(static_cast<size_t>(fd) / 64 + 1, 8));
        if (m_selectBits != nullptr) m_selectBits[fd / 8] |= static_cast<u8>(1u << (fd % 8));
    }
}

i32 CSocketWait::Wait(u32 ms, bool write) {
    if (m_fd < 0) return -1;
    if (m_kind == kEpoll) {
        i32 direction = write ? 1 : 0;
        // The socket is registered on the first wait and modified only when the direction changes,
        // so repeated waits the same way cost no extra epoll_ctl call.
        if (m_registered != direction) {
            struct epoll_event ev = {};
            ev.events = write ? EPOLLOUT : EPOLLIN;
            ev.data.fd = m_fd;
            int op = m_registered < 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
            if (epoll_ctl(m_epoll, op, m_fd, &ev) != 0) return -1;
            m_registered = direction;
        }
        struct epoll_event got;
        for (;;) {
            int n = epoll_wait(m_epoll, &got, 1, ToEpollTimeout(ms));
            if (n >= 0) return n > 0 ? 1 : 0;
            if (errno != EINTR) return -1;
        }
    }
    if (m_kind == kSelect && m_selectBits != nullptr) {
        fd_set* set = reinterpret_cast<fd_set*>(m_selectBits);
        timeval tv;
        int n = select(m_fd + 1, write ? nullptr : set, write ? set : nullptr, nullptr, ToSelectTimeout(ms, &tv));
        // select clears the bit of a socket that was not ready.
        if (n <= 0) m_selectBits[m_fd / 8] |= static_cast<u8>(1u << (m_fd % 8));
        return n > 0 ? 1 : (n == 0 ? 0 : -1);
    }
    return -1;
}

u32 CSocketWait::AvailableBytes() {
    int count = 0;
    if (m_fd < 0 || ioctl(m_fd, FIONREAD, &count) != 0 || count < 0) return 0;
    return static_cast<u32>(count);
}

bool CSocketWait::WaitStep(HANDLE stopEvent, u64 deadline, bool write) {
    for (;;) {
        i32 r = Wait(kStepMs, write);
        if (r > 0) return true;
        if (r < 0) return false;
        // Checked after a full step without readiness, so a time-out of 700 ms ends at about 1000
        // ms. The deadline comes first: when both apply, errno is ETIMEDOUT.
        if (GetTickCount64() >= deadline) {
            errno = ETIMEDOUT;
            return false;
        }
        if (IsStopEventSet(stopEvent)) {
            errno = EINTR;
            return false;
        }
    }
}

// A size of 0 must not be passed: recv would return 0, which counts here as the end of the stream.
u32 CSocketWait::Read(HANDLE stopEvent, u32 timeoutMs, void* buffer, u32 size) {
    u64 deadline = 0;
    for (;;) {
        ssize_t n = recv(m_fd, buffer, size, 0);
        if (n > 0) return static_cast<u32>(n);
        if (n == 0) {
            errno = 0;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
        // The clock starts at the first attempt that would block; 0 marks it as not started. Later
        // rounds keep the same deadline.
        if (deadline == 0) deadline = GetTickCount64() + timeoutMs;
        if (!WaitStep(stopEvent, deadline, false)) return 0;
    }
}

u32 CSocketWait::Write(HANDLE stopEvent, u32 timeoutMs, const void* data, u32 length) {
    u64 deadline = 0;
    for (;;) {
        // MSG_NOSIGNAL: a peer that went away is an error here, not SIGPIPE.
        ssize_t n = send(m_fd, data, length, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<u32>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
        if (deadline == 0) deadline = GetTickCount64() + timeoutMs;
        if (!WaitStep(stopEvent, deadline, true)) return 0;
    }
}

// Each Read gets the whole time-out again, so the limit applies to a pause without progress and
// not to the entire transfer. When the total falls short, errno is still that of the last Read.
u32 CSocketWait::ReadAll(HANDLE stopEvent, u32 timeoutMs, void* buffer, u32 size) {
    u32 total = 0;
    while (total < size) {
        u32 n = Read(stopEvent, timeoutMs, static_cast<u8*>(buffer) + total, size - total);
        if (n == 0) break;
        total += n;
    }
    return total;
}

u32 CSocketWait::WriteAll(HANDLE stopEvent, u32 timeoutMs, const void* data, u32 length) {
    u32 total = 0;
    while (total < length) {
        // A Write may take only part of the data; the next one continues behind it.
        u32 n = Write(stopEvent, timeoutMs, static_cast<const u8*>(data) + total, length - total);
        if (n == 0) break;
        total += n;
    }
    return total;
}
