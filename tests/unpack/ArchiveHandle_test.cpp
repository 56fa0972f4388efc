// The archive handle: the type and result tables, the closed-handle
// answers, item search, the CRC comparison and the outcomes of opening.
#include "unpack/frame/CArchiveHandle.h"

#include <gtest/gtest.h>

#include <cstring>

#include "UnpackTestSupport.h"
#include "unpack/frame/CUnpack.h"

namespace {

using namespace unpacktest;

TEST(ArchiveTypes, TablesAnswerForKnownCodesOnly) {
    // Runs one past the highest known code, 30, so that the gaps 0 and 11 and the first code
    // beyond the range are all covered. The three tables must agree on which codes exist.
    for (u32 code = 0; code <= 31; code++) {
        bool known = code != 0 && code != 11 && code != 31;
        EXPECT_EQ(GetArchiveTypeName(code) != nullptr, known) << code;
        EXPECT_EQ(GetArchiveTypeFlags(code) != 0, known) << code;
        EXPECT_EQ(GetArchiveTypeFileType(code) != 0, known) << code;
    }
    EXPECT_STREQ(GetArchiveTypeName(1), "PKZIP archive");
    EXPECT_STREQ(GetArchiveTypeName(22), "TNEF archive(winmail.dat)");
    EXPECT_EQ(GetArchiveTypeFlags(1), 0x2BBFu);
    EXPECT_EQ(GetArchiveTypeFlags(18) & kArchiveFlagExtract, 0u) << "DWC items are never extracted";
    EXPECT_EQ(GetArchiveTypeFileType(13), 316u);
    // 21, 27 and 29 are the codes the detection test expects for RAR, cabinet and 7z data inside a
    // PE image. 99 lies outside the tables and must simply answer false.
    for (u32 sfx : {6u, 8u, 14u, 21u, 25u, 26u, 27u, 29u}) EXPECT_TRUE(IsSelfExtractingType(sfx)) << sfx;
    for (u32 plain : {0u, 1u, 13u, 28u, 99u}) EXPECT_FALSE(IsSelfExtractingType(plain)) << plain;
    struct Case {
        // Codes without a text of their own share "unknown error", whether they lie between used
        // codes, as -5 does, or at the end, as -39 and -40 do. 106 is the one positive code here.
        i32 code;
        const char* text;
    } texts[] = {{0, "no error"},         {106, "invalid handle"}, {-1, "unknown archive type"},
                 {-25, "bad CRC"},        {-34, "unsupported decoder"}, {-39, "unknown error"},
                 {-40, "unknown error"}, {-5, "unknown error"},    {-18, "overflow"}};
    for (const Case& c : texts) EXPECT_STREQ(GetUnpackErrorText(c.code), c.text) << c.code;
}

TEST(ArchiveHandle, ClosedHandleAnswers) {
    CArchiveHandle h;
    MemArchive out;
    EXPECT_EQ(h.Open(nullptr, nullptr, nullptr, nullptr), kUnpackInvalidHandle);
    EXPECT_EQ(h.CreateZip(nullptr, nullptr, nullptr, 1), kUnpackInvalidHandle);
    EXPECT_EQ(h.AddStream(&out.stream, L"x", nullptr, nullptr, false), kUnpackInvalidHandle);
    EXPECT_EQ(h.DeleteItem(), kUnpackInvalidHandle);
    // Extracting and testing answer 0 on a closed handle, unlike the calls that change an archive.
    // A 0 from them therefore does not show that anything was open; a caller who needs to know
    // asks IsOpen.
    EXPECT_EQ(h.ExtractItem(&out.stream, nullptr, true), 0);
    EXPECT_EQ(h.TestAll(nullptr), 0);
    EXPECT_FALSE(h.FindFirst(nullptr));
    EXPECT_EQ(h.FindItem(L"*"), -1);
    EXPECT_STREQ(h.GetItemName(), L"");
    EXPECT_EQ(h.GetItemSize(), 0u);
    EXPECT_EQ(h.SetCurrentItem(0), kUnpackInvalidHandle);
    // Close has to be harmless on a handle that never opened, and again straight after another
    // Close.
    h.Close();
    h.Close();
}

TEST(ArchiveHandle, OpenOutcomes) {
    struct Case {
        const char* name;
        Bytes content;
        i32 rc;
        bool open;
    } cases[] = {
        {"unknown", Bytes(100, 'z'), kUnpackUnknownType, false},
        {"cabinet signature, no cabinet", Bytes("MSCF", 4) + Bytes(100, '\0'), kUnpackBadDirectory, false},
        {"tar by name, header cut short", Bytes(100, 'z'), kUnpackBadDirectory, false},
        {"gzip header cut short", Bytes("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00", 9), kUnpackBadDirectory, false},
    };
    for (const Case& c : cases) {
        // Declared before the handle that reads it, so it is destroyed after it.
        MemArchive data(c.content);
        // The case name selects the file name: its first 11 characters must stay "tar by name", or
        // the case turns into a second "unknown" one and expects the wrong result.
        const wchar_t* name = strncmp(c.name, "tar by name", 11) == 0 ? L"backup.TAR" : nullptr;
        OpenedArchive a(c.content);
        // Replaces the result of the open done while a was constructed, which had no file name to
        // go by. The handle is thus opened a second time after a failure.
        a.rc = a.handle.Open(&data.stream, name, nullptr, nullptr);
        EXPECT_EQ(a.rc, c.rc) << c.name;
        EXPECT_EQ(a.handle.IsOpen(), c.open) << c.name;
        // The type is 0 even where a signature was recognised, as with the cabinet: a failed open
        // leaves no trace of it in the handle.
        EXPECT_EQ(a.handle.GetType(), 0u) << c.name;
    }
}

// A ZIP made by the writer: two texts, an empty member, and a directory
// that zip would mark; the handle's searches skip directories.
Bytes SampleZip() {
    MemArchive zip;
    // The members are added in array order, which fixes the indexes the tests rely on: 0
    // docs/Guide.TXT, 1 empty.txt, 2 image.png, 3 notes.txt. "docs/" is only part of a name and
    // gets no entry.
    CArchiveHandle w;
    w.CreateZip(&zip.stream, nullptr, nullptr, 1);
    struct Member {
        const wchar_t* name;
        const char* content;
    } members[] = {{L"docs/Guide.TXT", "guide"}, {L"empty.txt", ""}, {L"image.png", "png"}, {L"notes.txt", "n"}};
    for (const Member& m : members) {
        MemArchive data(m.content);
        // EXPECT and not ASSERT, since the fatal form returns without a value and does not compile
        // in a function that returns Bytes.
        EXPECT_EQ(w.AddStream(&data.stream, m.name, nullptr, nullptr, false), 0);
    }
    // Taken while w is still open, so the stream must already hold a complete archive once the
    // last AddStream returns.
    return zip.Content();
}

TEST(ArchiveHandle, SearchByWildcard) {
    OpenedArchive a(SampleZip());
    ASSERT_EQ(a.rc, 0);
    std::vector<std::string> found;
    // The pattern goes to both calls. Matching ignores case, and '*' also spans '/', which is why
    // docs/Guide.TXT is found by *.txt.
    for (bool more = a.handle.FindFirst(L"*.txt"); more; more = a.handle.FindNext(L"*.txt"))
        found.push_back(Narrow(a.handle.GetItemName()));
    EXPECT_EQ(found, (std::vector<std::string>{"docs/Guide.TXT", "empty.txt", "notes.txt"}));
    EXPECT_EQ(a.handle.GetCurrentItem(), 3u) << "after the last match the cursor is on the last item";
    EXPECT_EQ(a.handle.FindItem(L"IMAGE.*"), 2);
    EXPECT_EQ(a.handle.FindItem(L"?mpty.txt"), 1);
    EXPECT_EQ(a.handle.FindItem(L"*.doc"), -1);
    EXPECT_FALSE(a.handle.FindFirst(L"*.doc"));
    // There are four items, so 3 is the last valid index and 4, the count itself, is refused.
    EXPECT_EQ(a.handle.SetCurrentItem(4), kUnpackInvalidHandle);
    // An empty member writes nothing and succeeds.
    ASSERT_EQ(a.handle.SetCurrentItem(1), 0);
    MemArchive out("keep");
    // Moves to the end so that a stray write would lengthen "keep" and show up in the comparison
    // below.
    out.stream.Seek(0, 2);
    EXPECT_EQ(a.handle.ExtractItem(&out.stream, nullptr, true), 0);
    EXPECT_EQ(out.Content(), "keep");
}

// Directory entries that name themselves by a trailing "/" only, without
// the directory attribute (python's zipfile writes them so from a ZipInfo).
TEST(ArchiveHandle, SearchSkipsNamesEndingInSlashWithoutTheDirectoryAttribute) {
    vxtest::TempDir tmp;
    // Entries that hold data are listed whatever their name ends with or
    // their attributes say: "x/" and a directory-marked "hidden".
    ASSERT_EQ(RunPython(tmp.path(),
                        "import sys, zipfile\n"
                        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                        "    z.writestr(zipfile.ZipInfo('dir/'), b'')\n"
                        "    z.writestr(zipfile.ZipInfo('dir/a.txt'), b'alpha')\n"
                        "    z.writestr(zipfile.ZipInfo('dir/sub/'), b'')\n"
                        "    z.writestr('top.txt', b'top')\n"
                        "    z.writestr(zipfile.ZipInfo('x/'), b'data under a directory name')\n"
                        "    i = zipfile.ZipInfo('hidden')\n"
                        "    i.external_attr = 0x10\n"
                        "    z.writestr(i, b'data marked as a directory')\n",
                        tmp.path() + "/dirs.zip"),
              0);
    OpenedArchive a(ReadFile(tmp.path() + "/dirs.zip"));
    ASSERT_EQ(a.rc, 0);
    // The count includes the two empty directory entries that the searches pass over, so it can be
    // larger than the number of names found.
    ASSERT_EQ(a.handle.GetItemCount(), 6u);
    // The cast is needed because the list must have one element type, and a bare nullptr has a
    // type of its own. A null pattern has to find the same entries as "*".
    for (const wchar_t* pattern : {static_cast<const wchar_t*>(nullptr), L"*", L"dir*"}) {
        std::vector<std::string> found;
        for (bool more = a.handle.FindFirst(pattern); more; more = a.handle.FindNext(pattern))
            found.push_back(Narrow(a.handle.GetItemName()));
        // "dir*" also matches "dir/" and "dir/sub/", but both are empty directories, which leaves
        // only dir/a.txt.
        const std::vector<std::string> want =
            pattern != nullptr && pattern[0] == L'd'
                ? std::vector<std::string>{"dir/a.txt"}
                : std::vector<std::string>{"dir/a.txt", "top.txt", "x/", "hidden"};
        EXPECT_EQ(found, want) << (pattern != nullptr ? Narrow(pattern) : "(any)");
    }
    EXPECT_EQ(a.handle.TestAll(nullptr), 0);
}

TEST(ArchiveHandle, CrcComparison) {
    vxtest::TempDir tmp;
    WriteFile(tmp.path() + "/a.txt", TextBytes(2000, 3));
    // -0 stores the text uncompressed, so nothing but the CRC can go wrong when it is extracted.
    ASSERT_EQ(Shell("cd " + tmp.path() + " && zip -q0 a.zip a.txt"), 0);
    Bytes zip = ReadFile(tmp.path() + "/a.zip");
    // Flipping all bits of the lowest CRC byte guarantees a mismatch. The copy in the central
    // directory stays correct, so the failures below show which of the two is compared.
    zip[14] = char(zip[14] ^ 0xFF);  // the local header's CRC, which the listing takes
    OpenedArchive a(zip);
    ASSERT_EQ(a.rc, 0);
    MemArchive checked, unchecked;
    // No item was chosen after opening, so this extracts item 0. The last argument turns the
    // comparison on; with false the same item returns 0 below.
    EXPECT_EQ(a.handle.ExtractItem(&checked.stream, nullptr, true), kUnpackBadCrc);
    EXPECT_TRUE(checked.Content() == TextBytes(2000, 3)) << "the bytes written stay";
    EXPECT_EQ(a.handle.ExtractItem(&unchecked.stream, nullptr, false), 0);
    // TestAll has no such switch and always compares.
    EXPECT_EQ(a.handle.TestAll(nullptr), kUnpackBadCrc);

    // WinZip AES items carry CRC 0: the check is off for them.
    MemArchive aes;
    CArchiveHandle w;
    ASSERT_EQ(w.CreateZip(&aes.stream, nullptr, nullptr, 2), 0);
    MemArchive data(TextBytes(5000, 4));
    ASSERT_EQ(w.AddStream(&data.stream, L"secret.txt", "pw", nullptr, false), 0);
    OpenedArchive back(aes.Content(), "pw");
    ASSERT_EQ(back.rc, 0);
    // Compared like any other CRC, this 0 would fail the extraction below unless the text's own
    // CRC happened to be 0.
    EXPECT_EQ(back.handle.GetUnpacker()->GetItem(0)->crc, 0u);
    MemArchive out;
    // No password is passed here; the one given when the archive was opened serves.
    EXPECT_EQ(back.handle.ExtractItem(&out.stream, nullptr, true), 0);
    EXPECT_TRUE(out.Content() == TextBytes(5000, 4));
}

TEST(ArchiveHandle, ReopenAndUserValue) {
    OpenedArchive a(SampleZip());
    ASSERT_EQ(a.rc, 0);
    // Limits the output to 2 bytes, less than the 5 of "guide" in item 0, so extracting that item
    // must overflow.
    a.handle.SetUserValue(2);
    MemArchive second(SampleZip());
    // Opens over an archive that is still open, without a Close in between; the new name replaces
    // the old one.
    ASSERT_EQ(a.handle.Open(&second.stream, L"again.zip", nullptr, nullptr), 0);
    EXPECT_EQ(Narrow(a.handle.GetName()), "again.zip");
    ASSERT_EQ(a.handle.SetCurrentItem(0), 0);
    MemArchive out;
    EXPECT_EQ(a.handle.ExtractItem(&out.stream, nullptr, true), kUnpackOverflow) << "the limit survives a reopen";
    // second is declared after a and so is destroyed first. Closing here leaves the handle nothing
    // open on that stream when its own destructor runs.
    a.handle.Close();
    EXPECT_FALSE(a.handle.IsOpen());
}

}  // namespace
