/*
 * Checks how a version number, a file kind and a version text are read from executables, plain
 * version files and loaded libraries, and how digests are written as hex. Most input files are
 * synthetic: Record, ElfHeader and MachOHeader build the bytes, a test writes them into a
 * temporary directory, and ReadVersion passes the path to GetFileVersion. Record takes its marker
 * from the linked library, so these files follow whatever marker the library uses. The remaining
 * cases read this program itself, a system program and libraries built on the spot with the C
 * compiler.
 */
#include "streams/version/ModuleVersion.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/FileTestSupport.h"
#include "codecs/digest/DigestToHex.h"
#include "streams/version/ModuleVersionRecord.h"

namespace {

TEST(VersionToNumber, DottedTexts) {
    struct Case {
        const char* text;
        u32 number;
    };
    const Case cases[] = {
        {"3.36.7.0", 3036007},
        {"1.2,3", 1002003},          // a comma separates like a period
        {"3.36", 3036000},           // missing components count as 0 ...
        {"3.36.0", 3036000},         // ... so both forms compare equal
        {"5", 5000000},
        {"20240305", 20240305},      // one number above 999999 stays as it is
        {"20240305.1", 20240305},    // ... also at a separator
        {"1000.2.3", 1000002},       // above 999999 after the second number: the rest is left
        {"v1.2.3", 1002003},         // characters in front of a number are skipped
        {"1.0.67.0\n", 1000067},
        {"", 0},
        {"no digits", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VersionToNumber(c.text), c.number) << "\"" << c.text << "\"";
}

// The record of a module with the given version text, this library's marker
// in front.
std::string Record(const char* text, u32 recordSize = kVersionRecordSize) {
    ModuleVersionRecord r{};
    // Copied at run time instead of being spelled out here: a literal would put a second plain
    // marker into this program's file, which the own-record test searches.
    memcpy(r.marker, zorvek_versionsinfo.marker, kVersionMarkerSize);
    // Callers can pass a wrong size to get a record that has the right marker and must still be
    // refused.
    r.recordSize = recordSize;
    snprintf(r.firstText, sizeof r.firstText, "%s", text);
    // Both fields get the same text, so tests using Record do not show which of the two a reader
    // returns.
    snprintf(r.secondText, sizeof r.secondText, "%s", text);
    // The length is passed because the record contains zero bytes; building the string from the
    // pointer alone would stop at the first one.
    return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

// A 64-byte executable header: ELF with class and machine, or a Mach-O magic.
std::string ElfHeader(u8 elfClass, u16 machine) {
    std::string h(64, '\0');
    // The literal is split because E is a hex digit and would otherwise be taken into the \x7f
    // escape.
    memcpy(&h[0], "\x7f" "ELF", 4);
    h[4] = static_cast<char>(elfClass);
    h[5] = 1;
    // Copied in host byte order, which agrees with the little-endian mark set at offset 5 only on
    // a little-endian machine.
    memcpy(&h[18], &machine, 2);
    return h;
}

std::string MachOHeader(u32 magic) {
    std::string h(64, '\0');
    memcpy(&h[0], &magic, 4);
    return h;
}

// The outcome of one read. The kind can be set although ok is false: a 64-bit ELF without a record
// gives false, kModuleKindElf64 and number 0.
struct FileResult {
    bool ok;
    u32 number;
    u32 kind;
    std::string text;
};

// The number and kind go in unset, so the checks on failed reads rely on GetFileVersion writing
// both even when it returns false.
FileResult ReadVersion(const std::string& path) {
    FileResult r;
    char text[32];
    // With the buffer full of X, an empty text in the result must have been written by the call.
    // The 32 bytes hold 31 characters and the terminator.
    memset(text, 'X', sizeof text);
    r.ok = GetFileVersion(path.c_str(), &r.number, &r.kind, text);
    r.text = text;
    return r;
}

TEST(GetFileVersion, ExecutablesCarryingARecord) {
    struct Case {
        const char* name;
        std::string content;
        bool ok;
        u32 kind;
        u32 number;
    };
    // Puts the record at offset 64 + 300 = 364, so it has to be searched for; cases without filler
    // in front have it at 64, directly behind the header.
    const std::string filler(300, '\x90');
    // For ELF the class and the machine decide the kind together: machine 40 gives the 32-bit ARM
    // kind with class 1 and the 64-bit ARM kind with class 2. Refused records keep the kind from
    // the header, while a file of 40 bytes gets kind 0 despite its magic.
    const Case cases[] = {
        {"32-bit ELF", ElfHeader(1, 3) + filler + Record("2.5.9.1") + filler, true, kModuleKindElf32, 2005009},
        {"64-bit ELF", ElfHeader(2, 62) + Record("3.36.7.0"), true, kModuleKindElf64, 3036007},
        {"32-bit ARM ELF", ElfHeader(1, 40) + filler + Record("1.2.3.4"), true, kModuleKindElfArm32, 1002003},
        {"64-bit ELF naming ARM", ElfHeader(2, 40) + Record("1.2.3.4"), true, kModuleKindElfArm64, 1002003},
        {"Mach-O", MachOHeader(0xFEEDFACE) + Record("1.2.3"), true, kModuleKindMachO32, 1002003},
        {"64-bit Mach-O", MachOHeader(0xFEEDFACF) + Record("1.2.3"), true, kModuleKindMachO64, 1002003},
        {"record size 100 refused", ElfHeader(2, 62) + Record("1.2.3", 100), false, kModuleKindElf64, 0},
        {"record cut short", ElfHeader(2, 62) + Record("1.2.3").substr(0, 100), false, kModuleKindElf64, 0},
        {"no record", ElfHeader(2, 62) + filler, false, kModuleKindElf64, 0},
        {"a record starting inside the first 64 bytes is not searched",
         ElfHeader(2, 62).substr(0, 20) + Record("1.2.3") + filler, false, kModuleKindElf64, 0},
        {"executable magic in a file shorter than 64 bytes", ElfHeader(2, 62).substr(0, 40), false, 0, 0},
    };
    for (const Case& c : cases) {
        CTestDir dir;
        std::string path = dir / "module";
        WriteText(path, c.content);
        FileResult r = ReadVersion(path);
        EXPECT_EQ(r.ok, c.ok) << c.name;
        EXPECT_EQ(r.kind, c.kind) << c.name;
        EXPECT_EQ(r.number, c.number) << c.name;
        // On success the number stands for the text; on failure the text must have been emptied.
        if (!c.ok) {
            EXPECT_EQ(r.text, "") << c.name;
        }
    }
}

TEST(GetFileVersion, VersionFiles) {
    struct Case {
        const char* name;
        std::string content;
        bool ok;
        u32 number;
        std::string text;
    };
    // The marker matches in any case and may be followed by blanks or a tab. The text is returned
    // as it stands in the file, including a line end, up to the 31 characters that fit the buffer.
    const Case cases[] = {
        {"lower-case marker", "zorvekversionnumber  1.0.67.0\n", true, 1000067, "1.0.67.0\n"},
        {"tab", "ZORVEKVERSIONNUMBER\t3.36.7.0", true, 3036007, "3.36.7.0"},
        {"text cut to 31 characters", "ZorvekVersionNumber " + std::string(40, '7'), true, 0, std::string(31, '7')},
        {"other marker", "ZORVEKVERSIONNUMBEX 1.0.0.0", false, 0, ""},
        {"empty file", "", false, 0, ""},
    };
    for (const Case& c : cases) {
        CTestDir dir;
        std::string path = dir / "vxversion.txt";
        WriteText(path, c.content);
        FileResult r = ReadVersion(path);
        EXPECT_EQ(r.ok, c.ok) << c.name;
        EXPECT_EQ(r.kind, c.ok ? kModuleKindVersionFile : 0u) << c.name;
        // A 0 in the table means the number is not compared. Thirty-one sevens do not fit into 32
        // bits, so that case checks only the text and the kind.
        if (c.number) {
            EXPECT_EQ(r.number, c.number) << c.name;
        }
        EXPECT_EQ(r.text, c.text) << c.name;
    }
    // Starting at 7 shows that a file that cannot be opened still sets both values to 0. The call
    // also passes no text buffer.
    u32 number = 7, kind = 7;
    EXPECT_FALSE(GetFileVersion("/nonexistent/vxversion.txt", &number, &kind, nullptr));
    EXPECT_EQ(number, 0u);
    EXPECT_EQ(kind, 0u);
}

TEST(GetFileVersion, FindsTheOwnRecordInThisProgramAndNoneInASystemProgram) {
    // This test program is linked with the library, so its file holds the
    // record (and the reader's masked copy of the marker, which must not be
    // found instead).
    FileResult self = ReadVersion("/proc/self/exe");
    EXPECT_TRUE(self.ok);
    EXPECT_EQ(self.kind, kModuleKindElf64);
    EXPECT_EQ(self.text, zorvek_versionsinfo.secondText);
    EXPECT_EQ(self.number, VersionToNumber(GetOwnVersionText()));

    const char* system = Exists("/bin/ls") ? "/bin/ls" : "/usr/bin/ls";
    FileResult other = ReadVersion(system);
    EXPECT_FALSE(other.ok);
    EXPECT_EQ(other.kind, kModuleKindElf64) << "the kind is set before the search";
    EXPECT_EQ(other.number, 0u);
}

// Runs a shell command; its exit status.
int RunShellStatus(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()); }

TEST(GetModuleVersion, ReadsTheExportedRecordOfALibraryBuiltByTheSystemCompiler) {
    if (RunShellStatus("command -v cc") != 0) GTEST_SKIP() << "no C compiler";
    CTestDir dir;
    std::string record = Record("4.7.11.2");
    // The source is C, where a const array at file scope has external linkage, so the shared
    // library exports the symbol under this name. The 120 has to stay equal to the record's size,
    // or the record would be cut or padded.
    std::string source = "const unsigned char zorvek_versionsinfo[120] = {";
    for (unsigned char b : record)
        source += std::to_string(b) + ",";
    source += "};\n";
    WriteText(dir / "rec.c", source);
    std::string library = dir / "librec.so";
    ASSERT_EQ(RunShellStatus("cc -shared -fPIC -o '" + library + "' '" + (dir / "rec.c") + "'"), 0);

    HMODULE module = LoadLibraryA(library.c_str());
    ASSERT_NE(module, nullptr);
    // The expected number is 4 * 1000000 + 7 * 1000 + 11 = 4007011; the final 2 does not count.
    u32 number = 0, kind = 0;
    char text[32];
    EXPECT_TRUE(GetModuleVersion(module, &number, &kind, text));
    EXPECT_EQ(number, 4007011u);
    EXPECT_EQ(kind, kModuleKindElf64);
    EXPECT_STREQ(text, "4.7.11.2");
    FreeLibrary(module);

    // The same library read as a file must give what the exported symbol gave.
    FileResult file = ReadVersion(library);
    EXPECT_TRUE(file.ok);
    EXPECT_EQ(file.kind, kModuleKindElf64);
    EXPECT_EQ(file.number, 4007011u);
    EXPECT_EQ(file.text, "4.7.11.2");

    // A library without the symbol.
    WriteText(dir / "none.c", "int vx_nothing;\n");
    std::string bare = dir / "libnone.so";
    ASSERT_EQ(RunShellStatus("cc -shared -fPIC -o '" + bare + "' '" + (dir / "none.c") + "'"), 0);
    module = LoadLibraryA(bare.c_str());
    ASSERT_NE(module, nullptr);
    // The number still holds 4007011 from the first library and the text now holds a leftover, so
    // the 0 and the empty text below must come from this call.
    strcpy(text, "old");
    EXPECT_FALSE(GetModuleVersion(module, &number, &kind, text));
    EXPECT_EQ(number, 0u);
    EXPECT_EQ(kind, kModuleKindElf64);
    EXPECT_STREQ(text, "");
    FreeLibrary(module);
}

TEST(DigestToHex, WritesTheAlgorithmsLengthInLowerCase) {
    u8 digest[64];
    // Multiplying by the odd 37 makes all 64 bytes differ, so a swapped or skipped byte shows. The
    // first byte is 5 and checks that the leading zero of "05" is written.
    for (int i = 0; i < 64; i++)
        digest[i] = static_cast<u8>(i * 37 + 5);
    // Digest lengths in bytes, indexed by the algorithm code. The longest needs 128 characters and
    // a terminator, well within the 200 of the output buffer.
    const size_t lengths[] = {16, 20, 32, 48, 64};
    for (i32 algorithm = 0; algorithm < 5; algorithm++) {
        std::string want;
        char byte[3];
        for (size_t i = 0; i < lengths[algorithm]; i++) {
            snprintf(byte, sizeof byte, "%02x", digest[i]);
            want += byte;
        }
        char out[200];
        memset(out, 'X', sizeof out);
        EXPECT_EQ(DigestToHex(digest, out, algorithm), out);
        EXPECT_EQ(std::string(out), want) << algorithm;
    }
    // The codes just outside 0 to 4 must leave the buffer alone; its 8 bytes could not even take
    // the 32 characters of the shortest digest.
    for (i32 algorithm : {-1, 5}) {
        char out[8] = "keep";
        DigestToHex(digest, out, algorithm);
        EXPECT_STREQ(out, "keep") << algorithm;
    }
}

} // namespace
