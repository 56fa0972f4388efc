#pragma once
// CSocketWait: waits for one socket to become readable or writable, with
// epoll where the system has it (NetEnvironment.h decides) or select, and
// the timed transfers built on it: a read or write on a non-blocking socket
// that waits in steps of 500 ms, gives up after its time-out (monotonic
// clock, milliseconds) and ends early when a stop event is set.

#include "core/winport/WinTypes.h"

class CSocketWait {
public:
    static constexpr u32 kSelect = 1;
    static constexpr u32 kEpoll = 2;

    CSocketWait() = default;
    ~CSocketWait();
    CSocketWait(const CSocketWait&) = delete;
    CSocketWait& operator=(const CSocketWait&) = delete;

    // Releases what the object held, then waits on fd (-1: none) with the
    // given kind; epoll stays only when the system uses it and epoll_create
    // succeeds, otherwise select.
    void Init(i32 fd, u32 kind);
    // Waits up to ms (INFINITE: no limit) for readability, or writability
    // with write. 1 ready, 0 time-out, -1 error (also without a socket).
    i32 Wait(u32 ms, bool write);
    // Bytes readable now (FIONREAD); 0 without a socket or on error.
    u32 AvailableBytes();

    // One timed transfer: the bytes moved, 0 on failure with errno telling
    // why (ETIMEDOUT after timeoutMs without progress, EINTR when stopEvent
    // was set, 0 at the peer's end of stream). stopEvent null or all-ones:
    // none.
    u32 Read(HANDLE stopEvent, u32 timeoutMs, void* buffer, u32 size);
    u32 Write(HANDLE stopEvent, u32 timeoutMs, const void* data, u32 length);
    // Repeat Read / Write until size bytes moved or a call gives 0; the
    // total.
    u32 ReadAll(HANDLE stopEvent, u32 timeoutMs, void* buffer, u32 size);
    u32 WriteAll(HANDLE stopEvent, u32 timeoutMs, const void* data, u32 length);

    i32 GetDescriptor() const { return m_fd; }
    u32 GetKind() const { return m_kind; }

private:
    // Waits for the socket in 500 ms steps until ready (true) or failed
    // (false, errno set).
    bool WaitStep(HANDLE stopEvent, u64 deadline, bool write);
    void Release();

    u32 m_kind = 0;
    u8* m_selectBits = nullptr;
    i32 m_registered = -1;  // epoll: -1 none, 0 read, 1 write
    i32 m_epoll = -1;
    i32 m_fd = -1;
};

// True when the handle names an event that is set (a zero wait on it).
bool IsStopEventSet(HANDLE stopEvent);
