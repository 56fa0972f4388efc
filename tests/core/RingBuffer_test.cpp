#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/FileTestSupport.h"
#include "core/containers/CIdRing.h"
#include "core/containers/CRingBuffer.h"

namespace {

std::vector<u32> Slots(const CIdRing& r) {
    std::vector<u32> v;
    for (u32 i = 0; i < r.GetSlotCount(); i++) v.push_back(r.GetSlot(i));
    return v;
}

// The file's bytes as little-endian u32 values, decoded independently.
std::vector<u32> FileValues(const std::string& path) {
    std::string bytes = ReadText(path);
    std::vector<u32> v;
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data() + i);
        v.push_back(p[0] | p[1] << 8 | p[2] << 16 | u32(p[3]) << 24);
    }
    return v;
}

TEST(CIdRing, WrapsOverTheOldestAndIgnoresZero) {
    CIdRing r(3);
    for (u32 v : {1u, 2u, 3u, 4u, 5u}) r.Add(v);
    EXPECT_EQ(Slots(r), (std::vector<u32>{4, 5, 3}));
    EXPECT_FALSE(r.Contains(1));
    EXPECT_TRUE(r.Contains(3));
    EXPECT_TRUE(r.Contains(5));
    EXPECT_FALSE(r.Contains(0));  // empty slots never count
    r.Add(0);
    EXPECT_EQ(Slots(r), (std::vector<u32>{4, 5, 3}));
    r.Add(6);  // the index went on past the wrap: slot 2 is next
    EXPECT_EQ(Slots(r), (std::vector<u32>{4, 5, 6}));
    r.Clear();
    EXPECT_EQ(Slots(r), (std::vector<u32>{0, 0, 0}));
    EXPECT_FALSE(r.Contains(4));

    CIdRing none(0);
    none.Add(7);  // no slot to take: nothing happens
    EXPECT_FALSE(none.Contains(7));
}

TEST(CIdRing, ConcurrentAddersEachTakeTheirOwnSlot) {
    // 4 threads x 500 distinct values into 2000 slots: with every slot
    // claimed exactly once, all values survive.
    constexpr u32 kThreads = 4, kEach = 500;
    CIdRing r(kThreads * kEach);
    std::vector<std::thread> threads;
    for (u32 t = 0; t < kThreads; t++)
        threads.emplace_back([&r, t] {
            for (u32 i = 1; i <= kEach; i++) r.Add(t * 100000 + i);
        });
    for (auto& th : threads) th.join();
    std::set<u32> seen;
    for (u32 v : Slots(r)) seen.insert(v);
    EXPECT_EQ(seen.size(), size_t(kThreads * kEach));
    EXPECT_EQ(seen.count(0), 0u);
    // The next add wraps to slot 0.
    r.Add(42);
    EXPECT_EQ(r.GetSlot(0), 42u);
}

TEST(CIdRing, SaveAndLoadRoundTrip) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    std::string path = dir / "ids.dat";

    CIdRing r(3);
    for (u32 v : {0x01020304u, 0xA0B0C0D0u, 7u, 8u}) r.Add(v);
    ASSERT_EQ(r.Save(path.c_str()), 3u);
    EXPECT_EQ(FileValues(path), (std::vector<u32>{8, 0xA0B0C0D0u, 7}));
    EXPECT_EQ(ReadText(path).substr(0, 4), std::string("\x08\x00\x00\x00", 4));  // little-endian

    CIdRing back(3);
    EXPECT_EQ(back.Load(path.c_str()), 3u);
    EXPECT_EQ(Slots(back), Slots(r));

    // No temporary file is left beside the saved one.
    EXPECT_EQ(std::system(("test \"$(ls -A '" + dir.Path() + "')\" = ids.dat").c_str()), 0);

    // A shorter file fills only the first slots; a longer one only the ring.
    WriteText(path, std::string("\x09\x00\x00\x00\x0a\x00\x00\x00", 8));
    CIdRing three(3);
    EXPECT_EQ(three.Load(path.c_str()), 2u);
    EXPECT_EQ(Slots(three), (std::vector<u32>{9, 10, 0}));
    CIdRing one(1);
    EXPECT_EQ(one.Load(path.c_str()), 1u);
    EXPECT_EQ(Slots(one), (std::vector<u32>{9}));
    // A trailing partial value is not read.
    WriteText(path, std::string("\x05\x00\x00\x00\x06\x00", 6));
    EXPECT_EQ(three.Load(path.c_str()), 1u);

    EXPECT_EQ(three.Load((dir / "missing").c_str()), 0u);

    // A ring without slots removes the file.
    CIdRing none(0);
    EXPECT_EQ(none.Save(path.c_str()), 0u);
    EXPECT_FALSE(Exists(path));
}

TEST(CIdRing, FailedSaveKeepsTheOldFile) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    CIdRing r(2);
    r.Add(5);
    // The directory of the path does not exist: nothing can be created.
    EXPECT_EQ(r.Save((dir / "no/such/ids.dat").c_str()), 0u);

    // A path that names a directory: the temporary file is written but the
    // rename fails; the directory stays and no temporary file is left.
    std::string sub = dir / "sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    WriteText(sub + "/keep", "x");
    EXPECT_EQ(r.Save(sub.c_str()), 0u);
    EXPECT_EQ(ReadText(sub + "/keep"), "x");
    EXPECT_EQ(std::system(("test $(ls -A '" + dir.Path() + "' | wc -l) -eq 1").c_str()), 0);
}

std::string Drain(CRingBuffer& b, u64 n) {
    std::string s(n, 0);
    s.resize(b.Read(s.data(), n));
    return s;
}

TEST(CRingBuffer, WrapAroundKeepsOrder) {
    CRingBuffer b(8);
    EXPECT_EQ(b.Write("abcdef", 6), 6u);
    EXPECT_EQ(Drain(b, 4), "abcd");
    // Two bytes stored at 4..5; six more go to 6, 7, 0, 1, 2, 3.
    EXPECT_EQ(b.Write("GHIJKL", 6), 6u);
    EXPECT_EQ(b.GetFill(), 8u);
    EXPECT_EQ(b.Write("x", 1), 0u);  // full
    u8 c = 0;
    EXPECT_TRUE(b.PeekAt(&c, 3));
    EXPECT_EQ(c, 'H');
    EXPECT_TRUE(b.PeekAt(&c, 7));
    EXPECT_EQ(c, 'L');
    EXPECT_FALSE(b.PeekAt(&c, 8));
    EXPECT_EQ(Drain(b, 100), "efGHIJKL");
    EXPECT_EQ(b.GetFill(), 0u);
    EXPECT_EQ(Drain(b, 1), "");
    // A write larger than the room takes what fits.
    EXPECT_EQ(b.Write("0123456789", 10), 8u);
    EXPECT_EQ(Drain(b, 8), "01234567");
}

TEST(CRingBuffer, ReadLineAcrossTheEnd) {
    CRingBuffer b(8);
    char line[9];
    b.Write("ab\ncd", 5);
    EXPECT_EQ(b.ReadLine(line), 3u);
    EXPECT_STREQ(line, "ab\n");
    EXPECT_EQ(b.ReadLine(line), 0u);  // "cd" has no line feed
    EXPECT_EQ(b.GetFill(), 2u);
    // "cd" sits at 3..4; "ef\ngh" goes to 5..7 and 0..1: the line feed is in
    // the wrapped part.
    EXPECT_EQ(b.Write("efg\nh", 5), 5u);
    EXPECT_EQ(b.ReadLine(line), 6u);
    EXPECT_STREQ(line, "cdefg\n");
    EXPECT_EQ(Drain(b, 8), "h");
}

TEST(CRingBuffer, SkipClampsAndResizeEmpties) {
    CRingBuffer b(4);
    b.Write("wxyz", 4);
    b.Skip(1);
    EXPECT_EQ(b.GetFill(), 3u);
    b.Skip(-5);  // nothing
    EXPECT_EQ(b.GetFill(), 3u);
    b.Skip(100);  // more than stored: everything, no further
    EXPECT_EQ(b.GetFill(), 0u);
    EXPECT_EQ(b.Write("pq", 2), 2u);
    EXPECT_EQ(Drain(b, 2), "pq");

    b.Write("ab", 2);
    EXPECT_TRUE(b.Resize(4));  // same size: only emptied
    EXPECT_EQ(b.GetFill(), 0u);
    EXPECT_TRUE(b.Resize(0));
    EXPECT_EQ(b.GetSize(), 0u);
    EXPECT_EQ(b.Write("a", 1), 0u);
    char line[1];
    EXPECT_EQ(b.ReadLine(line), 0u);
    EXPECT_TRUE(b.Resize(16));
    EXPECT_EQ(b.Write("0123456789abcdefXYZ", 19), 16u);
}

// Random operations against a std::deque model.
TEST(CRingBuffer, MatchesADequeModel) {
    std::mt19937 rng(12345);
    for (u32 size : {1u, 7u, 64u}) {
        CRingBuffer b(size);
        std::deque<char> model;
        for (int step = 0; step < 5000; step++) {
            int op = rng() % 5;
            std::string ctx = "size " + std::to_string(size) + " step " + std::to_string(step);
            if (op == 0) {
                std::string data(rng() % (size + 3), 0);
                for (char& ch : data) ch = static_cast<char>(rng() % 3 == 0 ? '\n' : 'a' + rng() % 26);
                u32 n = b.Write(data.data(), data.size());
                size_t want = std::min(data.size(), size - model.size());
                ASSERT_EQ(n, want) << ctx;
                model.insert(model.end(), data.begin(), data.begin() + want);
            } else if (op == 1) {
                u64 len = rng() % (size + 3);
                std::string got = Drain(b, len);
                std::string want(model.begin(), model.begin() + std::min<size_t>(len, model.size()));
                model.erase(model.begin(), model.begin() + want.size());
                ASSERT_EQ(got, want) << ctx;
            } else if (op == 2) {
                std::vector<char> line(b.GetFill() + 1);
                u32 n = b.ReadLine(line.data());
                auto lf = std::find(model.begin(), model.end(), '\n');
                if (lf == model.end()) {
                    ASSERT_EQ(n, 0u) << ctx;
                } else {
                    std::string want(model.begin(), lf + 1);
                    model.erase(model.begin(), lf + 1);
                    ASSERT_EQ(n, want.size()) << ctx;
                    ASSERT_EQ(std::string(line.data()), want) << ctx;
                }
            } else if (op == 3) {
                i32 n = static_cast<i32>(rng() % (size + 3)) - 1;
                b.Skip(n);
                size_t k = n <= 0 ? 0 : std::min<size_t>(n, model.size());
                model.erase(model.begin(), model.begin() + k);
            } else {
                u32 off = rng() % (size + 1);
                u8 c = 0;
                bool ok = b.PeekAt(&c, off);
                ASSERT_EQ(ok, off < model.size()) << ctx;
                if (ok) {
                    ASSERT_EQ(static_cast<char>(c), model[off]) << ctx;
                }
            }
            ASSERT_EQ(b.GetFill(), model.size()) << ctx;
        }
    }
}

} // namespace
