// 7z reader: archives made by 7z at test time with every supported method,
// solid and non-solid, with BCJ and BCJ2 on an executable and with
// encrypted data and headers, compared byte for byte with what `7z x`
// extracts; then the reader's failure answers (passwords, CRCs, PPMd beyond
// its memory cap, the output limit, damaged and unfinished headers).
#include <gtest/gtest.h>

#include <cstring>

#include "UnpackTestSupport.h"
#include "core/text/Checksum.h"
#include "support/SourceDir.h"
#include "unpack/sevenzip/CUnpack7z.h"

namespace {

using namespace unpacktest;

bool Have7z() { return Shell("7z i") == 0; }

// Text, random bytes, an x86 executable (for the branch filters), an empty
// file and an empty directory.
void MakeTree(const std::string& dir) {
    WriteFile(dir + "/text/readme.txt", TextBytes(300000, 3));
    WriteFile(dir + "/text/small.txt", "small member\n");
    WriteFile(dir + "/bin/random.bin", RandomBytes(70000, 4));
    WriteFile(dir + "/exe/program", ReadFile("/bin/ls"));
    WriteFile(dir + "/empty.txt", "");
    fs::create_directories(dir + "/emptydir/inner");
}

// The non-empty files of an archive extracted by the handle.
std::map<std::string, Bytes> NonEmpty(std::map<std::string, Bytes> files) {
    for (auto it = files.begin(); it != files.end();) it = it->second.empty() ? files.erase(it) : std::next(it);
    return files;
}

struct Made {
    Bytes archive;
    std::map<std::string, Bytes> expected;  // what 7z x extracted, empty files left out
};

// 7z a with the switches over a fresh tree, then 7z x of the result.
Made Make7z(const std::string& root, const std::string& switches, const char* password = nullptr,
            const std::string& mustUse = "") {
    Made m;
    std::string pw = password != nullptr ? std::string(" '-p") + password + "'" : "";
    MakeTree(root + "/tree");
    EXPECT_EQ(Shell("cd " + root + "/tree && 7z a " + switches + pw + " ../a.7z ."), 0) << switches;
    if (!mustUse.empty()) {
        EXPECT_EQ(Shell("7z l -slt" + pw + " " + root + "/a.7z | grep -q '^Method = .*" + mustUse + "'"), 0)
            << switches << " did not use " << mustUse;
    }
    EXPECT_EQ(Shell("7z x -y" + pw + " -o" + root + "/out " + root + "/a.7z"), 0) << switches;
    m.archive = ReadFile(root + "/a.7z");
    m.expected = NonEmpty(TreeFiles(root + "/out"));
    return m;
}

struct MethodCase {
    const char* name;
    const char* switches;
    const char* password;
    const char* method;  // must show in 7z's listing
};

void PrintTo(const MethodCase& c, std::ostream* os) { *os << c.name; }

class SevenZipMethods : public ::testing::TestWithParam<MethodCase> {};

TEST_P(SevenZipMethods, ExtractsLike7z) {
    if (!Have7z()) GTEST_SKIP() << "7z not installed";
    const MethodCase& c = GetParam();
    vxtest::TempDir tmp;
    Made m = Make7z(tmp.path(), c.switches, c.password, c.method);
    ASSERT_EQ(m.expected.size(), 4u);
    OpenedArchive a(m.archive, c.password);
    ASSERT_EQ(a.rc, 0) << c.name;
    EXPECT_EQ(a.handle.GetType(), u32(kArchive7z));
    // Directories and empty files are not listed.
    EXPECT_EQ(a.handle.GetItemCount(), 4u) << c.name;
    std::map<std::string, Bytes> files;
    ASSERT_EQ(ExtractAll(&a.handle, &files, c.password), 0) << c.name;
    EXPECT_TRUE(files == m.expected) << c.name;
    // Any order works: the chain restarts for members behind it.
    for (u64 i = a.handle.GetItemCount(); i-- > 0;) {
        a.handle.SetCurrentItem(i);
        MemArchive out;
        ASSERT_EQ(a.handle.ExtractItem(&out.stream, c.password, true), 0) << c.name << " item " << i;
        EXPECT_TRUE(out.Content() == m.expected[Narrow(a.handle.GetItemName())]) << c.name << " item " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Methods, SevenZipMethods,
    ::testing::Values(MethodCase{"lzma", "-m0=lzma -ms=off", nullptr, "LZMA:"},
                      MethodCase{"lzma_solid", "-m0=lzma -ms=on", nullptr, "LZMA:"},
                      MethodCase{"lzma2", "-m0=lzma2 -ms=on", nullptr, "LZMA2"},
                      MethodCase{"lzma2_multi_block", "-m0=lzma2 -ms=on -mx=1", nullptr, "LZMA2"},
                      MethodCase{"bzip2", "-m0=bzip2 -ms=on", nullptr, "BZip2"},
                      MethodCase{"deflate", "-m0=deflate", nullptr, "Deflate"},
                      MethodCase{"copy", "-m0=copy", nullptr, "Copy"},
                      MethodCase{"bcj", "-mf=BCJ -ms=on", nullptr, "BCJ"},
                      MethodCase{"bcj2", "-mf=BCJ2 -ms=on", nullptr, "BCJ2"},
                      MethodCase{"delta", "-mf=Delta:4 -m0=lzma", nullptr, "Delta"},
                      MethodCase{"ppmd", "-m0=PPMd -ms=on", nullptr, "PPMD"},
                      // Little memory: the model restarts many times.
                      MethodCase{"ppmd_order2_little_memory", "-m0=PPMd:o=2:mem=64k -ms=off", nullptr, "PPMD"},
                      MethodCase{"ppmd_order32", "-m0=PPMd:o=32:mem=1m -ms=on", nullptr, "PPMD"},
                      MethodCase{"encrypted_header", "-mhe=on -ms=on", "s3cret pass", "7zAES"},
                      MethodCase{"encrypted_data", "-m0=lzma2 -ms=off", "s3cret", "7zAES"},
                      MethodCase{"encrypted_copy", "-m0=copy", "s3cret", "7zAES"},
                      MethodCase{"encrypted_bcj2", "-mf=BCJ2 -mhe=on", "s3cret", "7zAES"}),
    [](const ::testing::TestParamInfo<MethodCase>& info) { return std::string(info.param.name); });

// A memory stream that counts the bytes read from it.
class CountingStream : public CMyStream {
public:
    explicit CountingStream(const Bytes& content) : CMyStream(0, 0, 0), m_data(content) {}
    u32 RawRead(void* dst, u32 count) override {
        u64 n = m_pos < m_data.size() ? std::min<u64>(count, m_data.size() - m_pos) : 0;
        memcpy(dst, m_data.data() + m_pos, n);
        m_pos += n;
        bytesRead += n;
        return u32(n);
    }
    u32 RawWrite(const void*, u32) override { return 0; }
    bool RawSetEnd() override { return false; }
    bool RawSeek(i64 offset, u64* newPos, u32 whence) override {
        m_pos = ClampedSeekTarget(m_pos, m_data.size(), offset, whence);
        if (newPos != nullptr) *newPos = m_pos;
        return true;
    }
    bool IsOpen() override { return true; }
    u64 bytesRead = 0;

private:
    Bytes m_data;
    u64 m_pos = 0;
};

TEST(SevenZip, SolidFolderInArchiveOrderDecodesOnce) {
    if (!Have7z()) GTEST_SKIP() << "7z not installed";
    vxtest::TempDir tmp;
    std::string tree = tmp.path() + "/tree";
    for (int i = 0; i < 40; i++) WriteFile(tree + "/f" + std::to_string(100 + i), TextBytes(20000, 100 + i));
    ASSERT_EQ(Shell("cd " + tree + " && 7z a -m0=lzma -ms=on -mhc=off ../s.7z ."), 0);
    Bytes archive = ReadFile(tmp.path() + "/s.7z");
    CountingStream in(archive);
    CUnpack7z reader(&in);
    u64 count = 0;
    ASSERT_EQ(reader.Open(&count), 0);
    ASSERT_EQ(count, 40u);
    u64 afterOpen = in.bytesRead;
    for (u64 i = 0; i < count; i++) {
        MemArchive out;
        u32 crc = 0, kind = 0;
        ASSERT_EQ(reader.Extract(i, &out.stream, &crc, &kind), 0) << i;
    }
    // One pass over the packed data (and a little read-ahead), not one per member.
    EXPECT_LT(in.bytesRead - afterOpen, archive.size() + 65536);
    // Backwards the folder restarts for each member, and still decodes right.
    for (u64 i = count; i-- > 0;) {
        MemArchive out;
        u32 crc = 0, kind = 0;
        ASSERT_EQ(reader.Extract(i, &out.stream, &crc, &kind), 0) << i;
        unsigned seed = unsigned(std::stoi(Narrow(reader.GetItem(i)->name).substr(1)));
        EXPECT_TRUE(out.Content() == TextBytes(20000, seed)) << i;
    }
}

TEST(SevenZip, PasswordsAndHeaderErrors) {
    if (!Have7z()) GTEST_SKIP() << "7z not installed";
    vxtest::TempDir tmp;
    Made enc = Make7z(tmp.path() + "/h", "-mhe=on", "right");
    for (const char* wrong : {"wrong", static_cast<const char*>(nullptr)}) {
        OpenedArchive a(enc.archive, wrong);
        EXPECT_EQ(a.rc, kUnpackBadPassword) << (wrong ? wrong : "no password");
    }
    // Data encrypted, names readable: the files list, their data does not.
    Made data = Make7z(tmp.path() + "/d", "-ms=off", "right");
    OpenedArchive a(data.archive, "wrong");
    ASSERT_EQ(a.rc, 0);
    ASSERT_EQ(a.handle.GetItemCount(), 4u);
    for (u64 i = 0; i < 4; i++) {
        a.handle.SetCurrentItem(i);
        MemArchive out;
        EXPECT_EQ(a.handle.ExtractItem(&out.stream, "wrong", true), kUnpackBadPassword) << i;
    }
    a.handle.SetCurrentItem(0);
    MemArchive out;
    EXPECT_EQ(a.handle.ExtractItem(&out.stream, "right", true), 0);
    EXPECT_TRUE(out.Content() == data.expected[Narrow(a.handle.GetItemName())]);
}

TEST(SevenZip, UnfinishedStartHeaderIsRecoveredFromTheEnd) {
    if (!Have7z()) GTEST_SKIP() << "7z not installed";
    vxtest::TempDir tmp;
    for (const char* switches : {"-m0=lzma -mhc=off", "-m0=lzma2"}) {
        Made m = Make7z(tmp.path() + "/" + std::to_string(strlen(switches)), switches);
        Bytes zeroed = m.archive;
        memset(&zeroed[8], 0, 24);
        OpenedArchive a(zeroed);
        ASSERT_EQ(a.rc, 0) << switches;
        std::map<std::string, Bytes> files;
        ASSERT_EQ(ExtractAll(&a.handle, &files), 0) << switches;
        EXPECT_TRUE(files == m.expected) << switches;
    }
    // No header record near the end: nothing to recover.
    Bytes bare = Bytes("7z\xBC\xAF\x27\x1C\x00\x04", 8) + Bytes(24, '\0') + Bytes(600, 'x');
    MemArchive in(bare);
    CUnpack7z reader(&in.stream);
    u64 count = 99;
    EXPECT_EQ(reader.Open(&count), kUnpackBadDirectory);
    EXPECT_EQ(count, 0u);
}

TEST(SevenZip, DamageLimitsAndUnsupportedMethods) {
    if (!Have7z()) GTEST_SKIP() << "7z not installed";
    vxtest::TempDir tmp;
    Made copy = Make7z(tmp.path() + "/c", "-m0=copy -mhc=off");
    {
        // A changed data byte fails that member's CRC.
        Bytes damaged = copy.archive;
        damaged[32 + 10] = char(damaged[32 + 10] ^ 0x55);
        OpenedArchive a(damaged);
        ASSERT_EQ(a.rc, 0);
        a.handle.SetCurrentItem(0);
        MemArchive out;
        EXPECT_EQ(a.handle.ExtractItem(&out.stream, nullptr, false), kUnpackBadCrc);
    }
    {
        // The output limit holds before anything is written.
        OpenedArchive a(copy.archive);
        ASSERT_EQ(a.rc, 0);
        a.handle.SetUserValue(100);
        i64 big = a.handle.FindItem(L"*readme.txt");
        ASSERT_GE(big, 0);
        a.handle.SetCurrentItem(u64(big));
        MemArchive out;
        EXPECT_EQ(a.handle.ExtractItem(&out.stream, nullptr, true), kUnpackOverflow);
        EXPECT_EQ(out.stream.GetSize(), 0u);
        i64 small = a.handle.FindItem(L"*small.txt");
        ASSERT_GE(small, 0);
        a.handle.SetCurrentItem(u64(small));
        MemArchive fits;
        EXPECT_EQ(a.handle.ExtractItem(&fits.stream, nullptr, true), 0);
        EXPECT_EQ(fits.Content(), "small member\n");
    }
    {
        // PPMd folders whose model needs more memory than one model may
        // have are listed; their members are refused as a method not
        // supported. 7z fits the memory to small data: the properties are
        // raised to 256 MiB here, and the header's check values made anew.
        Made ppmd = Make7z(tmp.path() + "/p", "-m0=PPMd -mf=off -mhc=off", nullptr, "PPMD");
        Bytes bytes = ppmd.archive;
        const size_t props = bytes.find(std::string("\x23\x03\x04\x01\x05", 5));
        ASSERT_NE(props, std::string::npos);
        PutLe32(&bytes, props + 6, 256u << 20);
        u64 next = 0, nextSize = 0;
        memcpy(&next, &bytes[12], 8);
        memcpy(&nextSize, &bytes[20], 8);
        ASSERT_LE(32 + next + nextSize, bytes.size());
        PutLe32(&bytes, 28, ~Crc32Update(bytes.data() + 32 + next, nextSize, 0xFFFFFFFF));
        PutLe32(&bytes, 8, ~Crc32Update(bytes.data() + 12, 20, 0xFFFFFFFF));
        OpenedArchive a(bytes);
        ASSERT_EQ(a.rc, 0);
        EXPECT_EQ(a.handle.GetItemCount(), 4u);
        for (u64 i = 0; i < a.handle.GetItemCount(); i++) {
            a.handle.SetCurrentItem(i);
            MemArchive out;
            EXPECT_EQ(a.handle.ExtractItem(&out.stream, nullptr, true), kUnpackUnknownMethod) << i;
        }
    }
    {
        // A member cut off by the end of the file.
        Bytes cut = copy.archive.substr(0, 32 + 1000);
        MemArchive in(cut);
        CUnpack7z reader(&in.stream);
        u64 count = 0;
        EXPECT_EQ(reader.Open(&count), kUnpackBadDirectory) << "the header lies beyond the end";
    }
}

TEST(SevenZip, HeaderSizesAreBoundedAndOnlyFilesAreListed) {
    if (!Have7z()) GTEST_SKIP() << "7z not installed";
    vxtest::TempDir tmp;
    // An empty file and a directory only: opens with no items.
    fs::create_directories(tmp.path() + "/t/dir");
    WriteFile(tmp.path() + "/t/empty", "");
    ASSERT_EQ(Shell("cd " + tmp.path() + "/t && 7z a ../e.7z ."), 0);
    MemArchive in(ReadFile(tmp.path() + "/e.7z"));
    CUnpack7z reader(&in.stream);
    u64 count = 9;
    EXPECT_EQ(reader.Open(&count), 0);
    EXPECT_EQ(count, 0u);
    OpenedArchive viaHandle(ReadFile(tmp.path() + "/e.7z"));
    EXPECT_EQ(viaHandle.rc, kUnpackBadDirectory);

    // Names kept outside the header (external byte 1) are refused.
    WriteFile(tmp.path() + "/n/abc", "abc");
    ASSERT_EQ(Shell("cd " + tmp.path() + "/n && 7z a -mhc=off ../n.7z abc"), 0);
    Bytes named = ReadFile(tmp.path() + "/n.7z");
    size_t at = named.rfind(Bytes("a\0b\0c\0\0\0", 8));
    ASSERT_NE(at, Bytes::npos);
    ASSERT_EQ(named[at - 1], '\0');
    {
        OpenedArchive plain(named);
        EXPECT_EQ(plain.rc, 0);
    }
    named[at - 1] = 1;
    MemArchive external(named);
    CUnpack7z r1(&external.stream);
    EXPECT_EQ(r1.Open(&count), kUnpackBadDirectory);

    // Start headers that point at impossible headers fail at once.
    struct Case {
        const char* name;
        u64 offset;
        u64 size;
    } cases[] = {{"huge header", 0, 1ull << 40}, {"past the end", 1ull << 50, 10}, {"wrapping", ~0ull - 20, 64}};
    for (const Case& c : cases) {
        Bytes head("7z\xBC\xAF\x27\x1C\x00\x04", 8);
        head += Bytes(4, '\x01');
        for (int i = 0; i < 8; i++) head += char(c.offset >> (8 * i));
        for (int i = 0; i < 8; i++) head += char(c.size >> (8 * i));
        head += Bytes(4, '\x01') + Bytes(64, '\x01');
        MemArchive bad(head);
        CUnpack7z r(&bad.stream);
        u64 n = 0;
        EXPECT_EQ(r.Open(&n), kUnpackBadDirectory) << c.name;
    }
}

// A files-info record whose size number claims more than follows the number
// (though no more than followed its first byte) is refused without being
// read: the name scan would run past the end of the header.
TEST(SevenZip, FilesRecordLongerThanTheRestOfTheHeaderIsRefused) {
    // kHeader, kFilesInfo, one file, kNames with the two-byte size 5 and four
    // bytes left: "names inside" (0), then "a" and the half of "b".
    const Bytes header("\x01\x05\x01\x11\x80\x05\x00" "a\x00" "b", 10);
    Bytes archive("7z\xBC\xAF\x27\x1C\x00\x04", 8);
    archive += Bytes(4, '\x01');  // start header CRC
    archive += Bytes(8, '\0');    // the header right after the start header
    archive += char(header.size()) + Bytes(7, '\0');
    archive += Bytes(4, '\x01');  // header CRC
    archive += header;
    MemArchive in(archive);
    CUnpack7z reader(&in.stream);
    u64 count = 9;
    EXPECT_EQ(reader.Open(&count), kUnpackBadDirectory);
    EXPECT_EQ(count, 0u);
}

TEST(SevenZip, ArchiveBehindAStubOpensAtItsStartOffset) {
    if (!Have7z()) GTEST_SKIP() << "7z not installed";
    vxtest::TempDir tmp;
    Made m = Make7z(tmp.path(), "-m0=lzma2");
    // What the factory does for a self-extractor: the archive starts after
    // the stub, and the reader reports where it ends.
    Bytes stub = "MZ" + RandomBytes(4998, 9);
    MemArchive in(stub + m.archive + Bytes(77, 'x'));
    CUnpack7z reader(&in.stream);
    reader.SetStartOffset(stub.size());
    u64 count = 0;
    ASSERT_EQ(reader.Open(&count), 0);
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(reader.GetEndOffset(), stub.size() + m.archive.size());
    for (u64 i = 0; i < count; i++) {
        MemArchive out;
        u32 crc = 0, kind = 0;
        ASSERT_EQ(reader.Extract(i, &out.stream, &crc, &kind), 0) << i;
        EXPECT_EQ(crc, reader.GetItem(i)->crc) << i;
        EXPECT_TRUE(out.Content() == m.expected[Narrow(reader.GetItem(i)->name)]) << i;
    }
    MemArchive none;
    u32 crc = 0, kind = 0;
    EXPECT_EQ(reader.Extract(count, &none.stream, &crc, &kind), 0) << "an index past the items writes nothing";
    EXPECT_EQ(none.stream.GetSize(), 0u);
}

}  // namespace
