#pragma once
// A handle stream that can map its file into memory, read-only, so reads,
// lines, ranges and checksums come straight from the mapping without a copy
// through a buffer. Files larger than the maximum given at construction, or
// ones that cannot be mapped, are read through the ordinary 64 KiB buffer.

#include "streams/stream/CMyStreamHandle.h"

class CMyStreamMapView : public CMyStreamHandle {
public:
    // Closed, unbuffered, not mapped. The caller stores a handle (Attach or
    // the public fields) and then calls Map.
    explicit CMyStreamMapView(u64 maxMapLength);
    // Unmaps without restoring, then closes as a handle stream.
    ~CMyStreamMapView() override;

    // Maps the whole file read-only at the stream's position; the buffers are
    // dropped while mapped. An empty file gives an empty view (true). False,
    // with one shared 64 KiB buffer again, when the stream is closed, the
    // file is larger than the maximum or mmap fails. writesAllowed lets a
    // write or set-end leave the mapping and go on as a handle stream.
    bool Map(bool writesAllowed);
    // Ends the mapping. With restore and writes allowed, the 64 KiB buffer
    // comes back and the handle is positioned where the mapping stood.
    // Returns whether munmap succeeded (true when nothing was mapped).
    bool Unmap(bool restore);
    bool IsMapped() const { return m_mapped; }

    u32 RawRead(void* dst, u32 count) override;
    // While mapped: 0 unless writes are allowed, which ends the mapping.
    u32 RawWrite(const void* src, u32 count) override;
    bool RawSetEnd() override;
    // While mapped: clamps to [0, length] and always succeeds.
    bool RawSeek(i64 offset, u64* newPos, u32 whence) override;
    u32 ComputeCksum(u32* size) override;
    u64 ComputeCrc() override;
    i32 ReadLine(char* text, bool noJoin, bool unused, u64 size) override;
    // While mapped: points into the mapping (*block null).
    u64 GetRange(u64 offset, const u8** data, u64 count, void** block) override;
    bool Close() override;

    u8* m_map = nullptr;        // null when not mapped or the view is empty
    u64 m_mapLength = 0;
    u64 m_mapPosition = 0;
    u64 m_maxMapLength;
    bool m_writesAllowed = false;

private:
    bool m_mapped = false;
};
