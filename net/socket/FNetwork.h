#pragma once
// FNetwork: one TCP or UDP socket of the gateway's own sessions (accepted
// client connections, upstream connections, listening sockets, datagram
// sockets). The descriptor is always non-blocking; every blocking operation
// becomes a wait with a time-out. Failures are thrown as FX_NetworkError with
// this object as source. One thread uses an object at a time.
//
// Peers on the network are untrusted: received bytes are handed on as they
// are, and nothing here interprets them.

#include <sys/socket.h>

#include "core/winport/WinTypes.h"
#include "core/errors/FX_NetworkError.h"
#include "net/socket/FSockAddr.h"
#include "net/socket/TargetScope.h"
#include "net/socket/NetEnvironment.h"
#include "streams/ffile/FBufferMedia.h"

struct AcceptedSession;
struct SharePlace;
struct ssl_st;
struct ssl_ctx_st;

// What a listener's admission hook decides for a connection.
enum class Admission : u8 {
    kServe,   // it goes on to a worker
    kRefuse,  // it is closed at once
    // It waits on the listener thread, holding no worker, until the hook
    // is asked again (SocketHandler::PostAdmissionRetry) and serves it, or
    // until its wait (ListenerEntry::admitWaitMs) is over: then it is
    // closed, unless a last ask serves it.
    kWait
};

// What a listening socket hands to the connections it accepts: the session
// entry that serves them and two flags. Owned by the listener's service.
struct ListenerEntry {
    void (*session)(AcceptedSession* session);
    u8 counted;  // the session counts against the session limit
    u8 tls;      // the session starts with a TLS handshake
    // The client speaks first (HTTP, TLS): an explicit connection gets a
    // worker only once its first bytes arrive.
    u8 clientFirst = 0;
    // The client's message begins with a header (HTTP): the listener reads
    // what arrives into the session's early bytes, and a new or parked
    // session gets a worker only when this says they can be served without
    // a wait (the header is complete, or the bytes are no request). Null:
    // the first bytes are enough.
    bool (*headerReady)(const u8* bytes, u32 count) = nullptr;
    // The most bytes the listener collects for the header test: a session
    // given this many without the header's end decides on them at once.
    u32 headerLimit = 0;
    // Decides on the listener thread, once the connection is to be routed
    // and before it takes a worker, whether it is served, closed at once or
    // waits (asked again then). It may take a place for the record
    // (AcceptedSession::release gives it back) and mark it reserved. Null:
    // every one is served.
    Admission (*admit)(AcceptedSession* session) = nullptr;
    // How long a redirected (transparent) connection of a client-first
    // service may stay silent in the listener: one that speaks in time
    // waits there for its header as an explicit one does, one that does not
    // is routed then (its destination may greet first). 0: a redirected
    // connection is routed at once.
    u32 redirectedSilenceMs = 0;
    // How long a connection that admit told to wait may wait (ms).
    u32 admitWaitMs = 0;
};

// One piece of a gathered write (FNetwork::WritePieces).
struct SendPiece {
    const void* data;
    u32 length;
};

class FNetwork : public FBufferMedia {
public:
    // Results of the waits.
    static constexpr i32 kWaitTimeout = 0;
    static constexpr i32 kWaitError = 1;
    static constexpr i32 kWaitOther = 2;  // signalled, but only error or hang-up
    static constexpr i32 kWaitReady = 3;
    enum class Direction { kRead, kWrite };

    static constexpr u32 kDefaultConnectTimeout = 30000;
    static constexpr u32 kDefaultReceiveTimeout = 120000;
    static constexpr u32 kDefaultSendTimeout = 120000;

    // The transfer operations that Read and Write call. Each reports a
    // failure by filling the error record (when one is given).
    using RecvOp = i32 (FNetwork::*)(void* buffer, u32 size, FX_MediaError* error);
    using SendOp = i32 (FNetwork::*)(const void* data, u32 length, FX_MediaError* error);

    // Closed object (descriptor -1), empty addresses, default time-outs,
    // plain transfers. With epoll as wait method it waits with poll on its
    // one descriptor (no descriptor of its own for waiting), else with
    // select (descriptors beyond the select sets then fail their waits).
    // Never throws.
    explicit FNetwork(bool udp = false);
    // Closes the socket (a close error is ignored).
    // Never throws.
    ~FNetwork() override;

    FNetwork(const FNetwork&) = delete;
    FNetwork& operator=(const FNetwork&) = delete;

    // Calls the current receive operation; a recorded error is thrown (the
    // closed-by-peer flag kept), so every failure and every close arrives as
    // an exception. Otherwise the byte count (> 0 for a non-empty buffer).
    u32 Read(void* buffer, u32 size) override;
    // Calls the current send operation; a recorded error is thrown. True when
    // everything was sent; false when it failed without an error text.
    bool Write(const void* data, u32 length) override;
    // Writes the count pieces in order, as Write would write each of them:
    // on a plain socket with room in one system call, so that they leave
    // together (one segment, one wake-up of the peer, where one piece each
    // would cost a send of its own); on a TLS socket one after the other.
    // Results and errors as Write.
    bool WritePieces(const SendPiece* pieces, u32 count);
    // Throws "Maximum line-length reached".
    void OnLineTooLong() override;

    // Takes over the whole state of other (descriptor, wait method,
    // addresses, counters, time-outs, transfer operations); other is left
    // closed.
    void MoveFrom(FNetwork& other);
    // -1 when no socket is open. Otherwise closes it and returns 0: the
    // descriptor becomes -1 and the local and peer addresses empty. A failing
    // close throws "Error closing socket" (the descriptor is gone all the
    // same).
    i32 Close();
    // An open socket kept for reuse and handed to another session counts
    // against the client of the calling thread's session from now on (none
    // on a thread without a share), no longer against the one that opened
    // it: that one's place giving way would shut down another client's
    // transfer. Throws "the client holds its share of the proxy's
    // connections" when refused; the socket stays open, charged to no one.
    void ChargeToCurrentShare();

    // --- Socket set-up ---
    // A socket of the family (AF_INET or AF_INET6): SOCK_DGRAM for a datagram
    // object, else SOCK_STREAM; "Error creating socket"; then SetSocketOptions.
    void CreateSocket(int family = AF_INET);
    // Non-blocking ("Couldn't enable non-blocking mode"), SO_REUSEADDR
    // ("Couldn't use SO_REUSEADDR"), close-on-exec. With select, a
    // descriptor beyond the select sets is refused ("Socket descriptor beyond
    // the select set"); the socket is closed then.
    void SetSocketOptions();

    // Takes an open socket descriptor made elsewhere (an end of a
    // socketpair) and gives it the options above; addresses stay empty.
    void AdoptDescriptor(i32 descriptor);

    // --- Listening and accepting ---
    // Binds a new socket to address:port (host order) and listens (a datagram
    // object only binds). With IP_TRANSPARENT support the socket is made
    // transparent first (a failure only prints a line). "Couldn't bind socket
    // to specified address/port" closes the socket again.
    void Listen(u32 address, u16 port);
    // listen() with the system's largest backlog (SystemListenBacklog) unless
    // datagram; "Coulnd't listen on socket".
    void StartListening();
    // Accepts pending connections until one is attached to client: 1, 0
    // when none is pending, or kAcceptNoDescriptors when the process or the
    // system has no descriptor (or buffer memory) left for it; the
    // connection then stays pending. Other accept errors throw "accept
    // failed with error %u".
    static constexpr i32 kAcceptNoDescriptors = -1;
    i32 TryAccept(FNetwork& client);
    // Waits up to timeout ms (INFINITE: no limit) for a connection and
    // attaches it to client. "Timeout on accept (timeout=%u)", or "Accept
    // failed" when the wait ended without a connection to take.
    void Accept(FNetwork& client, u32 timeout);
    // Gives client the accepted descriptor, reads its addresses and finds the
    // original destination of an intercepted connection. 1 when taken; 0
    // when the connection is already gone (the descriptor is closed).
    i32 AttachAccepted(FNetwork& client, i32 descriptor, const FNetwork& listener);

    // --- Connecting ---
    // Resolves host (HostLookup.h) and connects to its addresses (IPv6 or
    // IPv4) in turn until one answers; the lookup and the connects together
    // take no longer than the connect time-out, each address an even share
    // of what is left. "Couldn't resolve host-name '%s'" (also when the
    // lookup outlasts the time-out), "Unexpected invalid socket" for an
    // empty answer; the error of the last address propagates. Without
    // allowPrivate, private and local addresses (AddressScope.h) are skipped
    // unconnected; when none is left: "access denied to private/local
    // network".
    void ConnectHost(const char* host, u16 port, bool allowPrivate = true);
    // The same with the addresses a name may lead to (TargetScope.h): those
    // outside scope are skipped unconnected, and when none is left: "access
    // denied to private/local network". The check is made on the very
    // addresses connected to, so a name whose answer changes after an
    // earlier check still cannot lead outside scope.
    void ConnectHostWithin(const char* host, u16 port, TargetScope scope);
    // IPv4 address and port, with a transparent source when sourceAddress is
    // not 0 (all in host order).
    void ConnectIPv4(u32 address, u16 port, u32 sourceAddress, u16 sourcePort, bool noWait);
    // Creates the socket (bound to the transparent source when one is given
    // and the kernel supports it), connects, and unless noWait waits up to
    // the connect time-out. Errors: "Connect-initiate failed (%u)", "Timeout
    // on connect", "Error on select", "Connection refused", "Unknown error
    // (st=%u, should be 1)", "Error retrieving local socket information
    // (%u)". A failed connect leaves the object closed (except the last).
    void ConnectAddress(const FSockAddr& target, const FSockAddr* source, bool noWait);
    void ConnectAddress6(const FSockAddr& target, const FSockAddr* source, bool noWait);

    // --- Transfers (plain) ---
    // Byte count (> 0); 0 when the peer closed ("closed while receiving",
    // closed-by-peer 1); -1 on error ("error while receiving") or after the
    // receive time-out ("timeout while receiving").
    i32 Recv(void* buffer, u32 size, FX_MediaError* error);
    // One receive that never waits: the bytes received (counted as Recv
    // counts them), 0 when the peer closed, kRecvWouldBlock when nothing is
    // there, -1 on failure.
    static constexpr i32 kRecvWouldBlock = -2;
    i32 TryRecv(void* buffer, u32 size);
    // The same without taking the bytes: they stay to be received.
    i32 TryPeek(void* buffer, u32 size);
    // 1 when all bytes went out (bytes sent grows by length once), 0 on
    // failure ("Timeout on send", "Select-error on send", "Connection closed
    // on send"). Length 0 succeeds without a system call.
    i32 Send(const void* data, u32 length, FX_MediaError* error);
    // Datagram sockets: one recvfrom; when nothing is there, one wait up to
    // the receive time-out and one more recvfrom. The count, or -1. The
    // sender is returned as an IPv4 address.
    i32 ReceiveFrom(void* buffer, u32 size, FSockAddr* sender);
    // One datagram to address:port (host order); 0 means the object's own
    // local address / port. While the socket's buffer is full it waits for
    // writability and tries again. False on any other send error.
    bool SendTo(const void* data, u32 length, u32 address, u16 port);

    // --- Transfers through a pipe, in the kernel (FNetworkSplice.cpp) ---
    // Plain TCP sockets only: the bytes move between the socket and a pipe
    // without a copy into this process. Counters, time-outs, deadlines and
    // the give-way wake as for Recv and Send.
    static constexpr i32 kSpliceRefused = -3;  // the kernel cannot splice this socket: nothing moved
    static constexpr i32 kPipeFull = -4;       // the socket has bytes, the pipe has no slot for them
    // Moves up to size received bytes into the pipe (its write end), waiting
    // for them up to the receive time-out: the count (> 0); 0 when the peer
    // closed; -1 on failure (Recv's texts in error); kSpliceRefused on a TLS
    // socket or when the kernel refuses the splice; kPipeFull when the socket
    // is readable and the pipe takes nothing: the caller drains the pipe.
    i32 ReceiveIntoPipe(i32 pipeWrite, u32 size, FX_MediaError* error);
    // Sends length bytes that the pipe (its read end) holds, waiting for room
    // as Send: 1 when all went out, 0 on failure (Send's texts in error);
    // kSpliceRefused (nothing sent) on a TLS socket or when the kernel
    // refuses the splice. Bytes sent grows by each part that leaves.
    i32 SendFromPipe(i32 pipeRead, u32 length, FX_MediaError* error);

    // --- TLS on the connected socket (FNetworkTls.cpp) ---
    // Client handshake. With verify the server's certificate must lead to a
    // trusted certificate of the system and carry peerName (a host name or
    // address; null: the peer's address). Failure: "error while
    // SSL-connecting", the socket stays plain.
    void SslConnect(const char* peerName = nullptr, bool verify = true);
    // Server handshake with the caller's context (it stays the caller's).
    // Failure: "error while SSL-accepting", the socket stays plain.
    void SslAccept(ssl_ctx_st* context);
    // The transfers of a socket in TLS mode, as Recv and Send: -1 "error
    // while SSL-receiving", 0 "SSL-closed while receiving" (closed-by-peer
    // 0); a send that fails without a transport error records "error while
    // SSL-sending".
    i32 SslRecv(void* buffer, u32 size, FX_MediaError* error);
    i32 SslSend(const void* data, u32 length, FX_MediaError* error);
    bool IsTls() const { return m_ssl != nullptr; }
    // Decrypted bytes the TLS session holds that no read has taken yet (a
    // read smaller than a record leaves the rest there, where no wait on
    // the descriptor sees it); 0 while plain.
    u32 GetTlsPending() const;

    // --- Options and addresses ---
    // SO_LINGER on with 0 s (close sends a reset), only when open.
    void SetAbortiveClose();
    // IP_MTU_DISCOVER = IP_PMTUDISC_DONT.
    void DisablePathMtuDiscovery();
    // getsockname / getpeername into the local / peer address; 1 or 0.
    i32 GetLocalAddress();
    i32 GetPeerAddress();

    // Waits up to timeout ms (INFINITE: no limit) for the direction; one of
    // the kWait results (the select form may give 4 when the socket is also
    // in the exception set); kWaitError when no socket is open.
    // On a thread that runs a session (SessionWake), a session asked to end
    // meanwhile ends the wait at once with kWaitError: the socket is shut
    // down. Its connects, receives and sends then fail with GaveWayText(),
    // and a receive never takes the shut-down socket's end for the peer's.
    i32 WaitReady(u32 timeout, Direction direction);
    // "session ended: it gave way to another client"
    static const char* GaveWayText() { return "session ended: it gave way to another client"; }

    // --- Transparent binding (foreign source addresses) ---
    // Binds the socket to a foreign IPv4 source; with applyOffset the
    // client-port offset is added to its port. "Failed to bind local port
    // (TPROXY)", "TPROXY_ASSIGN failed for %s:%d (TPROXY)". The source
    // becomes the local address.
    void SetTransparentSource(const FSockAddr& source, bool applyOffset);
    // The same for IPv6: "TPROXY V2 can only use IPV4" below IP_TRANSPARENT
    // support.
    void SetTransparentSource6(const FSockAddr& source, bool applyOffset);
    // A listening socket whose local side is the foreign source (address and
    // port are not bound). "ITP_LISTEN failed (TPROXY)" with version 2.
    void ListenTransparent(u32 address, u16 port, const FSockAddr& source, bool noOffset);
    // Creates the socket for a connect (IPv4 / IPv6) and, with a source and
    // transparent-proxy support, binds it to the source (offset applied).
    // "ITP_CONNECT failed (TPROXY)" with version 2.
    void ConnectTransparent(const FSockAddr* source);
    void ConnectTransparent6(const FSockAddr* source);

    // --- State ---
    bool IsOpen() const { return m_fd >= 0; }
    i32 GetDescriptor() const { return m_fd; }
    bool IsDatagram() const { return m_datagram; }
    u64 GetBytesReceived() const { return m_bytesReceived; }
    u64 GetBytesSent() const { return m_bytesSent; }
    u32 GetConnectTimeout() const { return m_connectTimeout; }
    u32 GetReceiveTimeout() const { return m_receiveTimeout; }
    u32 GetSendTimeout() const { return m_sendTimeout; }
    void SetConnectTimeout(u32 ms) { m_connectTimeout = ms; }
    void SetReceiveTimeout(u32 ms) { m_receiveTimeout = ms; }
    // A point in time (GetTickCount64) after which no receive waits any
    // longer, whatever the receive time-out; 0: none.
    void SetReceiveDeadline(u64 tickMs) { m_receiveDeadline = tickMs; }
    void SetSendTimeout(u32 ms) { m_sendTimeout = ms; }
    // A point in time (GetTickCount64) after which no send waits any
    // longer, whatever the send time-out: a peer that reads slowly, or not
    // at all, cannot stretch a send beyond it. 0: none.
    void SetSendDeadline(u64 tickMs) { m_sendDeadline = tickMs; }
    const FSockAddr& GetLocal() const { return m_local; }
    const FSockAddr& GetPeer() const { return m_peer; }
    // Always empty: no code fills it.
    const FSockAddr& GetForward() const { return m_forward; }
    // Where an intercepted connection was meant to go; empty when direct.
    const FSockAddr& GetOriginalDestination() const { return m_originalDest; }
    const ListenerEntry* GetListenerEntry() const { return m_listenerEntry; }
    void SetListenerEntry(const ListenerEntry* entry) { m_listenerEntry = entry; }

protected:
    [[noreturn]] void Throw(const char* text) const;
    [[noreturn]] void ThrowFormat(const char* format, ...) const __attribute__((format(printf, 2, 3)));

private:
    // The share of the client whose session opens a socket
    // (ClientSocketShare.h): ChargeSocket books a place before the socket
    // opens ("the client holds its share of the proxy's connections" when
    // refused), NameCharged names the socket to the pool once it is open,
    // and ReleaseCharge gives the place back before the socket closes.
    void ChargeSocket();
    void NameCharged();
    void ReleaseCharge();
    // The connect wait and the local address read, up to two rounds.
    void FinishConnect(const FSockAddr& target);
    // Stores target as peer and reads the local address; false when that
    // read fails.
    bool OnConnected(const FSockAddr& target);
    // Closes the descriptor without throwing.
    void CloseQuietly();
    // recv with MSG_DONTWAIT and flags, retried on EINTR: TryRecv's results,
    // nothing counted.
    i32 ReceiveNow(void* buffer, u32 size, int flags);
    // Finds the original destination of a connection accepted on listener.
    void DetectInterception(const FNetwork& listener);
    // Binds the socket to a local port of the version-2 interface.
    void BindTproxyV2Port();
    // Version 2 only: operation 4 with the flag, else throws text.
    void SetTproxyFlags(u32 flags, const char* text);
    void ConnectAddressFamily(const FSockAddr& target, const FSockAddr* source, bool noWait, bool v6);

    i32 WaitPoll(u32 timeout, Direction direction);
    i32 WaitSelect(u32 timeout, Direction direction);
    // Clears the select sets up to the descriptor and sets its bit in both;
    // makes the sets at the first call. False when there is no memory for
    // them.
    bool PrepareSelectBits();

    i32 m_fd = -1;
    // Its place in the client's share while the socket is open (made at the
    // first charge, owned; null: never charged).
    SharePlace* m_charge = nullptr;
    static constexpr u32 kSelectWords = kSelectSetBits / 64;
    // Select only: the wanted direction's set, then the exception set,
    // kSelectWords each. Made when first needed, so that sockets waiting
    // with poll (thousands of idle keep-alive connections) carry none.
    u64* m_selectSets = nullptr;
    // Waits with poll on the one descriptor (the epoll method: no select
    // limit, and no wait descriptor of its own per socket), else with select.
    bool m_pollWait = false;
    bool m_datagram;
    u64 m_bytesReceived = 0;
    u64 m_bytesSent = 0;
    u32 m_connectTimeout = kDefaultConnectTimeout;
    u32 m_receiveTimeout = kDefaultReceiveTimeout;
    u64 m_receiveDeadline = 0;
    // The receive time-out, cut short by the deadline.
    u32 ReceiveWait() const;
    // The wait of a send: the send time-out, cut at the send deadline.
    u32 SendWait() const;
    // Waits up to SendWait for room to send: true when there is; else
    // false with the reason recorded in error (Send's texts).
    bool WaitForSendRoom(FX_MediaError* error);
    // Waits up to ReceiveWait for bytes to read: true when there are; else
    // false with the reason recorded in error (Recv's texts).
    bool WaitForReceive(FX_MediaError* error);
    // A receive that read nothing: -1 when the socket was shut down
    // because the session gave way (a failure, never the end of what the
    // peer sent), else 0 with "closed while receiving".
    i32 ReceiveEnded(FX_MediaError* error);
    // Records text (and whether the peer closed) in error, when given.
    static void Fail(FX_MediaError* error, const void* source, const char* text, bool closedByPeer = false);
    // Send over at most kMaxSendVector pieces with sendmsg
    // (FNetworkGather.cpp): 1 when all went out (bytes sent grows by their
    // sum), 0 on failure with Send's texts.
    static constexpr u32 kMaxSendVector = 16;
    i32 SendGathered(const SendPiece* pieces, u32 count, FX_MediaError* error);
    u32 m_sendTimeout = kDefaultSendTimeout;
    u64 m_sendDeadline = 0;
    FSockAddr m_local;
    FSockAddr m_peer;
    FSockAddr m_forward;
    FSockAddr m_originalDest;
    const ListenerEntry* m_listenerEntry = nullptr;
    RecvOp m_recvOp;
    SendOp m_sendOp;
    friend struct FNetworkTlsTransport;
    ssl_st* m_ssl = nullptr;                 // TLS session, owned; null while plain
    FX_MediaError* m_pendingError = nullptr;  // record of the TLS transfer in progress

    // Runs one handshake on a new session of context; see SslConnect.
    void SslHandshake(ssl_ctx_st* context, bool client, const char* peerName, const char* failure);
    // Frees the TLS session (FNetworkTls.cpp).
    void FreeTls();
    // Frees the own session and takes other's, whose transport now reads and
    // writes this object.
    void TakeTls(FNetwork& other);
};
