/*
 * Accepts the next connection on any of several listening TCP sockets while also watching a list
 * of handles. SetItems has to come before the first AddListener; AcceptAny then waits in short
 * steps on the sockets and polls the handles in between. CloseAll drops the listeners but keeps
 * the handles, and listeners can be added again. The first AddListener chooses between epoll and
 * select, and m_epoll holds the choice: 0 undecided, above 0 the epoll descriptor, -1 select.
 * Addresses and ports are in network byte order.
 */
#include "net/tcp/CListenSocketList.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/sync/WinportStore.h"
#include "core/winport/ThreadClock.h"
#include "net/socket/ListenBacklog.h"
#include "net/socket/NetEnvironment.h"

namespace {

// Sockets and handles are not waited for together, so a signalled handle can go unnoticed for
// about one step.
constexpr u32 kStepMs = 500;

void SetError(FString_G* error, const char* format, ...) __attribute__((format(printf, 2, 3)));
void SetError(FString_G* error, const char* format, ...) {
    if (error == nullptr) return;
    va_list args;
    va_start(args, format);
    error->Empty();
    error->AppendFormatV(format, args);
    va_end(args);
}

} // namespace

CListenSocketList::~CListenSocketList() {
    CloseAll();
    free(m_listeners);
    free(m_items);
}

// A failed realloc leaves the old array and its counts untouched, so the list stays usable.
template <typename T> bool CListenSocketList::Append(T**& items, u32& count, u32& capacity, T* item) {
    if (count == capacity) {
        T** grown = static_cast<T**>(realloc(items, (capacity + 16) * sizeof(T*)));
        if (grown == nullptr) return false;
        items = grown;
        capacity += 16;
    }
    items[count++] = item;
    return true;
}

int CListenSocketList::AddListener(u32 address, u16 port, FString_G* error) {
    i32 fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        SetError(error, "error create socket. (errorcode %d)", errno);
        return 0;
    }
    int on = 1;
    int reuseError = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ? 0 : errno;
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = port;
    const u8* o = reinterpret_cast<const u8*>(&address);
    auto fail = [&]() {
        close(fd);
        return 0;
    };
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        SetError(error, "error bind socket to address(%d.%d.%d.%d:%d). (errorcode %d,%d)", o[0], o[1], o[2], o[3],
                 ntohs(port), errno, reuseError);
        return fail();
    }
    if (listen(fd, SystemListenBacklog()) != 0) {
        SetError(error, "error listen on socket. (errorcode %d)", errno);
        return fail();
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // A connection reported as ready may be gone when accept runs, and a blocking socket would
    // then hang there.
    if (ioctl(fd, FIONBIO, &on) != 0) {
        SetError(error, "error call ioctlsocket. (errorcode %d)", errno);
        return fail();
    }
    Listener* listener = static_cast<Listener*>(malloc(sizeof(Listener)));
    if (listener == nullptr) return fail();
    *listener = {address, port, fd};
    if (m_epoll == 0) {
        m_epoll = GetNetWaitMethod() == NetWaitMethod::kEpoll ? epoll_create1(EPOLL_CLOEXEC) : -1;
        if (m_epoll == 0) m_epoll = -1;  // descriptor 0 cannot mark "epoll"
    }
    if (m_epoll > 0) {
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.ptr = listener;
        if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
            free(listener);
            return fail();
        }
    } else if (fd > m_highest) {
        // Sized by the highest descriptor instead of a fixed fd_set, so that descriptors from 1024
        // up work too: 1100 needs 1100 / 64 + 1 = 18 words, or 144 bytes.
        u64* grown = static_cast<u64*>(realloc(m_selectBits, (static_cast<size_t>(fd) / 64 + 1) * 8));
        if (grown == nullptr) {
            free(listener);
            return fail();
        }
        m_selectBits = grown;
        m_highest = fd;
    }
    if (!Append(m_listeners, m_count, m_capacity, listener)) {
        // The epoll entry carries the listener pointer, so it is removed before the memory is
        // freed. A raised m_highest may stay, as it only widens the bitmap.
        if (m_epoll > 0) epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
        free(listener);
        return fail();
    }
    return 1;
}

void CListenSocketList::CloseAll() {
    for (u32 i = 0; i < m_count; i++) {
        close(m_listeners[i]->socket);
        free(m_listeners[i]);
    }
    m_count = 0;
    free(m_selectBits);
    m_selectBits = nullptr;
    m_highest = -1;
    if (m_epoll > 0) close(m_epoll);
    // Undecided again, so the next AddListener makes a new choice.
    m_epoll = 0;
}

bool CListenSocketList::SetItems(const HANDLE* handles, u32 count) {
    if (m_count != 0) return false;
    m_itemCount = 0;
    for (u32 i = 0; i < count; i++) {
        if (!Append(m_items, m_itemCount, m_itemCapacity, handles[i])) return false;
    }
    return true;
}

i32 CListenSocketList::Find(u32 address, u16 port) const {
    for (u32 i = 0; i < m_count; i++) {
        if (m_listeners[i]->address == address && m_listeners[i]->port == port) return static_cast<i32>(i);
    }
    return -1;
}

// The outputs are written only on success. The listening address is the one given to AddListener,
// so a wildcard listener reports 0.0.0.0.
bool CListenSocketList::Accept(Listener* listener, i32* socket, u32* peerAddr, u16* peerPort, u32* listenAddr,
                               u16* listenPort) {
    sockaddr_in peer = {};
    socklen_t length = sizeof peer;
    i32 fd = accept(listener->socket, reinterpret_cast<sockaddr*>(&peer), &length);
    if (fd < 0) return false;
    *socket = fd;
    *peerAddr = peer.sin_addr.s_addr;
    *peerPort = peer.sin_port;
    *listenAddr = listener->address;
    *listenPort = listener->port;
    return true;
}

// Each round waits first, then checks the deadline, then the handles. Without a connection a
// timeout of 700 ms therefore ends after the second step, at about 1000 ms, and a timeout of 0
// still waits one step.
i32 CListenSocketList::AcceptAny(u32 timeoutMs, i32* socket, u32* peerAddr, u16* peerPort, u32* listenAddr,
                                 u16* listenPort) {
    const u64 deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        if (m_count != 0 && m_epoll > 0) {
            struct epoll_event ev;
            int n = epoll_wait(m_epoll, &ev, 1, kStepMs);
            // The entry is level-triggered, so a connection not taken in this round is reported
            // again in the next.
            if (n > 0 && Accept(static_cast<Listener*>(ev.data.ptr), socket, peerAddr, peerPort, listenAddr,
                                listenPort))
                return kAccepted;
        } else if (m_count != 0 && m_selectBits != nullptr) {
            // select overwrites the bitmap with its result, so it is built anew in each round.
            memset(m_selectBits, 0, (static_cast<size_t>(m_highest) / 64 + 1) * 8);
            for (u32 i = 0; i < m_count; i++) {
                const i32 fd = m_listeners[i]->socket;
                m_selectBits[fd / 64] |= 1ull << (fd % 64);
            }
            timeval tv = {0, kStepMs * 1000};
            int n = select(m_highest + 1, reinterpret_cast<fd_set*>(m_selectBits), nullptr, nullptr, &tv);
            for (u32 i = 0; n > 0 && i < m_count; i++) {
                const i32 fd = m_listeners[i]->socket;
                if ((m_selectBits[fd / 64] >> (fd % 64)) & 1) {
                    if (Accept(m_listeners[i], socket, peerAddr, peerPort, listenAddr, listenPort)) return kAccepted;
                    break;
                }
            }
        } else {
            // Without listeners the handles are still polled at the same pace.
            Sleep(kStepMs);
        }
        if (GetTickCount64() >= deadline) return kTimedOut;
        if (m_itemCount != 0) {
            u32 r = WaitForMultipleObjects(m_itemCount, m_items, FALSE, 0);
            if (r == WAIT_FAILED) return kWaitError;
            // The first handle gives 1, the second 2; with none signalled the loop goes on.
            if (r < m_itemCount) return static_cast<i32>(r) + 1;
        }
    }
}
