#pragma once
// Hand-made signature-database containers for the container and builder
// tests: sections given as plain bytes, directory and header written here,
// so that a test can break any field it wants.

#include <cstring>
#include <string>
#include <vector>

#include "core/text/Checksum.h"
#include "unpack/vdb/VdbFormat.h"

namespace vdbtest {

struct Section {
    u16 id;
    std::string bytes;
    u32 flags = 0;
};

// A container with the sections in the given order, right behind the
// directory. entryCount overrides the header's count (-1: the real one).
inline std::string MakeContainer(const std::vector<Section>& sections, const char* magic = "Q7VDB",
                                 long entryCount = -1) {
    VdbHeader h{};
    strncpy(reinterpret_cast<char*>(h.magic), magic, 8);
    h.headerSize = kVdbHeaderSize;
    h.format = 256;
    h.version = 7;
    h.buildDate = 2026 << 16 | 1 << 8 | 2;
    h.buildTime = 3 << 16 | 4 << 8 | 5;
    h.entryCount = entryCount < 0 ? static_cast<u32>(sections.size()) : static_cast<u32>(entryCount);
    std::string dir, data;
    u32 offset = kVdbHeaderSize + kVdbEntrySize * static_cast<u32>(sections.size());
    for (const Section& s : sections) {
        VdbDirEntry e{s.id, static_cast<u32>(s.bytes.size()), offset + static_cast<u32>(data.size()), s.flags,
                      CksumBuffer(s.bytes.data(), s.bytes.size())};
        dir.append(reinterpret_cast<const char*>(&e), kVdbEntrySize);
        data += s.bytes;
    }
    h.fileSize = kVdbHeaderSize + static_cast<u32>(dir.size() + data.size());
    return std::string(reinterpret_cast<const char*>(&h), kVdbHeaderSize) + dir + data;
}

}  // namespace vdbtest
