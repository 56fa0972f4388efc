// ZIP entry reader: entries made by zip and 7z (every method and encryption
// they offer) extract byte for byte; passwords, authentication codes and
// CRCs are checked; unsupported methods, short headers and output limits
// are errors.
#include "codecs/zip/ZipEntryReader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "support/CodecTestFiles.h"
#include "support/CodecTestIo.h"
#include "support/CommandOutput.h"
#include "support/SampleFiles.h"
#include "support/ZipTestArchive.h"

namespace {

using ziptest::Bytes;
using ziptest::Entry;

Bytes Sample(size_t size, unsigned seed) {
    // Words with random bytes between them: long and short matches, literals
    // of every value.
    static const char* words[] = {"proxy ", "mail ", "gateway ", "filter\n", "the ", "virus ", "of "};
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < size) {
        if (rng() % 8 == 0) b.push_back(u8(rng()));
        const char* w = words[rng() % 7];
        b.insert(b.end(), w, w + strlen(w));
    }
    b.resize(size);
    return b;
}

u32 Crc(const Bytes& b) { return u32(crc32(0, b.data(), uInt(b.size()))); }

// Makes an archive of one file with the given command (run in dir, with
// "f.bin" as the input and "a.zip" as the output) and returns its entry.
Entry MakeEntry(const vxtest::TempDir& dir, const Bytes& content, const std::string& command) {
    std::string file = dir.path() + "/f.bin", zip = dir.path() + "/a.zip";
    codectest::WriteBytes(file, std::string(content.begin(), content.end()));
    std::remove(zip.c_str());
    std::string out;
    int rc = RunCommandOutput("cd '" + dir.path() + "' && " + command + " >/dev/null 2>&1", &out);
    EXPECT_EQ(rc, 0) << command;
    std::string bytes = codectest::ReadBytes(zip);
    auto entries = ziptest::ReadArchive(Bytes(bytes.begin(), bytes.end()));
    EXPECT_EQ(entries.size(), 1u) << command;
    return entries.empty() ? Entry() : entries[0];
}

TEST(ZipEntryReader, ExtractsEntriesMadeByZipAnd7z) {
    struct Case {
        const char* command;
        u32 method;      // the method the entry must carry
        u32 realMethod;  // for AES entries, the method in the extra field
        u32 mode;
        const char* password;
    };
    const Case cases[] = {
        {"zip -q -0 a.zip f.bin", 0, 0, kZipModeNone, nullptr},
        {"zip -q -6 a.zip f.bin", 8, 8, kZipModeNone, nullptr},
        {"zip -q -9 a.zip f.bin", 8, 8, kZipModeNone, nullptr},
        {"zip -q -Z bzip2 a.zip f.bin", 12, 12, kZipModeNone, nullptr},
        {"zip -q -e -P Pass.word a.zip f.bin", 8, 8, kZipModeTraditional, "Pass.word"},
        {"zip -q -0 -e -P Pass.word a.zip f.bin", 0, 0, kZipModeTraditional, "Pass.word"},
        {"zip -q -Z bzip2 -e -P pw a.zip f.bin", 12, 12, kZipModeTraditional, "pw"},
        {"7z a -tzip -mm=Deflate64 a.zip f.bin", 9, 9, kZipModeNone, nullptr},
        {"7z a -tzip -mm=LZMA a.zip f.bin", 14, 14, kZipModeNone, nullptr},
        {"7z a -tzip -mm=Deflate -mx=9 a.zip f.bin", 8, 8, kZipModeNone, nullptr},
        {"7z a -tzip -mm=BZip2 a.zip f.bin", 12, 12, kZipModeNone, nullptr},
        {"7z a -tzip -mem=AES128 -pS3cret a.zip f.bin", 99, 8, kZipModeAes, "S3cret"},
        {"7z a -tzip -mem=AES192 -pS3cret a.zip f.bin", 99, 8, kZipModeAes, "S3cret"},
        {"7z a -tzip -mem=AES256 -pS3cret a.zip f.bin", 99, 8, kZipModeAes, "S3cret"},
        {"7z a -tzip -mm=LZMA -mem=AES256 -pS3cret a.zip f.bin", 99, 14, kZipModeAes, "S3cret"},
        {"7z a -tzip -mm=Deflate64 -mem=AES128 -pS3cret a.zip f.bin", 99, 9, kZipModeAes, "S3cret"},
        {"7z a -tzip -mm=Copy -mem=AES256 -pS3cret a.zip f.bin", 99, 0, kZipModeAes, "S3cret"},
    };
    vxtest::TempDir dir;
    // Far repeats (beyond 32 KiB) and long runs, as Deflate64 uses them.
    Bytes content = Sample(150000, 3);
    Bytes far = vxtest::RandomBytes(50000, 9);
    content.insert(content.end(), far.begin(), far.end());
    content.insert(content.end(), far.begin(), far.end());
    content.insert(content.end(), 70000, 'z');
    ziptest::Reader reader;  // one reader for every entry, as an unpacker has
    for (const Case& c : cases) {
        Entry e = MakeEntry(dir, content, c.command);
        ASSERT_EQ(e.method, c.method) << c.command;
        if (c.method == 99) {
            ASSERT_EQ(e.extra[9] | e.extra[10] << 8, int(c.realMethod)) << c.command;
        }
        // Whole reads and 1000-byte reads give the same result.
        for (u64 maxRead : {~0ull, 1000ull}) {
            auto o = ziptest::ExtractEntry(&reader.r, e, c.password, maxRead);
            EXPECT_EQ(o.rc, kZipOk) << c.command;
            EXPECT_EQ(o.mode, c.mode) << c.command;
            EXPECT_EQ(o.crc, Crc(content)) << c.command;
            EXPECT_TRUE(o.out == content) << c.command << ": " << o.out.size() << " bytes";
            EXPECT_EQ(o.inputPos, e.data.size()) << c.command;
        }
    }
}

TEST(ZipEntryReader, WrongPasswordsAndDamagedCodesLeaveNoOutput) {
    vxtest::TempDir dir;
    Bytes content = Sample(100000, 5);
    ziptest::Reader reader;

    // Traditional encryption of a stored entry: wrong keys still "decode",
    // only the CRC shows it.
    Entry stored = MakeEntry(dir, content, "zip -q -0 -e -P right a.zip f.bin");
    auto o = ziptest::ExtractEntry(&reader.r, stored, "wrong");
    EXPECT_EQ(o.rc, kZipBadPassword);
    EXPECT_TRUE(o.out.empty()) << o.out.size();
    EXPECT_EQ(o.mode, kZipModeTraditional);

    Entry deflated = MakeEntry(dir, content, "zip -q -e -P right a.zip f.bin");
    o = ziptest::ExtractEntry(&reader.r, deflated, "wrong");
    EXPECT_NE(o.rc, kZipOk);
    if (o.rc == kZipBadPassword) {
        EXPECT_TRUE(o.out.empty());
    }

    Entry aes = MakeEntry(dir, content, "7z a -tzip -mem=AES256 -pright a.zip f.bin");
    o = ziptest::ExtractEntry(&reader.r, aes, "wrong");
    EXPECT_EQ(o.rc, kZipBadPassword);
    EXPECT_TRUE(o.out.empty());

    // One flipped byte of the authentication code, of the data, of the verifier.
    struct Flip {
        const char* what;
        size_t at;
    };
    const Flip flips[] = {{"code first byte", aes.data.size() - 10},
                          {"code last byte", aes.data.size() - 1},
                          {"data", aes.data.size() / 2},
                          {"verifier second byte", 17}};
    for (const Flip& f : flips) {
        Entry bad = aes;
        bad.data[f.at] ^= 0x01;
        o = ziptest::ExtractEntry(&reader.r, bad, "right");
        EXPECT_EQ(o.rc, kZipBadPassword) << f.what;
        EXPECT_TRUE(o.out.empty()) << f.what;
    }

    // AE-1 carries the CRC: a CRC that differs from the data's is an error.
    Entry ae1 = aes;
    ae1.crc = Crc(content) ^ 1;
    o = ziptest::ExtractEntry(&reader.r, ae1, "right");
    EXPECT_EQ(o.rc, kZipBadPassword);
    EXPECT_TRUE(o.out.empty());
    ae1.crc = Crc(content);
    EXPECT_EQ(ziptest::ExtractEntry(&reader.r, ae1, "right").rc, kZipOk);

    // The reader still works for the next entry.
    o = ziptest::ExtractEntry(&reader.r, aes, "right");
    EXPECT_EQ(o.rc, kZipOk);
    EXPECT_TRUE(o.out == content);
}

TEST(ZipEntryReader, EmptyAesEntryOpensWithTheRightPassword) {
    vxtest::TempDir dir;
    ziptest::Reader reader;
    for (const char* em : {"AES128", "AES192", "AES256"}) {
        Entry e = MakeEntry(dir, Bytes(), std::string("7z a -tzip -mem=") + em + " -pS3cret a.zip f.bin");
        ASSERT_EQ(e.method, 99u) << em;
        // Salt, verifier and authentication code, nothing else.
        ASSERT_EQ(e.compressedSize, 4 + 4 * u64(e.extra[8]) + 12) << em;
        auto o = ziptest::ExtractEntry(&reader.r, e, "S3cret");
        EXPECT_EQ(o.rc, kZipOk) << em;
        EXPECT_TRUE(o.out.empty()) << em;
        EXPECT_EQ(o.inputPos, e.data.size()) << em;
        EXPECT_EQ(ziptest::ExtractEntry(&reader.r, e, "wrong").rc, kZipBadPassword) << em;
        // Shorter than its salt: malformed.
        Entry cut = e;
        cut.compressedSize = e.compressedSize - 1;
        EXPECT_EQ(ziptest::ExtractEntry(&reader.r, cut, "S3cret").rc, kZipShortHeader) << em;
    }
}

// A wrong password whose decrypted header check byte differs from `check`
// (one in 256 wrong passwords passes the check byte; the test needs one that
// does not).
std::string PasswordFailingTheCheckByte(const Bytes& data, u8 check) {
    for (int i = 0;; i++) {
        std::string pw = "wrong" + std::to_string(i);
        CZipCryptKeys keys;
        ZipCryptInitKeys(&keys, reinterpret_cast<const u8*>(pw.data()), pw.size());
        Bytes header(data.begin(), data.begin() + 12);
        ZipCryptDecrypt(&keys, header.data(), header.size());
        if (header[11] != check) return pw;
    }
}

TEST(ZipEntryReader, TraditionalHeaderCheckByteRefusesWrongPasswords) {
    vxtest::TempDir dir;
    ziptest::Reader reader;
    Bytes content = Sample(5000, 11);
    // Stored, so that a wrong key still "decodes"; zip reading from a pipe
    // writes a data descriptor (flag bit 3) and checks against the time.
    Entry piped = MakeEntry(dir, content, "cat f.bin | zip -q -0 -e -P right a.zip -");
    ASSERT_EQ(piped.flags & 9, 9) << "zip wrote no data descriptor";
    // As an unpacker reading the local header sees it: no CRC before the data.
    piped.crc = 0;
    auto o = ziptest::ExtractEntry(&reader.r, piped, "right");
    EXPECT_EQ(o.rc, kZipOk);
    EXPECT_TRUE(o.out == content);
    std::string wrong = PasswordFailingTheCheckByte(piped.data, u8(piped.time >> 8));
    o = ziptest::ExtractEntry(&reader.r, piped, wrong.c_str());
    EXPECT_EQ(o.rc, kZipBadPassword) << wrong;
    EXPECT_TRUE(o.out.empty());
    EXPECT_EQ(o.crc, 0u);

    // Without a data descriptor the check byte is the CRC's high byte, and
    // nothing is decoded for a password it refuses.
    Entry plain = MakeEntry(dir, content, "zip -q -0 -e -P right a.zip f.bin");
    if ((plain.flags & 8) == 0) {
        wrong = PasswordFailingTheCheckByte(plain.data, u8(plain.crc >> 24));
        o = ziptest::ExtractEntry(&reader.r, plain, wrong.c_str());
        EXPECT_EQ(o.rc, kZipBadPassword);
        EXPECT_TRUE(o.writes.empty());
    }
}

TEST(ZipEntryReader, TruncatedLzmaEntryIsAnError) {
    vxtest::TempDir dir;
    ziptest::Reader reader;
    Bytes content = Sample(300000, 12);
    for (const char* command : {"7z a -tzip -mm=LZMA a.zip f.bin", "7z a -tzip -mm=LZMA:eos a.zip f.bin"}) {
        Entry e = MakeEntry(dir, content, command);
        ASSERT_EQ(e.method, 14u) << command;
        for (size_t keep : {e.data.size() / 2, e.data.size() - 200, size_t(10)}) {
            Entry cut = e;
            cut.data.resize(keep);
            cut.compressedSize = keep;
            auto o = ziptest::ExtractEntry(&reader.r, cut, nullptr);
            EXPECT_EQ(o.rc, kZipLibraryError) << command << " cut to " << keep;
        }
        EXPECT_EQ(ziptest::ExtractEntry(&reader.r, e, nullptr).rc, kZipOk) << command;
    }
}

// The decoder's window follows the entry's size (and the output limit), not
// the dictionary the stream declares: an entry that claims 256 MiB decodes
// as before, its declared size still cuts a longer stream short without an
// error, and the limit still stops it.
TEST(ZipEntryReader, LzmaEntryDeclaringAHugeDictionary) {
    vxtest::TempDir dir;
    ziptest::Reader reader;
    Bytes content = Sample(200000, 14);
    Entry e = MakeEntry(dir, content, "7z a -tzip -mm=LZMA a.zip f.bin");
    ASSERT_EQ(e.method, 14u);
    // ZIP's LZMA header: version (2), properties length (2), then lc/lp/pb
    // and the little-endian dictionary size.
    ASSERT_GE(e.data.size(), 9u);
    e.data[5] = 0;
    e.data[6] = 0;
    e.data[7] = 0;
    e.data[8] = 0x10;
    auto o = ziptest::ExtractEntry(&reader.r, e, nullptr);
    EXPECT_EQ(o.rc, kZipOk);
    EXPECT_TRUE(o.out == content) << o.out.size() << " bytes";

    for (u64 declared : {u64(1), u64(4096), u64(100000), u64(content.size() - 1)}) {
        Entry shorter = e;
        shorter.uncompressedSize = declared;
        o = ziptest::ExtractEntry(&reader.r, shorter, nullptr);
        EXPECT_EQ(o.rc, kZipOk) << declared;
        EXPECT_TRUE(o.out == Bytes(content.begin(), content.begin() + declared)) << declared;
    }

    reader.r.SetOutputLimit(5000);
    o = ziptest::ExtractEntry(&reader.r, e, nullptr);
    EXPECT_EQ(o.rc, kZipOutputTooLarge);
    EXPECT_TRUE(o.out == Bytes(content.begin(), content.begin() + 5000)) << o.out.size() << " bytes";
    reader.r.SetOutputLimit(ZipEntryReader::kNoLimit);
}

TEST(ZipEntryReader, Bzip2EntriesDecodeLikeBzip2Files) {
    // The entry's bzip2 data goes through the file decoder: streams that
    // follow one another decode whole (its test of large streams covers
    // the call limit), and the output limit is the result of a bomb.
    vxtest::TempDir dir;
    Bytes a = Sample(200000, 13), b = vxtest::RandomBytes(30000, 14);
    auto bzip2 = [&](const Bytes& data) {
        codectest::WriteBytes(dir.path() + "/p.bin", std::string(data.begin(), data.end()));
        std::string out;
        EXPECT_EQ(RunCommandOutput("bzip2 -c '" + dir.path() + "/p.bin'", &out), 0);
        return Bytes(out.begin(), out.end());
    };
    Bytes packed = bzip2(a), second = bzip2(b);
    packed.insert(packed.end(), second.begin(), second.end());
    Bytes want = a;
    want.insert(want.end(), b.begin(), b.end());
    ziptest::Reader reader;
    Entry e;
    e.method = 12;
    e.data = packed;
    e.compressedSize = packed.size();
    e.uncompressedSize = want.size();
    for (u64 maxRead : {~0ull, 1000ull}) {
        auto o = ziptest::ExtractEntry(&reader.r, e, nullptr, maxRead);
        EXPECT_EQ(o.rc, kZipOk) << maxRead;
        EXPECT_TRUE(o.out == want) << maxRead << ": " << o.out.size() << " bytes";
        EXPECT_EQ(o.crc, Crc(want));
    }
    Bytes junk = packed;
    junk.insert(junk.end(), {'j', 'u', 'n', 'k'});
    EXPECT_EQ(ziptest::ExtractRaw(&reader.r, junk, 12, want.size()).rc, kZipLibraryError);
    reader.r.SetOutputLimit(a.size() + 5);
    auto o = ziptest::ExtractRaw(&reader.r, packed, 12, want.size());
    EXPECT_EQ(o.rc, kZipOutputTooLarge);
    EXPECT_EQ(o.out.size(), a.size() + 5);
}

TEST(ZipEntryReader, EncryptedEntryWithoutPasswordWritesNothing) {
    vxtest::TempDir dir;
    Entry e = MakeEntry(dir, Sample(1000, 1), "zip -q -e -P pw a.zip f.bin");
    ziptest::Reader reader;
    for (const char* pw : {static_cast<const char*>(nullptr), ""}) {
        auto o = ziptest::ExtractEntry(&reader.r, e, pw);
        EXPECT_EQ(o.rc, kZipBadPassword);
        EXPECT_EQ(o.crc, 0xDEADBEEFu);
        EXPECT_EQ(o.mode, 0xDEADBEEFu);
        EXPECT_TRUE(o.out.empty());
    }
}

TEST(ZipEntryReader, UnsupportedMethodsAndBadAesFields) {
    ziptest::Reader reader;
    Bytes data(100, 'a');
    for (u32 method : {2u, 3u, 4u, 5u, 7u, 10u, 98u, 99u}) {
        auto o = ziptest::ExtractRaw(&reader.r, data, method);
        EXPECT_EQ(o.rc, kZipUnsupported) << "method " << method;
        EXPECT_EQ(o.crc, 0u) << "method " << method;
        EXPECT_TRUE(o.out.empty());
    }

    // A method-99 entry whose first extra field is not the AES field.
    Entry e;
    e.method = 99;
    e.flags = 1;
    e.data = Bytes(60, 0x55);
    e.compressedSize = e.data.size();
    const Bytes ntfsThenAes = {0x0A, 0x00, 0x04, 0x00, 0, 0, 0, 0, 0x01, 0x99, 0x07, 0x00,
                               0x02, 0x00, 'A',  'E',  3, 8, 0};
    const Bytes wrongVendor = {0x01, 0x99, 0x07, 0x00, 0x02, 0x00, 'A', 'X', 3, 8, 0};
    for (const Bytes& extra : {ntfsThenAes, wrongVendor}) {
        e.extra = extra;
        e.crc = 0;
        auto o = ziptest::ExtractEntry(&reader.r, e, "pw");
        EXPECT_EQ(o.rc, kZipUnsupported);
        EXPECT_EQ(o.crc, 0u);
        // With an expected CRC the mismatch counts as a wrong password.
        e.crc = 0x12345678;
        EXPECT_EQ(ziptest::ExtractEntry(&reader.r, e, "pw").rc, kZipBadPassword);
    }

    // An AES strength outside 1 to 3 is refused before decoding.
    e.extra = {0x01, 0x99, 0x07, 0x00, 0x02, 0x00, 'A', 'E', 4, 8, 0};
    EXPECT_EQ(ziptest::ExtractEntry(&reader.r, e, "pw").rc, kZipBadPassword);

    // A traditional encryption header cut short.
    Entry shortHeader;
    shortHeader.method = 8;
    shortHeader.flags = 1;
    shortHeader.data = Bytes(5, 1);
    shortHeader.compressedSize = 17;  // the unpacker believes 5 data bytes follow a header
    EXPECT_EQ(ziptest::ExtractEntry(&reader.r, shortHeader, "pw").rc, kZipShortHeader);
}

TEST(ZipEntryReader, StoredEntriesGoOut64KiBAtATime) {
    vxtest::TempDir dir;
    ziptest::Reader reader;
    struct Case {
        size_t size;
        std::vector<u32> writes;
    };
    const Case cases[] = {{0, {}}, {65536, {65536}}, {65537, {65536, 1}}, {200000, {65536, 65536, 65536, 3392}}};
    for (const Case& c : cases) {
        Bytes content = vxtest::RandomBytes(c.size, unsigned(c.size));
        Entry e = MakeEntry(dir, content, "zip -q -0 a.zip f.bin");
        auto o = ziptest::ExtractEntry(&reader.r, e, nullptr, 777);
        EXPECT_EQ(o.rc, kZipOk) << c.size;
        EXPECT_TRUE(o.out == content) << c.size;
        EXPECT_EQ(o.writes, c.writes) << c.size;
        EXPECT_EQ(o.crc, Crc(content)) << c.size;
    }
}

TEST(ZipEntryReader, OutputLimitAndTruncatedLibraryStreams) {
    vxtest::TempDir dir;
    Bytes content = Sample(300000, 7);
    ziptest::Reader reader;
    const char* commands[] = {"zip -q -0 a.zip f.bin", "zip -q -6 a.zip f.bin", "zip -q -Z bzip2 a.zip f.bin",
                              "7z a -tzip -mm=LZMA a.zip f.bin", "7z a -tzip -mm=Deflate64 a.zip f.bin"};
    for (const char* command : commands) {
        Entry e = MakeEntry(dir, content, command);
        reader.r.SetOutputLimit(content.size() - 1);
        auto o = ziptest::ExtractEntry(&reader.r, e, nullptr);
        EXPECT_EQ(o.rc, kZipOutputTooLarge) << command;
        EXPECT_LE(o.out.size(), content.size() - 1) << command;
        reader.r.SetOutputLimit(content.size());
        o = ziptest::ExtractEntry(&reader.r, e, nullptr);
        EXPECT_EQ(o.rc, kZipOk) << command;
        EXPECT_TRUE(o.out == content) << command;
        reader.r.SetOutputLimit(ZipEntryReader::kNoLimit);

        // Input cut in half: the library decoders report it, inflate too.
        if (e.method != 0) {
            Entry cut = e;
            cut.data.resize(e.data.size() / 2);
            cut.compressedSize = cut.data.size();
            o = ziptest::ExtractEntry(&reader.r, cut, nullptr);
            i32 want = (e.method == 12 || e.method == 14) ? kZipLibraryError : kZipDataError;
            // LZMA without an end marker stops quietly at the input's end;
            // the caller's CRC comparison rejects it.
            if (e.method == 14 && o.rc == kZipOk) {
                EXPECT_NE(o.crc, Crc(content)) << command;
            } else {
                EXPECT_EQ(o.rc, want) << command;
            }
        }
    }
}

TEST(ZipEntryReader, ShortOutputWriteIsAnError) {
    vxtest::TempDir dir;
    Bytes content = Sample(200000, 2);
    ziptest::Reader reader;
    for (const char* command : {"zip -q -0 a.zip f.bin", "zip -q -6 a.zip f.bin", "zip -q -Z bzip2 a.zip f.bin",
                                "7z a -tzip -mm=LZMA a.zip f.bin", "7z a -tzip -mm=Deflate64 a.zip f.bin"}) {
        Entry e = MakeEntry(dir, content, command);
        ziptest::TestStream in(e.data), out;
        out.failWriteAt = 70000;
        u32 crc, mode;
        i32 rc = reader.r.Extract(&in, &out, &crc, nullptr, e.uncompressedSize, e.compressedSize, e.method, e.flags,
                                  e.crc, nullptr, 0, &mode);
        EXPECT_EQ(rc, e.method == 12 ? kZipLibraryError : kZipWriteError) << command;
    }
}

}  // namespace
