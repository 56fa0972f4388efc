#pragma once
// FNetworkSet: FNetwork objects that one thread waits on together (the
// listener thread on its listening sockets and command channel, a gateway on
// its client and server). The set does not own its members; a member must be
// removed before it is destroyed or closed.

#include "core/winport/WinTypes.h"
#include "net/socket/NetEnvironment.h"

class FNetwork;

class FNetworkSet {
public:
    // Empty set; with epoll its own epoll instance ("epoll_create failed").
    FNetworkSet();
    ~FNetworkSet();

    FNetworkSet(const FNetworkSet&) = delete;
    FNetworkSet& operator=(const FNetworkSet&) = delete;

    // Appends socket (open) and waits for its readability from now on.
    // "epoll_ctl ADD failed"; with select a descriptor beyond the sets is
    // refused ("Socket descriptor beyond the select set").
    void Add(FNetwork* socket);
    // Removes the first entry equal to socket (the others keep their order).
    // "epoll_ctl DEL failed". A socket not in the set changes nothing.
    void Remove(FNetwork* socket);
    // On a thread that runs a session (SessionWake), a session asked to end
    // shuts the members down and ends a wait at once with kWaitError.
    // Waits up to timeout ms (INFINITE: no limit): FNetwork::kWaitTimeout,
    // kWaitError, kWaitReady (a member is readable, see GetReady) or, with
    // select only, kWaitOther (something signalled, no member readable).
    // Reports still held from a WaitBatch come first, one per call, without
    // a system call.
    i32 Wait(u32 timeout);
    // Like Wait, but takes up to kBatch reports with one system call: the
    // first is current (GetReady, GetReadyTag), NextReady moves on to the
    // next. Every report held is still true when the caller takes it in the
    // same pass; Remove and ForgetOnce drop the reports of what they remove.
    i32 WaitBatch(u32 timeout);
    // Makes the next held report current; false when none is left.
    bool NextReady();

    // Descriptors watched once on behalf of another owner (epoll only): fd
    // is reported a single time, by a wait that then returns kWaitReady with
    // GetReady() null and GetReadyTag() tag (non-null, even address). They
    // are no members; any thread may arm one while another waits. After its
    // report fd stays known to the kernel, disarmed, until ForgetOnce or its
    // close: reported says so, and arming it again is then one change of the
    // kernel's entry (either way works whatever the hint). Forget an fd that
    // was armed and not reported before it closes. ArmOnce is false when the
    // set has no epoll instance or the kernel refuses fd. ForgetOnce, like
    // Remove, runs on the waiting thread (or while nobody waits).
    bool ArmOnce(i32 fd, void* tag, bool reported = false);
    void ForgetOnce(i32 fd, void* tag);

    // The member that the last wait found readable; with select the last
    // readable member in array order.
    FNetwork* GetReady() const { return m_ready; }
    void* GetReadyTag() const { return m_readyTag; }
    u32 GetCount() const { return m_count; }
    FNetwork* GetMember(u32 i) const { return m_members[i]; }
    bool Contains(const FNetwork* socket) const;

private:
    static constexpr u32 kInline = 16;
    static constexpr u32 kBatch = 64;
    static constexpr u32 kWords = kSelectSetBits / 64;

    // The wake-up of a session's wait: shuts every member down.
    static void ShutDownMembers(void* set);
    // The largest member descriptor (-1 for none), for select's count.
    i32 HighestDescriptor() const;
    // Hands out a held report, or waits for up to most (at most kBatch) new
    // ones, holds them and makes the first current.
    i32 WaitEpoll(u32 timeout, u32 most);
    // Makes the report data current (a tag has its low bit set).
    void TakeReport(u64 data);
    // Drops held reports with this data.
    void DropHeld(u64 data);

    FNetwork** m_members;
    FNetwork* m_inline[kInline];
    u32 m_count = 0;
    u32 m_capacity = kInline;
    u64 m_readSet[kWords];
    u64 m_exceptSet[kWords];
    i32 m_epollFd = -1;
    FNetwork* m_ready = nullptr;
    void* m_readyTag = nullptr;
    // Reports of the last WaitBatch not yet taken: m_held[m_heldNext..m_heldCount).
    u64 m_held[kBatch];
    u32 m_heldNext = 0;
    u32 m_heldCount = 0;
};
