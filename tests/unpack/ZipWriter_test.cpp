// ZIP writer: archives made through the handle are checked by unzip -t,
// 7z t and python's zipfile (tools built without our code), and read back.
#include <gtest/gtest.h>

#include "UnpackTestSupport.h"
#include "unpack/zip/CUnZip.h"

namespace {

using namespace unpacktest;

// The plain and traditional cases share encryption 1 and differ only in the password; null means
// the members are not encrypted.
struct WriterCase {
    const char* name;
    u32 encryption;
    const char* password;
    bool unzipCanTest;  // unzip knows no AES
};

const WriterCase kWriterCases[] = {
    {"plain", 1, nullptr, true},
    {"traditional", 1, "s3cret", true},
    {"aes", 2, "s3cret", false},
};

class ZipWriterCase : public testing::TestWithParam<WriterCase> {};

// Members that take the stored and the deflate paths: incompressible bytes,
// text, one byte, a small AES-stored text.
std::vector<std::pair<std::string, Bytes>> Members() {
    // The test calls this again to get the expected contents, so the seeds must stay fixed for
    // both calls to agree. The backslash in one name checks that separators are converted.
    return {{"text.txt", TextBytes(150000, 5)},
            {"random.bin", RandomBytes(30000, 6)},
            {"dir\\one.txt", "1"},
            {"small.txt", TextBytes(900, 7)}};
}

// Writes one archive per mode, then checks it from the outside in: the tools' own tests, the
// extracted files, the raw header fields, and last our own reader.
TEST_P(ZipWriterCase, ToolsAcceptAndReadBackWhatWasWritten) {
    const WriterCase& c = GetParam();
    vxtest::TempDir tmp;
    MemArchive zip;
    CArchiveHandle writer;
    ASSERT_EQ(writer.CreateZip(&zip.stream, L"out.zip", nullptr, c.encryption), 0);
    // Taken as 100 ns units since 1601, this value falls in 2019, the year the listing has to show
    // further down.
    u64 time = 0x01D5'0000'0000'0000ull;
    for (const auto& [name, content] : Members()) {
        MemArchive data(content);
        // Widening byte by byte is enough because the member names are plain ASCII.
        std::wstring wide(name.begin(), name.end());
        ASSERT_EQ(writer.AddStream(&data.stream, wide.c_str(), c.password, &time, false), 0) << c.name << " " << name;
    }
    EXPECT_EQ(writer.GetItemCount(), 4u);
    writer.Close();
    std::string path = tmp.path() + "/w.zip";
    WriteFile(path, zip.Content());
    std::string pw = c.password ? std::string(" -p") + c.password : std::string();
    if (c.unzipCanTest) {
        EXPECT_EQ(Shell("unzip -tq" + (c.password ? std::string(" -P ") + c.password : "") + " " + path), 0) << c.name;
    }
    EXPECT_EQ(Shell("7z t" + pw + " " + path), 0) << c.name;
    std::string out = tmp.path() + "/x";
    ASSERT_EQ(Shell("7z x -o" + out + pw + " " + path), 0) << c.name;
    std::map<std::string, Bytes> tree = TreeFiles(out);
    for (const auto& [name, content] : Members()) {
        std::string stored = name == "dir\\one.txt" ? "dir/one.txt" : name;
        // A file missing from the tree yields an empty entry here, and since no member is empty
        // the comparison then fails.
        EXPECT_TRUE(tree[stored] == content) << c.name << ": " << stored;
    }
    // Header fields as python's zipfile reads them.
    const char* fields = R"(
import sys, zipfile
for i in zipfile.ZipFile(sys.argv[1]).infolist():
    print(i.filename, i.compress_type, i.flag_bits & 0xF, i.CRC, i.date_time[0], i.external_attr)
)";
    // The script is passed to the shell in single quotes, so it must not contain one itself.
    std::string listing = vxtest::RunCapture(Python() + " -c '" + fields + "' " + path);
    EXPECT_NE(listing.find("dir/one.txt"), std::string::npos) << listing;
    if (c.password == nullptr) {
        // The columns are method, low four flag bits and CRC. Method 8 is deflate and 0 is stored;
        // the trailing space keeps a longer number from matching.
        EXPECT_NE(listing.find("text.txt 8 4 "), std::string::npos) << listing;
        EXPECT_NE(listing.find("random.bin 0 0 "), std::string::npos) << "incompressible data is stored\n" << listing;
    } else if (c.encryption == 1) {
        // Flags 5 are the 4 of the plain case plus bit 0, which marks an encrypted member.
        EXPECT_NE(listing.find("text.txt 8 5 "), std::string::npos) << listing;
    } else {
        EXPECT_NE(listing.find("text.txt 99 1 0 "), std::string::npos) << "AES: method 99, CRC 0\n" << listing;
    }
    // The match spans two neighbouring columns, the year and the attributes, where 32 is the
    // archive bit. One member showing it is enough.
    EXPECT_NE(listing.find(" 2019 32"), std::string::npos) << "time given, archive attribute\n" << listing;

    OpenedArchive back(zip.Content(), c.password);
    ASSERT_EQ(back.rc, 0) << c.name;
    std::map<std::string, Bytes> got;
    ASSERT_EQ(ExtractAll(&back.handle, &got, c.password), 0) << c.name;
    EXPECT_TRUE(got["text.txt"] == Members()[0].second) << c.name;
    EXPECT_EQ(back.handle.TestAll(c.password), 0) << c.name;
}

// The case name becomes part of the test name, so it has to be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Modes, ZipWriterCase, testing::ValuesIn(kWriterCases),
                         [](const testing::TestParamInfo<WriterCase>& info) { return std::string(info.param.name); });

TEST(ZipWriter, NamesAndDuplicates) {
    vxtest::TempDir tmp;
    MemArchive zip;
    CArchiveHandle writer;
    ASSERT_EQ(writer.CreateZip(&zip.stream, nullptr, nullptr, 1), 0);
    EXPECT_EQ(Narrow(writer.GetName()), "unnamed");
    MemArchive data("same content");
    // A missing name and a missing stream have separate error codes, and neither call may leave an
    // item behind, as the final name list shows.
    EXPECT_EQ(writer.AddStream(&data.stream, nullptr, nullptr, nullptr, false), kUnpackNoItemName);
    EXPECT_EQ(writer.AddStream(nullptr, L"x", nullptr, nullptr, false), kUnpackNoInput);
    EXPECT_EQ(writer.AddStream(&data.stream, L"caf\u00e9 \u4e2d.txt", nullptr, nullptr, false), 0);
    EXPECT_EQ(writer.AddStream(&data.stream, L"twice.txt", nullptr, nullptr, false), 0);
    EXPECT_EQ(writer.AddStream(&data.stream, L"twice.txt", nullptr, nullptr, false), 0);
    // Parent steps are dropped, not resolved: the result is up/x.txt, where resolving would have
    // given a name without "up".
    EXPECT_EQ(writer.AddStream(&data.stream, L"..\\up\\..\\x.txt", nullptr, nullptr, false), 0);
    std::string path = tmp.path() + "/n.zip";
    // The writer is still open here, so the archive has to be complete after each added member,
    // not only after Close.
    WriteFile(path, zip.Content());
    WriteFile(tmp.path() + "/names.py",
              "import sys, zipfile\n"
              "z = zipfile.ZipFile(sys.argv[1])\n"
              "assert z.testzip() is None\n"
              "print([i.orig_filename.encode('cp437') for i in z.infolist()])\n");
    // zipfile decodes names without the UTF-8 flag as cp437, so encoding them back gives the bytes
    // as stored. If testzip finds a bad member the assert stops the script before it prints, and
    // the comparison fails.
    std::string names = vxtest::RunCapture(Python() + " " + tmp.path() + "/names.py " + path);
    // A character above 255 is stored as '_', one below as that byte.
    EXPECT_EQ(names, "[b'caf\\xe9 _.txt', b'twice.txt', b'twice.txt', b'up/x.txt']\n");
}

TEST(ZipWriter, WindowAddsFromTheCurrentPosition) {
    MemArchive zip;
    CArchiveHandle writer;
    ASSERT_EQ(writer.CreateZip(&zip.stream, nullptr, nullptr, 1), 0);
    MemArchive data("header|payload");
    // Seven bytes skip "header|", so only "payload" may end up in the member.
    data.stream.Seek(7, 0);
    ASSERT_EQ(writer.AddStream(&data.stream, L"tail", nullptr, nullptr, true), 0);
    OpenedArchive back(zip.Content());
    ASSERT_EQ(back.rc, 0);
    std::map<std::string, Bytes> got;
    ASSERT_EQ(ExtractAll(&back.handle, &got), 0);
    EXPECT_EQ(got["tail"], "payload");
}

TEST(ZipWriter, DeleteRewritesInPlace) {
    vxtest::TempDir tmp;
    // From our own archive, and from one that zip made with extras and
    // comments: middle, first, last, then the only item.
    for (int source = 0; source < 2; source++) {
        Bytes initial;
        if (source == 0) {
            MemArchive zip;
            CArchiveHandle writer;
            ASSERT_EQ(writer.CreateZip(&zip.stream, nullptr, nullptr, 1), 0);
            for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
                // The seed is the first letter of the name, which lets the check after each
                // deletion rebuild the expected text from the name alone.
                MemArchive data(TextBytes(5000, u32(name[0])));
                std::wstring wide(name, name + 5);
                ASSERT_EQ(writer.AddStream(&data.stream, wide.c_str(), nullptr, nullptr, false), 0);
            }
            initial = zip.Content();
        } else {
            for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) WriteFile(tmp.path() + "/t/" + name, TextBytes(5000, u32(name[0])));
            ASSERT_EQ(Shell("cd " + tmp.path() + "/t && zip -q ../z.zip a.txt b.txt c.txt d.txt"), 0);
            initial = ReadFile(tmp.path() + "/z.zip");
        }
        MemArchive zip(initial);
        CArchiveHandle h;
        ASSERT_EQ(h.Open(&zip.stream, nullptr, nullptr, nullptr), 0);
        // Each index counts in the list left by the step before: from a, b, c, d index 1 removes
        // b, then 0 removes a, then 1 removes d and 0 removes c.
        struct Step {
            u64 index;
            std::vector<std::string> left;
        } steps[] = {{1, {"a.txt", "c.txt", "d.txt"}}, {0, {"c.txt", "d.txt"}}, {1, {"c.txt"}}, {0, {}}};
        for (const Step& s : steps) {
            // DeleteItem acts on the current item, so one is selected before each deletion.
            ASSERT_EQ(h.SetCurrentItem(s.index), 0);
            ASSERT_EQ(h.DeleteItem(), 0) << source << " " << s.left.size();
            EXPECT_EQ(ItemNames(&h), s.left) << source;
            std::string path = tmp.path() + "/d.zip";
            WriteFile(path, zip.Content());
            // The last step leaves no names, and back() on an empty list is undefined, so the
            // content checks are skipped there.
            if (!s.left.empty()) {
                EXPECT_EQ(Shell("unzip -tq " + path), 0) << source << " " << s.left.size();
                std::map<std::string, Bytes> got;
                ASSERT_EQ(ExtractAll(&h, &got), 0);
                EXPECT_TRUE(got[s.left.back()] == TextBytes(5000, u32(s.left.back()[0])));
            }
        }
        // 22 bytes is an end record without a comment, so the stream must have shrunk and not
        // merely been overwritten.
        EXPECT_EQ(zip.stream.GetSize(), 22u) << "only the end record is left";
        OpenedArchive empty(zip.Content());
        EXPECT_EQ(empty.rc, 0);
        EXPECT_EQ(empty.handle.GetItemCount(), 0u);
    }
}

// An archive stream whose writes fail past a byte count, like a full disk.
class FullDisk : public CMyStreamBuf {
public:
    explicit FullDisk(u64 room) : CMyStreamBuf(32768, kUnlimited, 0, 0, 0), m_room(room) {}
    // Clips the write at the limit and passes on the base class's result. With room 100 and
    // position 90, a write of 20 bytes becomes 10; from position 100 on it becomes 0.
    u32 RawWrite(const void* src, u32 count) override {
        u64 pos = m_position;
        if (pos + count > m_room) count = pos < m_room ? u32(m_room - pos) : 0;
        return CMyStreamBuf::RawWrite(src, count);
    }
    // Total capacity counted from the start of the stream, not the space still free.
    u64 m_room;
};

TEST(ZipWriter, WriteErrorsAreReported) {
    // The limits stop the write at different stages: 10 is inside the 30-byte local header and
    // 20000 amid the data. Random bytes do not shrink, so header, 7-byte name and data need at
    // least 60037 bytes, and 60010 runs out just before the data ends.
    for (u64 room : {u64(10), u64(100), u64(20000), u64(60010)}) {
        FullDisk disk(room);
        CArchiveHandle writer;
        ASSERT_EQ(writer.CreateZip(&disk, nullptr, nullptr, 1), 0);
        MemArchive data(RandomBytes(60000, 8));
        EXPECT_EQ(writer.AddStream(&data.stream, L"big.bin", nullptr, nullptr, false), kUnpackWriteError) << room;
        // A failed add must not leave a half-written item in the list.
        EXPECT_EQ(writer.GetItemCount(), 0u) << room;
    }
}

TEST(ZipWriter, AddFilesWithBaseAndPaths) {
    vxtest::TempDir tmp;
    std::string base = tmp.path() + "/conf";
    WriteFile(base + "/main.conf", "a=1\n");
    WriteFile(base + "/log/today.log", "line\n");
    std::wstring wbase(base.begin(), base.end());
    std::wstring p1 = wbase + L"/main.conf", p2 = wbase + L"/missing.conf", p3 = wbase + L"/log/today.log";
    // The array only borrows the strings above, which have to outlive the AddFiles calls.
    const wchar_t* paths[] = {p1.c_str(), p2.c_str(), p3.c_str()};
    struct Case {
        const wchar_t* base;
        bool keep;
        std::vector<std::string> names;
    } cases[] = {
        {nullptr, false, {"main.conf", "today.log"}},
        {(wbase + L"/").c_str(), true, {"main.conf", "log/today.log"}},
    };
    std::wstring keepBase = wbase + L"/";
    // The temporary string in the table ends with that declaration, so the pointer is set again to
    // one that lives through the loop.
    cases[1].base = keepBase.c_str();
    for (const Case& c : cases) {
        MemArchive zip;
        CArchiveHandle writer;
        ASSERT_EQ(writer.CreateZip(&zip.stream, nullptr, nullptr, 1), 0);
        // The result counts the files added, so a path that cannot be found lowers it without
        // stopping the ones after it.
        EXPECT_EQ(writer.AddFiles(paths, 3, c.base, nullptr, c.keep), 2u) << "the missing file is skipped";
        OpenedArchive back(zip.Content());
        ASSERT_EQ(back.rc, 0);
        EXPECT_EQ(ItemNames(&back.handle), c.names);
    }
}

}  // namespace
