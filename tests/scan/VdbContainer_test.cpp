/*
 * Feeds small VDB containers, sound or damaged on purpose, to the section extractor, the size
 * query, the handle check, the strict stream check and the path-based calls, and compares their
 * result codes and bytes. MakeContainer supplies a file as a string, a test damages it by changing
 * bytes there, and the helpers then put it into a memory stream or a temporary file. The readers
 * are not equally strict, and several tests pin down where one accepts what another refuses. The
 * magic pair set by SetVdbMagic outlives the call, so a test that changes it has to restore the
 * default.
 */
#include "unpack/vdb/VdbContainer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/FileTestSupport.h"
#include "core/sync/WinportStore.h"
#include "core/winport/FileHandles.h"
#include "scan/VdbTestFiles.h"
#include "unpack/vdb/VdbFiles.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamHandle.h"
#include "support/CommandOutput.h"

namespace {

using vdbtest::MakeContainer;
using vdbtest::Section;

struct Mem {
    CMyStreamBuf s{32768, CMyStreamBuf::kUnlimited, 0, 0, 0};
    explicit Mem(const std::string& bytes) {
        s.Write(bytes.data(), static_cast<u32>(bytes.size()));
        s.Seek(0, 0);
    }
};

// Rewinds before it reads, so the result is the whole stream whatever its position was. A stream
// of size 0 gives an empty string without a read.
std::string Content(CMyStream* s) {
    std::string out(s->GetSize(), '\0');
    s->Seek(0, 0);
    if (!out.empty()) {
        EXPECT_TRUE(s->ReadExact(out.data(), static_cast<u32>(out.size())));
    }
    return out;
}

// Hands back whatever the extractor wrote, also when it fails, so content never keeps the value of
// an earlier call.
i32 Extract(const std::string& file, u32 id, std::string* content) {
    Mem in(file);
    CMyStreamBuf out(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    i32 rc = ExtractVdbSection(&in.s, id, &out);
    *content = Content(&out);
    return rc;
}

i32 SizeOf(const std::string& file, u32 id, u32* size) {
    Mem in(file);
    return GetVdbSectionSize(&in.s, id, size);
}

// Goes through a real file because this check takes a handle. Each call overwrites verify.vdb in
// dir, so a test can call it in a loop.
i32 VerifyFile(const CTestDir& dir, const std::string& file) {
    std::string path = dir / "verify.vdb";
    WriteText(path, file);
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    i32 rc = VerifyVdbHandle(h);
    CloseHandle(h);
    return rc;
}

bool Strict(const std::string& file) {
    Mem in(file);
    return CheckQ7VdbFile(&in.s, nullptr, nullptr, nullptr);
}

// The sections have 13, 4 and 13 bytes, and tests rely on this order: 64 is the last entry and its
// data ends the file. Section 3 needs the explicit length 4, or the string would stop at its first
// zero byte.
const std::vector<Section> kSample = {{1, "first section"}, {3, std::string("a\0b\0", 4)}, {64, "pattern bytes"}};

TEST(VdbContainer, SoundFilePassesEveryReader) {
    CTestDir dir;
    std::string file = MakeContainer(kSample);
    std::string content;
    EXPECT_EQ(Extract(file, 64, &content), kVdbOk);
    EXPECT_EQ(content, "pattern bytes");
    u32 size = 0;
    EXPECT_EQ(SizeOf(file, 1, &size), kVdbOk);
    EXPECT_EQ(size, 13u);
    EXPECT_EQ(Extract(file, 2, &content), kVdbNoSection);
    EXPECT_EQ(VerifyFile(dir, file), kVdbOk);

    Mem in(file);
    u32 version = 0;
    SYSTEMTIME built{};
    VdbHeader header{};
    ASSERT_TRUE(CheckQ7VdbFile(&in.s, &version, &built, &header));
    EXPECT_EQ(version, 7u);
    EXPECT_EQ(built.wYear, 2026);
    EXPECT_EQ(built.wDay, 2);
    EXPECT_EQ(built.wSecond, 5);
    EXPECT_EQ(header.entryCount, 3u);
}

// One flipped byte in a section's data: the checks report a bad section.
TEST(VdbContainer, FlippedSectionByteFailsWithBadSection) {
    CTestDir dir;
    std::string file = MakeContainer(kSample);
    // The third byte from the end is the t of "bytes", which becomes a u. The length stays the
    // same, so only the checksum can tell.
    file[file.size() - 3] ^= 0x01;  // inside section 64
    std::string content;
    EXPECT_EQ(Extract(file, 64, &content), kVdbBadSection);
    EXPECT_EQ(Extract(file, 1, &content), kVdbOk);  // other sections stay readable
    EXPECT_EQ(VerifyFile(dir, file), kVdbBadSection);
    EXPECT_FALSE(Strict(file));
    WriteText(dir / "Q7Sigs.vdb", file);
    EXPECT_EQ(Q7CheckVdb((dir.Path() + "/").c_str()), kVdbBadSection);
}

// A directory entry whose section runs past the end of the file: every
// reader stops at the short read with a format error, none returns the
// bytes that are there.
TEST(VdbContainer, SectionPastTheEndFailsEveryReader) {
    CTestDir dir;
    std::string file = MakeContainer(kSample);
    const size_t sizeField = kVdbHeaderSize + 2 * kVdbEntrySize + 2;  // section 64, the last one
    u32 size;
    memcpy(&size, file.data() + sizeField, 4);
    // 13 becomes 18, five bytes more than the file has left. The file size in the header still
    // matches, so the header passes and the failure comes from reading the section itself.
    size += 5;
    memcpy(file.data() + sizeField, &size, 4);
    std::string content;
    EXPECT_EQ(Extract(file, 64, &content), kVdbFormatError);
    EXPECT_EQ(Extract(file, 1, &content), kVdbOk);
    EXPECT_EQ(content, "first section");
    EXPECT_EQ(VerifyFile(dir, file), kVdbFormatError);
    EXPECT_FALSE(Strict(file));
}

// Header damage is a format error for every reader.
TEST(VdbContainer, BrokenHeaderFailsEveryReader) {
    CTestDir dir;
    struct Case {
        const char* what;
        size_t offset;
        int delta;
    };
    // Offsets count from the start of the file: the magic begins at 0, the header size at 8, the
    // file size at 12. One step in either direction shows that the file size has to match exactly,
    // not just be large enough.
    const Case cases[] = {
        {"file size one too large", 12, +1},
        {"file size one too small", 12, -1},
        {"header size", 8, +4},
        {"magic", 2, +1},
    };
    for (const Case& c : cases) {
        std::string file = MakeContainer(kSample);
        file[c.offset] = static_cast<char>(file[c.offset] + c.delta);
        std::string content;
        // Preset to 99 so that the 0 expected below can only come from the call: a failed size
        // query clears its result.
        u32 size = 99;
        EXPECT_EQ(Extract(file, 1, &content), kVdbFormatError) << c.what;
        EXPECT_EQ(SizeOf(file, 1, &size), kVdbFormatError) << c.what;
        EXPECT_EQ(size, 0u) << c.what;
        EXPECT_EQ(VerifyFile(dir, file), kVdbFormatError) << c.what;
        EXPECT_FALSE(Strict(file)) << c.what;
        if (c.offset != 8) {  // a header-size field is only checked where the directory is read
            Mem in(file);
            VdbHeader h;
            EXPECT_EQ(ReadVdbHeader(&in.s, &h), kVdbFormatError) << c.what;
        }
    }
}

TEST(VdbContainer, DuplicateIdsFirstWinsStrictCheckRefuses) {
    CTestDir dir;
    // 5 and 10 bytes, so the size alone tells which of the two entries was taken.
    std::string file = MakeContainer({{5, "first"}, {5, "second one"}});
    std::string content;
    EXPECT_EQ(Extract(file, 5, &content), kVdbOk);
    EXPECT_EQ(content, "first");
    u32 size = 0;
    EXPECT_EQ(SizeOf(file, 5, &size), kVdbOk);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(VerifyFile(dir, file), kVdbOk);
    EXPECT_FALSE(Strict(file));
}

TEST(VdbContainer, EmptySectionAndShortDirectory) {
    CTestDir dir;
    // A size-0 entry (its checksum field is never looked at) extracts as empty.
    std::string file = MakeContainer({{9, ""}, {1, "data"}});
    // The checksum starts at byte 14 of an entry, behind 2 bytes of id and 4 each of size, offset
    // and flags. Section 9 is the first entry, so it starts where the header ends.
    file[kVdbHeaderSize + 14] ^= 0x55;
    std::string content = "x";
    EXPECT_EQ(Extract(file, 9, &content), kVdbOk);
    EXPECT_EQ(content, "");
    EXPECT_EQ(VerifyFile(dir, file), kVdbOk);
    EXPECT_TRUE(Strict(file));

    // Five entries announced, one present and a section shorter than an
    // entry behind it: the handle check ends at the short read.
    std::string shortDir = MakeContainer({{1, "tiny"}}, "Q7VDB", 5);
    // Behind the single entry lie just the 4 bytes of "tiny". The handle check accepts such a
    // file, the strict check does not.
    EXPECT_EQ(VerifyFile(dir, shortDir), kVdbOk);
    EXPECT_FALSE(Strict(shortDir));
}

TEST(VdbContainer, MagicPairSelectsTheKind) {
    std::string q7 = MakeContainer(kSample, "Q7VDB");
    std::string asdb = MakeContainer(kSample, "ASDB");
    VdbHeader h;
    SetVdbMagic("ASDB\0\0\0\0", "ASDBINC\0");
    {
        Mem a(q7), b(asdb);
        EXPECT_EQ(ReadVdbHeader(&a.s, &h), kVdbFormatError);
        EXPECT_EQ(ReadVdbHeader(&b.s, &h), kVdbOk);
        // After a good header the stream stands at the first directory entry, so a caller can read
        // the entries straight on.
        EXPECT_EQ(b.s.Seek(0, 1), kVdbHeaderSize);
    }
    // Two null pointers bring back the Q7 pair. Without this the expectations below, and later
    // tests in the same process, would run with the wrong magic.
    SetVdbMagic(nullptr, nullptr);
    Mem a(q7), b(asdb);
    EXPECT_EQ(ReadVdbHeader(&a.s, &h), kVdbOk);
    EXPECT_EQ(ReadVdbHeader(&b.s, &h), kVdbFormatError);
    EXPECT_EQ(memcmp(GetVdbIncrementalMagic(), "Q7INC\0\0\0", 8), 0);
    Mem c(asdb);
    EXPECT_TRUE(CheckAsdbFile(&c.s, nullptr, nullptr, nullptr));
    EXPECT_FALSE(Strict(asdb));
}

TEST(VdbContainer, ReadSectionIntoBuffer) {
    CTestDir dir;
    WriteText(dir / "Q7Sigs.vdb", MakeContainer(kSample));
    std::string path = dir.Path() + "/";
    char buffer[32];
    memset(buffer, '#', sizeof buffer);
    u32 size = 0;
    // One byte too small: nothing copied, the length reported, result 0.
    EXPECT_EQ(Q7ReadVdbSection(path.c_str(), 1, buffer, 12, &size), kVdbOk);
    EXPECT_EQ(size, 13u);
    EXPECT_EQ(buffer[0], '#');
    // An exact fit is enough: 13 bytes are copied and no zero is added, so buffer[13] keeps its
    // fill. The directory is also accepted without its trailing slash.
    EXPECT_EQ(Q7ReadVdbSection(dir.Path().c_str(), 1, buffer, 13, &size), kVdbOk);
    EXPECT_EQ(std::string(buffer, 13), "first section");
    EXPECT_EQ(buffer[13], '#');
    EXPECT_EQ(Q7ReadVdbSection(path.c_str(), 2, buffer, 32, &size), kVdbNoSection);
    // A missing file has two codes: the section reader reports kVdbCannotOpen, the check
    // kVdbNoFile.
    EXPECT_EQ(Q7ReadVdbSection((dir / "missing.vdb").c_str(), 1, buffer, 32, &size), kVdbCannotOpen);
    EXPECT_EQ(Q7CheckVdb((dir / "missing.vdb").c_str()), kVdbNoFile);
}

// A missing path, or one longer than the path limit, is refused by both
// readers; the long path is not cut down to a sound database that its first
// kVdbMaxPath characters name.
TEST(VdbContainer, MissingAndOverlongPathsAreRefused) {
    CTestDir dir;
    std::string fits = dir.Path() + "/";
    // Pads the last part of the path to exactly kVdbMaxPath characters, the longest path still
    // accepted.
    fits += std::string(kVdbMaxPath - fits.size(), 'q');
    ASSERT_EQ(fits.size(), kVdbMaxPath);
    WriteText(fits, MakeContainer(kSample));
    ASSERT_EQ(Q7CheckVdb(fits.c_str()), kVdbOk);
    std::string overlong = fits + "x";
    std::wstring wideOverlong(overlong.begin(), overlong.end());
    char buffer[32];
    u32 size = 99;
    EXPECT_EQ(Q7CheckVdb(nullptr), kVdbNoFile);
    EXPECT_EQ(Q7CheckVdb(overlong.c_str()), kVdbNoFile);
    EXPECT_EQ(Q7CheckVdbW(wideOverlong.c_str()), kVdbNoFile);
    EXPECT_EQ(Q7ReadVdbSection(nullptr, 1, buffer, sizeof buffer, &size), kVdbCannotOpen);
    EXPECT_EQ(Q7ReadVdbSection(overlong.c_str(), 1, buffer, sizeof buffer, &size), kVdbCannotOpen);
    EXPECT_EQ(Q7ReadVdbSectionW(wideOverlong.c_str(), 1, buffer, sizeof buffer, &size), kVdbCannotOpen);
    // A refused path leaves size untouched, unlike the size query on a broken header, which sets
    // it to 0.
    EXPECT_EQ(size, 99u);
}

TEST(VdbContainer, PathResolution) {
    CTestDir dir;
    std::string d = dir.Path();
    std::wstring wd(d.begin(), d.end());
    struct Case {
        std::wstring in;
        std::wstring out;
    };
    // A name that has no trailing slash and is not an existing directory is kept as it stands, so
    // other.vdb and plain.vdb need not exist.
    const Case cases[] = {
        {wd + L"/", wd + L"/Q7Sigs.vdb"},        // trailing slash: a directory
        {wd, wd + L"/Q7Sigs.vdb"},               // an existing directory
        {wd + L"/other.vdb", wd + L"/other.vdb"},
        {L"plain.vdb", L"plain.vdb"},
        {L"/", L"Q7Sigs.vdb"},
    };
    for (const Case& c : cases) {
        wchar_t out[kVdbMaxPath + 1];
        ASSERT_EQ(SplitVdbPath(out, c.in.c_str(), L"Q7Sigs.vdb"), 0);
        EXPECT_EQ(std::wstring(out), c.out) << std::string(c.in.begin(), c.in.end());
    }
    wchar_t out[kVdbMaxPath + 1];
    EXPECT_EQ(SplitVdbPath(out, nullptr, L"x"), kVdbPathMissing);
    std::wstring longPath(300, L'a');
    EXPECT_EQ(SplitVdbPath(out, longPath.c_str(), L"x"), kVdbPathTooLong);
    EXPECT_EQ(out[0], 0);
}

// The directory's checksum is the value the system's cksum prints.
TEST(VdbContainer, ChecksumMatchesCksumTool) {
    CTestDir dir;
    std::string bytes;
    // The values run through 0 to 250 and repeat every 251 bytes, a period that does not line up
    // with buffers sized to a power of two.
    for (int i = 0; i < 70000; i++) bytes += static_cast<char>(i * 7 % 251);
    std::string file = MakeContainer({{2, bytes}});
    VdbDirEntry e;
    memcpy(&e, file.data() + kVdbHeaderSize, kVdbEntrySize);
    WriteText(dir / "section.bin", bytes);
    std::string out;
    ASSERT_EQ(RunCommandOutput("cksum < '" + (dir / "section.bin") + "'", &out), 0);
    EXPECT_EQ(out, std::to_string(e.checksum) + " 70000\n");
}

TEST(VdbContainer, Labels) {
    struct Case {
        u32 id;
        const char* name;
    };
    // Numbered names count from the first id of their range: 1023 gives cat(751) because cat
    // starts at 272, and 95 gives sig's(31) because that range starts at 64. An id without a name,
    // such as 96, is printed as a plain number.
    const Case names[] = {{3, "signames"},   {32, "crc's(0)"},      {47, "crc's(15)"},       {63, "neg-crc's(15)"},
                          {95, "sig's(31)"}, {96, "96"},            {175, "adspycrc's(47)"}, {272, "cat(0)"},
                          {1023, "cat(751)"}, {4110, "rbl zorvek"}, {65535, "65535"}};
    char buffer[64];
    for (const Case& c : names) EXPECT_STREQ(VdbSectionName(buffer, c.id), c.name) << c.id;
    char flags[40];
    // Each word brings its own leading space, so no flags give an empty string. Bits without a
    // word end up in one hex number of 8 digits: 0x40000012 is ADD plus the rest, 0x12.
    EXPECT_STREQ(VdbFlagsToText(flags, 0), "");
    EXPECT_STREQ(VdbFlagsToText(flags, 0xC0000001), " PACKED ADD DELETE");
    EXPECT_STREQ(VdbFlagsToText(flags, 0x40000012), " ADD 00000012");
}

} // namespace
