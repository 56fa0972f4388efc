// ZIP reader: archives made by zip, 7z, unzipsfx and python's zipfile at
// test time, listed and extracted through the archive handle and compared
// byte for byte with what unzip and 7z extract from the same files.
#include <gtest/gtest.h>

#include <chrono>

#include "UnpackTestSupport.h"
#include "streams/stream/CMyStreamHandle.h"
#include "unpack/frame/ArchiveDetect.h"
#include "unpack/zip/CUnZip.h"

namespace {

using namespace unpacktest;

// A small tree: text, random bytes, an empty file and a subdirectory.
void ZipReaderMakeTree(const std::string& dir, bool withEmpty = true) {
    WriteFile(dir + "/readme.txt", TextBytes(70000, 1));
    WriteFile(dir + "/data.bin", RandomBytes(40000, 2));
    if (withEmpty) WriteFile(dir + "/empty.txt", "");
    WriteFile(dir + "/sub/deeper/notes.txt", TextBytes(3000, 3));
    WriteFile(dir + "/sub/small.txt", "x");
}

struct ToolCase {
    const char* name;
    const char* make;     // run in the tree directory; the archive is ../a.zip
    const char* extract;  // run in the reference directory on ../a.zip
    const char* password;
    bool withEmpty;  // whether the tree holds an empty file
};

const ToolCase kToolCases[] = {
        {"zip -r deflate", "zip -qr ../a.zip .", "unzip -q ../a.zip", nullptr, true},
        {"zip -0 stored", "zip -qr0 ../a.zip .", "unzip -q ../a.zip", nullptr, true},
        {"zip -P traditional", "zip -qr -P secret ../a.zip .", "unzip -q -P secret ../a.zip", "secret", true},
        // Empty AES members are the entry codec's own case (codecs tests).
        {"7z AES-256", "7z a -tzip -mem=AES256 -psecret ../a.zip . ", "7z x -psecret ../a.zip", "secret", false},
        {"7z Deflate64", "7z a -tzip -mm=Deflate64 ../a.zip .", "7z x ../a.zip", nullptr, true},
        {"7z bzip2", "7z a -tzip -mm=BZip2 ../a.zip .", "7z x ../a.zip", nullptr, true},
        {"self-extractor", "zip -qr ../b.zip . && cat /usr/bin/unzipsfx ../b.zip > ../a.zip && zip -qA ../a.zip",
         "unzip -q ../a.zip", nullptr, true},
        // ZIP64 records on every member: extra fields, end record, locator.
        {"zip -fz ZIP64", "zip -qr -fz ../a.zip .", "unzip -q ../a.zip", nullptr, true},
        {"zip -fz streamed", "cat readme.txt | zip -q -fz ../a.zip - && zip -q -fz ../a.zip data.bin",
         "unzip -q ../a.zip", nullptr, true},
        {"python force_zip64",
         "/usr/bin/python3 -c \"import zipfile,os\n"
         "with zipfile.ZipFile('../a.zip','w',zipfile.ZIP_DEFLATED) as z:\n"
         " for d,_,fs in os.walk('.'):\n"
         "  for f in fs:\n"
         "   p=os.path.join(d,f)[2:]\n"
         "   with z.open(p,'w',force_zip64=True) as o: o.write(open(p,'rb').read())\"",
         "unzip -q ../a.zip", nullptr, true},
};

class ZipToolArchive : public testing::TestWithParam<ToolCase> {};

TEST_P(ZipToolArchive, ExtractsLikeUnzipAnd7z) {
    {
        const ToolCase& c = GetParam();
        vxtest::TempDir tmp;
        std::string tree = tmp.path() + "/tree", ref = tmp.path() + "/ref";
        ZipReaderMakeTree(tree, c.withEmpty);
        fs::create_directories(ref);
        ASSERT_EQ(Shell("cd " + tree + " && " + c.make), 0) << c.name;
        ASSERT_EQ(Shell("cd " + ref + " && " + c.extract), 0) << c.name;
        OpenedArchive a(ReadFile(tmp.path() + "/a.zip"), c.password);
        ASSERT_EQ(a.rc, 0) << c.name;
        std::map<std::string, Bytes> got;
        ASSERT_EQ(ExtractAll(&a.handle, &got, c.password), 0) << c.name;
        std::map<std::string, Bytes> want = TreeFiles(ref);
        ASSERT_EQ(got.size(), want.size()) << c.name;
        for (const auto& [name, content] : want) {
            ASSERT_TRUE(got.count(name)) << c.name << ": missing " << name;
            EXPECT_TRUE(got[name] == content) << c.name << ": content of " << name;
        }
        EXPECT_EQ(a.handle.TestAll(c.password), 0) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, ZipToolArchive, testing::ValuesIn(kToolCases),
                         [](const testing::TestParamInfo<ToolCase>& info) {
                             std::string n;
                             for (const char* p = info.param.name; *p; p++) n += isalnum(u8(*p)) ? *p : '_';
                             return n;
                         });

// Members whose sizes need 32 bits (3 GiB, above what a signed field
// holds) or 64 bits (5 GiB, in ZIP64 fields), in sparse files: both list
// with their sizes, and the member behind each still extracts.
const char* kHugeZips = R"(
import struct, sys, zlib
def member(name, data_len, crc, zip64, offset):
    ext = struct.pack('<HHQQ', 1, 16, data_len, data_len) if zip64 else b''
    size32 = 0xFFFFFFFF if zip64 else data_len
    local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 45, 0, 0, 0, 0, crc, size32, size32, len(name), len(ext))
    cext = struct.pack('<HHQQQ', 1, 24, data_len, data_len, offset) if zip64 else b''
    central = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 45, 45, 0, 0, 0, 0, crc, size32, size32,
                          len(name), len(cext), 0, 0, 0, 0, 0xFFFFFFFF if zip64 else offset)
    return local + name + ext, central + name + cext
def build(path, big, zip64):
    with open(path, 'wb') as f:
        lh, ch = member(b'big.bin', big, 0, zip64, 0)
        f.write(lh)
        f.seek(big, 1)
        after = b'the member behind the big one\n'
        off2 = f.tell()
        lh2, ch2 = member(b'after.txt', len(after), zlib.crc32(after), zip64, off2)
        f.write(lh2 + after)
        cd = f.tell()
        f.write(ch + ch2)
        cd_size = f.tell() - cd
        if zip64:
            end64 = f.tell()
            f.write(struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, 2, 2, cd_size, cd))
            f.write(struct.pack('<IIQI', 0x07064b50, 0, end64, 1))
            f.write(struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0))
        else:
            f.write(struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 2, 2, cd_size, cd, 0))
build(sys.argv[1], 3 << 30, False)
build(sys.argv[2], 5 << 30, True)
)";

TEST(ZipReader, MembersAboveTwoAndFourGiB) {
    vxtest::TempDir tmp;
    std::string big32 = tmp.path() + "/big32.zip", big64 = tmp.path() + "/big64.zip";
    ASSERT_EQ(RunPython(tmp.path(), kHugeZips, big32 + " " + big64), 0);
    struct Case {
        std::string path;
        u64 size;
    } cases[] = {{big32, 3ull << 30}, {big64, 5ull << 30}};
    for (const Case& c : cases) {
        if (Shell("unzip -l " + c.path + " > /dev/null") != 0) GTEST_SKIP() << "unzip cannot read sparse test files";
        CMyStreamHandle file(c.path.c_str());
        CArchiveHandle handle;
        ASSERT_EQ(handle.Open(&file, nullptr, nullptr, nullptr), 0) << c.path;
        ASSERT_EQ(handle.GetItemCount(), 2u) << c.path;
        EXPECT_EQ(Narrow(handle.GetItemName()), "big.bin") << c.path;
        EXPECT_EQ(handle.GetItemSize(), c.size) << c.path;
        handle.SetCurrentItem(1);
        EXPECT_EQ(Narrow(handle.GetItemName()), "after.txt") << c.path;
        MemArchive out;
        EXPECT_EQ(handle.ExtractItem(&out.stream, nullptr, true), 0) << c.path;
        EXPECT_EQ(out.Content(), "the member behind the big one\n") << c.path;
    }
}

TEST(ZipReader, SelfExtractorsListTheirArchive) {
    vxtest::TempDir tmp;
    std::string tree = tmp.path() + "/tree";
    ZipReaderMakeTree(tree);
    ASSERT_EQ(Shell("cd " + tree + " && zip -qr ../b.zip . && cat /usr/bin/unzipsfx ../b.zip > ../s && zip -qA ../s"),
              0);
    // unzipsfx is an ELF program: found as a ZIP with data in front of it.
    OpenedArchive elf(ReadFile(tmp.path() + "/s"));
    ASSERT_EQ(elf.rc, 0);
    EXPECT_EQ(elf.handle.GetType(), u32(kArchiveZip));
    EXPECT_EQ(elf.handle.GetItemCount(), 7u);  // five files and two directory entries
    // The same archive behind an MZ stub is a self-extracting ZIP whose end
    // offset is the end of its end record.
    Bytes stub = "MZ" + RandomBytes(3000, 4);
    stub.replace(60, 4, Bytes(4, '\0'));
    WriteFile(tmp.path() + "/m", stub + ReadFile(tmp.path() + "/b.zip"));
    ASSERT_EQ(Shell("cd " + tmp.path() + " && zip -qA m"), 0);
    Bytes mz = ReadFile(tmp.path() + "/m") + "trailing bytes";
    OpenedArchive sfx(mz);
    ASSERT_EQ(sfx.rc, 0);
    EXPECT_EQ(sfx.handle.GetType(), u32(kArchiveZipSfx));
    EXPECT_EQ(sfx.handle.GetEndOffset(), mz.size() - 14);
    std::map<std::string, Bytes> got;
    ASSERT_EQ(ExtractAll(&sfx.handle, &got), 0);
    EXPECT_TRUE(got["data.bin"] == ReadFile(tree + "/data.bin"));
}

TEST(ZipReader, PrefixedArchiveListsThroughItsDirectory) {
    vxtest::TempDir tmp;
    std::string tree = tmp.path() + "/tree";
    ZipReaderMakeTree(tree);
    ASSERT_EQ(Shell("cd " + tree + " && zip -qr ../a.zip ."), 0);
    // Bytes in front without adjusting the offsets (no zip -A): the reader
    // must find the members through the directory and the prefix delta.
    Bytes prefixed = RandomBytes(5000, 9) + ReadFile(tmp.path() + "/a.zip");
    OpenedArchive a(prefixed);
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.handle.GetType(), u32(kArchiveZip));
    std::map<std::string, Bytes> got;
    ASSERT_EQ(ExtractAll(&a.handle, &got), 0);
    EXPECT_TRUE(got["readme.txt"] == ReadFile(tree + "/readme.txt"));
    EXPECT_TRUE(got["sub/deeper/notes.txt"] == ReadFile(tree + "/sub/deeper/notes.txt"));
}

// The ZIP64 end record's directory offset is any 64-bit value in a hostile
// file; the difference to where the directory really lies must not overflow
// (UBSan) and the members stay readable through their local headers.
TEST(ZipReader, Zip64EndRecordWithWildDirectoryOffset) {
    vxtest::TempDir tmp;
    std::string tree = tmp.path() + "/tree";
    ZipReaderMakeTree(tree);
    ASSERT_EQ(Shell("cd " + tree + " && zip -qr -fz ../a.zip readme.txt data.bin"), 0);
    Bytes zip = ReadFile(tmp.path() + "/a.zip");
    size_t directory = zip.find("PK\x01\x02"), end = zip.find("PK\x06\x06"), locator = zip.find("PK\x06\x07");
    size_t end32 = zip.rfind("PK\x05\x06");
    ASSERT_TRUE(directory != Bytes::npos && end != Bytes::npos && locator != Bytes::npos && end32 != Bytes::npos);
    // The 32-bit end record gets the directory's place and count, and the
    // locator is wrecked: the directory is then read from the 32-bit record
    // and the ZIP64 end record met right behind it.
    auto put = [&zip](size_t at, u64 value, int bytes) {
        for (int i = 0; i < bytes; i++) zip[at + i] = char(value >> (8 * i));
    };
    put(end32 + 8, 2, 2);
    put(end32 + 10, 2, 2);
    put(end32 + 12, end - directory, 4);
    put(end32 + 16, directory, 4);
    zip[locator + 3] = 'X';
    for (u64 declared : {0x8000000000000045ull, ~0ull, 0x7FFFFFFFFFFFFFFFull, 0ull}) {
        // Bytes in front, so that the reader starts from the directory.
        Bytes input = RandomBytes(700, 5) + zip;
        for (int i = 0; i < 8; i++) input[700 + end + 48 + i] = char(declared >> (8 * i));
        OpenedArchive a(input);
        ASSERT_EQ(a.rc, 0) << std::hex << declared;
        std::map<std::string, Bytes> got;
        EXPECT_EQ(ExtractAll(&a.handle, &got), 0) << std::hex << declared;
        EXPECT_TRUE(got["readme.txt"] == ReadFile(tree + "/readme.txt")) << std::hex << declared;
        EXPECT_TRUE(got["data.bin"] == ReadFile(tree + "/data.bin")) << std::hex << declared;
        // The reader on its own, as the scan's type probe hands it over.
        MemArchive raw(input);
        CUnZip direct(&raw.stream, 0);
        u64 count = 0;
        direct.Open(&count);
        EXPECT_EQ(count, 2u) << std::hex << declared;
    }
}

// Python's zipfile writes to a stream it cannot seek with data descriptors
// (bit 3, sizes after the data, signature 50 4B 07 08).
const char* kStreamedZip = R"(
import sys, zipfile
class W:
    def __init__(s, f): s.f = f; s.n = 0
    def write(s, b): s.f.write(b); s.n += len(b); return len(b)
    def tell(s): return s.n
    def flush(s): pass
with open(sys.argv[1], 'wb') as f:
    with zipfile.ZipFile(W(f), 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('one.txt', b'first member ' * 500)
        z.writestr('two.txt', b'second member ' * 300)
        z.writestr('three.txt', b'third ' * 10)
)";

TEST(ZipReader, DataDescriptorSizesFromDirectoryOrDescriptor) {
    vxtest::TempDir tmp;
    ASSERT_EQ(RunPython(tmp.path(), kStreamedZip, tmp.path() + "/a.zip"), 0);
    Bytes zip = ReadFile(tmp.path() + "/a.zip");
    ASSERT_NE(zip[6] & 8, 0) << "the tool must have written a data descriptor";
    for (int damaged = 0; damaged < 2; damaged++) {
        Bytes input = zip;
        if (damaged) {
            // Wreck every central header signature: only the descriptors are left.
            for (size_t at = input.find("PK\x01\x02"); at != Bytes::npos; at = input.find("PK\x01\x02", at))
                input[at + 2] = 'X';
        }
        OpenedArchive a(input);
        ASSERT_EQ(a.rc, 0) << "damaged " << damaged;
        std::map<std::string, Bytes> got;
        ASSERT_EQ(ExtractAll(&a.handle, &got), 0) << "damaged " << damaged;
        Bytes one;
        for (int i = 0; i < 500; i++) one += "first member ";
        EXPECT_TRUE(got["one.txt"] == one) << "damaged " << damaged;
        if (!damaged) {
            EXPECT_EQ(got["three.txt"].size(), 60u);
        }
        // The last member's descriptor has no local header behind it: with
        // the directory gone it cannot be sized and is not listed.
        EXPECT_EQ(a.handle.GetItemCount(), damaged ? 2u : 3u);
    }
}

TEST(ZipReader, EncryptedMembersAndPasswords) {
    vxtest::TempDir tmp;
    std::string tree = tmp.path() + "/tree";
    ZipReaderMakeTree(tree);
    ASSERT_EQ(Shell("cd " + tree + " && zip -q -P secret ../a.zip readme.txt"), 0);
    Bytes zip = ReadFile(tmp.path() + "/a.zip");
    u32 stored = u32(u8(zip[18])) | u32(u8(zip[19])) << 8 | u32(u8(zip[20])) << 16 | u32(u8(zip[21])) << 24;
    OpenedArchive a(zip);
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.handle.GetItemPackedSize(), stored - 12u) << "the 12-byte encryption header is not data";
    MemArchive out;
    EXPECT_EQ(a.handle.ExtractItem(&out.stream, nullptr, true), kUnpackBadPassword);
    EXPECT_EQ(a.handle.ExtractItem(&out.stream, "wrong", true), kUnpackBadPassword);
    EXPECT_EQ(out.stream.GetSize(), 0u) << "nothing of a wrongly decrypted member stays";
    ASSERT_EQ(a.handle.ExtractItem(&out.stream, "secret", true), 0);
    EXPECT_TRUE(out.Content() == ReadFile(tree + "/readme.txt"));
}

// zip writes a member read from a pipe with a data descriptor (flag bit 3):
// the encryption header's check byte then holds the local header's time.
// -fz- keeps the member out of ZIP64 form.
TEST(ZipReader, EncryptedMemberWithDataDescriptorRefusesWrongPasswords) {
    vxtest::TempDir tmp;
    ASSERT_EQ(Shell("cd " + tmp.path() + " && printf 'piped content\\n' | zip -q -fz- -P secret a.zip -"), 0);
    Bytes zip = ReadFile(tmp.path() + "/a.zip");
    ASSERT_GT(zip.size(), 8u);
    ASSERT_NE(u8(zip[6]) & 8, 0) << "zip did not write a data descriptor";
    OpenedArchive a(zip);
    ASSERT_EQ(a.rc, 0);
    // A wrong password passes the one-byte check once in 256 tries and then
    // fails later; nearly all must be refused by the check itself.
    int refused = 0;
    for (int i = 0; i < 20; ++i) {
        MemArchive out;
        std::string wrong = "wrong" + std::to_string(i);
        i32 rc = a.handle.ExtractItem(&out.stream, wrong.c_str(), true);
        EXPECT_NE(rc, 0) << wrong;
        if (rc == kUnpackBadPassword) ++refused;
    }
    EXPECT_GE(refused, 17);
    MemArchive out;
    ASSERT_EQ(a.handle.ExtractItem(&out.stream, "secret", true), 0);
    EXPECT_EQ(out.Content(), "piped content\n");
}

// Hostile and unusual names, written by python's zipfile as they are.
const char* kNamesZip = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for n in ['../../etc/evil', '/abs/path', 'C:\\win\\file', 'a/./b/../c', '..', 'x' * 300, 'dir/']:
        i = zipfile.ZipInfo('placeholder')
        i.filename = n
        i.compress_type = zipfile.ZIP_STORED
        z.writestr(i, b'' if n.endswith('/') else n.encode()[:20])
)";

TEST(ZipReader, NamesCannotLeaveTheExtractionDirectory) {
    vxtest::TempDir tmp;
    ASSERT_EQ(RunPython(tmp.path(), kNamesZip, tmp.path() + "/a.zip"), 0);
    OpenedArchive a(ReadFile(tmp.path() + "/a.zip"));
    ASSERT_EQ(a.rc, 0);
    std::vector<std::string> names = ItemNames(&a.handle);
    ASSERT_EQ(names.size(), 7u);
    EXPECT_EQ(names[0], "etc/evil");
    EXPECT_EQ(names[1], "abs/path");
    EXPECT_EQ(names[2], "win/file");
    EXPECT_EQ(names[3], "a/b/c");
    EXPECT_EQ(names[4], "");
    EXPECT_EQ(names[5], std::string(255, 'x')) << "local names are cut to 255 bytes";
    EXPECT_EQ(names[6], "dir/");
    std::string out = tmp.path() + "/out";
    fs::create_directories(out);
    ExtractAllToDir(&a.handle, out);
    EXPECT_TRUE(fs::exists(out + "/etc/evil"));
    EXPECT_FALSE(fs::exists(tmp.path() + "/etc")) << "nothing may land beside the extraction directory";
}

TEST(ZipReader, TinyAndTruncatedArchives) {
    // An empty ZIP is exactly its end record: open, no items.
    Bytes empty("PK\x05\x06", 4);
    empty.append(18, '\0');
    OpenedArchive e(empty);
    EXPECT_EQ(e.rc, 0);
    EXPECT_EQ(e.handle.GetItemCount(), 0u);
    EXPECT_FALSE(e.handle.FindFirst(nullptr));
    EXPECT_EQ(e.handle.GetCurrentItem(), ~0ull);
    // 67 bytes or less hold no member: a ZIP head that short opens empty,
    // and no size arithmetic runs on it.
    for (size_t size : {size_t(8), size_t(45), size_t(67)}) {
        OpenedArchive tiny(Bytes("PK\x03\x04", 4) + Bytes(size - 4, '\xff'));
        EXPECT_EQ(tiny.rc, 0) << size;
        EXPECT_EQ(tiny.handle.GetItemCount(), 0u) << size;
    }

    vxtest::TempDir tmp;
    std::string tree = tmp.path() + "/tree";
    ZipReaderMakeTree(tree);
    ASSERT_EQ(Shell("cd " + tree + " && zip -q0 ../a.zip readme.txt empty.txt data.bin"), 0);
    Bytes zip = ReadFile(tmp.path() + "/a.zip");
    // Cut inside the third member's data: the first two stay readable.
    size_t third = zip.find("PK\x03\x04", zip.find("empty.txt"));
    ASSERT_NE(third, Bytes::npos);
    for (size_t cut : {third + 10, third + 2000, zip.size() - 30}) {
        OpenedArchive a(zip.substr(0, cut));
        ASSERT_EQ(a.rc, 0) << cut;
        ASSERT_GE(a.handle.GetItemCount(), 2u) << cut;
        std::map<std::string, Bytes> got;
        a.handle.SetCurrentItem(0);
        MemArchive out;
        ASSERT_EQ(a.handle.ExtractItem(&out.stream, nullptr, true), 0) << cut;
        EXPECT_TRUE(out.Content() == ReadFile(tree + "/readme.txt")) << cut;
    }
}

TEST(ZipReader, DamagedDataAndOutputLimit) {
    vxtest::TempDir tmp;
    std::string tree = tmp.path() + "/tree";
    ZipReaderMakeTree(tree);
    ASSERT_EQ(Shell("cd " + tree + " && zip -q ../a.zip readme.txt"), 0);
    Bytes zip = ReadFile(tmp.path() + "/a.zip");
    {
        OpenedArchive a(zip);
        a.handle.SetUserValue(1000);
        MemArchive out;
        EXPECT_EQ(a.handle.ExtractItem(&out.stream, nullptr, true), kUnpackOverflow);
        EXPECT_LE(out.stream.GetSize(), 1000u);
        a.handle.SetUserValue(70000);
        MemArchive whole;
        EXPECT_EQ(a.handle.ExtractItem(&whole.stream, nullptr, true), 0) << "a limit of exactly the size is enough";
    }
    // Damage inside the deflate data: a decode error or a CRC error, never
    // success and never a crash.
    size_t data = 30 + (u8(zip[26]) | u8(zip[27]) << 8) + (u8(zip[28]) | u8(zip[29]) << 8);
    for (size_t at : {data + 2, data + 500, data + 3000}) {
        Bytes bad = zip;
        bad[at] = char(bad[at] ^ 0x55);
        OpenedArchive a(bad);
        ASSERT_EQ(a.rc, 0);
        MemArchive out;
        i32 rc = a.handle.ExtractItem(&out.stream, nullptr, true);
        EXPECT_TRUE(rc == kUnpackDecodeError || rc == kUnpackBadCrc) << at << ": " << rc;
    }
}

// Three members; the directory lists only two of them, and the second
// member's local extra field is 40000 bytes long.
const char* kOddZip = R"(
import sys, zipfile, struct
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('a.txt', b'alpha')
    i = zipfile.ZipInfo('b.txt')
    i.extra = struct.pack('<HH', 0xCAFE, 39996) + bytes(39996)
    z.writestr(i, b'bravo')
    z.writestr('c.txt', b'charlie')
d = open(sys.argv[1], 'rb').read()
if sys.argv[2] == 'drop':
    e = d.rindex(b'PK\x05\x06')
    count, size, offset = struct.unpack('<HIIH', d[e + 10:e + 20] + b'\0\0')[:3]
    first = d[offset:offset + 46]
    n, x, c = struct.unpack('<HHH', first[28:34])
    entry = 46 + n + x + c
    rest = d[offset + entry:e]
    end = d[e:e + 8] + struct.pack('<HHII', count - 1, count - 1, size - entry, offset) + d[e + 20:]
    d = d[:offset] + rest + end
    open(sys.argv[1], 'wb').write(d)
)";

TEST(ZipReader, WarningWordReportsOddHeaders) {
    vxtest::TempDir tmp;
    struct Case {
        const char* variant;
        u32 warnings;
    } cases[] = {{"keep", kZipWarnLongExtra}, {"drop", kZipWarnLongExtra | kZipWarnCountMismatch}};
    for (const Case& c : cases) {
        ASSERT_EQ(RunPython(tmp.path(), kOddZip, tmp.path() + "/a.zip " + c.variant), 0) << c.variant;
        u32 warnings = 0;
        OpenedArchive a(ReadFile(tmp.path() + "/a.zip"), nullptr, &warnings);
        ASSERT_EQ(a.rc, 0) << c.variant;
        EXPECT_EQ(warnings, c.warnings) << c.variant;
        // Listing walks the local headers: all three members are there.
        std::map<std::string, Bytes> got;
        ASSERT_EQ(ExtractAll(&a.handle, &got), 0) << c.variant;
        EXPECT_EQ(got["b.txt"], "bravo") << c.variant;
        EXPECT_EQ(got["c.txt"], "charlie") << c.variant;
    }
}

TEST(ZipReader, ManyBrokenRunsListInLinearTime) {
    // 1 MiB of runs: one empty stored member, then bytes that end the run.
    // Each run looks for a central directory behind it; none exists, and
    // that answer must be remembered, not searched for again every time.
    Bytes block("PK\x03\x04", 4);
    block.append(26, '\0');
    block += "0123456789";
    Bytes input;
    while (input.size() < (1u << 20)) input += block;
    auto started = std::chrono::steady_clock::now();
    OpenedArchive a(input);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(a.rc, 0);
    // A run that starts in the last 68 bytes is not looked at.
    EXPECT_GE(a.handle.GetItemCount(), input.size() / block.size() - 2);
    EXPECT_LT(seconds, 30.0);
}

}  // namespace
