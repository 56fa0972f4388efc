#pragma once
// CTcpConnection: a TCP socket seen as a CMyStream, with 64 KiB buffers in
// both directions, line reading and formatted output. Every transfer waits
// at most the I/O time-out and ends early when the stop event is set.
// Connects are non-blocking and bounded the same way; a refused connect ends
// the attempt. Failures are results (false, 0) with the system error number
// in the last-error field; nothing is logged here.
//
// Addresses and ports are in network byte order. Peers are untrusted: the
// reply reader caps lines at 1023 bytes.

#include "core/winport/WinTypes.h"
#include "net/tcp/CSocketWait.h"
#include "streams/stream/CMyStream.h"

class CMyStringListT;

class CTcpConnection : public CMyStream {
public:
    // Option bits.
    static constexpr u8 kBindHighPort = 1;     // local port from the process-wide counter
    static constexpr u8 kBindTransparent = 2;  // IP_TRANSPARENT on the given source
    static constexpr u32 kDefaultTimeoutMs = 180000;

    // Closed; buffers of 65536 bytes as bufferFlags says (CMyStream flags).
    explicit CTcpConnection(u32 bufferFlags);
    ~CTcpConnection() override;

    // One timed read with the stop event and the I/O time-out.
    u32 RawRead(void* buffer, u32 size) override;
    // Writes all of data; last error 0 when everything went out.
    u32 RawWrite(const void* data, u32 length) override;
    bool RawSetEnd() override { return false; }
    bool RawSeek(i64 offset, u64* newPos, u32 whence) override;
    bool IsOpen() override { return m_socket != -1; }

    // Flushes, then closes an open socket and forgets the peer.
    void Close();
    // Takes over an accepted socket: non-blocking, close-on-exec, its peer;
    // timeoutMs 0 keeps the current time-out.
    void Attach(i32 socket, u32 peerAddr, u16 peerPort, HANDLE stopEvent, u32 timeoutMs);
    // Connects to addr:port, from srcAddr:srcPort when either is not 0 (a
    // source port of 65535 lets the system choose). False with the error in
    // the last-error field.
    bool ConnectIPv4(u32 addr, u16 port, u32 srcAddr, u16 srcPort);
    // Resolves host ("name[:port]", ResolveHostIPv4) and connects; source is
    // "a.b.c.d[:port]" or null.
    bool Connect(const char* host, u16 port, const char* source);

    // The local address (port into *port when not null); 0 on failure.
    u32 GetLocalAddress(u16* port);
    // SO_LINGER on (ms / 1000 seconds) or off; -1 without a socket.
    int SetLinger(bool on, u32 ms);
    // At most n bytes without waiting: buffered ones, else what the socket
    // holds; 0 when nothing is there.
    u32 ReadAvailable(void* buffer, u32 n);
    // A read with timeoutMs in place of the I/O time-out; 0 ms: ReadAvailable.
    u32 ReadWithTimeout(void* buffer, u32 n, u32 timeoutMs);
    // Reads one SMTP reply (continuation lines "NNN-"). The lines go into
    // buffer (size bytes, at least 1024), joined by CR LF (join) or a blank;
    // when fewer than 1024 bytes would remain, the next line overwrites the
    // last. With keywords, the text of every line after the first (after the
    // code and any blanks, tabs and dashes) is added. Returns the code of
    // the last line, -1 when a line of 2 characters or less, or nothing,
    // arrives.
    i32 ReadSmtpReply(char* buffer, bool join, u32 size, CMyStringListT* keywords);

    void SetTimeout(u32 ms) { m_timeoutMs = ms; }
    u32 GetTimeout() const { return m_timeoutMs; }
    void SetStopEvent(HANDLE event) { m_stopEvent = event; }
    void SetOptions(u8 options) { m_options = options; }
    u32 GetLastError() const { return m_lastError; }
    u32 GetPeerAddress() const { return m_peerAddr; }
    u16 GetPeerPort() const { return m_peerPort; }
    const char* GetPeerText() const { return m_peerText; }
    i32 GetSocket() const { return m_socket; }

private:
    // Waits for the non-blocking connect of fd; 0 or the error number.
    int FinishConnect(i32 fd);
    void ForgetPeer();

    u32 m_timeoutMs = kDefaultTimeoutMs;
    HANDLE m_stopEvent = INVALID_HANDLE_VALUE;
    i32 m_socket = -1;
    CSocketWait m_wait;
    u32 m_lastError = 0;
    u32 m_peerAddr = 0;
    u16 m_peerPort = 0;
    u8 m_options = 0;
    char m_peerText[16] = {};
};

// Formats into at most 4094 bytes (the system's printf engine), appends
// CR LF and writes the line; the stream's Write result.
u32 WriteLineCRLF(CMyStream* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The next port of the process-wide high-port counter (5001 to 65533).
u16 NextHighPort();
