#pragma once
// Watches a stream that arrives piece by piece, however it is cut, for the
// first archive start that FindArchiveStart finds in the whole. Bytes are
// judged a window at a time; the last bytes of a window (and a header still
// undecided) wait for the next, so that a start cut by a seam is judged
// whole. A start is thus reported up to kWindow bytes after it arrived:
// callers hold back more than that.

#include "core/winport/WinTypes.h"

class ArchiveStartWatch {
public:
    ArchiveStartWatch() = default;
    ~ArchiveStartWatch();
    ArchiveStartWatch(const ArchiveStartWatch&) = delete;
    ArchiveStartWatch& operator=(const ArchiveStartWatch&) = delete;

    // Starts watching from stream offset 0 on; false without memory.
    bool Start();
    bool IsOn() const { return m_bytes != nullptr; }
    // The next count bytes of the stream. True once an archive start was
    // found (then or before).
    bool Feed(const u8* bytes, u32 count);
    // Nothing follows: what waited is judged as the stream's end.
    bool Finish();
    bool Found() const { return m_found; }
    // The stream offset of the archive start found.
    u64 At() const { return m_at; }
    // The stream offset up to which no archive starts (the start found,
    // else the bytes judged so far).
    u64 ClearUpTo() const { return m_found ? m_at : m_offset; }
    // Takes an archive to start at offset: bytes that cannot be judged.
    void Assume(u64 offset) {
        if (!m_found) {
            m_found = true;
            m_at = offset;
        }
    }
    // Stops watching (the found start stays).
    void Stop();

    // What waits at most: a header check that needs more is taken for an
    // archive, and the scan decides.
    static constexpr u32 kWindow = 16384;

private:
    void Judge(bool complete);

    u8* m_bytes = nullptr;
    u32 m_length = 0;  // bytes waiting in m_bytes
    u64 m_offset = 0;  // the stream offset of m_bytes[0]
    bool m_found = false;
    u64 m_at = 0;
};
