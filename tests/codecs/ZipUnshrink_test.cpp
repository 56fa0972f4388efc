// Unshrink (ZIP method 1). No installed tool writes shrunk entries, so a
// small test-only encoder makes them: LZW over the same 8192-code table,
// growing the code size with 256,1 and clearing leaves with 256,2.
#include "codecs/zip/ZipUnshrink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/BitWriter.h"
#include "support/CodecTestIo.h"
#include "support/ZipTestArchive.h"

namespace {

using ziptest::BitWriter;
using ziptest::Bytes;

// Mirrors the decoder's table: a code's string is its parent's string plus
// its suffix byte. New codes take the lowest free code above 256.
class ShrinkEncoder {
public:
    // clearAbove: emit a partial clear once the next new code would be above
    // this (8191: only when the table is full).
    explicit ShrinkEncoder(u32 clearAbove = 8191) : clearAbove_(clearAbove), parent_(8192, kFree) {
        for (u32 c = 0; c < 256; c++) parent_[c] = 256;
    }

    Bytes Encode(const Bytes& data) {
        if (data.empty()) return {};
        size_t pos = 0;
        u32 prev = Match(data, &pos);
        Emit(prev);
        while (pos < data.size()) {
            u32 f = LowestFree();
            if (f > clearAbove_) {
                Emit(256);
                Emit(2);
                PartialClear();
                clears++;
                f = LowestFree();
            }
            // The decoder adds this code after reading the next one; the
            // encoder may already use it (the KwKwK case).
            parent_[f] = prev;
            children_[{prev, data[pos]}] = f;
            suffix_[f] = data[pos];
            while (f >= (1u << codeSize_)) {
                Emit(256);
                Emit(1);
                codeSize_++;
            }
            prev = Match(data, &pos);
            Emit(prev);
        }
        return w_.Done();
    }

    int clears = 0;
    u32 maxCodeSize() const { return codeSize_; }

private:
    static constexpr u32 kFree = 8192;

    u32 Match(const Bytes& data, size_t* pos) {
        u32 code = data[(*pos)++];
        while (*pos < data.size()) {
            auto it = children_.find({code, data[*pos]});
            if (it == children_.end()) break;
            code = it->second;
            (*pos)++;
        }
        return code;
    }
    u32 LowestFree() const {
        for (u32 c = 257; c < 8192; c++)
            if (parent_[c] == kFree) return c;
        return 8192;
    }
    void PartialClear() {
        std::vector<bool> hasChild(8192, false);
        for (u32 c = 257; c < 8192; c++)
            if (parent_[c] != kFree && parent_[c] > 256) hasChild[parent_[c]] = true;
        for (u32 c = 257; c < 8192; c++) {
            if (parent_[c] != kFree && !hasChild[c]) {
                children_.erase({parent_[c], suffix_[c]});
                parent_[c] = kFree;
            }
        }
    }
    void Emit(u32 code) { w_.Put(code, codeSize_); }

    u32 clearAbove_;
    u32 codeSize_ = 9;
    std::vector<u32> parent_;
    std::map<u32, u8> suffix_;
    std::map<std::pair<u32, u8>, u32> children_;
    BitWriter w_;
};

TEST(ZipUnshrink, DecodesShrunkData) {
    struct Case {
        const char* name;
        Bytes data;
        u32 clearAbove;
    };
    Bytes text = vxtest::TextBytes(200000);
    Bytes noisy = vxtest::RandomBytes(30000, 5);
    noisy.insert(noisy.end(), text.begin(), text.begin() + 60000);
    const Case cases[] = {
        {"one byte", {'A'}, 8191},
        {"runs (new codes used at once)", Bytes(100000, 'a'), 8191},
        {"text, clears when full", text, 8191},
        {"text, early clears", text, 700},
        {"random then text", noisy, 8191},
    };
    ziptest::Reader reader;
    for (const Case& c : cases) {
        ShrinkEncoder enc(c.clearAbove);
        Bytes z = enc.Encode(c.data);
        for (u64 maxRead : {~0ull, 333ull}) {
            ziptest::Entry e;
            e.method = 1;
            e.data = z;
            e.compressedSize = z.size();
            e.uncompressedSize = c.data.size();
            auto o = ziptest::ExtractEntry(&reader.r, e, nullptr, maxRead);
            EXPECT_EQ(o.rc, kZipOk) << c.name;
            EXPECT_TRUE(o.out == c.data) << c.name << ": " << o.out.size() << " bytes";
            EXPECT_EQ(o.crc, vxtest::ZlibCrc(c.data)) << c.name;
        }
        if (c.data.size() == 200000) {
            // The cases reach the behaviours they are named for.
            EXPECT_GT(enc.clears, 0) << c.name;
            EXPECT_EQ(enc.maxCodeSize(), c.clearAbove == 8191 ? 13u : 10u) << c.name;
        }
    }
}

TEST(ZipUnshrink, OutputGoesOutIn128KiBPieces) {
    Bytes data = vxtest::TextBytes(300000);
    Bytes z = ShrinkEncoder().Encode(data);
    ziptest::Reader reader;
    auto o = ziptest::ExtractRaw(&reader.r, z, 1, data.size());
    EXPECT_EQ(o.rc, kZipOk);
    EXPECT_EQ(o.writes, (std::vector<u32>{131072, 131072, 300000 - 262144}));
}

// A short write stops the entry at once with kZipWriteError, whether it hits
// a full 128 KiB piece or the last partial one: no write follows it.
TEST(ZipUnshrink, ShortWriteIsAnError) {
    Bytes data = vxtest::TextBytes(300000);
    Bytes z = ShrinkEncoder().Encode(data);
    ziptest::Reader reader;
    const std::pair<u64, size_t> cases[] = {{1000, 1}, {131072 + 5, 2}, {262144 + 10, 3}};
    for (auto [failAt, writes] : cases) {
        ziptest::TestStream in(z), out;
        out.failWriteAt = failAt;
        u32 crc = 0, mode = 0;
        i32 rc = reader.r.Extract(&in, &out, &crc, nullptr, data.size(), z.size(), 1, 0, 0, nullptr, 0, &mode);
        EXPECT_EQ(rc, kZipWriteError) << "fail at " << failAt;
        EXPECT_EQ(out.data.size(), failAt) << "fail at " << failAt;
        EXPECT_EQ(out.writes.size(), writes) << "fail at " << failAt;
        EXPECT_TRUE(std::equal(out.data.begin(), out.data.end(), data.begin())) << "fail at " << failAt;
    }
}

TEST(ZipUnshrink, HandMadeStreams) {
    struct Case {
        const char* name;
        std::vector<std::pair<u32, u32>> codes;  // (value, bits)
        i32 rc;
        std::string out;
    };
    std::vector<std::pair<u32, u32>> wide = {{'x', 9}};
    for (int i = 0; i < 5; i++) wide.insert(wide.end(), {{256, 9u + i}, {1, 9u + i}});
    std::vector<std::pair<u32, u32>> full = {{'a', 9}};
    for (u32 i = 0; i < 4; i++) full.insert(full.end(), {{256, 9 + i}, {1, 9 + i}});
    for (u32 i = 0; i < 7935; i++) full.push_back({'a', 13});  // fills codes 257-8191
    full.push_back({'b', 13});  // no code left for this one
    const Case cases[] = {
        {"nothing", {}, kZipOk, ""},
        {"data ends after the first code", {{'A', 9}}, kZipOk, "A"},
        {"code 257 used as it is made", {{'a', 9}, {257, 9}, {258, 9}}, kZipOk, "aaaaaa"},
        {"unknown escape ignored", {{'a', 9}, {256, 9}, {7, 9}, {'b', 9}}, kZipOk, "ab"},
        {"code size past 13 bits", wide, kZipDataError, "x"},
        {"no free code left", full, kZipDataError, ""},
        {"free code after a free code", {{300, 9}, {301, 9}}, kZipDataError, ""},
    };
    ziptest::Reader reader;
    for (const Case& c : cases) {
        BitWriter w;
        for (auto [value, bits] : c.codes) w.Put(value, bits);
        Bytes z = w.Done();
        auto o = ziptest::ExtractRaw(&reader.r, z, 1);
        EXPECT_EQ(o.rc, c.rc) << c.name;
        if (c.rc == kZipOk) {
            EXPECT_EQ(std::string(o.out.begin(), o.out.end()), c.out) << c.name;
        }
    }
}

TEST(ZipUnshrink, PartialClearFreesLeavesOnly) {
    ziptest::Reader reader;
    // Give the reader its buffers, then set up a small tree by hand:
    // 257 = "ab", 258 = "abc" (child of 257), 259 = "x?" leaf.
    ASSERT_EQ(ziptest::ExtractRaw(&reader.r, {}, 1).rc, kZipOk);
    u16* prefix = reader.r.prefix;
    for (u32 c = 257; c < 8192; c++) prefix[c] = 8192;
    prefix[257] = 'a';
    prefix[258] = 257;
    prefix[259] = 'x';
    ZipPartialClear(&reader.r);
    EXPECT_EQ(prefix[257], 'a');   // a parent stays, its mark cleared
    EXPECT_EQ(prefix[258], 8192);  // leaves go
    EXPECT_EQ(prefix[259], 8192);
    EXPECT_EQ(prefix[300], 8192);
    EXPECT_EQ(prefix['a'], 256);  // single bytes are never touched
}

}  // namespace
