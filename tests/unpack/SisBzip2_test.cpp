// SIS files built here (stored and zlib-compressed members, a record in
// several languages, the longer records of the 0x10003A12 release) and
// single bzip2 streams made by bzip2.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "UnpackTestSupport.h"
#include "unpack/bzip2/CUnpackBzip2.h"
#include "unpack/sis/CUnpackSis.h"

namespace {

using namespace unpacktest;


// compressBound gives the worst-case length, so compress cannot run out of room. The size variable
// goes in as the capacity and comes back as the length written, which the resize then trims to.
Bytes Zlib(const Bytes& data) {
    uLongf size = compressBound(data.size());
    Bytes out(size, '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                       data.size()),
              Z_OK);
    out.resize(size);
    return out;
}

// A type 1 entry needs exactly as many payloads as the languages count passed to BuildSis: the
// record's size comes from that count, but its field positions come from payloads.size().
struct SisFile {
    u32 type;                    // 0 simple, 1 languages
    std::string name;            // destination path
    std::vector<Bytes> payloads; // one, or one per language
};

// A SIS file: header, records, names, data. compressed: zlib the data.
Bytes BuildSis(const std::vector<SisFile>& files, u32 languages, bool compressed, bool unicode, u32 uid2) {
    // Header fields not set below stay zero.
    Bytes sis(100, '\0');
    PutLe32(&sis, 0, 0x10000000);
    PutLe32(&sis, 4, uid2);
    PutLe32(&sis, 8, 0x10000419);
    PutLe16(&sis, 18, languages);
    PutLe16(&sis, 20, u32(files.size()));
    // Bit 0 marks two-byte names. Bit 3 (value 8) marks stored data, so it is set when compressed
    // is false.
    PutLe16(&sis, 36, (unicode ? 1 : 0) | (compressed ? 0 : 8));
    PutLe32(&sis, 52, 100);
    // The longer records end in 8 extra bytes, which stay zero.
    u32 extra = uid2 == 0x10003A12 ? 8 : 0;
    size_t recordsAt = sis.size();
    size_t recordsSize = 0;
    // All records are reserved before any name or data is appended, so sis.size() is already a
    // final file offset in the loop below. A simple record takes 40 bytes, one with three
    // languages 28 + 36 = 64.
    for (const SisFile& f : files) recordsSize += (f.type == 0 ? 40 : 28 + 12 * languages) + extra;
    sis.resize(recordsAt + recordsSize, '\0');
    size_t at = recordsAt;
    for (const SisFile& f : files) {
        Bytes name = f.name;
        if (unicode) {
            name.clear();
            // Widens each char to two little-endian bytes, which is right for ASCII names only.
            // The length in the record counts bytes, so a 7-letter name is entered as 14.
            for (char c : f.name) name += Bytes(1, c) + Bytes(1, '\0');
        }
        PutLe32(&sis, at, f.type);
        PutLe32(&sis, at + 20, u32(name.size()));
        // Must be taken before the name is appended. With two simple 40-byte records the first
        // name lands at 100 + 80 = 180.
        PutLe32(&sis, at + 24, u32(sis.size()));
        sis += name;
        u32 n = u32(f.payloads.size());
        for (u32 j = 0; j < n; j++) {
            Bytes stored = compressed ? Zlib(f.payloads[j]) : f.payloads[j];
            // Three parallel arrays of n entries follow: stored sizes, data offsets, unpacked
            // sizes. For n = 3 they start at record offsets 28, 40 and 52; for n = 1 at 28, 32 and
            // 36.
            PutLe32(&sis, at + 28 + 4 * j, u32(stored.size()));
            PutLe32(&sis, at + 28 + 4 * n + 4 * j, u32(sis.size()));
            PutLe32(&sis, at + 28 + 8 * n + 4 * j, u32(f.payloads[j].size()));
            sis += stored;
        }
        // Must be the same formula as in the sizing loop above, or later records would be written
        // at the wrong place.
        at += (f.type == 0 ? 40 : 28 + 12 * languages) + extra;
    }
    return sis;
}

TEST(Sis, ListsAndExtractsStoredCompressedAndLanguageFiles) {
    Bytes program = RandomBytes(3000, 1), text = TextBytes(20000, 2);
    std::vector<Bytes> langs = {"english\n", "deutsch\n", "francais\n"};
    std::vector<SisFile> files = {{0, "!:\\sys\\bin\\app.exe", {program}},
                                  {1, "a/b/readme.txt", langs},
                                  {0, "c:notes.txt", {text}}};
    for (bool compressed : {true, false})
        for (bool unicode : {true, false})
            for (u32 uid2 : {0x1000006Du, 0x10003A12u}) {
                std::string label = std::string(compressed ? "compressed" : "stored") + (unicode ? " unicode" : "") +
                                    (uid2 == 0x10003A12u ? " long records" : "");
                OpenedArchive a(BuildSis(files, 3, compressed, unicode, uid2));
                ASSERT_EQ(a.rc, 0) << label;
                EXPECT_EQ(a.handle.GetType(), u32(kArchiveSis)) << label;
                // Only the last part of each path is kept, whether it follows a backslash, slash
                // or colon. The language record yields one item per payload, numbered from _0.
                EXPECT_EQ(ItemNames(&a.handle), (std::vector<std::string>{"app.exe", "readme.txt_0", "readme.txt_1",
                                                                           "readme.txt_2", "notes.txt"}))
                    << label;
                EXPECT_EQ(a.handle.GetUnpacker()->GetItem(0)->method, compressed ? 1u : 0u) << label;
                std::map<std::string, Bytes> out;
                ASSERT_EQ(ExtractAll(&a.handle, &out), 0) << label;
                EXPECT_TRUE(out["app.exe"] == program) << label;
                EXPECT_TRUE(out["readme.txt_1"] == langs[1]) << label;
                EXPECT_TRUE(out["notes.txt"] == text) << label;
                a.handle.SetUserValue(1000);
                // Item 4 is notes.txt, after app.exe and the three language items; its 20000 bytes
                // exceed the limit of 1000. Some output may be written before the refusal, but no
                // more than the limit.
                a.handle.SetCurrentItem(4);
                MemArchive capped;
                EXPECT_EQ(a.handle.ExtractItem(&capped.stream, nullptr, true), kUnpackOverflow) << label;
                EXPECT_LE(capped.stream.GetSize(), 1000u) << label;
            }
}

TEST(Sis, StructuralFaults) {
    std::vector<SisFile> files = {{0, "one.txt", {"1"}}, {0, "two.txt", {"2"}}};
    Bytes good = BuildSis(files, 1, false, false, 0x1000006D);
    {
        // A record of type 2 ends the listing after the records before it.
        Bytes bad = good;
        // The first record fills bytes 100 to 139, so this is the type field at the start of the
        // second.
        PutLe32(&bad, 100 + 40, 2);
        MemArchive in(bad);
        CUnpackSis sis(&in.stream);
        u64 count = 0;
        EXPECT_EQ(sis.Open(&count), kUnpackBadDirectory);
        EXPECT_EQ(count, 1u);
    }
    {
        // A name beyond the file.
        Bytes bad = good;
        // Offset 24 of a record holds the name's position. The first record is the one damaged, so
        // nothing is listed before the failure.
        PutLe32(&bad, 100 + 24, 0x7FFFFFF0);
        MemArchive in(bad);
        CUnpackSis sis(&in.stream);
        u64 count = 0;
        EXPECT_EQ(sis.Open(&count), kUnpackBadDirectory);
        EXPECT_EQ(count, 0u);
    }
    {
        // Too short for a header; no files at all.
        MemArchive tiny(good.substr(0, 67));
        CUnpackSis sis(&tiny.stream);
        u64 count = 0;
        EXPECT_EQ(sis.Open(&count), kUnpackBadDirectory);
        Bytes none = good;
        // A file count of zero is a valid, empty listing, not an error.
        PutLe16(&none, 20, 0);
        MemArchive empty(none);
        CUnpackSis sis2(&empty.stream);
        EXPECT_EQ(sis2.Open(&count), 0);
        EXPECT_EQ(count, 0u);
    }
    {
        // Data that does not inflate fails its own extraction only.
        Bytes z = BuildSis(files, 1, true, false, 0x1000006D);
        MemArchive in(z);
        CUnpackSis sis(&in.stream);
        u64 count = 0;
        ASSERT_EQ(sis.Open(&count), 0);
        // The intact copy is opened only to learn where the first member's data starts; the
        // damaged copy has the same layout.
        u64 at = sis.GetItem(0)->GetDataOffset();
        Bytes broken = z;
        // The low four bits of a zlib stream's first byte must be 8 (deflate), so a zero there
        // makes the stream invalid from its first byte.
        broken[at] = 0;
        MemArchive in2(broken);
        CUnpackSis sis2(&in2.stream);
        ASSERT_EQ(sis2.Open(&count), 0);
        MemArchive out;
        // Starts at 1 so that the check below proves a failed extraction sets the CRC to 0.
        u32 crc = 1, kind = 0;
        EXPECT_EQ(sis2.Extract(0, &out.stream, &crc, &kind), kUnpackBadDirectory);
        EXPECT_EQ(crc, 0u);
        // Each payload is its own zlib stream, so the second does not depend on the broken first.
        EXPECT_EQ(sis2.Extract(1, &out.stream, &crc, &kind), 0);
    }
}

TEST(Bzip2Single, MatchesBzip2) {
    vxtest::TempDir tmp;
    Bytes text = TextBytes(900000, 4);
    WriteFile(tmp.path() + "/t", text);
    ASSERT_EQ(Shell("bzip2 -k " + tmp.path() + "/t"), 0);
    Bytes packed = ReadFile(tmp.path() + "/t.bz2");
    OpenedArchive a(packed);
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.handle.GetType(), u32(kArchiveBzip2));
    ASSERT_EQ(a.handle.GetItemCount(), 1u);
    EXPECT_EQ(Narrow(a.handle.GetItemName()), "unnamed");
    // A bzip2 stream does not record its unpacked size, so the listed size is only an estimate
    // from the packed length: 100012 packed bytes would be listed as 200000.
    EXPECT_EQ(a.handle.GetItemSize(), 2 * (packed.size() - 12));
    MemArchive out;
    ASSERT_EQ(a.handle.ExtractItem(&out.stream, nullptr, true), 0);
    EXPECT_TRUE(out.Content() == text);
    // The output limit, never an unbounded decode into memory.
    a.handle.SetUserValue(100000);
    MemArchive capped;
    EXPECT_EQ(a.handle.ExtractItem(&capped.stream, nullptr, true), kUnpackOverflow);
    EXPECT_LE(capped.stream.GetSize(), 100000u);
    // A cut stream.
    OpenedArchive cut(packed.substr(0, packed.size() / 2));
    // Opening still succeeds on half a stream; the missing end shows only when the data is
    // decoded.
    ASSERT_EQ(cut.rc, 0);
    MemArchive partial;
    EXPECT_EQ(cut.handle.ExtractItem(&partial.stream, nullptr, true), kUnpackDecodeError);
}

}  // namespace
