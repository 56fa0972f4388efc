// Cabinets behind an executable stub, as self-extractors carry them: the
// stub is a small Windows program built at test time with mingw-w64, the
// cabinets are made by gcab or come from the public fixture set.
#include <gtest/gtest.h>

#include "CabTestSupport.h"
#include "support/SourceDir.h"
#include "unpack/frame/CArchiveHandle.h"

namespace {

using namespace cabtest;
using unpacktest::ReadFile;
using unpacktest::Shell;
using unpacktest::WriteFile;

Bytes BuildStub(const std::string& dir) {
    WriteFile(dir + "/stub.c", "int main(void) { return 0; }\n");
    if (Shell("x86_64-w64-mingw32-gcc -s -O2 -o " + dir + "/stub.exe " + dir + "/stub.c") != 0) return {};
    return ReadFile(dir + "/stub.exe");
}

Bytes Fixture(const std::string& name) { return ReadFile(VxSourcePath("tests/unpack/fixtures/cab/" + name)); }

TEST(CabSfx, CabinetBehindAStubIsFoundBySearch) {
    vxtest::TempDir tmp;
    Bytes stub = BuildStub(tmp.path());
    ASSERT_FALSE(stub.empty());
    ASSERT_EQ(stub.substr(0, 2), "MZ");
    WriteFile(tmp.path() + "/in/readme.txt", unpacktest::TextBytes(5000, 7));
    WriteFile(tmp.path() + "/in/data.bin", unpacktest::RandomBytes(40000, 8));
    ASSERT_EQ(Shell("cd " + tmp.path() + "/in && gcab -cz " + tmp.path() + "/a.cab readme.txt data.bin"), 0);
    Bytes cab = ReadFile(tmp.path() + "/a.cab");
    Bytes sfx = stub + cab;

    unpacktest::OpenedArchive a(sfx);
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.handle.GetType(), u32(kArchiveCabSfx));
    std::map<std::string, Bytes> files;
    ASSERT_EQ(unpacktest::ExtractAll(&a.handle, &files), 0);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_TRUE(files["readme.txt"] == ReadFile(tmp.path() + "/in/readme.txt"));
    EXPECT_TRUE(files["data.bin"] == ReadFile(tmp.path() + "/in/data.bin"));

    // The reader in search mode reports where the cabinet ends.
    CabReader direct(sfx + "trailing bytes", stub.size());
    ASSERT_EQ(direct.rc, 0);
    EXPECT_EQ(direct.reader.GetEndOffset(), sfx.size());
}

TEST(CabSfx, SetInsideOneSelfExtractorListsTheContinuedFileOnce) {
    vxtest::TempDir tmp;
    Bytes stub = BuildStub(tmp.path());
    ASSERT_FALSE(stub.empty());
    struct Case {
        const char* what;
        std::vector<std::string> parts;
        std::vector<std::string> names;
    } cases[] = {
        // libmspack's five-part set: one folder spans every part.
        {"five parts",
         {"cabd_multi_basic_pt1.cab", "cabd_multi_basic_pt2.cab", "cabd_multi_basic_pt3.cab",
          "cabd_multi_basic_pt4.cab", "cabd_multi_basic_pt5.cab"},
         {"test1.txt", "test2.txt", "test3.txt"}},
        // Two complete, unrelated cabinets: only the first one's entries.
        {"unrelated", {"normal_2files_2folders.cab", "mszip_lzx_qtm.cab"}, {"mszip1.txt", "mszip2.txt", "lzx1.txt", "lzx2.txt"}},
    };
    for (const Case& c : cases) {
        Bytes sfx = stub;
        for (const std::string& p : c.parts) sfx += Fixture(p);
        unpacktest::OpenedArchive a(sfx);
        ASSERT_EQ(a.rc, 0) << c.what;
        EXPECT_EQ(a.handle.GetType(), u32(kArchiveCabSfx)) << c.what;
        EXPECT_EQ(unpacktest::ItemNames(&a.handle), c.names) << c.what;
        std::map<std::string, Bytes> files;
        EXPECT_EQ(unpacktest::ExtractAll(&a.handle, &files), 0) << c.what;
    }
    // The joined set's files as the fixture manifest gives them.
    Bytes set = stub;
    for (int i = 1; i <= 5; i++) set += Fixture("cabd_multi_basic_pt" + std::to_string(i) + ".cab");
    unpacktest::OpenedArchive a(set);
    std::map<std::string, Bytes> files;
    ASSERT_EQ(unpacktest::ExtractAll(&a.handle, &files), 0);
    EXPECT_EQ(Sha256Hex(files["test1.txt"]), "772ad3a017a8e2e367cb5c5fe7d008bfb3081b36e07f4ad6fce5ca77ecfed93d");
    EXPECT_EQ(Sha256Hex(files["test2.txt"]), "89bb1d3446a3212d982933932c917dac3cd88e5f424401893a3390d4b6375c85");
    EXPECT_EQ(Sha256Hex(files["test3.txt"]), "b3f519a92c19190ad11bce9d02e6a7525284c795c10ceb0c059bdbc53c8098e7");
}

}  // namespace
