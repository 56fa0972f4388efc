#pragma once
// A read-only mapping of a file the engine scans, so that the scan reads
// the file's cached pages in place instead of copying each byte out of
// them first. The file's owner may truncate it while it is mapped: reading
// a page past the new end raises SIGBUS, which this module's handler
// answers by putting a page of zeros in its place and marking the mapping
// damaged, so the scan runs to its end and the caller reports the object
// unreadable. A SIGBUS outside the engine's mappings goes on to the handler
// installed before, or takes its default action.

#include "core/winport/WinTypes.h"

class CQ7MappedFile {
public:
    CQ7MappedFile() = default;
    CQ7MappedFile(const CQ7MappedFile&) = delete;
    CQ7MappedFile& operator=(const CQ7MappedFile&) = delete;
    // Unmaps.
    ~CQ7MappedFile();

    // Maps the first length bytes of fd (length > 0, not past the file's end
    // as the caller found it). False, with nothing mapped, when the kernel
    // refuses the mapping or every guard slot is taken: the caller reads the
    // file instead. The descriptor's position is not moved.
    bool Map(int fd, u64 length);

    const u8* Data() const { return m_data; }
    u64 Length() const { return m_length; }
    // True when a page was gone under the reader (the file was truncated):
    // the bytes read from it were zeros, not the file's.
    bool Damaged() const;

private:
    u8* m_data = nullptr;
    u64 m_length = 0;
    u32 m_slot = 0;
};
