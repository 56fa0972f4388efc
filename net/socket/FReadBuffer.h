#pragma once
// FReadBuffer: the line and block reader that the gateways put in front of
// an FNetwork. Lines are returned in place, without copying, so a line must
// fit into the 16384-byte buffer; a longer one throws "Maximum line-length
// reached" through the socket. The bytes come from network peers: nothing is
// assumed about them beyond the length cap.
//
// Bytes read from the medium elsewhere (Put) may be more than the buffer
// holds: the rest waits in a block of its own and is handed out before
// anything the medium itself gives, as if the medium gave it again.

#include "core/errors/FX_NetworkError.h"
#include "core/winport/WinTypes.h"

class FNetwork;

class FReadBuffer {
public:
    static constexpr u32 kCapacity = 16384;

    // Empty buffer over medium (not owned; it must outlive the reader).
    explicit FReadBuffer(FNetwork* medium);
    virtual ~FReadBuffer();

    FReadBuffer(const FReadBuffer&) = delete;
    FReadBuffer& operator=(const FReadBuffer&) = delete;

    // Copies what is buffered (at most n), then, when more is wanted, makes
    // one read on the socket for the rest and returns the sum. A failing
    // read is thrown on when nothing had been copied; otherwise the copied
    // count is returned and the failure is thrown by the next call that
    // would read from the socket.
    u32 Read(void* buffer, u32 n);
    // Makes at least n unread bytes available (n at most the capacity) and
    // returns a pointer to them; the read position moves past them. The
    // pointer stays valid until the next call on this reader.
    const u8* Require(u32 n);
    // Reads until the character c is buffered and returns the start of the
    // text before it.
    // Without end: c (and a CR directly before it) become zero bytes, the
    // read position moves past c: the result is a zero-terminated line
    // without its CR LF.
    // With end: *end points at c, or at the CR before it when the text is
    // longer than one byte and ends in CR; nothing is changed and the read
    // position stays.
    char* ReadUntilChar(char c, char** end = nullptr);

    // Unread bytes in the buffer.
    u32 GetBuffered() const { return m_fill - m_pos; }
    // The unread bytes in the buffer (GetBuffered of them), left unread.
    const u8* PeekBuffered() const { return m_buffer + m_pos; }
    // Every unread byte: those in the buffer and those put behind it that
    // did not fit. Nothing of it needs the medium.
    u32 GetUnread() const { return GetBuffered() + (m_extraCount - m_extraPos); }
    // Copies the first unread bytes (at most n) to out and returns their
    // count; consume says whether they are read or left unread. Never reads
    // the medium.
    u32 CopyUnread(void* out, u32 n, bool consume);
    // One socket read that adds to the unread bytes; throws like
    // ReadUntilChar (close, time-out, and a buffer full of unread bytes as a
    // line too long). Earlier pointers into the buffer become invalid.
    void ReadMore() { Fill(); }
    // True when the unread bytes hold c: ReadUntilChar(c) will not wait.
    bool HasBuffered(char c) const;
    // Adds n bytes that were read from the medium elsewhere behind the
    // unread ones, any number of them: what the buffer does not hold is
    // copied into a block of its own. Earlier pointers into the buffer
    // become invalid. False (nothing added) when no memory is left.
    bool Put(const u8* data, u32 n);

private:
    // Makes room at the end of a full buffer: moves the unread bytes to the
    // front, or, when they fill it from the start, reports the line as too
    // long (throws).
    void MakeRoom();
    // One socket read into the free space.
    void Fill();
    void Consume(u32 n);
    // Drops the first n bytes put behind the buffer (at most all of them).
    void SkipExtra(u32 n);
    // One read on the medium; throws a failure remembered by Read first.
    u32 MediumRead(void* buffer, u32 n);

    FNetwork* m_medium;
    // Bytes put behind the buffer (new[]), handed out from m_extraPos on.
    u8* m_extra = nullptr;
    u32 m_extraPos = 0;
    u32 m_extraCount = 0;
    u32 m_pos = 0;
    u32 m_fill = 0;
    FX_NetworkError m_pendingError;  // a failure that Read held back
    bool m_hasPendingError = false;
    u8 m_buffer[kCapacity];
};
