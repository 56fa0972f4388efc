#pragma once
// A stream over a file handle of the portability layer: spool, download,
// quarantine, store, configuration and report files. One shared 64 KiB buffer
// serves reads and writes. The stream owns its handle unless the open flags
// carry kNotOwned; closing writes out buffered bytes first.

#include "streams/stream/CMyStream.h"

class CMyStreamHandle : public CMyStream {
public:
    // Open flags.
    static constexpr u32 kNotOwned = 0x04000000;       // Close leaves the handle open
    static constexpr u32 kDeleteOnClose = 0x80000000;  // named streams delete their file

    // Flags of OpenWithFlags besides the disposition in bits 0 to 2.
    static constexpr u32 kOpenDispositionMask = 0x7;
    static constexpr u32 kOpenNoSharing = 0x02000000;
    static constexpr u32 kOpenFixSlashes = 0x08000000;    // '\' to '/', "//" to "/"
    static constexpr u32 kOpenReadOnlyFallback = 0x10000000;
    static constexpr u32 kOpenCreateParents = 0x20000000;

    static constexpr u32 kBufferSize = 65536;

    // Wraps handle (may be INVALID_HANDLE_VALUE) with one shared 64 KiB buffer.
    CMyStreamHandle(HANDLE handle, u32 openFlags);
    // No handle, open flags 0; the buffers as CMyStream makes them.
    CMyStreamHandle(u32 flags, u32 readCapacity, u32 writeCapacity);
    // Opens or creates path for reading and appending (positioned at its
    // end). The stream stays closed when the file cannot be opened or path
    // is null.
    explicit CMyStreamHandle(const char* path);
    explicit CMyStreamHandle(const wchar_t* path);
    ~CMyStreamHandle() override;

    // One read(); 0 at the end of the file or on failure.
    u32 RawRead(void* dst, u32 count) override;
    // Writes until all count bytes are written or write() fails; returns the
    // bytes written, so a short count always means failure.
    u32 RawWrite(const void* src, u32 count) override;
    bool RawSetEnd() override;
    bool RawSeek(i64 offset, u64* newPos, u32 whence) override;
    bool IsOpen() override { return m_handle != INVALID_HANDLE_VALUE; }

    // File-name hooks: nothing in this class; the named streams keep a name.
    virtual void SetFileNameW(const wchar_t*) {}
    virtual void SetFileName(const char*) {}
    // Writes out buffered bytes, closes the handle unless kNotOwned, and
    // leaves the stream closed. False when the write-out wrote short or the
    // close failed; true (nothing done) on a closed stream.
    virtual bool Close();

    // Close, then store handle and open flags; the position is the handle's.
    void Attach(HANDLE handle, u32 openFlags);

    // Closes the stream and opens path with the disposition of flags bits 0
    // to 2 (CREATE_NEW ... TRUNCATE_EXISTING), read-write first. kOpenFixSlashes
    // rewrites the path first; kOpenReadOnlyFallback retries an existing file
    // read-only; kOpenCreateParents creates missing parent directories once
    // when the first try fails for them. The handle is owned; of the flags
    // only kDeleteOnClose is kept as open flag. Positioned at 0.
    bool OpenWithFlags(u32 flags, const char* path);
    // Closes the stream and opens an existing file read-only at position 0.
    bool OpenSequentialRead(const char* path);

    HANDLE m_handle = INVALID_HANDLE_VALUE;
    u32 m_openFlags = 0;
};
