// FNetwork: creation, waits, listening, accepting, connecting and the plain
// transfers. Transparent binding and the interception check at accept are in
// FNetworkTransparent.cpp.

#include "net/socket/FNetwork.h"

#include "net/socket/HostLookup.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <poll.h>
#include <sys/select.h>
#include <unistd.h>

#include <cstdarg>
#include <new>

#include "core/strings/FString.h"
#include "core/sync/SessionWake.h"
#include "core/winport/ThreadClock.h"
#include "net/client/ClientSocketShare.h"
#include "net/socket/AddressScope.h"
#include "net/socket/ListenBacklog.h"
#include "net/socket/WaitHelpers.h"

#ifndef IP_TRANSPARENT
// Carries one non-blocking socket from creation through listening, accepting or connecting to the
// plain transfers. Recv and Send try the system call first and wait only when it did not finish
// the job; the waits go through WaitReady, which picks poll or select by m_pollWait. Read and
// Write call through m_recvOp and m_sendOp and turn a filled error record into an exception. A
// socket may hold a place in a shared pool, which must be given back before its descriptor is
// closed. A session asked to end has its socket shut down, so code that wakes from a wait checks
// for that before it explains a failure.
#define IP_TRANSPARENT 19
#endif

namespace {

// Sends never raise SIGPIPE: a peer that went away is an error result.
constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;

// The port is not set yet at this point; the scope depends on the address alone.
bool IsOutsideScope(const addrinfo* a, TargetScope scope) {
    FSockAddr address;
    address.SetFromSystem(a->ai_addr, a->ai_addrlen);
    return !IsWithinTargetScope(address, scope);
}

}  // namespace

FNetwork::FNetwork(bool udp) : m_datagram(udp), m_recvOp(&FNetwork::Recv), m_sendOp(&FNetwork::Send) {
    // Read once, here: a later change of the wait method does not switch this object, though
    // MoveFrom takes over the choice of the other one.
    m_pollWait = GetNetWaitMethod() == NetWaitMethod::kEpoll;
}

FNetwork::~FNetwork() {
    FreeTls();
    // Must come before the delete of m_charge, which it still uses to give the place back.
    CloseQuietly();
    delete m_charge;
    delete[] m_selectSets;
}

void FNetwork::Throw(const char* text) const { throw FX_NetworkError(this, text); }

void FNetwork::ThrowFormat(const char* format, ...) const {
    FString_G* text = new FString_G;
    va_list args;
    va_start(args, format);
    text->AppendFormatV(format, args);
    va_end(args);
    throw FX_NetworkError(this, static_cast<FString*>(text));
}

u32 FNetwork::Read(void* buffer, u32 size) {
    FX_MediaError record;
    i32 n = (this->*m_recvOp)(buffer, size, &record);
    // The record decides, not the return value. A close by the peer throws too, because
    // ReceiveEnded fills the record; with the plain Recv a result of 0 therefore means that size
    // was 0.
    if (record.GetText()) throw FX_NetworkError(record);
    return n > 0 ? static_cast<u32>(n) : 0;
}

bool FNetwork::Write(const void* data, u32 length) {
    FX_MediaError record;
    i32 ok = (this->*m_sendOp)(data, length, &record);
    if (record.GetText()) throw FX_NetworkError(record);
    return ok == 1;
}

void FNetwork::OnLineTooLong() { Throw("Maximum line-length reached"); }

void FNetwork::MoveFrom(FNetwork& other) {
    // Moving onto itself would close the very socket that is to be kept.
    if (this == &other) return;
    CloseQuietly();
    m_fd = other.m_fd;
    // The place names the same descriptor: it moves with it.
    SharePlace* const charge = m_charge;
    // Swapped rather than copied: this object's own place, already given back by CloseQuietly,
    // goes to other, so neither allocation is leaked or deleted twice.
    m_charge = other.m_charge;
    other.m_charge = charge;
    m_pollWait = other.m_pollWait;
    m_datagram = other.m_datagram;
    m_bytesReceived = other.m_bytesReceived;
    m_bytesSent = other.m_bytesSent;
    m_connectTimeout = other.m_connectTimeout;
    m_receiveTimeout = other.m_receiveTimeout;
    m_sendTimeout = other.m_sendTimeout;
    m_sendDeadline = other.m_sendDeadline;
    m_local = other.m_local;
    m_peer = other.m_peer;
    m_forward = other.m_forward;
    m_originalDest = other.m_originalDest;
    m_listenerEntry = other.m_listenerEntry;
    m_recvOp = other.m_recvOp;
    m_sendOp = other.m_sendOp;
    TakeTls(other);
    // The select sets stay with their object and may still hold the bit of the old descriptor, so
    // they are rebuilt for the new one. If memory runs out here, WaitSelect tries again.
    if (m_fd >= 0 && GetNetWaitMethod() == NetWaitMethod::kSelect) PrepareSelectBits();
    // Leaves one owner: otherwise both destructors would close the same number, which the system
    // may have handed out again in between.
    other.m_fd = -1;
    other.m_recvOp = &FNetwork::Recv;
    other.m_sendOp = &FNetwork::Send;
}

// Ignores the result of close and, unlike Close, keeps m_local and m_peer. This lets the
// destructor call it, and error paths that throw a text of their own.
void FNetwork::CloseQuietly() {
    // Given back before the close (also when its socket never opened): the
    // pool shuts sockets down by their number.
    ReleaseCharge();
    if (m_fd < 0) return;
    close(m_fd);
    m_fd = -1;
}

// Returns -1 when no socket was open and 0 after closing one. The descriptor and the addresses are
// reset before a failure is thrown, so whoever catches it holds a closed object.
i32 FNetwork::Close() {
    ReleaseCharge();
    if (m_fd < 0) return -1;
    // The kernel releases the descriptor even when close reports an error,
    // so the object is closed either way.
    int rc = close(m_fd);
    m_fd = -1;
    m_local.Clear();
    m_peer.Clear();
    if (rc != 0) Throw("Error closing socket");
    return 0;
}

void FNetwork::CreateSocket(int family) {
    CloseQuietly();
    // Charged before the socket is opened, so a refusal opens nothing. The place can be tied to
    // its descriptor only afterwards, by NameCharged.
    ChargeSocket();
    if (m_datagram) {
        m_fd = socket(family, SOCK_DGRAM, IPPROTO_UDP);
    } else {
        m_fd = socket(family, SOCK_STREAM, IPPROTO_TCP);
    }
    if (m_fd < 0) {
        ReleaseCharge();
        Throw("Error creating socket");
    }
    NameCharged();
    SetSocketOptions();
}

// Takes a place for a socket about to be opened or attached; a thread without a current share is
// not charged. The SharePlace is allocated on first use and kept for later sockets until the
// destructor. Throws when the pool refuses.
void FNetwork::ChargeSocket() {
    if (ClientSocketShare::Current() == nullptr) return;
    if (m_charge == nullptr) {
        m_charge = new (std::nothrow) SharePlace;
        if (m_charge == nullptr) Throw("Out of memory for the socket's place");
    }
    if (!ClientSocketShare::TakeForSocket(m_charge)) Throw(ClientSocketShare::RefusedText());
}

void FNetwork::ChargeToCurrentShare() {
    // Held in the pool of the thread's share already: moved in one step.
    if (m_fd >= 0 && m_charge != nullptr && ClientSocketShare::MoveToCurrentShare(m_charge, m_fd)) return;
    // The old place goes back first, then a new one is taken. If that is refused, ChargeSocket
    // throws while the socket stays open.
    ReleaseCharge();
    if (m_fd < 0) return;
    ChargeSocket();
    NameCharged();
}

// Call it after m_fd is set, since the pool is handed that number. Does nothing for a socket that
// holds no place.
void FNetwork::NameCharged() {
    // Shut down when the place gives way: whoever waits on the socket wakes
    // and sees it fail.
    if (m_charge != nullptr && m_charge->pool != nullptr) m_charge->pool->Rebind(m_charge, m_fd);
}

void FNetwork::ReleaseCharge() {
    if (m_charge != nullptr && m_charge->pool != nullptr) m_charge->pool->Give(m_charge);
}

void FNetwork::SetSocketOptions() {
    int flags = fcntl(m_fd, F_GETFL);
    // The time-outs rest on this mode: connect returns EINPROGRESS at once and accept4 returns
    // EAGAIN, where a blocking socket would hold the thread inside the call.
    if (flags < 0 || fcntl(m_fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        CloseQuietly();
        Throw("Couldn't enable non-blocking mode");
    }
    int on = 1;
    if (setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        CloseQuietly();
        Throw("Couldn't use SO_REUSEADDR");
    }
    if (GetNetWaitMethod() == NetWaitMethod::kSelect) {
        // The sets are fixed arrays: a descriptor past them is refused rather
        // than written beyond the end.
        if (m_fd >= kSelectSetBits) {
            CloseQuietly();
            Throw("Socket descriptor beyond the select set");
        }
        if (!PrepareSelectBits()) {
            CloseQuietly();
            Throw("Out of memory for the select sets");
        }
    }
    // Keeps the socket from leaking into programs started with exec.
    fcntl(m_fd, F_SETFD, FD_CLOEXEC);
}

// Takes ownership at once: when SetSocketOptions fails it has already closed the descriptor. No
// place is charged here; ChargeToCurrentShare can do that afterwards.
void FNetwork::AdoptDescriptor(i32 descriptor) {
    CloseQuietly();
    m_local.Clear();
    m_peer.Clear();
    m_fd = descriptor;
    SetSocketOptions();
}

// One allocation holds both sets, the wanted bits first and the exception bits behind them. Needs
// an m_fd from 0 up to below kSelectSetBits.
bool FNetwork::PrepareSelectBits() {
    if (m_selectSets == nullptr) {
        m_selectSets = new (std::nothrow) u64[2 * kSelectWords];
        if (m_selectSets == nullptr) return false;
    }
    u64* want = m_selectSets;
    u64* except = m_selectSets + kSelectWords;
    // Only the words select will look at are cleared: descriptor 130 needs 130 / 64 + 1 = 3 words,
    // which cover bits 0 to 191.
    u32 words = static_cast<u32>(m_fd) / 64 + 1;
    memset(want, 0, words * sizeof(u64));
    memset(except, 0, words * sizeof(u64));
    SetSelectBit(want, m_fd);
    SetSelectBit(except, m_fd);
    return true;
}

// --- Waits ---

i32 FNetwork::WaitReady(u32 timeout, Direction direction) {
    if (m_pollWait) return WaitPoll(timeout, direction);
    return WaitSelect(timeout, direction);
}

i32 FNetwork::WaitPoll(u32 timeout, Direction direction) {
    if (m_fd < 0) return kWaitError;
    const short wanted = direction == Direction::kWrite ? POLLOUT : POLLIN;
    pollfd p{m_fd, wanted, 0};
    // A session asked to end shuts the socket down, which ends the poll.
    SessionWake::Wait wait(SessionWake::ShutDownDescriptor, SessionWake::DescriptorArgument(m_fd));
    // Asked once more after registering, so a request that came before ends the call here instead
    // of after the poll.
    if (wait.Asked()) return kWaitError;
    int n;
    do {
        n = poll(&p, 1, ToEpollTimeout(timeout));
    } while (n < 0 && errno == EINTR);
    if (n < 0 || wait.Asked()) return kWaitError;
    if (n == 0) return kWaitTimeout;
    // poll reports POLLERR and POLLHUP unasked. Together with the wanted bit they still count as
    // ready, so data that arrived before a hang-up can be read; alone they give kWaitOther.
    return (p.revents & wanted) ? kWaitReady : kWaitOther;
}

i32 FNetwork::WaitSelect(u32 timeout, Direction direction) {
    // Checked before any bit is touched, because a larger descriptor would index past the arrays.
    if (m_fd < 0 || m_fd >= kSelectSetBits) return kWaitError;
    // A socket made while another wait method was set has no sets yet.
    if (m_selectSets == nullptr && !PrepareSelectBits()) return kWaitError;
    timeval tv;
    timeval* ptv = ToSelectTimeout(timeout, &tv);
    u64* wantBits = m_selectSets;
    u64* exceptBits = m_selectSets + kSelectWords;
    fd_set* want = reinterpret_cast<fd_set*>(wantBits);
    fd_set* except = reinterpret_cast<fd_set*>(exceptBits);
    SessionWake::Wait wait(SessionWake::ShutDownDescriptor, SessionWake::DescriptorArgument(m_fd));
    if (wait.Asked()) return kWaitError;
    int n = select(m_fd + 1, direction == Direction::kRead ? want : nullptr,
                   direction == Direction::kWrite ? want : nullptr, except, ptv);
    // select overwrites both sets with its answer. The wanted bit has to be read first; then both
    // bits are put back, ready for the next wait.
    bool wantedSet = TestSelectBit(wantBits, m_fd);
    SetSelectBit(wantBits, m_fd);
    SetSelectBit(exceptBits, m_fd);
    if (n < 0 || wait.Asked()) return kWaitError;
    if (n == 0) return kWaitTimeout;
    // n counts the bits set in both sets, so it is 2 when the exception bit came along with the
    // wanted one. FinishConnect takes the 2 off again when it reports an unknown result.
    return wantedSet ? 2 + n : kWaitOther;
}

// --- Listening and accepting ---

void FNetwork::Listen(u32 address, u16 port) {
    CreateSocket(AF_INET);
    // Failure is only printed: the listener then goes on without the transparent option.
    if (GetTproxyVersion() == kTproxyTransparent) {
        int on = 1;
        if (setsockopt(m_fd, SOL_IP, IP_TRANSPARENT, &on, sizeof(on)) != 0) {
            printf("listen: failed to set IP_TRANSPARENT to 1\n");
        }
    }
    FSockAddr addr;
    addr.SetIPv4(address, port);
    if (bind(m_fd, addr.Get(), static_cast<socklen_t>(addr.GetLength())) != 0) {
        // The reason (address in use, permission denied) tells the operator
        // what to change.
        const int error = errno;
        char text[128];
        // This form of strerror_r may return a fixed string and leave the buffer alone, so the
        // returned pointer is the one to use.
        const char* reason = strerror_r(error, text, sizeof text);
        CloseQuietly();
        ThrowFormat("Couldn't bind socket to specified address/port (%s)", reason);
    }
    // Asked from the system after bind: with port 0 the system picks the port, and m_local then
    // holds the real one.
    GetLocalAddress();
    StartListening();
}

void FNetwork::StartListening() {
    // A datagram socket receives as soon as it is bound.
    if (m_datagram) return;
    if (listen(m_fd, SystemListenBacklog()) != 0) Throw("Coulnd't listen on socket");
}

// Returns 1 with client attached, 0 when no connection is pending, or kAcceptNoDescriptors. Other
// errors throw.
i32 FNetwork::TryAccept(FNetwork& client) {
    for (;;) {
        int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            // An aborted connection concerns only that one peer, so the next in the queue is
            // tried.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Returned rather than thrown, as the listener itself still works. When descriptors
            // run out, the pending connection stays queued and the listener stays readable, so a
            // caller that retries at once would spin.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) return kAcceptNoDescriptors;
            ThrowFormat("accept failed with error %u", static_cast<u32>(errno));
        }
        // A result of 0 means the peer left during the set-up: the loop goes on to the next
        // connection.
        if (AttachAccepted(client, fd, *this)) return 1;
    }
}

void FNetwork::Accept(FNetwork& client, u32 timeout) {
    // Only a time-out is handled here; after any other result accept4 itself shows what is wrong.
    if (WaitReady(timeout, Direction::kRead) == kWaitTimeout) {
        ThrowFormat("Timeout on accept (timeout=%u)", timeout);
    }
    if (TryAccept(client) != 1) Throw("Accept failed");
}

i32 FNetwork::AttachAccepted(FNetwork& client, i32 descriptor, const FNetwork& listener) {
    client.CloseQuietly();
    try {
        client.ChargeSocket();
    } catch (const FX_NetworkError&) {
        // client does not own the descriptor yet, so nothing else would close it.
        close(descriptor);
        throw;
    }
    client.m_fd = descriptor;
    client.NameCharged();
    // client may be a reused object that still holds the destination of an earlier connection.
    client.m_originalDest.Clear();
    client.SetSocketOptions();
    if (!client.GetLocalAddress()) {
        sockaddr_in6 peer;
        socklen_t len = sizeof(peer);
        // When the peer cannot be queried either, it has already gone: the connection is dropped
        // quietly. With the peer still there, the missing local address is a real error and
        // throws.
        if (getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
            client.CloseQuietly();
            return 0;
        }
        client.ThrowFormat("Error retrieving local socket information (%u)", static_cast<u32>(errno));
    }
    if (!client.GetPeerAddress()) {
        client.CloseQuietly();
        return 0;
    }
    client.DetectInterception(listener);
    return 1;
}

// --- Connecting ---

void FNetwork::ConnectHost(const char* host, u16 port, bool allowPrivate) {
    ConnectHostWithin(host, port, allowPrivate ? TargetScope::kAny : TargetScope::kPublicOnly);
}

void FNetwork::ConnectHostWithin(const char* host, u16 port, TargetScope scope) {
    // The name lookup and every connect share the connect time-out.
    const u32 total = m_connectTimeout;
    const u64 start = GetTickCount64();
    auto left = [&]() -> u32 {
        if (total == INFINITE) return INFINITE;
        u64 spent = GetTickCount64() - start;
        // Stops at 0, because the unsigned subtraction would wrap to a huge time-out once the
        // total is spent.
        return spent >= total ? 0 : static_cast<u32>(total - spent);
    };
    // A URL's IPv6 literal comes in brackets ("[2001:db8::1]"); the
    // resolver takes it without them.
    char literal[64];
    const size_t length = host != nullptr ? strlen(host) : 0;
    if (length > 2 && length < sizeof literal && host[0] == '[' && host[length - 1] == ']') {
        // For "[::1]" the length is 5: three characters are copied from the second on, and the
        // terminator goes to index 3.
        memcpy(literal, host + 1, length - 2);
        literal[length - 2] = 0;
        host = literal;
    }
    addrinfo* result = nullptr;
    const int resolved = ResolveHostWithin(host, total, &result);
    // Tested before the lookup result, so an ending session reports that and not an unknown host.
    // A list that did arrive is freed first.
    if (SessionWake::CurrentAsked()) {
        if (result) freeaddrinfo(result);
        Throw(GaveWayText());
    }
    if (resolved != 0) {
        ThrowFormat("Couldn't resolve host-name '%s'", host ? host : "");
    }
    // count is the number of addresses to try and later divides the time; refused only selects the
    // error text when none is left.
    u32 count = 0;
    u32 refused = 0;
    for (addrinfo* a = result; a; a = a->ai_next) {
        if (!a->ai_addr) continue;
        if (IsOutsideScope(a, scope)) {
            refused++;
            continue;
        }
        count++;
    }
    if (count == 0) {
        if (result) freeaddrinfo(result);
        Throw(refused != 0 ? "access denied to private/local network" : "Unexpected invalid socket");
    }
    // Each address in turn, each with an even share of the time left; the
    // error of the last one is the one reported.
    for (addrinfo* a = result; a; a = a->ai_next) {
        if (!a->ai_addr) continue;
        if (IsOutsideScope(a, scope)) continue;
        FSockAddr target;
        target.SetFromSystem(a->ai_addr, a->ai_addrlen);
        target.SetPort(port);
        const u32 remaining = left();
        // With 30000 ms and three addresses the first gets 10000. If it fails at once, the second
        // gets about 30000 / 2 = 15000, so unused time passes on. FinishConnect reads the share
        // from m_connectTimeout, hence total is put back on success and before the rethrow.
        m_connectTimeout = remaining == INFINITE ? INFINITE : (count > 1 ? remaining / count : remaining);
        count--;
        try {
            if (target.IsIPv6()) {
                ConnectAddress6(target, nullptr, false);
            } else {
                ConnectAddress(target, nullptr, false);
            }
            m_connectTimeout = total;
            freeaddrinfo(result);
            return;
        } catch (const FX_NetworkError&) {
            // A session that gave way tries no further address.
            if (count == 0 || SessionWake::CurrentAsked()) {
                m_connectTimeout = total;
                freeaddrinfo(result);
                throw;
            }
        }
    }
}

void FNetwork::ConnectIPv4(u32 address, u16 port, u32 sourceAddress, u16 sourcePort, bool noWait) {
    FSockAddr target;
    target.SetIPv4(address, port);
    FSockAddr source;
    source.SetIPv4(sourceAddress, sourcePort);
    // A source address of 0 means no source at all; sourcePort is then ignored.
    ConnectAddress(target, sourceAddress ? &source : nullptr, noWait);
}

void FNetwork::ConnectAddress(const FSockAddr& target, const FSockAddr* source, bool noWait) {
    ConnectAddressFamily(target, source, noWait, false);
}

void FNetwork::ConnectAddress6(const FSockAddr& target, const FSockAddr* source, bool noWait) {
    ConnectAddressFamily(target, source, noWait, true);
}

void FNetwork::ConnectAddressFamily(const FSockAddr& target, const FSockAddr* source, bool noWait, bool v6) {
    // This step has to leave an open socket in m_fd, since connect uses it right after.
    if (v6) {
        ConnectTransparent6(source);
    } else {
        ConnectTransparent(source);
    }
    // EINPROGRESS is the usual answer of a non-blocking connect and no failure.
    if (connect(m_fd, target.Get(), static_cast<socklen_t>(target.GetLength())) != 0 && errno != EINPROGRESS) {
        u32 err = static_cast<u32>(errno);
        CloseQuietly();
        ThrowFormat("Connect-initiate failed (%u)", err);
    }
    // The connection may still be under way here, and m_peer is not set until FinishConnect has
    // run.
    if (noWait) return;
    FinishConnect(target);
}

// Waits until the connect is decided and records the addresses. The second round exists for one
// case only: connected, but the local address could not be read. A failed wait or a refused
// connect throws in the round where it happens.
void FNetwork::FinishConnect(const FSockAddr& target) {
    for (int round = 0; round < 2; ++round) {
        i32 st = WaitReady(m_connectTimeout, Direction::kWrite);
        if (st == kWaitReady) {
            // A refused or unreachable connect also reports writability: the
            // socket error tells them apart.
            int err = 0;
            socklen_t len = sizeof(err);
            if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) st = kWaitOther;
        }
        if (st != kWaitReady) {
            CloseQuietly();
            // Comes before the switch, since the shutdown that ends a session would otherwise be
            // reported as a refused connection or a failed wait.
            if (SessionWake::CurrentAsked()) Throw(GaveWayText());
            // Throw and ThrowFormat do not return, so the cases need no break.
            switch (st) {
            case kWaitTimeout: Throw("Timeout on connect");
            case kWaitError: Throw("Error on select");
            case kWaitOther: Throw("Connection refused");
            default: ThrowFormat("Unknown error (st=%u, should be 1)", static_cast<u32>(st - 2));
            }
        }
        if (OnConnected(target)) return;
        if (round == 1) ThrowFormat("Error retrieving local socket information (%u)", static_cast<u32>(errno));
    }
}

bool FNetwork::OnConnected(const FSockAddr& target) {
    m_peer = target;
    return GetLocalAddress() != 0;
}

// --- Transfers ---

namespace {

// The wait of one call: its time-out, cut to what is left of a total
// deadline (0: none).
u32 WaitWithin(u64 deadline, u32 timeout) {
    if (deadline == 0) return timeout;
    const u64 now = GetTickCount64();
    // A passed deadline gives a wait of 0, which still succeeds when the socket is ready at that
    // moment.
    if (now >= deadline) return 0;
    const u64 left = deadline - now;
    // With a deadline of 5000 and now at 4000, 1000 ms are left: a time-out of 3000 is cut to
    // 1000, one of 500 stays.
    return timeout == INFINITE || left < timeout ? static_cast<u32>(left) : timeout;
}

}  // namespace

u32 FNetwork::ReceiveWait() const { return WaitWithin(m_receiveDeadline, m_receiveTimeout); }

u32 FNetwork::SendWait() const { return WaitWithin(m_sendDeadline, m_sendTimeout); }

// Returns the number of bytes, 0 when the peer closed, or -1 on an error or time-out. Trying
// before waiting saves a wait when data is already there.
i32 FNetwork::Recv(void* buffer, u32 size, FX_MediaError* error) {
    ssize_t n = recv(m_fd, buffer, size, MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // A reset is reported once: the next receive would see an orderly
        // end.
        Fail(error, this, "error while receiving");
        return -1;
    }
    if (n < 0) {
        if (!WaitForReceive(error)) return -1;
        n = recv(m_fd, buffer, size, MSG_DONTWAIT);
        if (n < 0) {
            Fail(error, this, "error while receiving");
            return -1;
        }
    }
    // Asking for 0 bytes also gives 0, which says nothing about the peer, so it is not taken for a
    // close.
    if (n == 0 && size != 0) return ReceiveEnded(error);
    m_bytesReceived += static_cast<u64>(n);
    return static_cast<i32>(n);
}

void FNetwork::Fail(FX_MediaError* error, const void* source, const char* text, bool closedByPeer) {
    // Without a record the failure shows only in the caller's return value.
    if (!error) return;
    error->InitStatic(source, text);
    error->SetClosedByPeer(closedByPeer);
}

bool FNetwork::WaitForReceive(FX_MediaError* error) {
    const i32 st = WaitReady(ReceiveWait(), Direction::kRead);
    if (st == kWaitReady) return true;
    if (st == kWaitTimeout)
        Fail(error, this, "timeout while receiving");
    else
        Fail(error, this, SessionWake::CurrentAsked() ? GaveWayText() : "error while receiving");
    return false;
}

// Tells apart two cases that recv reports alike as 0: a session that gave way gives -1, a real
// close by the peer gives 0 and is marked as such in the record.
i32 FNetwork::ReceiveEnded(FX_MediaError* error) {
    // A socket shut down because the session gave way reads as closed.
    if (SessionWake::CurrentAsked()) {
        Fail(error, this, GaveWayText());
        return -1;
    }
    Fail(error, this, "closed while receiving", true);
    return 0;
}

// Does not wait: kRecvWouldBlock means nothing has arrived yet, 0 that the peer closed, -1 an
// error.
i32 FNetwork::TryRecv(void* buffer, u32 size) {
    const i32 n = ReceiveNow(buffer, size, 0);
    if (n > 0) m_bytesReceived += static_cast<u64>(n);
    return n;
}

// Peeked bytes stay queued and are not counted, or they would count twice once they are received.
i32 FNetwork::TryPeek(void* buffer, u32 size) { return ReceiveNow(buffer, size, MSG_PEEK); }

i32 FNetwork::ReceiveNow(void* buffer, u32 size, int flags) {
    ssize_t n;
    do {
        n = recv(m_fd, buffer, size, MSG_DONTWAIT | flags);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? kRecvWouldBlock : -1;
    return static_cast<i32>(n);
}

bool FNetwork::WaitForSendRoom(FX_MediaError* error) {
    const i32 st = WaitReady(SendWait(), Direction::kWrite);
    if (st == kWaitReady) return true;
    // The session is asked about first, because its shutdown can end the wait with different
    // codes.
    if (SessionWake::CurrentAsked()) Fail(error, this, GaveWayText());
    else if (st == kWaitTimeout) Fail(error, this, "Timeout on send");
    else if (st == kWaitError) Fail(error, this, "Select-error on send");
    else if (st == kWaitOther) Fail(error, this, "Connection closed on send");
    return false;
}

// Returns 1 only when the system has taken every byte. On 0 a part may already have gone out, and
// m_bytesSent does not include it.
i32 FNetwork::Send(const void* data, u32 length, FX_MediaError* error) {
    if (length == 0) return 1;
    const u8* p = static_cast<const u8*>(data);
    u32 left = length;
    ssize_t n = send(m_fd, p, left, kSendFlags);
    // An error of this first try is not examined: left is still above 0, so the loop waits and
    // sends again, and a dead socket fails there.
    if (n >= 0) {
        p += n;
        left -= static_cast<u32>(n);
    }
    while (left > 0) {
        if (!WaitForSendRoom(error)) return 0;
        n = send(m_fd, p, left, kSendFlags);
        if (n <= 0) {
            Fail(error, this, "Connection closed on send");
            return 0;
        }
        p += n;
        left -= static_cast<u32>(n);
    }
    m_bytesSent += length;
    return 1;
}

// Receives one IPv4 datagram; the system cuts off what does not fit the buffer. A time-out and an
// error both return -1, and no record is filled.
i32 FNetwork::ReceiveFrom(void* buffer, u32 size, FSockAddr* sender) {
    sockaddr_in from;
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(m_fd, buffer, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
        if (WaitReady(m_receiveTimeout, Direction::kRead) != kWaitReady) return -1;
        // recvfrom uses len for input and output, so it is set again before the second try.
        len = sizeof(from);
        n = recvfrom(m_fd, buffer, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return -1;
    }
    if (sender) sender->SetFromSystem(reinterpret_cast<sockaddr*>(&from), FSockAddr::kIPv4Length);
    if (n > 0) m_bytesReceived += static_cast<u64>(n);
    return static_cast<i32>(n);
}

bool FNetwork::SendTo(const void* data, u32 length, u32 address, u16 port) {
    FSockAddr target;
    // An address or port of 0 is replaced by the socket's own from m_local, so both zero sends to
    // the socket itself.
    target.SetIPv4(address ? address : m_local.GetIPv4(), port ? port : m_local.GetPort());
    for (;;) {
        ssize_t n = sendto(m_fd, data, length, kSendFlags, target.Get(), static_cast<socklen_t>(target.GetLength()));
        if (n >= 0 && static_cast<u32>(n) >= length) break;
        // Only a full send buffer is worth waiting for; an unreachable or
        // refused target would otherwise be retried for ever.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS && errno != EINTR) return false;
        WaitReady(INFINITE, Direction::kWrite);
        // After ENOBUFS the socket can already count as writable; without the pause the loop would
        // then spin.
        Sleep(10);
    }
    m_bytesSent += length;
    return true;
}

// --- Options and addresses ---

void FNetwork::SetAbortiveClose() {
    if (m_fd < 0) return;
    linger lg;
    // Lingering with a time of 0 makes close drop unsent data and reset the connection instead of
    // ending it in order.
    lg.l_onoff = 1;
    lg.l_linger = 0;
    setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
}

void FNetwork::DisablePathMtuDiscovery() {
    // Datagrams then go out without the don't-fragment bit, so large ones may be split on the way.
    int value = IP_PMTUDISC_DONT;
    setsockopt(m_fd, SOL_IP, IP_MTU_DISCOVER, &value, sizeof(value));
}

namespace {

// Fills out through getsockname or getpeername on fd; on failure out is
// cleared and 0 returned.
i32 QueryAddress(int (*query)(int, sockaddr*, socklen_t*), int fd, FSockAddr& out) {
    // The IPv6 structure is large enough for either family; len returns the size that was really
    // filled in.
    sockaddr_in6 addr;
    socklen_t len = sizeof(addr);
    if (query(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        out.Clear();
        return 0;
    }
    out.SetFromSystem(reinterpret_cast<sockaddr*>(&addr), len);
    return 1;
}

}  // namespace

// A failure clears m_local, so no address of an earlier socket stays behind.
i32 FNetwork::GetLocalAddress() { return QueryAddress(getsockname, m_fd, m_local); }

// Used for accepted sockets; after a connect OnConnected takes the peer from the target instead.
i32 FNetwork::GetPeerAddress() { return QueryAddress(getpeername, m_fd, m_peer); }
