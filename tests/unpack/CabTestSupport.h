#pragma once
// Helpers of the cabinet tests: SHA-256 of extracted data, a reader opened
// directly (also in search mode), and a small cabinet writer for cases that
// no tool makes (bad headers, checksums, hand-made LZX streams).

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "UnpackTestSupport.h"
#include "unpack/cab/CUnpackCAB.h"
#include "unpack/cab/CabRecords.h"

namespace cabtest {

using unpacktest::Bytes;

inline std::string Sha256Hex(const Bytes& data) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; i++) out += kHex[digest[i] >> 4], out += kHex[digest[i] & 15];
    return out;
}

// A reader over bytes held in memory; search mode when startOffset != 0.
struct CabReader {
    unpacktest::MemArchive data;
    CUnpackCAB reader{&data.stream};
    u64 count = 0;
    i32 rc;
    explicit CabReader(const Bytes& content, u64 startOffset = 0) : data(content) {
        reader.SetStartOffset(startOffset);
        rc = reader.Open(&count);
    }
    std::string Name(u64 i) { return unpacktest::Narrow(reader.GetItem(i)->name); }
    i32 Extract(u64 i, Bytes* out) {
        unpacktest::MemArchive o;
        u32 crc = 1, kind = 0;
        i32 r = reader.Extract(i, &o.stream, &crc, &kind);
        EXPECT_EQ(crc, 0u);
        *out = o.Content();
        return r;
    }
};

inline void Put16(Bytes* b, size_t at, u32 v) {
    (*b)[at] = char(v);
    (*b)[at + 1] = char(v >> 8);
}
inline void Put32(Bytes* b, size_t at, u32 v) {
    Put16(b, at, v);
    Put16(b, at + 2, v >> 16);
}
inline void Add16(Bytes* b, u32 v) { b->push_back(char(v)), b->push_back(char(v >> 8)); }
inline void Add32(Bytes* b, u32 v) { Add16(b, v), Add16(b, v >> 16); }

// One cabinet of one folder. blocks: each block's compressed bytes with its
// uncompressed size; files: name, length, offset in the folder.
struct CabSpec {
    struct Block {
        Bytes data;
        u32 unpacked;
    };
    struct File {
        std::string name;
        u32 length;
        u32 offset;
        u16 folder = 0;
    };
    u16 type = 0;  // compression type
    std::vector<Block> blocks;
    std::vector<File> files;
    bool checksums = true;
    u16 setIndex = 0;
    u16 flags = 0;
    std::vector<std::string> names;  // previous/next cabinet and disk names as the flags say
};

// Stored blocks of 32,768 bytes cut from content.
inline std::vector<CabSpec::Block> StoredBlocks(const Bytes& content) {
    std::vector<CabSpec::Block> blocks;
    for (size_t at = 0; at < content.size(); at += 32768) {
        Bytes part = content.substr(at, 32768);
        blocks.push_back({part, u32(part.size())});
    }
    return blocks;
}

inline Bytes BuildCab(const CabSpec& spec) {
    Bytes h(36, '\0');
    memcpy(h.data(), "MSCF", 4);
    h[24] = 3, h[25] = 1;
    Put16(&h, 26, 1);
    Put16(&h, 28, u32(spec.files.size()));
    Put16(&h, 30, spec.flags);
    Put16(&h, 32, 0x1234);
    Put16(&h, 34, spec.setIndex);
    for (const std::string& n : spec.names) h += n, h.push_back('\0');
    size_t folderAt = h.size();
    h += Bytes(8, '\0');
    Put32(&h, 16, u32(h.size()));
    for (const CabSpec::File& f : spec.files) {
        Add32(&h, f.length);
        Add32(&h, f.offset);
        Add16(&h, f.folder);
        Add16(&h, 0x5821), Add16(&h, 0x6000), Add16(&h, 0x20);
        h += f.name, h.push_back('\0');
    }
    Put32(&h, folderAt, u32(h.size()));
    Put16(&h, folderAt + 4, u32(spec.blocks.size()));
    Put16(&h, folderAt + 6, spec.type);
    for (const CabSpec::Block& b : spec.blocks) {
        Bytes sizes;
        Add16(&sizes, u32(b.data.size()));
        Add16(&sizes, b.unpacked);
        u32 sum = 0;
        if (spec.checksums) {
            const u8* d = reinterpret_cast<const u8*>(b.data.data());
            sum = CabChecksum(reinterpret_cast<const u8*>(sizes.data()), 4, CabChecksum(d, u32(b.data.size()), 0));
        }
        Add32(&h, sum);
        h += sizes + b.data;
    }
    if (h.size() < 128) h += Bytes(128 - h.size(), '\0');  // a cabinet is at least 128 bytes
    Put32(&h, 8, u32(h.size()));
    return h;
}

}  // namespace cabtest
