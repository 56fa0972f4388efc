/*
 * Runs the bsdiff encoder and the patcher against each other, against the installed bsdiff and
 * bspatch commands, and against patches assembled byte by byte. Patch and Diff wrap byte vectors
 * in streams and collect the output, so the tests compare plain vectors. Pairs supplies the inputs
 * for the round trip with the tools, while MakePatch builds patches whose header, control values
 * and blocks may contradict each other. The refusal test feeds such patches to the patcher and, in
 * sanitizer builds, bounds its memory use through a malloc hook that updates two globals, reset
 * before each case.
 */
#include <bzlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "codecs/compress/BsDiff.h"
#include "codecs/compress/BsPatch.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamStaticBuffer.h"
#include "support/MemoryStreams.h"

// Sanitizer builds let a test watch every allocation.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*))
    __attribute__((weak));

namespace {

using Bytes = std::vector<u8>;
namespace fs = std::filesystem;

size_t g_largestAllocation = 0;
size_t g_allocatedTotal = 0;
// Runs inside the allocator, so it must not allocate itself; it only updates the two counters.
void OnMalloc(const volatile void*, size_t size) {
    if (size > g_largestAllocation) g_largestAllocation = size;
    g_allocatedTotal += size;
}
// Frees are not subtracted, so g_allocatedTotal is the sum of all requests and not the peak in
// use.
void OnFree(const volatile void*) {}

using testsupport::MemStream;
using testsupport::StreamBytes;

// A static buffer stream needs a non-null block, even for no bytes.
const u8* Data(const Bytes& b) {
    static const u8 none = 0;
    return b.empty() ? &none : b.data();
}

// Fills out on failure too, so callers can check that a refused patch produced nothing. The
// default limit on the new size is 64 MiB.
i32 Patch(const Bytes& old, const Bytes& patch, Bytes* out, u64 limit = 1u << 26) {
    CMyStreamStaticBuffer o(Data(old), old.size()), p(Data(patch), patch.size());
    MemStream n;
    i32 rc = BsPatchStd(&o, &n.s, &p, limit);
    *out = StreamBytes(&n.s);
    return rc;
}

Bytes Diff(const Bytes& old, const Bytes& nw) {
    CMyStreamStaticBuffer o(Data(old), old.size()), n(Data(nw), nw.size());
    MemStream p;
    EXPECT_EQ(BsDiffStd(&o, &n, &p.s), 0);
    return StreamBytes(&p.s);
}

Bytes Random(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& c : b) c = static_cast<u8>(rng());
    return b;
}

// Repetitive text from a fixed seed, the same on each run. The modulus must match the number of
// words, and the last word is cut to reach exactly n bytes.
Bytes Text(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    const char* words[] = {"proxy ", "mail ", "filter ", "rule ", "\n", "0x1F ", "update "};
    Bytes b;
    while (b.size() < n) {
        const char* w = words[rng() % 7];
        b.insert(b.end(), w, w + strlen(w));
    }
    b.resize(n);
    return b;
}

struct Pair {
    const char* name;
    Bytes old, nw;
};

std::vector<Pair> Pairs() {
    std::vector<Pair> pairs;
    Bytes text = Text(60000, 1);
    Bytes edit = text;
    // Flipping a bit is sure to change the byte, and no word of Text contains "!", so both edits
    // are real.
    edit[100] ^= 0x20;
    edit[30000] = '!';
    pairs.push_back({"small edit", text, edit});
    Bytes insert = text;
    Bytes ins = Text(777, 9);
    insert.insert(insert.begin() + 20000, ins.begin(), ins.end());
    // The offsets are those of the text after the insertion. The new size is 60000 + 777 - 300 =
    // 60477.
    insert.erase(insert.begin() + 50000, insert.begin() + 50300);
    pairs.push_back({"insertion and deletion", text, insert});
    pairs.push_back({"random", Random(20000, 2), Random(25000, 3)});
    pairs.push_back({"empty old", {}, Text(5000, 4)});
    pairs.push_back({"empty new", Text(5000, 5), {}});
    // To reuse both halves, a patch has to jump back in the old data, from its end to its start,
    // so this pair needs a negative seek.
    Bytes bin = Random(40000, 6), moved(bin.begin() + 20000, bin.end());
    moved.insert(moved.end(), bin.begin(), bin.begin() + 20000);
    // Changes 40 bytes, wrapping past 255, so no unchanged run is longer than 999 bytes and
    // matches have to continue across differences.
    for (size_t i = 0; i < moved.size(); i += 1000) moved[i] += 3;
    pairs.push_back({"halves swapped, bytes bumped", bin, moved});
    return pairs;
}

class BsdiffTool : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's files.
        dir_ = fs::temp_directory_path() / ("bsdiff_test_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Path(const char* name) { return (dir_ / name).string(); }
    void WriteFile(const char* name, const Bytes& b) {
        std::ofstream f(Path(name), std::ios::binary);
        f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    // A file that cannot be opened reads as empty, which would look right for the "empty new"
    // pair; the tests therefore assert the tool's exit status before reading its output.
    Bytes ReadFile(const char* name) {
        std::ifstream f(Path(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), {});
    }
    int Run(const std::string& command) { return std::system((command + " 2>&1").c_str()); }
    fs::path dir_;
};

TEST_F(BsdiffTool, ToolPatchesApplyAndOurPatchesApplyInTheTool) {
    for (const Pair& p : Pairs()) {
        SCOPED_TRACE(p.name);
        WriteFile("old", p.old);
        WriteFile("new", p.nw);
        Bytes out;
        // Debian's bsdiff maps its inputs and fails on an empty file; its
        // bspatch takes empty files.
        if (!p.old.empty() && !p.nw.empty()) {
            ASSERT_EQ(Run("bsdiff " + Path("old") + " " + Path("new") + " " + Path("tool.patch")), 0);
            EXPECT_EQ(Patch(p.old, ReadFile("tool.patch"), &out), 0);
            EXPECT_EQ(out, p.nw);
        }

        Bytes ours = Diff(p.old, p.nw);
        // 32 bytes is the fixed header: the 8-byte magic and three 8-byte numbers.
        ASSERT_GE(ours.size(), 32u);
        EXPECT_EQ(memcmp(ours.data(), "BSDIFF40", 8), 0);
        WriteFile("our.patch", ours);
        ASSERT_EQ(Run("bspatch " + Path("old") + " " + Path("out") + " " + Path("our.patch")), 0);
        EXPECT_EQ(ReadFile("out"), p.nw);
        EXPECT_EQ(Patch(p.old, ours, &out), 0);
        EXPECT_EQ(out, p.nw);
    }
}

// Random bytes do not compress, so storing even one percent of the new data again would break the
// bound. The matches have to run on across both changed bytes, leaving a diff block of almost only
// zeros.
TEST(Bsdiff, SmallEditMakesSmallPatch) {
    Bytes old = Random(100000, 11), nw = old;
    nw[5000] ^= 1;
    nw[70000] ^= 0x80;
    EXPECT_LT(Diff(old, nw).size(), 1000u);
}

TEST(Bsdiff, MagicAndExtraHeaderAreTheCallers) {
    Bytes old = Text(3000, 7), nw = Text(3100, 8);
    const u8 extra[5] = {'X', 'H', 'D', 'R', 0};
    // With the empty magic the patch starts directly with the extra header, so the offsets below
    // come from strlen(magic).
    for (const char* magic : {"", "UPD1"}) {
        SCOPED_TRACE(std::string("magic \"") + magic + "\"");
        CMyStreamStaticBuffer o(old.data(), old.size()), n(nw.data(), nw.size());
        MemStream p;
        ASSERT_EQ(BsDiff(&o, &n, &p.s, magic, extra, sizeof extra), 0);
        Bytes patch = StreamBytes(&p.s);
        ASSERT_EQ(memcmp(patch.data(), magic, strlen(magic)), 0);
        ASSERT_EQ(memcmp(patch.data() + strlen(magic), extra, sizeof extra), 0);

        CMyStreamStaticBuffer o2(old.data(), old.size()), p2(patch.data(), patch.size());
        MemStream out;
        u8 got[5] = {};
        EXPECT_EQ(BsPatch(&o2, &out.s, &p2, magic, got, sizeof got, 1u << 20), 0);
        EXPECT_EQ(StreamBytes(&out.s), nw);
        EXPECT_EQ(memcmp(got, extra, sizeof extra), 0);
        // Under the standard magic the same patch is refused.
        Bytes ignored;
        // Here the patch begins with "XHDR" or "UPD1" where the standard magic is expected.
        EXPECT_EQ(Patch(old, patch, &ignored), -1);
    }
}

TEST(Bsdiff, OffsetEncoding) {
    struct Case {
        i32 value;
        u8 bytes[8];
    };
    const Case cases[] = {
        {-5, {0x05, 0, 0, 0, 0, 0, 0, 0x80}},
        {0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {0x12345678, {0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0}},
        {0x7fffffff, {0xff, 0xff, 0xff, 0x7f, 0, 0, 0, 0}},
        {-0x7fffffff, {0xff, 0xff, 0xff, 0x7f, 0, 0, 0, 0x80}},
    };
    // The magnitude is stored low byte first and the sign is the top bit of the last byte, not
    // two's complement: -5 is 05, six zero bytes, 80.
    for (const Case& c : cases) {
        u8 out[8];
        BsEncodeOffset(c.value, out);
        EXPECT_EQ(memcmp(out, c.bytes, 8), 0) << "encode " << c.value;
        EXPECT_EQ(BsDecodeOffset(c.bytes), c.value) << "decode " << c.value;
    }
    // Magnitudes past 31 bits are not cut to their low bits but refused.
    const u8 big[][8] = {{0, 0, 0, 0x80, 0, 0, 0, 0},
                         {5, 0, 0, 0, 1, 0, 0, 0},
                         {5, 0, 0, 0, 0, 0, 0, 0x81}};
    // The magnitudes are 2^31, 2^32 + 5 and 2^56 + 5, the last with the sign bit set. Cut to 32
    // bits, the last two would pass as 5 and -5.
    for (const auto& b : big) EXPECT_EQ(BsDecodeOffset(b), kBsOffsetInvalid);
    // A sign bit on a zero magnitude is accepted, although the encoder writes plain zeros for 0.
    const u8 negativeZero[8] = {0, 0, 0, 0, 0, 0, 0, 0x80};
    EXPECT_EQ(BsDecodeOffset(negativeZero), 0);
}

// Hand-made patches: the three blocks compressed with libbz2.
Bytes Bz(const Bytes& data) {
    // Incompressible input grows a little, so the buffer is larger than the data. len goes in as
    // the capacity and comes back as the compressed size, to which out is then cut.
    unsigned int len = static_cast<unsigned int>(data.size() + data.size() / 100 + 700);
    Bytes out(len);
    char none = 0;  // libbz2 refuses a null source even for 0 bytes
    char* source = data.empty() ? &none : const_cast<char*>(reinterpret_cast<const char*>(data.data()));
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &len, source,
                                       static_cast<unsigned int>(data.size()), 9, 0, 30),
              BZ_OK);
    out.resize(len);
    return out;
}

// Writes the same format as BsEncodeOffset but takes 64 bits, so that a patch can hold values the
// encoder's i32 cannot, such as 2^32 + 1.
void Put(Bytes* b, i64 v) {
    u8 raw[8] = {};
    u64 m = static_cast<u64>(v < 0 ? -v : v);
    for (int i = 0; i < 8; i++) raw[i] = static_cast<u8>(m >> (8 * i));
    if (v < 0) raw[7] |= 0x80;
    b->insert(b->end(), raw, raw + 8);
}

// triples is a flat list of x, y, z: bytes to add from the diff block, bytes to copy from the
// extra block, and the move in the old data. The header holds the compressed lengths of the
// control and diff blocks; the extra block has none and takes the rest. Nothing is checked for
// consistency, so callers can build contradictions.
Bytes MakePatch(const std::vector<i64>& triples, const Bytes& diff, const Bytes& extra, i64 newSize) {
    Bytes ctrl;
    for (i64 v : triples) Put(&ctrl, v);
    Bytes c = Bz(ctrl), d = Bz(diff), e = Bz(extra);
    Bytes p = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    Put(&p, static_cast<i64>(c.size()));
    Put(&p, static_cast<i64>(d.size()));
    Put(&p, newSize);
    p.insert(p.end(), c.begin(), c.end());
    p.insert(p.end(), d.begin(), d.end());
    p.insert(p.end(), e.begin(), e.end());
    return p;
}

TEST(Bsdiff, HandMadePatches) {
    const Bytes old = {10, 20, 30, 40, 50, 60, 70, 80};
    // 4 diff bytes over old[0..4), 2 extra bytes, back to old position 0,
    // 2 more diff bytes over old[0..2).
    Bytes good = MakePatch({4, 2, -4, 2, 0, 0}, {1, 1, 1, 1, 5, 5}, {'x', 'y'}, 8);
    Bytes out;
    EXPECT_EQ(Patch(old, good, &out), 0);
    // 10 + 1 to 40 + 1 give the first four bytes, then "xy" is copied. The seek of -4 takes the
    // old position from 4 to 0, so the last two are 10 + 5 and 20 + 5.
    EXPECT_EQ(out, (Bytes{11, 21, 31, 41, 'x', 'y', 15, 25}));

    // No triples and a new size of 0 make a valid patch; its three blocks are still bzip2 streams,
    // each of no data.
    EXPECT_EQ(Patch(old, MakePatch({}, {}, {}, 0), &out), 0);
    EXPECT_TRUE(out.empty());

    for (int i = 0; i < 8; i++) {
        Bytes bad = good;
        bad[i] ^= 0x01;
        EXPECT_EQ(Patch(old, bad, &out), -1) << "magic byte " << i;
        EXPECT_TRUE(out.empty());
    }
}

TEST(Bsdiff, HostilePatchesAreRefusedWithoutLargeAllocations) {
    const Bytes old(64, 7);
    struct Case {
        const char* name;
        Bytes patch;
        u64 limit;
    };
    Bytes good = MakePatch({4, 0, 0}, {0, 0, 0, 0}, {}, 4);
    Bytes header = good;
    // Keeps lengths that describe blocks which are no longer there.
    header.resize(32);
    Bytes hugeCtrlLength = good;
    // Sets the control length to 2^31 - 1, the largest value the decoder accepts, so the refusal
    // has to come from comparing it with the patch size.
    hugeCtrlLength[8] = 0xff, hugeCtrlLength[9] = 0xff, hugeCtrlLength[10] = 0xff, hugeCtrlLength[11] = 0x7f;
    Bytes negativeDiffLength = good;
    // Byte 23 is the last byte of the diff length, where the sign bit sits.
    negativeDiffLength[23] = 0x80;
    Bytes trailing = good;
    trailing.push_back(0);
    // The seek rows first use one valid byte, which puts the old position at 1: -2 then leads to
    // -1, and 64 leads to 65 in 64 bytes. Rows with the limit ~0 cannot be refused by the limit.
    // The bombs are zeros that compress to very little but unpack to 40 MiB and 14.4 MB, for a new
    // size of 4.
    std::vector<Case> cases = {
        {"x = -1", MakePatch({-1, 0, 0}, {}, {}, 4), 1u << 20},
        {"y negative", MakePatch({0, -2, 0}, {}, {'a'}, 1), 1u << 20},
        {"x past the new size", MakePatch({5, 0, 0}, Bytes(5), {}, 4), 1u << 20},
        {"y past the new size", MakePatch({0, 5, 0}, {}, Bytes(5), 4), 1u << 20},
        {"x past the old data", MakePatch({65, 0, 0}, Bytes(65), {}, 65), 1u << 20},
        {"z before the old start", MakePatch({1, 0, -2, 1, 0, 0}, Bytes(2), {}, 2), 1u << 20},
        {"z past the old end", MakePatch({1, 0, 64, 1, 0, 0}, Bytes(2), {}, 2), 1u << 20},
        {"x past the diff block", MakePatch({4, 0, 0}, Bytes(3), {}, 4), 1u << 20},
        {"y past the extra block", MakePatch({0, 4, 0}, {}, Bytes(3), 4), 1u << 20},
        {"x of 2^32 + 1 (not cut to 1)", MakePatch({(1ll << 32) + 1, 0, 0}, Bytes(1), {}, 1), 1u << 20},
        {"control ends early", MakePatch({2, 0, 0}, Bytes(2), {}, 4), 1u << 20},
        {"new size 2^31 - 1 with little data", MakePatch({4, 0, 0}, Bytes(4), {}, 0x7fffffff), ~0ull},
        {"new size over the limit", MakePatch({4, 0, 0}, Bytes(4), {}, 4), 3},
        {"new size 2^31", MakePatch({4, 0, 0}, Bytes(4), {}, 1ll << 31), ~0ull},
        {"control length past the patch", hugeCtrlLength, 1u << 20},
        {"negative diff length", negativeDiffLength, 1u << 20},
        {"header only", header, 1u << 20},
        {"bytes after the extra block", trailing, 1u << 20},
        {"diff block bomb", MakePatch({4, 0, 0}, Bytes(40u << 20), {}, 4), 1u << 20},
        {"control block bomb", MakePatch(std::vector<i64>(1800000, 0), {}, {}, 4), 1u << 20},
    };
    if (__sanitizer_install_malloc_and_free_hooks) __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMyStreamStaticBuffer o(old.data(), old.size()), p(c.patch.data(), c.patch.size());
        MemStream n;
        // Reset after the streams are set up, so that building the cases and streams does not
        // count against the patcher.
        g_largestAllocation = 0;
        g_allocatedTotal = 0;
        EXPECT_EQ(BsPatchStd(&o, &n.s, &p, c.limit), -1);
        // libbz2 takes up to 3.6 MB per block for its own tables; anything
        // sized by the patch's claims would be far larger.
        if (__sanitizer_install_malloc_and_free_hooks) {
            // Unpacking either bomb into one buffer would exceed this bound. The hooks are weak
            // symbols, null without a sanitizer, and then only the result and the empty output are
            // checked.
            EXPECT_LT(g_largestAllocation, 8u << 20);
            EXPECT_LT(g_allocatedTotal, 24u << 20);
        }
        // The output has to stay empty even when the first triple is valid and a later one fails,
        // as in the seek rows.
        EXPECT_EQ(n.s.GetSize(), 0u);
    }
    if (__sanitizer_install_malloc_and_free_hooks) __sanitizer_install_malloc_and_free_hooks(nullptr, nullptr);
    Bytes out;
    EXPECT_EQ(Patch(old, good, &out), 0) << "the unchanged patch applies";
    EXPECT_EQ(out, Bytes(4, 7));
}

}  // namespace
