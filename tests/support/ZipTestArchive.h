#pragma once
// Test helpers for the ZIP entry reader: the entries of an archive made by a
// real tool (from its central directory and local headers), an in-memory
// stream that counts writes and can serve short reads, and one call that
// extracts an entry's data the way an unpacker would.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/zip/ZipEntryReader.h"
#include "streams/stream/CMyStream.h"

namespace ziptest {

using Bytes = std::vector<u8>;

inline u32 Le16(const Bytes& b, size_t at) { return b[at] | u32(b[at + 1]) << 8; }
inline u32 Le32(const Bytes& b, size_t at) { return Le16(b, at) | Le16(b, at + 2) << 16; }

struct Entry {
    std::string name;
    u32 method = 0;
    u16 flags = 0;
    u32 crc = 0;
    u64 compressedSize = 0;
    u64 uncompressedSize = 0;
    u16 time = 0; // the local header's DOS time
    Bytes extra;  // the local header's extra field
    Bytes data;   // the entry's stored bytes (encryption headers and codes included)
};

// The entries of a single-disk archive without ZIP64 records; empty when the
// archive cannot be read.
inline std::vector<Entry> ReadArchive(const Bytes& zip) {
    std::vector<Entry> entries;
    if (zip.size() < 22) return entries;
    size_t eocd = zip.size() - 22;
    while (eocd > 0 && Le32(zip, eocd) != 0x06054b50) eocd--;
    if (Le32(zip, eocd) != 0x06054b50) return entries;
    u32 count = Le16(zip, eocd + 10);
    size_t at = Le32(zip, eocd + 16);
    for (u32 i = 0; i < count && at + 46 <= zip.size() && Le32(zip, at) == 0x02014b50; i++) {
        Entry e;
        e.flags = u16(Le16(zip, at + 8));
        e.method = Le16(zip, at + 10);
        e.crc = Le32(zip, at + 16);
        e.compressedSize = Le32(zip, at + 20);
        e.uncompressedSize = Le32(zip, at + 24);
        u32 nameLen = Le16(zip, at + 28), extraLen = Le16(zip, at + 30), commentLen = Le16(zip, at + 32);
        size_t local = Le32(zip, at + 42);
        e.name.assign(zip.begin() + long(at + 46), zip.begin() + long(at + 46 + nameLen));
        size_t localName = Le16(zip, local + 26), localExtra = Le16(zip, local + 28);
        size_t dataAt = local + 30 + localName;
        e.extra.assign(zip.begin() + long(dataAt), zip.begin() + long(dataAt + localExtra));
        e.time = u16(Le16(zip, local + 10));
        dataAt += localExtra;
        e.data.assign(zip.begin() + long(dataAt), zip.begin() + long(dataAt + e.compressedSize));
        entries.push_back(e);
        at += 46 + nameLen + extraLen + commentLen;
    }
    return entries;
}

// An in-memory stream without buffers: reads are served at most maxRead
// bytes at a time, and every write is counted.
class TestStream : public CMyStream {
public:
    explicit TestStream(Bytes content = {}) : CMyStream(0, 0, 0), data(std::move(content)) {}

    u32 RawRead(void* dst, u32 count) override {
        u64 n = std::min<u64>({count, data.size() - std::min<u64>(pos, data.size()), maxRead});
        if (n) memcpy(dst, data.data() + pos, n);
        pos += n;
        return u32(n);
    }
    u32 RawWrite(const void* src, u32 count) override {
        writes.push_back(count);
        u64 n = count;
        if (pos + n > failWriteAt) n = failWriteAt > pos ? failWriteAt - pos : 0;
        if (pos + n > data.size()) data.resize(pos + n);
        if (n) memcpy(data.data() + pos, src, n);
        pos += n;
        return u32(n);
    }
    bool RawSetEnd() override {
        data.resize(pos);
        return true;
    }
    bool RawSeek(i64 offset, u64* newPos, u32 whence) override {
        i64 base = whence == 0 ? 0 : whence == 1 ? i64(pos) : i64(data.size());
        if (base + offset < 0) return false;
        pos = u64(base + offset);
        if (newPos) *newPos = pos;
        return true;
    }
    bool IsOpen() override { return true; }

    Bytes data;
    u64 pos = 0;
    u64 maxRead = ~0ull;
    u64 failWriteAt = ~0ull;
    std::vector<u32> writes;
};

// A reader made and freed with the test.
struct Reader {
    ZipEntryReader r;
    explicit Reader(u8 storedVariant = 0) { r.Init(storedVariant); }
    ~Reader() { r.Free(); }
};

struct Outcome {
    i32 rc = 0;
    u32 crc = 0xDEADBEEF;
    u32 mode = 0xDEADBEEF;
    Bytes out;
    std::vector<u32> writes;
    u64 inputPos = 0;  // where the input stream stands afterwards
};

// Extracts an entry as an unpacker would: encrypted entries lose 12 bytes of
// their compressed size (header, or verifier and code).
inline Outcome ExtractEntry(ZipEntryReader* reader, const Entry& e, const char* password,
                            u64 maxRead = ~0ull, Bytes trailer = {}) {
    Bytes input = e.data;
    input.insert(input.end(), trailer.begin(), trailer.end());
    TestStream in(input), out;
    in.maxRead = maxRead;
    u64 compressed = e.compressedSize - ((e.flags & 1) ? 12 : 0);
    Outcome o;
    reader->SetEntryTime(e.time);
    o.rc = reader->Extract(&in, &out, &o.crc, password, e.uncompressedSize, compressed, e.method, e.flags, e.crc,
                           e.extra.empty() ? nullptr : e.extra.data(), e.extra.size(), &o.mode);
    o.out = out.data;
    o.writes = out.writes;
    o.inputPos = in.pos;
    return o;
}

// Runs one decoder on hand-made compressed bytes as an entry in the clear.
inline Outcome ExtractRaw(ZipEntryReader* reader, const Bytes& compressed, u32 method, u64 uncompressedSize = 0,
                          u16 flags = 0, u64 compressedSize = ~0ull) {
    Entry e;
    e.method = method;
    e.flags = flags;
    e.data = compressed;
    e.compressedSize = compressedSize == ~0ull ? compressed.size() : compressedSize;
    e.uncompressedSize = uncompressedSize;
    return ExtractEntry(reader, e, nullptr);
}

}  // namespace ziptest
