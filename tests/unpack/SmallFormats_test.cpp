// The formats read on the ZIP frame: gzip files made by gzip, and LBR, DWC
// and multi-volume headers built here byte by byte (no tool writes them any
// more; the LBR CRC comes from python's binascii.crc_hqx).
#include <gtest/gtest.h>

#include <cstring>

#include "UnpackTestSupport.h"
#include "unpack/zip/CUnDWC.h"
#include "unpack/zip/CUnLBR.h"
#include "unpack/zip/CUnZipVolumes.h"

namespace {

using namespace unpacktest;

void SmallPut16(Bytes* b, size_t at, u32 v) {
    (*b)[at] = char(v);
    (*b)[at + 1] = char(v >> 8);
}
void SmallPut32(Bytes* b, size_t at, u32 v) {
    SmallPut16(b, at, v);
    SmallPut16(b, at + 2, v >> 16);
}

TEST(Gzip, MatchesGzipOutput) {
    vxtest::TempDir tmp;
    Bytes text = TextBytes(200000, 11);
    WriteFile(tmp.path() + "/report.txt", text);
    ASSERT_EQ(Shell("cd " + tmp.path() + " && gzip -k report.txt && gzip -cn report.txt > noname.gz"), 0);
    struct Case {
        const char* file;
        const char* name;
    } cases[] = {{"report.txt.gz", "report.txt"}, {"noname.gz", "unnamed"}};
    for (const Case& c : cases) {
        OpenedArchive a(ReadFile(tmp.path() + "/" + c.file));
        ASSERT_EQ(a.rc, 0) << c.file;
        EXPECT_EQ(a.handle.GetType(), u32(kArchiveGzip)) << c.file;
        ASSERT_EQ(a.handle.GetItemCount(), 1u) << c.file;
        EXPECT_EQ(Narrow(a.handle.GetItemName()), c.name) << c.file;
        EXPECT_EQ(a.handle.GetItemSize(), text.size()) << c.file;
        MemArchive out;
        ASSERT_EQ(a.handle.ExtractItem(&out.stream, nullptr, true), 0) << c.file;
        EXPECT_TRUE(out.Content() == text) << c.file;
        // The output limit holds for a single stream too.
        a.handle.SetUserValue(100000);
        MemArchive capped;
        EXPECT_EQ(a.handle.ExtractItem(&capped.stream, nullptr, true), kUnpackOverflow) << c.file;
    }
}

TEST(Gzip, MultiMemberEncryptedAndTruncated) {
    vxtest::TempDir tmp;
    WriteFile(tmp.path() + "/a", "first member\n");
    WriteFile(tmp.path() + "/b", "second member, longer\n");
    ASSERT_EQ(Shell("cd " + tmp.path() + " && gzip -c a > m.gz && gzip -c b >> m.gz"), 0);
    Bytes multi = ReadFile(tmp.path() + "/m.gz");
    {
        // One item: every member's data, each checked against its own trailer.
        OpenedArchive a(multi);
        ASSERT_EQ(a.rc, 0);
        EXPECT_EQ(a.handle.GetItemCount(), 1u);
        MemArchive out;
        EXPECT_EQ(a.handle.ExtractItem(&out.stream, nullptr, true), 0);
        EXPECT_EQ(out.Content(), "first member\nsecond member, longer\n");
    }
    // Against gzip -t / gzip -dc: what they accept decodes to their output,
    // what they refuse fails here.
    ASSERT_EQ(Shell("cd " + tmp.path() + " && gzip -c a > one.gz"), 0);
    size_t oneSize = ReadFile(tmp.path() + "/one.gz").size();
    Bytes badFirstCrc = multi;
    badFirstCrc[oneSize - 8] = char(badFirstCrc[oneSize - 8] ^ 1);  // the first member's trailer
    struct Case {
        const char* what;
        Bytes file;
        i32 rc;
    } cases[] = {
        {"zero padding after the last member", multi + Bytes(700, '\0'), 0},
        {"the first member's CRC is wrong", badFirstCrc, kUnpackBadCrc},
        {"cut inside the second member", multi.substr(0, multi.size() - 3), kUnpackDecodeError},
        {"data after zero padding", multi + Bytes(10, '\0') + "hidden", kUnpackDecodeError},
        {"bytes that are no member", multi + "trailing garbage", kUnpackDecodeError},
    };
    for (const Case& c : cases) {
        WriteFile(tmp.path() + "/case.gz", c.file);
        int gzipRc = Shell("gzip -t " + tmp.path() + "/case.gz 2>/dev/null");
        EXPECT_EQ(gzipRc == 0, c.rc == 0) << c.what << ": gzip -t gives " << gzipRc;
        OpenedArchive a(c.file);
        ASSERT_EQ(a.rc, 0) << c.what;
        MemArchive out;
        EXPECT_EQ(a.handle.ExtractItem(&out.stream, nullptr, true), c.rc) << c.what;
    }
    Bytes encrypted = multi;
    encrypted[3] = char(encrypted[3] | 0x20);
    OpenedArchive e(encrypted);
    EXPECT_EQ(e.rc, kUnpackFunctionNotSupported);
    EXPECT_FALSE(e.handle.IsOpen());
    // A name that never ends.
    Bytes open = multi.substr(0, 10) + "endless name";
    open[3] = 0x08;
    OpenedArchive n(open);
    EXPECT_EQ(n.rc, kUnpackBadDirectory);
}

// Members larger than the reader's output buffer (1 MiB): the output of one
// member spans several buffers, and a member starts inside an input buffer
// after the one before ends inside an output buffer.
TEST(Gzip, LargeMembersMatchGzipDc) {
    vxtest::TempDir tmp;
    WriteFile(tmp.path() + "/a", TextBytes(2500000, 3));
    WriteFile(tmp.path() + "/b", TextBytes(1300000, 5));
    ASSERT_EQ(Shell("cd " + tmp.path() + " && gzip -c a > m.gz && gzip -1 -c b >> m.gz && gzip -dc m.gz > m"), 0);
    const Bytes expected = ReadFile(tmp.path() + "/m");
    ASSERT_EQ(expected.size(), 3800000u);
    OpenedArchive a(ReadFile(tmp.path() + "/m.gz"));
    ASSERT_EQ(a.rc, 0);
    MemArchive out;
    ASSERT_EQ(a.handle.ExtractItem(&out.stream, nullptr, true), 0);
    EXPECT_TRUE(out.Content() == expected);
    // The output limit counts across members.
    a.handle.SetUserValue(3000000);
    MemArchive capped;
    EXPECT_EQ(a.handle.ExtractItem(&capped.stream, nullptr, true), kUnpackOverflow);
}

// An LBR library: directory of 2 sectors (8 entries), members READ.ME (2
// sectors, pad 10: 246 bytes), NOEXT (1 sector, no extension), a deleted
// entry, then the end marker.
const char* kLbr = R"(
import sys, struct, binascii
def entry(status, name, ext, index, sectors, crc, pad):
    e = bytes([status]) + name.ljust(8).encode() + ext.ljust(3).encode()
    e += struct.pack('<HHH', index, sectors, crc) + bytes(8) + bytes([pad]) + bytes(5)
    assert len(e) == 32
    return e
readme = bytes((i * 7) % 251 for i in range(246))
noext = b'N' * 128
d = entry(0, '', '', 0, 2, 0, 0)
d += entry(0, 'READ', 'ME', 2, 2, binascii.crc_hqx(readme, 0), 10)
d += entry(0xFE, 'GONE', 'TXT', 4, 1, 0, 0)
d += entry(0, 'NOEXT', '', 4, 1, binascii.crc_hqx(noext, 0), 0)
d += bytes([0xFF]) + bytes(31)
d = d.ljust(256, b'\0')
data = d + readme + bytes(10) + noext
open(sys.argv[1], 'wb').write(data)
)";

TEST(Lbr, ListsAndChecksItsSixteenBitCrc) {
    vxtest::TempDir tmp;
    ASSERT_EQ(RunPython(tmp.path(), kLbr, tmp.path() + "/a.lbr"), 0);
    Bytes lbr = ReadFile(tmp.path() + "/a.lbr");
    OpenedArchive a(lbr);
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.handle.GetType(), u32(kArchiveLbr));
    EXPECT_EQ(ItemNames(&a.handle), (std::vector<std::string>{"READ.ME", "NOEXT"}));
    a.handle.SetCurrentItem(0);
    EXPECT_EQ(a.handle.GetItemSize(), 246u);
    std::map<std::string, Bytes> got;
    ASSERT_EQ(ExtractAll(&a.handle, &got), 0) << "CRC-16 compared as CRC-16";
    EXPECT_EQ(got["READ.ME"], lbr.substr(256, 246));
    EXPECT_EQ(got["NOEXT"], Bytes(128, 'N'));
    // One byte of member data changed: the CRC check catches it.
    Bytes bad = lbr;
    bad[300] = char(bad[300] ^ 1);
    OpenedArchive b(bad);
    ASSERT_EQ(b.rc, 0);
    MemArchive out;
    EXPECT_EQ(b.handle.ExtractItem(&out.stream, nullptr, true), kUnpackBadCrc);
    // A first entry that is not the directory's own.
    Bytes notDirectory = lbr;
    notDirectory[1] = 'X';
    MemArchive raw(notDirectory);
    CUnLBR direct(&raw.stream);
    u64 count = 9;
    EXPECT_EQ(direct.Open(&count), kUnpackBadDirectory);
    EXPECT_EQ(count, 0u);
}

TEST(Lbr, TrimTrailingChars) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"READ    ", "READ"}, {"A \t \t", "A"}, {"        ", ""}, {"NO TRIM", "NO TRIM"}, {"", ""}};
    for (const Case& c : cases) {
        char text[16];
        strcpy(text, c.in);
        TrimTrailingChars(text, " \t");
        EXPECT_STREQ(text, c.out) << "\"" << c.in << "\"";
    }
}

// A DWC archive: data, count entries of 34 bytes, the 27-byte trailer.
Bytes Dwc(const std::vector<std::pair<std::string, u8>>& members) {
    Bytes data = "member data here";
    for (const auto& [name, method] : members) {
        Bytes e(34, '\0');
        memcpy(&e[0], name.data(), name.size());
        SmallPut32(&e, 13, 16);
        SmallPut32(&e, 21, 16);
        SmallPut32(&e, 25, 0);
        e[29] = char(method);
        data += e;
    }
    Bytes t(27, '\0');
    SmallPut16(&t, 0, 27);
    SmallPut16(&t, 2, 34);
    SmallPut32(&t, 20, u32(members.size()));
    memcpy(&t[24], "DWC", 3);
    return data + t;
}

TEST(Dwc, ListedButNeverExtracted) {
    OpenedArchive a(Dwc({{"FIRST.TXT", 2}, {"SECOND.DAT", 1}}));
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.handle.GetType(), u32(kArchiveDwc));
    EXPECT_EQ(ItemNames(&a.handle), (std::vector<std::string>{"FIRST.TXT", "SECOND.DAT"}));
    auto* reader = static_cast<CUnDWC*>(a.handle.GetUnpacker());
    EXPECT_EQ(reader->GetItem(0)->method, 0u) << "method byte 2 is stored";
    EXPECT_EQ(reader->GetItem(1)->method, 1u);
    a.handle.SetCurrentItem(0);
    MemArchive out;
    EXPECT_EQ(a.handle.ExtractItem(&out.stream, nullptr, true), kUnpackNotSupported);
    EXPECT_EQ(out.stream.GetSize(), 0u);

    // No entries: the reader succeeds with nothing, the handle reports -2.
    MemArchive empty(Dwc({}));
    CUnDWC direct(&empty.stream);
    u64 count = 5;
    EXPECT_EQ(direct.Open(&count), 0);
    EXPECT_EQ(count, 0u);
    OpenedArchive e(Dwc({}));
    EXPECT_EQ(e.rc, kUnpackBadDirectory);
    // A count that places the directory before the start.
    Bytes huge = Dwc({});
    SmallPut32(&huge, huge.size() - 7, 1000);
    MemArchive h(huge);
    CUnDWC tooMany(&h.stream);
    EXPECT_EQ(tooMany.Open(&count), kUnpackBadDirectory);
}

// An EllTech first volume with two central headers on disks 1 and 2.
Bytes EllTech(u32 volume) {
    Bytes b(14, '\0');
    memcpy(&b[0], "ETCP", 4);
    SmallPut16(&b, 4, volume);
    SmallPut16(&b, 6, 2);
    SmallPut16(&b, 10, 14);
    for (u32 disk : {1u, 2u}) {
        Bytes c(46, '\0');
        memcpy(&c[0], "PK\x01\x02", 4);
        SmallPut16(&c, 28, 8);
        SmallPut16(&c, 34, disk);
        SmallPut32(&c, 38, disk == 1 ? 0x20 : 0x10);
        b += c;
    }
    return b + "ONE.TXT1" + Bytes(80, '\0');
}

TEST(MultiVolume, ListsOnlyTheFirstVolumesMembers) {
    for (u32 volume : {0u, 4u}) {
        OpenedArchive bad(EllTech(volume));
        EXPECT_EQ(bad.rc, kUnpackBadDirectory) << volume;
    }
    OpenedArchive a(EllTech(1));
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.handle.GetType(), u32(kArchiveEllTechVolume));
    EXPECT_EQ(ItemNames(&a.handle), (std::vector<std::string>{"ONE.TXT1"}));
    MemArchive out;
    EXPECT_EQ(a.handle.ExtractItem(&out.stream, nullptr, false), kUnpackNotSupported);

    // Inner Media: one central header at the start; external attribute
    // 0x10 makes it a directory, which searches skip.
    Bytes im(46, '\0');
    memcpy(&im[0], "PK\x01\x02", 4);
    SmallPut16(&im, 28, 4);
    SmallPut32(&im, 38, 0x10);
    im += "DIR/" + Bytes(40, '\0');
    OpenedArchive d(im);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.handle.GetType(), u32(kArchiveInnerMediaVolume));
    EXPECT_EQ(d.handle.GetItemCount(), 1u);
    EXPECT_FALSE(d.handle.FindFirst(nullptr)) << "only directories";
    EXPECT_EQ(d.handle.GetCurrentItem(), 0u) << "the cursor stays on the last item";
}

}  // namespace
