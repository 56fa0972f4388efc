/*
 * Checks InflateStream and DeflateStream against an independent zlib, the one in python3, so that
 * a mistake shared by both directions can't hide in a round trip. Data passes between the two
 * sides as files in a temporary directory, while the streams under test read and write memory. One
 * test crosses the two implementations over a corpus, and the others cover output limits, damaged
 * input, failing writes, empty input and a source that doesn't start at its beginning.
 */
#include "codecs/compress/ZlibStream.h"

#include <gtest/gtest.h>

#include <string>

#include "streams/MemStream.h"
#include "support/CompressCorpus.h"
#include "support/SampleFiles.h"

using vxtest::ReadFileBytes;
using vxtest::WriteFileBytes;

namespace {

// python3's zlib: "c <level>" compresses, "d" decompresses, file to file.
const char* const kZlibPy = R"PY(
import sys, zlib
data = open(sys.argv[2], 'rb').read()
out = zlib.compress(data, int(sys.argv[4])) if sys.argv[1] == 'c' else zlib.decompress(data)
open(sys.argv[3], 'wb').write(out)
)PY";

// The first character of mode picks the direction and the rest is the level: "c9" passes 9 as the
// last argument, while "d" passes none, which the script never reads in that case. Calls on the
// same dir reuse the same file names.
bool Python(const vxtest::TempDir& dir, const std::string& mode, const std::string& in, std::string* out) {
    std::string script = dir.path() + "/z.py";
    WriteFileBytes(script, kZlibPy);
    WriteFileBytes(dir.path() + "/in", in);
    std::string cmd = vxtest::Python3() + " " + script + " " + mode.substr(0, 1) + " " + dir.path() + "/in " + dir.path() +
                      "/out " + (mode.size() > 1 ? mode.substr(1) : "");
    // The script opens its output file only after zlib has succeeded. A damaged stream raises an
    // exception, giving a nonzero exit and false here, and /out may then still hold an earlier
    // call's result, so callers must check the return value before using *out.
    bool ok = system((cmd + " 2>/dev/null").c_str()) == 0;
    *out = ReadFileBytes(dir.path() + "/out");
    return ok;
}

// Fills *out on failure too, so a test can check what was written before the error.
i32 Inflate(const std::string& packed, std::string* out, u32 limit = kZlibNoLimit) {
    MemStream src(packed, 0);
    MemStream dst;
    i32 rc = InflateStream(&src, &dst, limit);
    *out = dst.Text();
    return rc;
}

i32 Deflate(const std::string& data, std::string* out, i32 level = -1) {
    MemStream src(data, 0);
    MemStream dst;
    i32 rc = DeflateStream(&src, &dst, level);
    *out = dst.Text();
    return rc;
}

TEST(ZlibStream, RoundTripsWithPythonZlib) {
    vxtest::TempDir dir;
    for (const auto& c : vxtest::MakeCorpus(true)) {
        SCOPED_TRACE(c.name);
        // The large case once per direction: it is there for size, not levels.
        bool large = c.data.size() > 1000000;
        for (int level : {1, 9}) {
            // A case over 1,000,000 bytes is inflated from level 9 only, and deflated below at
            // level -1 only.
            if (large && level == 1) continue;
            std::string packed, out;
            ASSERT_TRUE(Python(dir, "c" + std::to_string(level), c.data, &packed));
            EXPECT_EQ(0, Inflate(packed, &out));
            EXPECT_TRUE(out == c.data);
        }
        if (c.data.empty()) continue;  // DeflateStream refuses an empty source
        for (int level : {-1, 0, 9}) {
            if (large && level != -1) continue;
            std::string packed, back;
            EXPECT_EQ(0, Deflate(c.data, &packed, level));
            ASSERT_TRUE(Python(dir, "d", packed, &back)) << "level " << level;
            EXPECT_TRUE(back == c.data) << "level " << level;
        }
    }
}

TEST(ZlibStream, InflateLimitsAndDamage) {
    vxtest::TempDir dir;
    std::string big = vxtest::MakeText(200 * 1024, 21);
    std::string packed, out;
    ASSERT_TRUE(Python(dir, "c6", big, &packed));
    EXPECT_EQ(0, Inflate(packed, &out, 0xFFFFFFFF));
    EXPECT_EQ(200u * 1024, out.size());
    EXPECT_EQ(0, Inflate(packed, &out, 200 * 1024));  // exactly the limit is fine
    EXPECT_TRUE(out == big);

    std::string five = vxtest::MakeRandom(5000, 22);
    std::string small;
    ASSERT_TRUE(Python(dir, "c6", five, &small));
    // Passing the limit is an error, yet the bytes up to it are still delivered: 1000 of the 5000
    // here.
    EXPECT_EQ(-3, Inflate(small, &out, 1000));
    EXPECT_EQ(1000u, out.size());
    EXPECT_TRUE(out == five.substr(0, 1000));

    std::string badAdler = small;
    // A zlib stream ends with its Adler-32, so this flips one checksum bit and leaves the
    // compressed data intact.
    badAdler.back() ^= 1;
    // 0x78 0x20: deflate, 32 KiB window, FDICT set, check bits valid.
    std::string presetDict = std::string("\x78\x20\x00\x00\x00\x01", 6) + "\x03\x00";
    struct Case {
        const char* name;
        std::string in;
        i32 rc;
    } cases[] = {
        {"bad Adler-32", badAdler, -3},
        {"cut short", small.substr(0, small.size() / 2), -3},
        {"empty source", "", -3},
        {"not zlib", "plain text, not compressed", -3},
        {"preset dictionary", presetDict, -3},
    };
    for (const auto& c : cases) EXPECT_EQ(c.rc, Inflate(c.in, &out)) << c.name;

    MemStream src(packed, 0);
    MemStream failing;
    failing.failWriteAt = 1000;
    // With no limit set and an intact stream, the failed write is the only thing that can stop it,
    // and its code differs from the -3 for bad data.
    EXPECT_EQ(kZlibWriteFailed, InflateStream(&src, &failing, kZlibNoLimit));
}

TEST(ZlibStream, DeflateEdgeCases) {
    vxtest::TempDir dir;
    std::string out, back;
    // Not even a zlib header may be written for an empty source.
    EXPECT_EQ(-1, Deflate("", &out));
    EXPECT_TRUE(out.empty());

    // Exactly one 64 KiB piece: finished with the first piece.
    std::string piece = vxtest::MakeText(65536, 23);
    EXPECT_EQ(0, Deflate(piece, &out));
    EXPECT_EQ(0, Inflate(out, &back));
    EXPECT_TRUE(back == piece);

    // A source read from the middle: only the rest is compressed.
    MemStream src(piece, 0);
    src.Seek(1000, 0);
    MemStream dst;
    EXPECT_EQ(0, DeflateStream(&src, &dst, 6));
    ASSERT_TRUE(Python(dir, "d", dst.Text(), &back));
    EXPECT_TRUE(back == piece.substr(1000));

    // Random bytes hardly compress, so the output is sure to run past the 100 bytes where the
    // write fails.
    MemStream src2(vxtest::MakeRandom(200000, 24), 0);
    MemStream failing;
    failing.failWriteAt = 100;
    EXPECT_EQ(kZlibWriteFailed, DeflateStream(&src2, &failing, 6));
}

}  // namespace
