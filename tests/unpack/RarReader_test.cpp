// The RAR reader on archives built here byte by byte (block layout of the
// RAR 1.5-3.x and 1.4 archivers, stored items) and on patched copies of the
// public fixtures: listing rules, limits, extraction results, passwords and
// the order of solid items.
#include <gtest/gtest.h>
#include <zlib.h>

#include <clocale>
#include <cstring>

#include "UnpackTestSupport.h"
#include "support/SourceDir.h"
#include "unpack/rar/CUnpackRar.h"
#include "unpack/rar/RarDataIO.h"

namespace {

using namespace unpacktest;

Bytes RarReaderFixture(const std::string& name) { return ReadFile(VxSourcePath("tests/unpack/fixtures/rar/" + name)); }

void PutLe(Bytes* b, u64 v, int width) {
    for (int i = 0; i < width; i++) *b += char(v >> (8 * i));
}

// A block with its CRC-16 (low half of the CRC-32 over the header from its
// third byte).
Bytes RarBlock(u8 type, u16 flags, const Bytes& body) {
    Bytes head;
    head += char(type);
    PutLe(&head, flags, 2);
    PutLe(&head, 7 + body.size(), 2);
    head += body;
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(head.data()), uInt(head.size()));
    Bytes out;
    PutLe(&out, crc & 0xFFFF, 2);
    return out + head;
}

const Bytes kMarker("Rar!\x1A\x07\x00", 7);

Bytes Main(u16 flags = 0, int encVersion = -1) {
    Bytes body;
    PutLe(&body, 0, 2);
    PutLe(&body, 0, 4);
    if (encVersion >= 0) {
        flags |= 0x0200;
        body += char(encVersion);
    }
    return RarBlock(0x73, flags, body);
}

struct FileSpec {
    std::string name;
    Bytes data;
    u16 flags = 0;
    u8 version = 29;
    u8 method = 0x30;
    u8 host = 2;
    u32 attributes = 0x20;
    i64 unpackedSize = -1;  // -1: the data's size
    i64 crc = -1;           // -1: the data's CRC-32
};

// A file header and its packed data.
Bytes File(const FileSpec& f) {
    Bytes body;
    PutLe(&body, f.data.size(), 4);
    PutLe(&body, f.unpackedSize >= 0 ? u64(f.unpackedSize) : f.data.size(), 4);
    body += char(f.host);
    u32 crc = u32(crc32(0, reinterpret_cast<const Bytef*>(f.data.data()), uInt(f.data.size())));
    PutLe(&body, f.crc >= 0 ? u32(f.crc) : crc, 4);
    PutLe(&body, 0x5A8E0000, 4);  // DOS time
    body += char(f.version);
    body += char(f.method);
    PutLe(&body, f.name.size(), 2);
    PutLe(&body, f.attributes, 4);
    body += f.name;
    return RarBlock(0x74, u16(f.flags | 0x8000), body) + f.data;
}

const Bytes kEnd = RarBlock(0x7B, 0x4000, "");

// A reader over content, opened; rc and count of its Open.
struct Reader {
    MemArchive data;
    CUnpackRar rar{&data.stream};
    i32 rc;
    u64 count = 0;
    explicit Reader(const Bytes& content, const char* password = nullptr, u64 start = 0) : data(content) {
        rar.SetStartOffset(start);
        rar.SetPassword(password);
        rc = rar.Open(&count);
    }
    std::string Name(u64 i) { return Narrow(rar.GetItem(i)->name); }
    // Extracts item i; out gets the bytes, *crc the reader's checksum.
    i32 Extract(u64 i, Bytes* out = nullptr, u32* crc = nullptr) {
        MemArchive sink;
        u32 sum = 0, kind = 0;
        i32 rc = rar.Extract(i, &sink.stream, &sum, &kind);
        sink.stream.Flush();
        if (out != nullptr) *out = sink.Content();
        if (crc != nullptr) *crc = sum;
        return rc;
    }
};

TEST(RarReader, ListingEndsAndRefusals) {
    FileSpec a{"a.txt", "alpha"};
    Bytes rar5("Rar!\x1A\x07\x01\x00", 8);
    struct Case {
        const char* name;
        Bytes content;
        i32 rc;
        u64 count;
    } cases[] = {
        {"empty archive", kMarker + Main() + kEnd, 0, 0},
        {"one item", kMarker + Main() + File(a) + kEnd, 0, 1},
        {"no end block", kMarker + Main() + File(a), -2, 1},
        {"encryption version 36", kMarker + Main(0, 36) + File(a) + kEnd, 0, 1},
        {"encryption version 37", kMarker + Main(0, 37) + File(a) + kEnd, -2, 0},
        {"RAR 5 marker", rar5 + Bytes(64, '\0'), -2, 0},
        {"no marker", Bytes("Rar!\x1A\x07", 6), -2, 0},
        {"header size below 7 ends the walk", kMarker + Main() + File(a) + Bytes("\0\0\x74\0\0\x03\0", 7), 0, 1},
        {"truncated header", kMarker + Main() + File(a) + File(a).substr(0, 20), -2, 1},
    };
    for (const Case& c : cases) {
        Reader r(c.content);
        EXPECT_EQ(r.rc, c.rc) << c.name;
        EXPECT_EQ(r.count, c.count) << c.name;
    }
}

TEST(RarReader, ItemRecords) {
    FileSpec dir{"dir\\sub\\a.txt", "content"};
    FileSpec unknown{"unknown.bin", "xyz"};
    unknown.unpackedSize = 0xFFFFFFFF;
    FileSpec folder{"folder", ""};
    folder.flags = 0x00E0;
    FileSpec label{"LABEL", ""};
    label.attributes = 0x08;
    FileSpec oldDir{"OLDDIR", ""};
    oldDir.version = 15;
    oldDir.attributes = 0x10;
    FileSpec unixFile{"unix.txt", "u"};
    unixFile.host = 3;
    unixFile.attributes = 0100644 | 0x10;  // a mode, not DOS bits
    Bytes content = kMarker + Main() + File(dir) + File(unknown) + File(folder) + File(label) + File(oldDir) +
                    File(unixFile) + kEnd;
    Reader r(content);
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.count, 3u);
    EXPECT_EQ(r.Name(0), "dir/sub/a.txt");
    ZIPLIBITEM64* item = r.rar.ItemAt(0);
    EXPECT_EQ(item->GetSize(), 7u);
    EXPECT_EQ(item->GetPackedSize(), 7u);
    EXPECT_EQ(item->crc, u32(crc32(0, reinterpret_cast<const Bytef*>("content"), 7)));
    EXPECT_EQ(item->attributes, 0x20u);
    EXPECT_EQ(item->method, 0u);
    EXPECT_EQ(r.Name(1), "unknown.bin");
    EXPECT_EQ(r.rar.ItemAt(1)->GetSize(), 0x7FFFFFFFFFFFFFFFull);
    EXPECT_EQ(r.Name(2), "unix.txt");
    Bytes out;
    EXPECT_EQ(r.Extract(0, &out), 0);
    EXPECT_EQ(out, "content");
}

TEST(RarReader, PackedSizePastTheEndIsCut) {
    FileSpec a{"a.txt", TextBytes(1000, 3)};
    Bytes whole = kMarker + Main() + File(a);
    // Cut inside the data, and right at its start (nothing of it is left):
    // what is there comes out, and the item is damaged, never a clean file.
    for (size_t cutBy : {size_t(400), size_t(1000)}) {
        Bytes content = whole.substr(0, whole.size() - cutBy);
        Reader r(content);
        EXPECT_EQ(r.rc, -2) << cutBy;  // no end block
        ASSERT_EQ(r.count, 1u) << cutBy;
        Bytes out;
        EXPECT_EQ(r.Extract(0, &out), kUnpackDecodeError) << cutBy;
        EXPECT_EQ(out, a.data.substr(0, 1000 - cutBy)) << cutBy;
        OpenedArchive handle(content);
        ASSERT_EQ(handle.rc, 0) << cutBy;
        MemArchive sink;
        EXPECT_EQ(handle.handle.ExtractItem(&sink.stream, nullptr, true), kUnpackDecodeError) << cutBy;
    }
    // An item that is empty by its header stays a clean empty file.
    Reader empty(kMarker + Main() + File(FileSpec{"e.txt", ""}) + kEnd);
    ASSERT_EQ(empty.count, 1u);
    EXPECT_EQ(empty.Extract(0), 0);
}

TEST(RarReader, ItemLimit) {
    Bytes content = kMarker + Main();
    FileSpec f{"", "x"};
    for (int i = 0; i < 30005; i++) {
        f.name = "f" + std::to_string(i);
        content += File(f);
    }
    FileSpec empty{"empty", ""};
    Bytes withEmpty = kMarker + Main() + File(empty) + content.substr(kMarker.size() + Main().size()) + kEnd;
    Reader r(content + kEnd);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.count, 30001u);
    // Items without data do not count toward the limit.
    Reader e(withEmpty);
    EXPECT_EQ(e.rc, 0);
    EXPECT_EQ(e.count, 30002u);
}

// The 16-bit sum of the 1.4 layout: add the byte, rotate the low 16 bits
// left by one.
u16 OldSum(const Bytes& data) {
    u32 sum = 0;
    for (unsigned char c : data) {
        sum = (sum + c) & 0xFFFF;
        sum = ((sum << 1) | (sum >> 15)) & 0xFFFF;
    }
    return u16(sum);
}

Bytes OldFile(const std::string& name, const Bytes& data, u8 versionByte, u8 attributes = 0x20) {
    Bytes h;
    PutLe(&h, data.size(), 4);
    PutLe(&h, data.size(), 4);
    PutLe(&h, OldSum(data), 2);
    PutLe(&h, 21 + name.size(), 2);
    PutLe(&h, 0x5A8E0000, 4);
    h += char(attributes);
    h += char(0);            // flags
    h += char(versionByte);  // 2: RAR 1.3 data
    h += char(name.size());
    h += char(0);  // method 0: stored
    return h + name + data;
}

TEST(RarReader, OldLayout) {
    Bytes data = TextBytes(3000, 5);
    Bytes main("RE~^\x07\x00\x00", 7);
    Bytes content = main + OldFile("README.TXT", data, 2) + OldFile("OTHER.TXT", "abc", 1) +
                    OldFile("SUBDIR", "", 2, 0x10);
    Reader r(content);
    EXPECT_EQ(r.rc, -2);  // the layout has no end block
    ASSERT_EQ(r.count, 2u);
    EXPECT_EQ(r.Name(0), "README.TXT");
    EXPECT_EQ(r.rar.ItemAt(0)->crc, OldSum(data));
    Bytes out;
    u32 crc = 0;
    EXPECT_EQ(r.Extract(0, &out, &crc), 0);
    EXPECT_EQ(out, data);
    EXPECT_EQ(crc, OldSum(data));
    EXPECT_EQ(r.Extract(1), kUnpackUnknownMethod);  // version byte 1: version 10
    // Through the handle the 16-bit sums compare like with like.
    OpenedArchive handle(content);
    ASSERT_EQ(handle.rc, 0);
    EXPECT_EQ(handle.handle.GetType(), u32(kArchiveRar));
    MemArchive sink;
    EXPECT_EQ(handle.handle.ExtractItem(&sink.stream, nullptr, true), 0);
    EXPECT_EQ(sink.Content(), data);
}

TEST(RarReader, ExtractionResults) {
    FileSpec plain{"plain.txt", "plain data"};
    FileSpec splitBefore{"split.txt", "tail"};
    splitBefore.flags = 0x0001;
    FileSpec splitAfter{"head.txt", "head"};
    splitAfter.flags = 0x0002;
    FileSpec noDecoder{"v25.bin", "packed bytes"};
    noDecoder.version = 25;
    noDecoder.method = 0x33;
    FileSpec tooOld{"v12.bin", "packed"};
    tooOld.version = 12;
    FileSpec tooNew{"v37.bin", "packed"};
    tooNew.version = 37;
    FileSpec locked{"locked.txt", "0123456789abcdef"};
    locked.flags = 0x0004;
    FileSpec lockedSplit{"locked-split.txt", "0123456789abcdef"};
    lockedSplit.flags = 0x0005;
    FileSpec shortSize{"short.txt", "0123456789"};
    shortSize.unpackedSize = 4;
    struct Case {
        FileSpec* spec;
        const char* password;
        i32 rc;
    } cases[] = {
        {&plain, nullptr, 0},
        {&splitBefore, nullptr, kUnpackDecodeError},
        {&splitAfter, nullptr, kUnpackDecodeError},
        {&noDecoder, nullptr, kUnpackBadCrc},  // nothing written
        {&tooOld, nullptr, kUnpackUnknownMethod},
        {&tooNew, nullptr, kUnpackUnknownMethod},
        {&locked, nullptr, kUnpackBadPassword},
        {&lockedSplit, "secret", kUnpackBadPassword},
        {&shortSize, nullptr, kUnpackBadCrc},  // cut at 4 bytes by the handle's comparison
    };
    for (const Case& c : cases) {
        Bytes content = kMarker + Main() + File(*c.spec) + kEnd;
        OpenedArchive a(content, c.password);
        ASSERT_EQ(a.rc, 0) << c.spec->name;
        MemArchive out;
        EXPECT_EQ(a.handle.ExtractItem(&out.stream, c.password, true), c.rc) << c.spec->name;
        if (c.spec == &shortSize) {
            EXPECT_EQ(out.Content(), "0123");
        }
        if (c.spec == &noDecoder) {
            EXPECT_EQ(out.Content(), "");
        }
    }
}

TEST(RarReader, OutputLimit) {
    FileSpec big{"big.txt", TextBytes(5000, 9)};
    OpenedArchive a(kMarker + Main() + File(big) + kEnd);
    ASSERT_EQ(a.rc, 0);
    a.handle.SetUserValue(1000);
    MemArchive out;
    EXPECT_EQ(a.handle.ExtractItem(&out.stream, nullptr, true), kUnpackOverflow);
    EXPECT_LE(out.Content().size(), 1000u);
}

TEST(RarReader, SelfExtractorStartOffset) {
    Bytes sfx = RarReaderFixture("test_read_format_rar_sfx.exe");
    OpenedArchive a(sfx);
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.handle.GetType(), u32(kArchiveRarSfx));
    EXPECT_GT(a.handle.GetStartOffset(), 0u);
    EXPECT_EQ(a.handle.GetEndOffset(), sfx.size());
    EXPECT_EQ(ItemNames(&a.handle), (std::vector<std::string>{"test.txt", "testshortcut.lnk", "testdir/test.txt"}));
}

// Offset of the file header that names an item (the name follows the 32
// bytes of a header without high size fields).
size_t HeaderOf(const Bytes& archive, const std::string& name) {
    size_t at = archive.find(name);
    EXPECT_NE(at, std::string::npos) << name;
    return at - 32;
}

TEST(RarReader, CompressedItemCutAtItsUnpackedSize) {
    Bytes archive = RarReaderFixture("test_read_format_rar_compress_normal.rar");
    Reader full(archive);
    ASSERT_EQ(full.rc, 0);
    Bytes html;
    ASSERT_EQ(full.Extract(0, &html), 0);
    ASSERT_EQ(html.size(), 20111u);
    size_t head = HeaderOf(archive, "LibarchiveAddingTest.html");
    Bytes patched = archive;
    patched.replace(head + 11, 4, Bytes("\xE8\x03\0\0", 4));  // unpacked size 1000
    Reader r(patched);
    ASSERT_EQ(r.rc, 0);
    Bytes out;
    u32 crc = 0;
    EXPECT_EQ(r.Extract(0, &out, &crc), 0);
    EXPECT_EQ(out, html.substr(0, 1000));
    EXPECT_NE(crc, r.rar.ItemAt(0)->crc);
    // Packed data cut short ends the item as damaged.
    Bytes truncated = archive.substr(0, head + 32 + 25 + 3000);
    Reader t(truncated);
    ASSERT_GE(t.count, 1u);
    EXPECT_EQ(t.Extract(0, &out, &crc), kUnpackDecodeError);
    EXPECT_LE(out.size(), 20111u);
}

TEST(RarReader, WrongPasswords) {
    struct Case {
        const char* file;
        u64 index;
    } cases[] = {
        {"test_read_format_rar4_encrypted.rar", 1},  // compressed, AES
        {"test_read_format_rar4_encrypted.rar", 3},  // another salt
        {"rar202-comment-psw.rar", 0},               // RAR 2.0 cipher
        {"test_read_format_rar_encryption_data.rar", 0},
    };
    for (const Case& c : cases) {
        OpenedArchive a(RarReaderFixture(c.file), "wrong");
        ASSERT_EQ(a.rc, 0) << c.file;
        a.handle.SetCurrentItem(c.index);
        MemArchive out;
        EXPECT_EQ(a.handle.ExtractItem(&out.stream, "wrong", true), kUnpackBadPassword) << c.file;
        EXPECT_EQ(a.handle.ExtractItem(&out.stream, "", true), kUnpackBadPassword) << c.file;
    }
}

// Items of versions 21 to 28 are keyed for the older ciphers and decrypted
// with the RAR 2.0 block cipher, as version 20 items are: a version 20 item
// relabelled 26 (same decoder) gives the same bytes.
TEST(RarReader, Version26UsesTheRar20Cipher) {
    Bytes archive = RarReaderFixture("rar202-comment-psw.rar");
    Reader original(archive, "password");
    ASSERT_EQ(original.count, 2u);
    Bytes expected;
    ASSERT_EQ(original.Extract(0, &expected), 0);
    ASSERT_EQ(expected.size(), 7u);
    size_t head = HeaderOf(archive, "FILE1.TXT");
    ASSERT_EQ(archive[head + 24], char(20));  // version needed to extract
    archive[head + 24] = char(26);
    Reader patched(archive, "password");
    Bytes out;
    u32 crc = 0;
    EXPECT_EQ(patched.Extract(0, &out, &crc), 0);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(crc, patched.rar.ItemAt(0)->crc);
}

TEST(RarReader, EncryptedHeaders) {
    Bytes archive = RarReaderFixture("test_read_format_rar4_solid_encrypted_filenames.rar");
    Reader none(archive);
    EXPECT_EQ(none.rc, kUnpackBadPassword);
    EXPECT_EQ(none.count, 0u);
    Reader wrong(archive, "wrong");
    EXPECT_EQ(wrong.rc, 0);
    EXPECT_EQ(wrong.count, 0u);
    Reader right(archive, "password");
    EXPECT_EQ(right.rc, 0);
    EXPECT_EQ(right.count, 4u);
    OpenedArchive handle(archive);
    EXPECT_EQ(handle.rc, kUnpackBadPassword);
}

TEST(RarReader, SolidItemsInListingOrder) {
    Reader r(RarReaderFixture("test_read_format_rar4_solid_encrypted_filenames.rar"), "password");
    ASSERT_EQ(r.count, 4u);
    Bytes out;
    EXPECT_EQ(r.Extract(1), kRarSolidOrder);  // the second before the first
    EXPECT_EQ(r.Extract(0, &out), 0);
    EXPECT_EQ(out, "This is from a.txt");
    EXPECT_EQ(r.Extract(1, &out), 0);
    EXPECT_EQ(out, "This is from b.txt");
    EXPECT_EQ(r.Extract(0), 0);  // the first again starts a new run
    EXPECT_EQ(r.Extract(2), kRarSolidOrder);
    EXPECT_EQ(r.Extract(1), 0);
    EXPECT_EQ(r.Extract(2, &out), 0);
    EXPECT_EQ(out, "This is from c.txt");
    EXPECT_EQ(r.Extract(3, &out), 0);
    EXPECT_EQ(out, "This is from d.txt");
    // Keys come from the cache once derived: a second pass derives none.
    u32 derived = r.rar.KeyDerivations();
    EXPECT_GE(derived, 1u);
    for (u64 i = 0; i < 4; i++) EXPECT_EQ(r.Extract(i), 0);
    EXPECT_EQ(r.rar.KeyDerivations(), derived);
}

// A stored item inside a solid run keeps the run going: the compressed
// item after it is not refused as out of order.
TEST(RarReader, StoredItemInsideSolidRun) {
    Bytes source = RarReaderFixture("test_read_format_rar_compress_normal.rar");
    Reader src(source);
    ASSERT_EQ(src.Name(2), "testdir/test.txt");
    ZIPLIBITEM64* item = src.rar.ItemAt(2);
    FileSpec first{"first.txt", source.substr(item->GetDataOffset(), item->GetPackedSize())};
    first.method = 0x33;
    first.unpackedSize = i64(item->GetSize());
    first.crc = item->crc;
    FileSpec stored{"stored.txt", "stored bytes"};
    FileSpec next = first;
    next.name = "next.txt";
    next.flags = 0x0010;  // continues the solid stream
    Bytes archive = kMarker + Main(0x0008) + File(first) + File(stored) + File(next) + kEnd;
    Reader r(archive);
    ASSERT_EQ(r.count, 3u);
    Bytes out;
    EXPECT_EQ(r.Extract(0, &out), 0);
    EXPECT_EQ(out, "test text document\r\n");
    EXPECT_EQ(r.Extract(2), kRarSolidOrder);  // the stored item was skipped
    EXPECT_EQ(r.Extract(0), 0);
    EXPECT_EQ(r.Extract(1, &out), 0);
    EXPECT_EQ(out, "stored bytes");
    EXPECT_NE(r.Extract(2), kRarSolidOrder);
}

}  // namespace
