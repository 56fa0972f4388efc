/*
 * Checks a function that detects gzip or bzip2 data and tells the caller, by its return value,
 * which stream to read next: the target when it unpacked, the source when the data was plain, or
 * null on an error. Either returned stream must stand at its start. The compressed input comes
 * from the real command-line tools, which must be installed.
 */
#include "codecs/compress/UnpackIfCompressed.h"

#include <gtest/gtest.h>

#include <string>

#include "support/CodecTestIo.h"
#include "support/CommandOutput.h"
#include "support/MemoryStreams.h"
#include "support/SampleFiles.h"

namespace {

using vxtest::Bytes;
using testsupport::MemStream;
using testsupport::StreamBytes;

// Output of a compression tool run on data ("gzip -c", "bzip2 -c").
Bytes Packed(const vxtest::TempDir& dir, const Bytes& data, const std::string& tool) {
    std::string path = dir.path() + "/in.bin";
    EXPECT_TRUE(vxtest::WriteFile(path, data));
    std::string out;
    // With -c the tool writes to standard output and keeps the input file.
    EXPECT_EQ(RunCommandOutput(tool + " -c " + path, &out), 0) << tool;
    return Bytes(out.begin(), out.end());
}

TEST(UnpackIfCompressed, UnpacksGzipAndBzip2AndLeavesPlainData) {
    vxtest::TempDir dir;
    const Bytes data = vxtest::TextBytes(150000);
    for (const char* tool : {"gzip", "bzip2"}) {
        MemStream src(Packed(dir, data, tool));
        // A target that already holds more than the result: it must be cut.
        MemStream dst(Bytes(400000, 'x'));
        // Standing at the end of old content, the target would be appended to unless the function
        // rewinds it first.
        dst.s.Seek(0, 2);
        CMyStream* got = UnpackIfCompressed(&src.s, &dst.s);
        ASSERT_EQ(got, &dst.s) << tool;
        EXPECT_EQ(dst.s.Seek(0, 1), 0u) << tool;
        EXPECT_TRUE(StreamBytes(&dst.s) == data) << tool;
    }

    // One byte of the gzip signature, or "BZ" without the rest of the bzip2 one, is too little to
    // count as compressed.
    for (const Bytes& plain : {Bytes(), Bytes{0x1f}, Bytes{'B', 'Z'}, vxtest::TextBytes(1000)}) {
        MemStream src(plain);
        src.s.Seek(static_cast<i64>(plain.size()), 0);
        MemStream dst;
        EXPECT_EQ(UnpackIfCompressed(&src.s, &dst.s), &src.s) << plain.size();
        EXPECT_EQ(src.s.Seek(0, 1), 0u);
        EXPECT_EQ(dst.s.GetSize(), 0u);
    }
}

TEST(UnpackIfCompressed, GzipKeepsTheMembersBeforeTrailingData) {
    vxtest::TempDir dir;
    const Bytes data = vxtest::TextBytes(80000);
    Bytes packed = Packed(dir, data, "gzip");
    // A gzip file may hold several members in a row, so the reader looks for another one after the
    // first. Neither zeros nor "junk" begins one, and the finished member must still count.
    for (const Bytes& tail : {Bytes(512, 0), Bytes{'j', 'u', 'n', 'k'}}) {
        Bytes in = packed;
        in.insert(in.end(), tail.begin(), tail.end());
        MemStream src(in);
        MemStream dst;
        ASSERT_EQ(UnpackIfCompressed(&src.s, &dst.s), &dst.s) << tail.size();
        EXPECT_TRUE(StreamBytes(&dst.s) == data) << tail.size();
    }
}

TEST(UnpackIfCompressed, DamagedOrOversizedDataIsAnError) {
    vxtest::TempDir dir;
    // Random bytes barely compress, so cutting the packed file in half is sure to remove real
    // data.
    const Bytes data = vxtest::RandomBytes(60000, 3);
    for (const char* tool : {"gzip", "bzip2"}) {
        Bytes packed = Packed(dir, data, tool);

        Bytes cut(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2));
        MemStream truncated(cut);
        MemStream dst1;
        EXPECT_EQ(UnpackIfCompressed(&truncated.s, &dst1.s), nullptr) << tool << " truncated";

        Bytes flipped = packed;
        // A gzip file ends with four CRC bytes and four size bytes, so the sixth byte from the end
        // belongs to the CRC.
        flipped[flipped.size() - 6] ^= 0x55; // the gzip CRC / the bzip2 stream CRC
        MemStream damaged(flipped);
        MemStream dst2;
        EXPECT_EQ(UnpackIfCompressed(&damaged.s, &dst2.s), nullptr) << tool << " damaged";

        MemStream whole(packed);
        MemStream dst3;
        // The limit is inclusive: one byte below the plain size fails, the exact size passes.
        EXPECT_EQ(UnpackIfCompressed(&whole.s, &dst3.s, data.size() - 1), nullptr) << tool << " limit";
        MemStream again(packed);
        MemStream dst4;
        EXPECT_EQ(UnpackIfCompressed(&again.s, &dst4.s, data.size()), &dst4.s) << tool << " exact limit";
    }
}

} // namespace
