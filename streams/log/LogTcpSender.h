#pragma once
// Delivery of remote log packets to one TCP receiver. Writers only queue a
// copy of the packet and return; a sender thread of its own connects (with a
// bounded connect time-out), sends with the send time-out and drops what it
// cannot deliver, so a slow or dead receiver never holds up a log writer.
// The receiver address comes from the configuration.

#include <pthread.h>

#include "core/winport/WinTypes.h"

class CLogTcpSender {
public:
    // Packets waiting at most; more are dropped and counted.
    static constexpr u32 kQueueSlots = 1024;

    CLogTcpSender();
    // Stops the thread (a send or connect in progress is cut short) and frees
    // the queued packets.
    ~CLogTcpSender();
    CLogTcpSender(const CLogTcpSender&) = delete;
    CLogTcpSender& operator=(const CLogTcpSender&) = delete;

    // Sets the receiver (network byte order), closes an open connection so
    // the next packet connects anew, clears the retry pause and starts the
    // sender thread when it is not running. False when the thread cannot be
    // started.
    bool Start(u32 addr, u16 port, u32 sendTimeoutMs, u32 retryPauseMs);
    // Queues a copy of length bytes; never waits for the network. False (and
    // the drop counter raised) when the queue is full or memory runs out.
    bool Post(const void* data, u32 length);
    // Packets dropped so far: queue full, not connected within the retry
    // pause, or a send that failed twice.
    u64 Dropped() const;
    // Packets sent whole so far.
    u64 Sent() const;

private:
    struct Packet {
        u8* data;
        u32 length;
    };

    static void* ThreadEntry(void* self);
    void Run();
    // Sends one packet; connects first when needed. True when delivered.
    bool Deliver(const Packet& packet, u32 addr, u16 port, u32 sendTimeoutMs, u32 retryPauseMs);
    bool Connect(u32 addr, u16 port, u32 sendTimeoutMs);
    // Waits until the socket can take more bytes, at most timeoutMs; false on
    // time-out, error or stop.
    bool WaitWritable(u32 timeoutMs);
    void CloseSocket();

    mutable pthread_mutex_t m_mutex;
    pthread_cond_t m_wake;
    pthread_t m_thread{};
    bool m_running = false;
    bool m_stop = false;
    // Set by Start: the thread closes its socket before the next packet.
    bool m_reset = false;
    u32 m_addr = 0;
    u16 m_port = 0;
    u32 m_sendTimeout = 2000;
    u32 m_retryPause = 10000;
    Packet m_queue[kQueueSlots];
    u32 m_head = 0;
    u32 m_count = 0;
    u64 m_dropped = 0;
    u64 m_sent = 0;
    // Signalled by the destructor to cut a wait on the socket short.
    int m_stopFd = -1;
    // Thread-only state.
    int m_socket = -1;
    // Milliseconds since 1601-01-01; no connection is tried before it.
    u64 m_nextConnect = 0;
};
