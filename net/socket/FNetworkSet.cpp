// FNetworkSet: waits on several sockets with epoll or select.

#include "net/socket/FNetworkSet.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <unistd.h>

#include "core/errors/FX_Exceptions.h"
#include "core/errors/FX_NetworkError.h"
#include "core/sync/SessionWake.h"
#include "net/socket/FNetwork.h"
#include "net/socket/WaitHelpers.h"

// Keeps an array of sockets and waits until one of them is readable. The constructor fixes the
// method for the object's lifetime: a non-negative m_epollFd means epoll, otherwise the two select
// bit sets are used, and the other methods branch on that. Add and Remove keep the array in step
// with the kernel entry or the bits. Epoll reports land in m_held, from which NextReady moves them
// one by one into m_ready or m_readyTag; with select, Wait sets m_ready itself. Read them only
// after kWaitReady, because a time-out or an error leaves the earlier values in place.
FNetworkSet::FNetworkSet() : m_members(m_inline) {
    if (GetNetWaitMethod() == NetWaitMethod::kEpoll) {
        m_epollFd = epoll_create1(EPOLL_CLOEXEC);
        if (m_epollFd < 0) throw FX_NetworkError(this, "epoll_create failed");
    } else {
        memset(m_readSet, 0, sizeof(m_readSet));
        memset(m_exceptSet, 0, sizeof(m_exceptSet));
    }
}

FNetworkSet::~FNetworkSet() {
    if (m_epollFd >= 0) close(m_epollFd);
    if (m_members != m_inline) free(m_members);
}

bool FNetworkSet::Contains(const FNetwork* socket) const {
    for (u32 i = 0; i < m_count; ++i) {
        if (m_members[i] == socket) return true;
    }
    return false;
}

void FNetworkSet::Add(FNetwork* socket) {
    i32 fd = socket->GetDescriptor();
    if (m_epollFd >= 0) {
        epoll_event ev;
        memset(&ev, 0, sizeof(ev));
        ev.events = EPOLLIN | EPOLLERR | EPOLLHUP;
        ev.data.ptr = socket;
        // The kernel entry is made before the array grows, so a refused descriptor throws with the
        // array unchanged.
        if (epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) throw FX_NetworkError(this, "epoll_ctl ADD failed");
    } else if (fd < 0 || fd >= kSelectSetBits) {
        throw FX_NetworkError(this, "Socket descriptor beyond the select set");
    }
    if (m_count == m_capacity) {
        // Doubling keeps a long run of Adds linear in copies.
        u32 capacity = m_capacity * 2;
        FNetwork** grown;
        if (m_members == m_inline) {
            // The inline array did not come from malloc and cannot be passed to realloc. The 17th
            // Add gets here with all 16 inline slots in use, so copying the whole array is right.
            grown = static_cast<FNetwork**>(malloc(capacity * sizeof(FNetwork*)));
            if (grown) memcpy(grown, m_inline, sizeof(m_inline));
        } else {
            grown = static_cast<FNetwork**>(realloc(m_members, capacity * sizeof(FNetwork*)));
        }
        // A failed realloc leaves the old block valid, and m_members still points to it. The
        // kernel entry is taken back, or epoll would report a socket that is not in the array.
        if (!grown) {
            if (m_epollFd >= 0) epoll_ctl(m_epollFd, EPOLL_CTL_DEL, fd, nullptr);
            throw FX_NoMem();
        }
        m_members = grown;
        m_capacity = capacity;
    }
    m_members[m_count++] = socket;
    if (m_epollFd < 0) {
        SetSelectBit(m_readSet, fd);
        SetSelectBit(m_exceptSet, fd);
    }
}

void FNetworkSet::Remove(FNetwork* socket) {
    u32 i = 0;
    while (i < m_count && m_members[i] != socket) ++i;
    if (i == m_count) return;
    // With 5 members and i = 1, the 3 pointers behind the gap move down by one.
    memmove(m_members + i, m_members + i + 1, (m_count - i - 1) * sizeof(FNetwork*));
    --m_count;
    if (m_ready == socket) m_ready = nullptr;
    // A report from an earlier batch may still carry this pointer, and NextReady would hand out a
    // socket that the caller may already have destroyed.
    DropHeld(reinterpret_cast<u64>(socket));
    i32 fd = socket->GetDescriptor();
    if (m_epollFd >= 0) {
        if (epoll_ctl(m_epollFd, EPOLL_CTL_DEL, fd, nullptr) != 0) throw FX_NetworkError(this, "epoll_ctl DEL failed");
    } else if (fd >= 0 && fd < kSelectSetBits) {
        ClearSelectBit(m_readSet, fd);
        ClearSelectBit(m_exceptSet, fd);
    }
}

// A tag is told from a member by its low bit, set while it is in the kernel.
// A reported one-shot entry stays in the kernel, disarmed (it reports
// nothing, hang-ups included), so it is armed again by changing it; the
// kernel drops it when the descriptor closes.
bool FNetworkSet::ArmOnce(i32 fd, void* tag, bool reported) {
    // Only m_epollFd is read here and none of the held reports are touched, which is what lets
    // another thread arm a descriptor during a wait.
    if (m_epollFd < 0 || fd < 0) return false;
    epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP | EPOLLONESHOT;
    ev.data.u64 = reinterpret_cast<u64>(tag) | 1;
    const int first = reported ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(m_epollFd, first, fd, &ev) == 0) return true;
    // The hint was wrong (another descriptor took the number, or the entry
    // was forgotten): the other operation.
    const int missing = reported ? ENOENT : EEXIST;
    if (errno != missing) return false;
    return epoll_ctl(m_epollFd, reported ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) == 0;
}

void FNetworkSet::ForgetOnce(i32 fd, void* tag) {
    if (m_epollFd >= 0 && fd >= 0) epoll_ctl(m_epollFd, EPOLL_CTL_DEL, fd, nullptr);
    DropHeld(reinterpret_cast<u64>(tag) | 1);
}

void FNetworkSet::TakeReport(u64 data) {
    // The low bit decides the kind: data 0x1001 becomes tag 0x1000, while 0x2000 is a member
    // pointer. The other field is cleared so that just one of the two is set.
    if (data & 1) {
        m_ready = nullptr;
        m_readyTag = reinterpret_cast<void*>(data & ~static_cast<u64>(1));
    } else {
        m_ready = reinterpret_cast<FNetwork*>(data);
        m_readyTag = nullptr;
    }
}

void FNetworkSet::DropHeld(u64 data) {
    // Compacts the untaken part in place. With m_heldNext 2, m_heldCount 5 and slots 2 to 4
    // holding A, B, A, dropping A leaves B in slot 2 and m_heldCount 3.
    u32 kept = m_heldNext;
    for (u32 i = m_heldNext; i < m_heldCount; ++i)
        if (m_held[i] != data) m_held[kept++] = m_held[i];
    m_heldCount = kept;
}

bool FNetworkSet::NextReady() {
    if (m_heldNext >= m_heldCount) return false;
    TakeReport(m_held[m_heldNext++]);
    return true;
}

void FNetworkSet::ShutDownMembers(void* set) {
    const FNetworkSet* self = static_cast<const FNetworkSet*>(set);
    for (u32 i = 0; i < self->m_count; ++i)
        SessionWake::ShutDownDescriptor(SessionWake::DescriptorArgument(self->m_members[i]->GetDescriptor()));
}

i32 FNetworkSet::WaitEpoll(u32 timeout, u32 most) {
    // A new wait overwrites m_held from slot 0, so it may start only when the earlier reports have
    // been taken.
    if (NextReady()) return FNetwork::kWaitReady;
    const int ms = ToEpollTimeout(timeout);
    epoll_event events[kBatch];
    // A session asked to end shuts its members down, which ends the wait.
    SessionWake::Wait wait(ShutDownMembers, this);
    if (wait.Asked()) return FNetwork::kWaitError;
    int n;
    do {
        n = epoll_wait(m_epollFd, events, static_cast<int>(most), ms);
    } while (n < 0 && errno == EINTR);
    // Asked is checked again because members that were shut down look readable, and the wait would
    // otherwise return kWaitReady for a session that has to end.
    if (n < 0 || wait.Asked()) return FNetwork::kWaitError;
    if (n == 0) return FNetwork::kWaitTimeout;
    for (int i = 0; i < n; ++i) m_held[i] = events[i].data.u64;
    m_heldNext = 0;
    m_heldCount = static_cast<u32>(n);
    NextReady();
    return FNetwork::kWaitReady;
}

i32 FNetworkSet::WaitBatch(u32 timeout) { return m_epollFd >= 0 ? WaitEpoll(timeout, kBatch) : Wait(timeout); }

i32 FNetworkSet::HighestDescriptor() const {
    i32 highest = -1;
    for (u32 i = 0; i < m_count; ++i) {
        i32 fd = m_members[i]->GetDescriptor();
        if (fd > highest) highest = fd;
    }
    return highest;
}

i32 FNetworkSet::Wait(u32 timeout) {
    if (m_epollFd >= 0) return WaitEpoll(timeout, 1);
    timeval tv;
    timeval* ptv = ToSelectTimeout(timeout, &tv);
    SessionWake::Wait wait(ShutDownMembers, this);
    if (wait.Asked()) return FNetwork::kWaitError;
    // The count is the highest descriptor plus one: 10 when the highest is 9, and 0 for an empty
    // set. The call overwrites both sets with its result, so after a time-out they are empty.
    int n = select(HighestDescriptor() + 1, reinterpret_cast<fd_set*>(m_readSet), nullptr,
                   reinterpret_cast<fd_set*>(m_exceptSet), ptv);
    // Walk from the last member to the first: the last readable member in
    // array order wins. Every member's bits are set again for the next wait.
    bool found = false;
    // The test comes before the decrement, so 3 members give i = 2, 1, 0 and an empty set gives no
    // pass, although i is unsigned.
    for (u32 i = m_count; i-- > 0;) {
        i32 fd = m_members[i]->GetDescriptor();
        if (fd < 0 || fd >= kSelectSetBits) continue;
        if (n > 0 && !found && TestSelectBit(m_readSet, fd)) {
            m_ready = m_members[i];
            found = true;
        }
        SetSelectBit(m_readSet, fd);
        SetSelectBit(m_exceptSet, fd);
    }
    // The result is judged only after the walk. Returning earlier on an error or time-out would
    // leave members without their bits, and the next wait would miss them.
    if (n < 0 || wait.Asked()) return FNetwork::kWaitError;
    if (n == 0) return FNetwork::kWaitTimeout;
    return found ? FNetwork::kWaitReady : FNetwork::kWaitOther;
}
