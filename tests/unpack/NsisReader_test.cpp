// NSIS installers made here by makensis (Debian's nsis) with every
// compressor, solid and not, with 8-bit strings: their payload files and
// script through the archive handle; and hand-built headers for string
// expansion and script rendering.
#include <gtest/gtest.h>

#include <cstring>

#include "UnpackTestSupport.h"
#include "support/SampleFiles.h"
#include "unpack/nsis/CUnpackNsis.h"

namespace {

using namespace unpacktest;

struct Payload {
    std::string file;    // name in the build directory
    std::string listed;  // name as the handle lists it
    Bytes data;
};

bool HaveMakensis() { return Shell("command -v makensis") == 0; }

// Builds an installer with the compressor (e.g. "zlib", "/SOLID lzma").
Bytes BuildInstaller(const std::string& dir, const std::string& compressor, const std::vector<Payload>& files,
                     bool unicode = false) {
    std::string script =
        std::string(unicode ? "Unicode true\n" : "Unicode false\n") +
        "SetCompressor " + compressor + "\n"
        "OutFile \"" + dir + "/setup.exe\"\n"
        "InstallDir \"$TEMP\\vxtest\"\n"
        "Section\n"
        "SetOutPath \"$INSTDIR\"\n"
        "File text.txt\n"
        "File rand.bin\n"
        "File same.txt\n"
        "SetOutPath \"$INSTDIR\\sub\"\n"
        "File small.txt\n"
        "WriteRegStr HKLM \"Software\\Vx\" \"Path\" \"$INSTDIR\"\n"
        "SectionEnd\n";
    WriteFile(dir + "/setup.nsi", script);
    for (const Payload& p : files) WriteFile(dir + "/" + p.file, p.data);
    if (Shell("cd " + dir + " && makensis -V1 setup.nsi") != 0) return {};
    return ReadFile(dir + "/setup.exe");
}

TEST(Nsis, InstallersMadeByMakensis) {
    if (!HaveMakensis()) GTEST_SKIP() << "makensis not installed";
    std::vector<Payload> files = {
        {"text.txt", "$INSTDIR/text.txt", TextBytes(60000, 5)},
        {"rand.bin", "$INSTDIR/rand.bin", RandomBytes(70000, 6)},  // stored deflate blocks
        {"same.txt", "$INSTDIR/same.txt", TextBytes(60000, 5)},    // the same data: one block, listed once
        {"small.txt", "$INSTDIR/sub/small.txt", "small"},
    };
    // makensis 3 writes 16-bit strings by default ("Unicode true").
    for (const bool unicode : {false, true})
    for (const char* compressor : {"zlib", "bzip2", "lzma", "/SOLID zlib", "/SOLID bzip2", "/SOLID lzma"}) {
        SCOPED_TRACE(unicode ? "Unicode" : "8-bit strings");
        vxtest::TempDir tmp;
        Bytes exe = BuildInstaller(tmp.path(), compressor, files, unicode);
        ASSERT_FALSE(exe.empty()) << compressor;
        OpenedArchive a(exe);
        ASSERT_EQ(a.rc, 0) << compressor;
        EXPECT_EQ(a.handle.GetType(), u32(kArchiveNsis)) << compressor;
        std::vector<std::string> names = ItemNames(&a.handle);
        std::string all;
        for (const std::string& n : names) all += n + "|";
        SCOPED_TRACE(all);
        ASSERT_GE(names.size(), 1u) << compressor;
        EXPECT_EQ(names[0], "script.nsi") << compressor;
        for (const Payload& p : files) {
            std::wstring wide(p.listed.begin(), p.listed.end());
            i64 index = a.handle.FindItem(wide.c_str());
            if (p.file == "same.txt") {
                // makensis stores identical data once: two commands, one block.
                EXPECT_LT(index, 0) << compressor;
                continue;
            }
            ASSERT_GE(index, 0) << compressor << " " << p.listed;
            a.handle.SetCurrentItem(u64(index));
            MemArchive out;
            EXPECT_EQ(a.handle.ExtractItem(&out.stream, nullptr, true), 0) << compressor << " " << p.listed;
            EXPECT_TRUE(out.Content() == p.data) << compressor << " " << p.listed;
        }
        a.handle.SetCurrentItem(0);
        MemArchive script;
        EXPECT_EQ(a.handle.ExtractItem(&script.stream, nullptr, true), 0) << compressor;
        Bytes text = script.Content();
        EXPECT_NE(text.find("WriteRegStr 0x80000002 \"Software\\Vx\" \"Path\" \"$INSTDIR\" 1\n"), std::string::npos)
            << compressor << "\n" << text;
        EXPECT_NE(text.find("EXTRACTFILE 0x05000090 \"rand.bin\""), std::string::npos) << compressor;
        EXPECT_EQ(names.size(), 4u) << compressor;
    }
}

// A cut installer: every file either comes out whole or fails; none passes
// as a clean (empty or shorter) file.
TEST(Nsis, CutInstallersNeverGiveCleanPartialFiles) {
    if (!HaveMakensis()) GTEST_SKIP() << "makensis not installed";
    std::vector<Payload> files = {
        {"text.txt", "$INSTDIR/text.txt", TextBytes(60000, 5)},
        {"rand.bin", "$INSTDIR/rand.bin", RandomBytes(70000, 6)},
        {"same.txt", "$INSTDIR/same.txt", TextBytes(60000, 5)},
        {"small.txt", "$INSTDIR/sub/small.txt", "small"},
    };
    for (const char* compressor : {"zlib", "/SOLID zlib", "/SOLID lzma", "/SOLID bzip2"}) {
        vxtest::TempDir tmp;
        Bytes exe = BuildInstaller(tmp.path(), compressor, files);
        ASSERT_FALSE(exe.empty()) << compressor;
        // 20 bytes: the check word and the last (stored) block; 30000: into
        // the random file's block.
        for (size_t cutBy : {size_t(20), size_t(30000)}) {
            OpenedArchive a(exe.substr(0, exe.size() - cutBy));
            if (a.rc != 0) continue;  // refused as a whole (bzip2 needs its whole first block)
            int failed = 0;
            for (const Payload& p : files) {
                std::wstring wide(p.listed.begin(), p.listed.end());
                i64 index = a.handle.FindItem(wide.c_str());
                if (index < 0) continue;
                a.handle.SetCurrentItem(u64(index));
                MemArchive out;
                i32 rc = a.handle.ExtractItem(&out.stream, nullptr, true);
                if (rc == 0) {
                    EXPECT_TRUE(out.Content() == p.data) << compressor << " " << cutBy << " " << p.listed;
                } else {
                    failed++;
                }
            }
            EXPECT_GE(failed, 1) << compressor << " " << cutBy;
        }
    }
}

// An input stream that counts the bytes read from it.
struct CountingArchive : CMyStreamBuf {
    u64 read = 0;
    explicit CountingArchive(const Bytes& content) : CMyStreamBuf(32768, kUnlimited, 0, 0, 0) {
        Write(content.data(), u32(content.size()));
        Seek(0, 0);
    }
    u32 RawRead(void* dst, u32 count) override {
        u32 n = CMyStreamBuf::RawRead(dst, count);
        read += n;
        return n;
    }
};

// Extracting every file of a solid installer decodes its stream once, not
// once per file from its start (which grew with the square of the files).
TEST(Nsis, SolidInstallerIsDecodedOnceForAllFiles) {
    if (!HaveMakensis()) GTEST_SKIP() << "makensis not installed";
    vxtest::TempDir tmp;
    std::string script = "Unicode false\nSetCompressor /SOLID lzma\nOutFile \"" + tmp.path() +
                         "/setup.exe\"\nSection\nSetOutPath \"$INSTDIR\"\n";
    std::map<std::string, Bytes> want;
    for (int i = 0; i < 40; i++) {
        std::string name = "f" + std::to_string(i) + ".bin";
        // 1.3 MB in all: more than the reader keeps in memory before its
        // temporary file.
        want["$INSTDIR/" + name] = RandomBytes(32768, 100 + i);
        WriteFile(tmp.path() + "/" + name, want["$INSTDIR/" + name]);
        script += "File " + name + "\n";
    }
    script += "SectionEnd\n";
    WriteFile(tmp.path() + "/setup.nsi", script);
    ASSERT_EQ(Shell("cd " + tmp.path() + " && makensis -V1 setup.nsi"), 0);
    Bytes exe = ReadFile(tmp.path() + "/setup.exe");
    CountingArchive in(exe);
    CArchiveHandle handle;
    ASSERT_EQ(handle.Open(&in, nullptr, nullptr, nullptr), 0);
    u64 afterOpen = in.read;
    std::map<std::string, Bytes> got;
    ASSERT_EQ(ExtractAll(&handle, &got), 0);
    for (const auto& [name, data] : want) EXPECT_TRUE(got[name] == data) << name;
    EXPECT_LE(in.read - afterOpen, 2 * exe.size());
    // The output limit counts the bytes decoded in front of a file too.
    CountingArchive again(exe);
    CArchiveHandle limited;
    ASSERT_EQ(limited.Open(&again, nullptr, nullptr, nullptr), 0);
    limited.SetUserValue(100000);
    std::wstring last = L"$INSTDIR/f39.bin";
    i64 index = limited.FindItem(last.c_str());
    ASSERT_GE(index, 0);
    limited.SetCurrentItem(u64(index));
    MemArchive out;
    EXPECT_EQ(limited.ExtractItem(&out.stream, nullptr, true), kUnpackOverflow);
}

// ---- hand-built installers: stored header, 2.x string codes ----

void Le32(Bytes* out, u32 v) {
    for (int i = 0; i < 4; i++) *out += char(v >> (8 * i));
}

struct Command {
    u32 code;
    i32 p[6];
};

// An uncompressed, non-solid installer at offset 0: first header, header
// block (fixed area, strings at 64, language table, commands) and the
// stored file blocks.
struct Built {
    Bytes bytes;
    std::vector<u32> stringOffsets;
};

Built BuildRaw(const std::vector<Bytes>& strings, const std::vector<Command>& commands,
               const std::vector<Bytes>& blocks, u32 headerPad = 0) {
    Built b;
    Bytes area;
    for (const Bytes& t : strings) {
        b.stringOffsets.push_back(u32(area.size()));
        area += t;
        area += '\0';
    }
    Bytes lang(6, '\0');
    Le32(&lang, 0);                     // language string 0 (unused)
    Le32(&lang, b.stringOffsets.size() > 1 ? b.stringOffsets[1] : 0);  // language string 1
    u32 stringsAt = 64, langAt = stringsAt + u32(area.size()), tableAt = langAt + u32(lang.size());
    Bytes header(64, '\0');
    auto put = [&](u32 at, u32 v) {
        for (int i = 0; i < 4; i++) header[at + i] = char(v >> (8 * i));
    };
    put(20, tableAt), put(24, u32(commands.size())), put(28, stringsAt), put(36, langAt);
    header += area + lang;
    for (const Command& c : commands) {
        Le32(&header, c.code);
        for (i32 v : c.p) Le32(&header, u32(v));
    }
    header += Bytes(headerPad, '\0');
    Bytes data;
    Le32(&data, u32(header.size()));
    data += header;
    for (const Bytes& block : blocks) {
        Le32(&data, u32(block.size()));
        data += block;
    }
    Bytes first;
    Le32(&first, 0);
    Le32(&first, 0xDEADBEEF);
    first += "NullsoftInst";
    Le32(&first, u32(header.size()));
    Le32(&first, u32(28 + data.size()));
    b.bytes = first + data + Bytes(16, '\0');
    return b;
}

std::string Expand(CUnpackNsis* nsis, i32 ref) {
    char out[512];
    nsis->ExpandString(out, ref, sizeof(out));
    return out;
}

TEST(Nsis, StringExpansion) {
    std::vector<Bytes> strings = {
        Bytes("\xFD\x05\x80", 3), Bytes("lang one"), Bytes("\xFD\x14\x80", 3), Bytes("\xFD\x1E\x80", 3),
        Bytes("\xFE\x01\x05", 3), Bytes("\xFE\x01\x46", 3), Bytes("\xFF\x01\x01", 3), Bytes("a\xFC\xFDz", 4),
        Bytes("x\xFD\x05", 3), Bytes("\xFD\x0D\x80\\file", 8), Bytes(400, 'L'),
    };
    Built b = BuildRaw(strings, {}, {});
    MemArchive in(b.bytes);
    CUnpackNsis nsis(&in.stream);
    u64 count = 0;
    ASSERT_EQ(nsis.Open(&count), 0);
    auto at = [&](size_t i) { return i32(b.stringOffsets[i]); };
    EXPECT_EQ(Expand(&nsis, at(0)), "$5");
    EXPECT_EQ(Expand(&nsis, at(2)), "$CMDLINE");
    EXPECT_EQ(Expand(&nsis, at(3)), "$[10]");
    EXPECT_EQ(Expand(&nsis, at(4)), "$DOCUMENTS");
    EXPECT_EQ(Expand(&nsis, at(5)), "$SHELL[70]");
    EXPECT_EQ(Expand(&nsis, at(6)), "NS_LANG_CODE");
    EXPECT_EQ(Expand(&nsis, at(7)), "a\xFDz");                      // skip code
    EXPECT_EQ(Expand(&nsis, at(8)), "x\xFD\x05");                   // second byte 0: code byte, then a
    EXPECT_EQ(Expand(&nsis, at(9)), "$R3\\file");
    EXPECT_EQ(Expand(&nsis, at(10)), "");                           // longer than 299 bytes
    EXPECT_EQ(Expand(&nsis, -1), "lang one");                       // language string 1
    EXPECT_EQ(Expand(&nsis, -1000000), "");                         // past the header
    EXPECT_EQ(Expand(&nsis, 0x7FFFFFF0), "");
    char small[4];
    nsis.ExpandString(small, at(2), sizeof(small));  // "$CMDLINE" does not fit: left out
    EXPECT_STREQ(small, "");
}

TEST(Nsis, ScriptRendering) {
    std::vector<Bytes> strings = {Bytes("\xFD\x0D\x80", 3), Bytes("plain")};
    auto s = [&](size_t i) { return i32(i == 0 ? 0 : 4); };
    std::vector<Command> commands = {
        {31, {s(0), 0, 0, 0, 0, 0}},    // 0: Push "$R3"
        {24, {0, s(0), 0, 0, 0, 0}},    // 1: StrLen $0 $R3
        {2, {3, 0, 0, 0, 0, 0}},        // 2: Goto +0
        {2, {3, 0, 0, 0, 0, 0}},        // 3: Goto -1
        {31, {12, 1, 5, 0, 0, 0}},      // 4: Pop $R2 5
        {70, {0, 0, 0, 0, 0, 0}},       // 5: unknown
        {0, {0, 0, 0, 0, 0, 0}},        // 6: empty line
        {6, {s(1), 255, 0, 0, 0, 0}},   // 7: DetailPrint "plain" 0x000000FF
        {7, {-5, 0, 0, 0, 0, 0}},       // 8: Sleep -5
        {15, {-1, 2, 0, 0, 0, 0}},      // 9: GETFLAG - 2
    };
    Built b = BuildRaw(strings, commands, {});
    MemArchive in(b.bytes);
    CUnpackNsis nsis(&in.stream);
    u64 count = 0;
    ASSERT_EQ(nsis.Open(&count), 0);
    MemArchive out;
    EXPECT_TRUE(nsis.WriteScript(&out.stream));
    EXPECT_EQ(out.Content(),
              "Push \"$R3\"\n"
              "StrLen $0 $R3\n"
              "Goto +0\n"
              "Goto -1\n"
              "Pop $R2 5\n"
              "unknown cmd(70)\n"
              "\n"
              "DetailPrint \"plain\" 0x000000FF\n"
              "Sleep -5\n"
              "GETFLAG - 2\n");
}

TEST(Nsis, FileListing) {
    std::string dir(200, 'd'), longName(55, 'n');
    std::vector<Bytes> strings = {Bytes("out"), Bytes("first.txt"), Bytes("second.txt"), Bytes(dir), Bytes(longName)};
    std::vector<i32> at = {0, 4, 14, 25, 226};
    std::vector<Command> commands = {
        {11, {at[0], 1, 0, 0, 0, 0}},   // SetOutPath out
        {20, {0, at[1], 0, 0, 0, 0}},   // block 0 as first.txt
        {20, {0, at[2], 0, 0, 0, 0}},   // block 0 again: not listed
        {20, {0, at[2], 9, 0, 0, 0}},   // block 9 as second.txt
        {11, {at[3], 1, 0, 0, 0, 0}},   // a 200-character directory
        {20, {0, at[4], 16, 0, 0, 0}},  // 200 + 55 > 254: listed without the directory
    };
    Built b = BuildRaw(strings, commands, {"12345", "abc", "last block"});
    MemArchive in(b.bytes);
    OpenedArchive a(b.bytes);
    CUnpackNsis nsis(&in.stream);
    u64 count = 0;
    ASSERT_EQ(nsis.Open(&count), 0);
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(Narrow(nsis.GetItem(1)->name), "out/first.txt");
    EXPECT_EQ(Narrow(nsis.GetItem(2)->name), "out/second.txt");
    EXPECT_EQ(Narrow(nsis.GetItem(3)->name), longName);
    EXPECT_EQ(nsis.GetItem(1)->GetPackedSize(), 5u);
    EXPECT_EQ(nsis.GetItem(3)->GetPackedSize(), 10u);  // the last: its size word
    const char* expected[] = {"12345", "abc", "last block"};
    for (u64 i = 1; i < 4; i++) {
        MemArchive out;
        u32 crc = 0, kind = 0;
        EXPECT_EQ(nsis.Extract(i, &out.stream, &crc, &kind), 0) << i;
        EXPECT_EQ(out.Content(), expected[i - 1]) << i;
    }
    // A block offset past the data: the size word cannot be read.
    EXPECT_EQ(nsis.ExtractBlock(nullptr, 100000, 0), -12);
}

TEST(Nsis, ShortHeaderGivesOnlyTheScript) {
    // 59 bytes of header: no command table fits.
    Bytes header(59, '\0');
    Bytes data;
    Le32(&data, 59);
    data += header;
    Bytes first;
    Le32(&first, 0), Le32(&first, 0xDEADBEEF);
    first += "NullsoftInst";
    Le32(&first, 59), Le32(&first, u32(28 + data.size()));
    MemArchive in(first + data + Bytes(16, '\0'));
    CUnpackNsis nsis(&in.stream);
    u64 count = 0;
    EXPECT_EQ(nsis.Open(&count), -1);
    EXPECT_EQ(count, 1u);
    MemArchive out;
    u32 crc = 0, kind = 0;
    EXPECT_EQ(nsis.Extract(0, &out.stream, &crc, &kind), 0);
    EXPECT_EQ(out.Content(), "");
    // An absurd data length.
    Bytes big = first;
    big[24] = char(0xFF), big[25] = char(0xFF), big[26] = char(0xFF), big[27] = char(0x7F);
    MemArchive in2(big + data);
    CUnpackNsis nsis2(&in2.stream);
    EXPECT_EQ(nsis2.Open(&count), -2);
}

}  // namespace
