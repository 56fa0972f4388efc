// Extraction from cabinets built here (checksums, block limits, methods,
// cut files) and from cabinets made by gcab, compared with cabextract.
#include <gtest/gtest.h>

#include "CabTestSupport.h"
#include "support/SourceDir.h"

namespace {

using namespace cabtest;
using unpacktest::ReadFile;
using unpacktest::Shell;
using unpacktest::WriteFile;

// Counts the bytes read from the archive, to see how often a folder is
// decoded.
class CountingBuf : public CMyStreamBuf {
public:
    CountingBuf() : CMyStreamBuf(32768, CMyStreamBuf::kUnlimited, 0, 0, 0) {}
    u32 RawRead(void* dst, u32 count) override {
        u32 n = CMyStreamBuf::RawRead(dst, count);
        read += n;
        return n;
    }
    u64 read = 0;
};

TEST(CabExtract, BlockChecksumsAndLimits) {
    Bytes content = unpacktest::TextBytes(40000, 3);
    CabSpec spec;
    spec.blocks = StoredBlocks(content);
    spec.files = {{"big.txt", 40000, 0}};
    Bytes good = BuildCab(spec);
    size_t firstData = good.size() - content.size() - 16;  // behind the first block header
    struct Case {
        const char* what;
        bool checksums;
        bool flip;
        i32 rc;
    } cases[] = {
        {"stored checksums", true, false, 0},
        {"no checksums", false, false, 0},
        {"flipped byte, checksum 0", false, true, 0},
        {"flipped byte, checksum stored", true, true, kUnpackBadCrc},
    };
    for (const Case& c : cases) {
        spec.checksums = c.checksums;
        Bytes b = BuildCab(spec);
        if (c.flip) b[firstData + 100] ^= 0x20;
        CabReader cab(b);
        ASSERT_EQ(cab.rc, 0) << c.what;
        Bytes out;
        EXPECT_EQ(cab.Extract(0, &out), c.rc) << c.what;
        if (c.rc == 0) {
            EXPECT_EQ(out.size(), content.size()) << c.what;
            EXPECT_EQ(out == content, !c.flip) << c.what;
        }
    }
    // A block larger than the input buffer is refused before it is read.
    CabSpec large;
    large.blocks = {{Bytes(38913, 'x'), 32768}};
    large.files = {{"x", 100, 0}};
    CabReader cab(BuildCab(large));
    ASSERT_EQ(cab.rc, 0);
    Bytes out;
    EXPECT_EQ(cab.Extract(0, &out), kUnpackBadDirectory);
    // The output limit holds before anything is written.
    CabReader limited(good);
    limited.reader.m_userValue = 1000;
    EXPECT_EQ(limited.Extract(0, &out), kUnpackOverflow);
    EXPECT_TRUE(out.empty());
}

TEST(CabExtract, MethodsAndWindowSizes) {
    struct Case {
        u16 type;
        i32 rc;
    } cases[] = {{0x0004, kUnpackBadDirectory}, {0x0902, kUnpackNoMemory}, {0x1602, kUnpackNoMemory},
                 {0x0E03, kUnpackNoMemory},     {0x1603, kUnpackNoMemory}, {0x000F, kUnpackBadDirectory}};
    for (const Case& c : cases) {
        CabSpec spec;
        spec.type = c.type;
        spec.blocks = StoredBlocks("data");
        spec.files = {{"f", 4, 0}};
        CabReader cab(BuildCab(spec));
        ASSERT_EQ(cab.rc, 0) << c.type;
        Bytes out;
        EXPECT_EQ(cab.Extract(0, &out), c.rc) << std::hex << c.type;
    }
}

TEST(CabExtract, FileLongerThanItsFolderIsCut) {
    // Stored: one full block; the file claims more.
    Bytes content = unpacktest::RandomBytes(32768, 5);
    CabSpec spec;
    spec.blocks = StoredBlocks(content);
    spec.files = {{"long", 70000, 0}};
    CabReader cab(BuildCab(spec));
    ASSERT_EQ(cab.rc, 0);
    for (int round = 0; round < 2; round++) {
        Bytes out;
        EXPECT_EQ(cab.Extract(0, &out), 0) << round;
        EXPECT_TRUE(out == content) << round;
    }
    // LZX (libarchive's test_read_format_cab_3.cab, two data blocks): the
    // last file claims 100,000 bytes and ends short with what there is.
    Bytes lzx = ReadFile(VxSourcePath("tests/unpack/fixtures/cab/test_read_format_cab_3.cab"));
    CabReader original(lzx);
    ASSERT_EQ(original.rc, 0);
    ASSERT_EQ(original.count, 4u);
    Bytes want;
    ASSERT_EQ(original.Extract(3, &want), 0);
    size_t entry = lzx.find("dir2\\file2");
    ASSERT_NE(entry, std::string::npos);
    entry -= 16;
    ASSERT_EQ(CabLe32(reinterpret_cast<const u8*>(lzx.data()) + entry), want.size());
    Put32(&lzx, entry, 100000);
    CabReader cut(lzx);
    ASSERT_EQ(cut.rc, 0);
    Bytes out;
    EXPECT_EQ(cut.Extract(3, &out), 0);
    EXPECT_EQ(out, want);
}

TEST(CabExtract, CutMszipBlockAndSmallQuantumWindow) {
    // An MSZIP folder whose only block stops in the middle of a Huffman
    // block (the deflate data made by gzip, its header and trailer cut off).
    vxtest::TempDir tmp;
    Bytes text = unpacktest::TextBytes(30000, 9);
    WriteFile(tmp.path() + "/t", text);
    ASSERT_EQ(Shell("gzip -n -9 " + tmp.path() + "/t"), 0);
    Bytes gz = ReadFile(tmp.path() + "/t.gz");
    Bytes deflate = gz.substr(10, gz.size() - 18);
    CabSpec spec;
    spec.type = 1;
    spec.blocks = {{"CK" + deflate.substr(0, deflate.size() / 2), u32(text.size())}};
    spec.files = {{"t", u32(text.size()), 0}};
    CabReader cut(BuildCab(spec));
    ASSERT_EQ(cut.rc, 0);
    Bytes out;
    EXPECT_EQ(cut.Extract(0, &out), kUnpackReadError);
    EXPECT_GT(out.size(), 1000u);
    EXPECT_LT(out.size(), text.size());
    EXPECT_TRUE(text.compare(0, out.size(), out) == 0);
    spec.blocks = {{"CK" + deflate, u32(text.size())}};
    CabReader whole(BuildCab(spec));
    EXPECT_EQ(whole.Extract(0, &out), 0);
    EXPECT_TRUE(out == text);

    // libmspack's mszip_lzx_qtm.cab with its Quantum folder set to a window
    // of 2^10 bytes: output beyond the window's 1,024 bytes is refused.
    Bytes cab = ReadFile(VxSourcePath("tests/unpack/fixtures/cab/mszip_lzx_qtm.cab"));
    size_t folder = 36 + 8 * 2;  // the third folder entry
    ASSERT_EQ(CabLe16(reinterpret_cast<const u8*>(cab.data()) + folder + 6) & 15, 2);
    Put16(&cab, folder + 6, 0x0A02);
    size_t entry = cab.find("qtm.txt");
    ASSERT_NE(entry, std::string::npos);
    Put32(&cab, entry - 16, 2000);
    CabReader small(cab);
    ASSERT_EQ(small.rc, 0);
    ASSERT_EQ(small.Name(2), "qtm.txt");
    EXPECT_EQ(small.Extract(2, &out), kCabDataError);
}

// Files made at test time with gcab: stored (-c) and MSZIP (-cz), across
// several data blocks and folders of one cabinet each.
struct GcabCase {
    const char* flags;
    const char* what;
};

std::map<std::string, Bytes> SampleTree(const std::string& dir) {
    std::map<std::string, Bytes> files = {
        {"empty.txt", ""},
        {"notes.txt", unpacktest::TextBytes(1000, 1)},
        {"text.txt", unpacktest::TextBytes(150000, 2)},
        {"random.bin", unpacktest::RandomBytes(70000, 3)},
        {"zeros.bin", Bytes(100000, '\0')},
    };
    for (const auto& [name, content] : files) WriteFile(dir + "/in/" + name, content);
    return files;
}

TEST(CabExtract, GcabCabinetsMatchCabextract) {
    vxtest::TempDir tmp;
    auto files = SampleTree(tmp.path());
    for (GcabCase c : {GcabCase{"-c", "stored"}, GcabCase{"-cz", "MSZIP"}}) {
        std::string cab = tmp.path() + "/" + c.what + ".cab";
        std::string out = tmp.path() + "/out-" + c.what;
        ASSERT_EQ(Shell("cd " + tmp.path() + "/in && gcab " + c.flags + " " + cab +
                        " empty.txt notes.txt text.txt random.bin zeros.bin"),
                  0)
            << c.what;
        ASSERT_EQ(Shell("cabextract -q -d " + out + " " + cab), 0) << c.what;
        CabReader reader(ReadFile(cab));
        ASSERT_EQ(reader.rc, 0) << c.what;
        ASSERT_EQ(reader.count, files.size()) << c.what;
        for (u64 i = 0; i < reader.count; i++) {
            std::string name = reader.Name(i);
            Bytes got;
            EXPECT_EQ(reader.Extract(i, &got), 0) << c.what << " " << name;
            EXPECT_TRUE(got == ReadFile(out + "/" + name)) << c.what << " " << name;
            EXPECT_TRUE(got == files[name]) << c.what << " " << name;
        }
    }
}

TEST(CabExtract, FolderDecodesOnceInOrder) {
    vxtest::TempDir tmp;
    auto files = SampleTree(tmp.path());
    std::string cab = tmp.path() + "/m.cab";
    ASSERT_EQ(Shell("cd " + tmp.path() + "/in && gcab -cz " + cab + " notes.txt text.txt random.bin"), 0);
    Bytes bytes = ReadFile(cab);
    auto readFor = [&](std::vector<u64> order) {
        CountingBuf in;
        in.Write(bytes.data(), u32(bytes.size()));
        in.Seek(0, 0);
        CUnpackCAB reader(&in);
        u64 count = 0;
        EXPECT_EQ(reader.Open(&count), 0);
        EXPECT_EQ(count, 3u);
        u64 before = in.read;
        for (u64 i : order) {
            unpacktest::MemArchive out;
            u32 crc = 0, kind = 0;
            EXPECT_EQ(reader.Extract(i, &out.stream, &crc, &kind), 0) << i;
            EXPECT_TRUE(out.Content() == files[unpacktest::Narrow(reader.GetItem(i)->name)]) << i;
        }
        return in.read - before;
    };
    // All three in order cost what the last one alone costs; going back
    // decodes the folder again from its start.
    u64 lastOnly = readFor({2});
    u64 inOrder = readFor({0, 1, 2});
    u64 backwards = readFor({2, 1, 0});
    EXPECT_LE(inOrder, lastOnly + 4096);
    EXPECT_GT(backwards, lastOnly + 8192);
}

}  // namespace
