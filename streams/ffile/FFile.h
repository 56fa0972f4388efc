#pragma once
// FFile: a file descriptor with separate read and write positions, used as a
// media object beside the network socket and as the base of the dated debug
// log files. Its operations report through results; only OnLineTooLong
// throws. One thread uses an FFile at a time.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"
#include "streams/ffile/FBufferMedia.h"

class FFile : public FBufferMedia {
public:
    // Open mode bits: access, and the creation field (mask 0x1c).
    static constexpr u32 kRead = 1;
    static constexpr u32 kWrite = 2;
    static constexpr u32 kCreateMask = 0x1c;
    static constexpr u32 kOpenExisting = 4;      // callers use 4; any value not below opens only
    static constexpr u32 kCreateTruncate = 8;    // create, or empty an existing file
    static constexpr u32 kCreateExclusive = 12;  // fails when the file exists
    static constexpr u32 kCreateIfMissing = 16;

    // Descriptor -1, positions 0, empty name.
    FFile() = default;
    // Close, then the name goes.
    ~FFile() override;

    FFile(const FFile&) = delete;
    FFile& operator=(const FFile&) = delete;

    // Opens path with the access bits (read and write together: read-write;
    // neither: false) and the creation field of mode. Both positions become
    // 0 and the last operation a read. A new file gets permissions (less the
    // process's file-creation mask). The descriptor is close-on-exec. A
    // descriptor still open from before is closed first. On success the name
    // becomes path (empty for a null or empty path).
    bool Open(const char* path, u32 mode, u32 permissions = 0644);
    // True when already closed; otherwise closes (descriptor -1) and returns
    // whether close() succeeded.
    bool Close();
    // Takes over an open descriptor under name (closing one still open);
    // both positions become 0, as after Open.
    void Adopt(i32 fd, const char* name);
    // Gives up the descriptor without closing it: the caller owns it, the
    // object is closed. -1 when none was open.
    i32 Release();

    // One read() at the read position; a failure counts as 0 bytes. The read
    // position advances by the count.
    u32 Read(void* buffer, u32 count) override;
    // One write() at the write position. True when all count bytes were
    // written (the write position then advances by count); otherwise false
    // and the positions stay.
    bool Write(const void* data, u32 count) override;
    // Throws FX_NetworkError(this, "Maximum line-length reached").
    void OnLineTooLong() override;

    // Closes the descriptor when open, then removes the file of the stored
    // name; true for an empty name.
    bool Delete();
    // Renames the file of the stored name to newName (closing it first
    // unless keepOpen). With keepOpen and success the new name is stored.
    // Returns whether the rename succeeded.
    bool Rename(const char* newName, bool keepOpen);

    // fstat size, 0 on failure.
    u64 GetSize() const;
    // lseek(descriptor, offset, whence 0/1/2); the read and write positions
    // do not change.
    i64 Seek(i64 offset, u32 whence);
    // lseek(descriptor, 0, current).
    i64 Tell() const;
    // ftruncate result (0 on success).
    int Truncate(u64 length);

    bool IsOpen() const { return m_fd >= 0; }
    i32 GetDescriptor() const { return m_fd; }
    const FString_G& GetName() const { return m_name; }
    u64 GetReadPosition() const { return m_readPos; }
    u64 GetWritePosition() const { return m_writePos; }
    // Sets both positions (appending logs start at the end of the file). The
    // descriptor is moved there too.
    void SetPositions(u64 position);

private:
    static constexpr u32 kLastRead = 0;
    static constexpr u32 kLastWrite = 1;

    u64 m_readPos = 0;
    u64 m_writePos = 0;
    u32 m_lastOp = kLastRead;
    i32 m_fd = -1;
    u32 m_mode = 0;
    FString_G m_name;
};
