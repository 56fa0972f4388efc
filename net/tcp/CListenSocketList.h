#pragma once
// CListenSocketList: the listening TCP sockets of the SMTP receiver and the
// wait that accepts on any of them, interrupted by extra event handles.
// Addresses and ports are in network byte order. Used by one thread.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

class CListenSocketList {
public:
    // AcceptAny results besides k + 1 for extra handle k.
    static constexpr i32 kAccepted = 0;
    static constexpr i32 kTimedOut = 258;
    static constexpr i32 kWaitError = -1;

    struct Listener {
        u32 address;
        u16 port;
        i32 socket;
    };

    CListenSocketList() = default;
    // CloseAll, then frees both arrays.
    ~CListenSocketList();
    CListenSocketList(const CListenSocketList&) = delete;
    CListenSocketList& operator=(const CListenSocketList&) = delete;

    // Opens a listening socket on address:port (the system's largest
    // backlog, SO_REUSEADDR, non-blocking, close-on-exec) and adds it. 1, or
    // 0 with the socket closed, the list unchanged and the reason in *error
    // (may be null):
    // "error create socket. (errorcode %d)", "error bind socket to
    // address(%d.%d.%d.%d:%d). (errorcode %d,%d)", "error listen on socket.
    // (errorcode %d)" or "error call ioctlsocket. (errorcode %d)".
    int AddListener(u32 address, u16 port, FString_G* error);
    // Closes every listener and the wait objects.
    void CloseAll();
    // Replaces the extra wait handles by the given ones (count of them);
    // only while no listener exists. False otherwise.
    bool SetItems(const HANDLE* handles, u32 count);
    // Index of the listener on address:port, -1 when none.
    i32 Find(u32 address, u16 port) const;

    // Waits up to timeoutMs for a connection on any listener, looking at the
    // extra handles every 500 ms: kAccepted with the accepted socket (still
    // blocking), its peer and the listener's address; k + 1 when extra
    // handle k is set; kTimedOut; kWaitError.
    i32 AcceptAny(u32 timeoutMs, i32* socket, u32* peerAddr, u16* peerPort, u32* listenAddr, u16* listenPort);

    u32 GetCount() const { return m_count; }
    const Listener* Get(u32 i) const { return i < m_count ? m_listeners[i] : nullptr; }

private:
    // Appends to a pointer array growing by 16; false when it cannot grow.
    template <typename T> static bool Append(T**& items, u32& count, u32& capacity, T* item);
    bool Accept(Listener* listener, i32* socket, u32* peerAddr, u16* peerPort, u32* listenAddr, u16* listenPort);

    HANDLE* m_items = nullptr;
    u32 m_itemCount = 0;
    u32 m_itemCapacity = 0;
    Listener** m_listeners = nullptr;
    u32 m_count = 0;
    u32 m_capacity = 0;
    i32 m_epoll = 0;       // 0 until the first listener; -1 select mode
    u64* m_selectBits = nullptr;
    i32 m_highest = -1;
};
