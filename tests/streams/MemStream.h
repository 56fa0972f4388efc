#pragma once
// A small in-memory CMyStream for the tests: a std::vector behind the raw
// operations, with knobs for short reads, a write that fails at a chosen
// offset, and counters of the raw calls.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "streams/stream/CMyStream.h"

class MemStream : public CMyStream {
public:
    explicit MemStream(u32 flags = 0, u32 readCap = 0, u32 writeCap = 0) : CMyStream(flags, readCap, writeCap) {}
    MemStream(const std::string& content, u32 flags, u32 readCap = 0, u32 writeCap = 0)
        : CMyStream(flags, readCap, writeCap), data(content.begin(), content.end()) {}
    ~MemStream() override { Flush(); }

    u32 RawRead(void* dst, u32 count) override {
        rawReads++;
        u64 n = std::min<u64>({count, data.size() - std::min<u64>(pos, data.size()), maxRead});
        if (n) memcpy(dst, data.data() + pos, n);
        pos += n;
        return static_cast<u32>(n);
    }
    u32 RawWrite(const void* src, u32 count) override {
        rawWrites++;
        u64 n = count;
        if (pos + n > failWriteAt) n = failWriteAt > pos ? failWriteAt - pos : 0;
        if (pos + n > data.size()) data.resize(pos + n);
        if (n) memcpy(data.data() + pos, src, n);
        pos += n;
        return static_cast<u32>(n);
    }
    bool RawSetEnd() override {
        data.resize(pos);
        return true;
    }
    bool RawSeek(i64 offset, u64* newPos, u32 whence) override {
        i64 base = whence == 0 ? 0 : whence == 1 ? static_cast<i64>(pos) : static_cast<i64>(data.size());
        i64 target = base + offset;
        if (whence > 2 || target < 0) return false;
        pos = static_cast<u64>(target);
        if (newPos) *newPos = pos;
        return true;
    }
    bool IsOpen() override { return true; }

    std::string Text() const { return std::string(data.begin(), data.end()); }

    std::vector<u8> data;
    u64 pos = 0;
    u64 maxRead = ~0ull;      // largest count one RawRead returns
    u64 failWriteAt = ~0ull;  // raw writes stop at this offset
    int rawReads = 0;
    int rawWrites = 0;
};
