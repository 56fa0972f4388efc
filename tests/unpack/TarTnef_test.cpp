// tar and TNEF readers: tar archives of GNU tar in its ustar, gnu and pax
// formats compared with `tar x`, header edge cases built byte by byte, and
// TNEF streams built here and cross-checked with the Debian tnef tool.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "UnpackTestSupport.h"
#include "streams/stream/CMyStreamHandle.h"
#include "unpack/tar/CUnpackTar.h"
#include "unpack/tnef/CUnpackTnef.h"

namespace {

using namespace unpacktest;

TEST(Tar, FormatsOfGnuTarMatchTarX) {
    vxtest::TempDir tmp;
    std::string tree = tmp.path() + "/tree";
    WriteFile(tree + "/docs/report.txt", TextBytes(5000, 1));
    WriteFile(tree + "/docs/exact.bin", RandomBytes(1024, 2));  // a whole number of blocks
    WriteFile(tree + "/random.bin", RandomBytes(777, 3));
    WriteFile(tree + "/empty", "");
    WriteFile(tree + "/" + std::string(60, 'p') + "/" + std::string(70, 'n'), "deep name\n");
    ASSERT_EQ(Shell("chmod 0444 " + tree + "/random.bin"), 0);
    for (const char* format : {"ustar", "gnu", "pax"}) {
        std::string archive = tmp.path() + "/" + format + ".tar", out = tmp.path() + "/out-" + format;
        fs::create_directories(out);
        ASSERT_EQ(Shell(std::string("tar --format=") + format + " -cf " + archive + " -C " + tree + " ."), 0);
        ASSERT_EQ(Shell("tar -xf " + archive + " -C " + out), 0);
        std::map<std::string, Bytes> expected = TreeFiles(out);
        OpenedArchive a(ReadFile(archive));
        ASSERT_EQ(a.rc, 0) << format;
        EXPECT_EQ(a.handle.GetType(), u32(kArchiveTar)) << format;
        std::map<std::string, Bytes> files;
        ASSERT_EQ(ExtractAll(&a.handle, &files), 0) << format;
        for (const auto& [name, content] : expected) {
            auto it = files.find(name);
            // Long names of the gnu and pax dialects live in records of their
            // own; the member's header keeps the first 100 bytes of "./" and
            // its path.
            if (it == files.end() && std::string(format) != "ustar") it = files.find(("./" + name).substr(2, 98));
            ASSERT_NE(it, files.end()) << format << ": " << name;
            EXPECT_TRUE(it->second == content) << format << ": " << name;
        }
        // Anything else is a header record of the dialect, listed by its own name.
        for (const auto& [name, content] : files) {
            if (expected.count(name) != 0 || name.empty() || name.size() == 98) continue;  // "./", a cut long name
            EXPECT_TRUE(name.find("PaxHeaders") != std::string::npos || name.find("LongLink") != std::string::npos)
                << format << ": unexpected " << name;
        }
        i64 readOnly = a.handle.FindItem(L"random.bin");
        ASSERT_GE(readOnly, 0) << format;
        EXPECT_EQ(a.handle.GetUnpacker()->GetItem(u64(readOnly))->attributes, 0x21u) << format;
    }
}

// Members of every size from a file (the handle stream, buffered as the
// service reads files): in archive order, where each member's data follows
// the last, and in reverse order, each byte-identical with `tar x`.
TEST(Tar, ManyMembersFromAFileInEitherOrder) {
    vxtest::TempDir tmp;
    const std::string tree = tmp.path() + "/tree", out = tmp.path() + "/out", archive = tmp.path() + "/a.tar";
    std::mt19937 rng(5);
    for (int i = 0; i < 120; i++) {
        // Mostly small members, some beyond the reader's block size.
        size_t size = i % 17 == 0 ? 300000 + rng() % 400000 : rng() % (i % 3 == 0 ? 70000 : 1500);
        WriteFile(tree + "/m" + std::to_string(i) + ".bin", RandomBytes(size, unsigned(i)));
    }
    fs::create_directories(out);
    ASSERT_EQ(Shell("tar -cf " + archive + " -C " + tree + " ."), 0);
    ASSERT_EQ(Shell("tar -xf " + archive + " -C " + out), 0);
    const std::map<std::string, Bytes> expected = TreeFiles(out);
    ASSERT_EQ(expected.size(), 120u);
    for (bool reverse : {false, true}) {
        CMyStreamHandle file(INVALID_HANDLE_VALUE, 0);
        ASSERT_TRUE(file.OpenSequentialRead(archive.c_str()));
        CArchiveHandle handle;
        ASSERT_EQ(handle.Open(&file, nullptr, nullptr, nullptr), 0);
        const u64 count = handle.GetItemCount();
        size_t compared = 0;
        for (u64 k = 0; k < count; k++) {
            const u64 i = reverse ? count - 1 - k : k;
            ASSERT_EQ(handle.SetCurrentItem(i), 0);
            std::string name = Narrow(handle.GetItemName());
            if (name.rfind("./", 0) == 0) name = name.substr(2);
            auto it = expected.find(name);
            if (it == expected.end()) continue;  // "./"
            MemArchive got;
            ASSERT_EQ(handle.ExtractItem(&got.stream, nullptr, true), 0) << name;
            EXPECT_TRUE(got.Content() == it->second) << name << (reverse ? " (reverse)" : "");
            compared++;
        }
        EXPECT_EQ(compared, expected.size());
    }
}

// A member cut by the end of the file is an error, not a short member: its
// header says 70,000 bytes, the file ends 30,000 bytes into it. tar itself
// calls the file damaged.
TEST(Tar, CutLastMemberIsAnError) {
    vxtest::TempDir tmp;
    const std::string tree = tmp.path() + "/tree", archive = tmp.path() + "/cut.tar";
    const Bytes first = TextBytes(3000, 7), last = RandomBytes(70000, 8);
    WriteFile(tree + "/first.txt", first);
    WriteFile(tree + "/last.bin", last);
    ASSERT_EQ(Shell("tar --format=ustar -cf " + archive + " -C " + tree + " first.txt last.bin"), 0);
    const Bytes whole = ReadFile(archive);
    const size_t lastData = 512 + 3072 + 512;
    ASSERT_EQ(whole.substr(lastData, 70000), last);
    const Bytes cut = whole.substr(0, lastData + 30000);
    WriteFile(archive, cut);
    EXPECT_NE(Shell("tar -xOf " + archive), 0);

    for (bool fromFile : {false, true}) {
        CMyStreamHandle file(INVALID_HANDLE_VALUE, 0);
        ASSERT_TRUE(file.OpenSequentialRead(archive.c_str()));
        MemArchive memory(cut);
        CArchiveHandle handle;
        handle.Open(fromFile ? static_cast<CMyStream*>(&file) : &memory.stream, nullptr, nullptr, nullptr);
        ASSERT_EQ(handle.GetItemCount(), 2u);
        MemArchive out;
        ASSERT_EQ(handle.SetCurrentItem(0), 0);
        ASSERT_EQ(handle.ExtractItem(&out.stream, nullptr, true), 0);
        EXPECT_TRUE(out.Content() == first);
        MemArchive part;
        ASSERT_EQ(handle.SetCurrentItem(1), 0);
        EXPECT_EQ(handle.ExtractItem(&part.stream, nullptr, true), kUnpackDecodeError) << fromFile;
        EXPECT_TRUE(part.Content() == last.substr(0, 30000)) << "what was there is given out, and no more";
    }
}

// One ustar header with the checksum filled in.
Bytes TarHeader(const std::string& name, const std::string& prefix, u64 size, const char* mode, char type) {
    Bytes h(512, '\0');
    memcpy(&h[0], name.data(), std::min<size_t>(name.size(), 100));
    memcpy(&h[100], mode, 7);
    snprintf(&h[124], 12, "%011llo", static_cast<unsigned long long>(size));
    h[156] = type;
    memcpy(&h[257], "ustar\0" "00", 8);
    memcpy(&h[345], prefix.data(), std::min<size_t>(prefix.size(), 155));
    memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (char c : h) sum += u8(c);
    snprintf(&h[148], 8, "%06o", sum);
    return h;
}

Bytes Padded(const Bytes& data) { return data + Bytes((512 - data.size() % 512) % 512, '\0'); }

TEST(Tar, HeaderEdgeCases) {
    std::string name100(100, 'x');
    Bytes body = "content";
    Bytes archive = TarHeader(name100, "", body.size(), "0000644", '0') + Padded(body) +
                    TarHeader("b.txt", "some/prefix", 2, "0000644", '0') + Padded("bb") +
                    TarHeader("dirlike/", "", 0, "0000755", '0') + Bytes(1024, '\0');
    MemArchive in(archive);
    CUnpackTar tar(&in.stream);
    u64 count = 0;
    ASSERT_EQ(tar.Open(&count), 0);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(Narrow(tar.GetItem(0)->name), name100);
    EXPECT_EQ(Narrow(tar.GetItem(1)->name), "some/prefix/b.txt");
    EXPECT_EQ(tar.GetItem(2)->attributes, 0x30u) << "a name ending in a slash is a directory";
    MemArchive out;
    u32 crc = 0, kind = 0;
    EXPECT_EQ(tar.Extract(0, &out.stream, &crc, &kind), 0);
    EXPECT_EQ(out.Content(), body);
    EXPECT_EQ(tar.Extract(3, &out.stream, &crc, &kind), -7);

    // One header and its data, no end blocks: the member is listed, the walk fails.
    MemArchive cut(TarHeader("only", "", 3, "0000644", '0') + Padded("abc"));
    CUnpackTar t2(&cut.stream);
    EXPECT_EQ(t2.Open(&count), kUnpackBadDirectory);
    EXPECT_EQ(count, 1u);
    // An empty name ends the walk.
    Bytes noName = TarHeader("", "", 0, "0000644", '0');
    noName[157] = 'l';
    MemArchive bad(noName + Bytes(1024, '\0'));
    CUnpackTar t3(&bad.stream);
    EXPECT_EQ(t3.Open(&count), kUnpackBadDirectory);
    EXPECT_EQ(count, 0u);

    struct Octal {
        const char* field;
        u64 value;
    } octals[] = {{"  1234 ", 668}, {"0000017", 15}, {"  +12x", 10}, {"", 0}};
    for (const Octal& o : octals)
        EXPECT_EQ(TarParseOctalField(reinterpret_cast<const u8*>(o.field), u32(strlen(o.field))), o.value) << o.field;
}

// A TNEF attribute: level, id, length, data, checksum.
Bytes TnefAttribute(u8 level, u32 id, const Bytes& data) {
    Bytes a(1, char(level));
    for (int i = 0; i < 4; i++) a += char(id >> (8 * i));
    for (int i = 0; i < 4; i++) a += char(u32(data.size()) >> (8 * i));
    a += data;
    u32 sum = 0;
    for (char c : data) sum += u8(c);
    a += char(sum & 0xFF);
    a += char((sum >> 8) & 0xFF);
    return a;
}

Bytes TnefStream(const std::vector<std::pair<std::string, Bytes>>& attachments) {
    Bytes s("\x78\x9F\x3E\x22\x01\x00", 6);
    s += TnefAttribute(1, 0x00089006, Bytes("\x01\x00\x00\x00", 4));  // TNEF version
    for (const auto& [title, data] : attachments) {
        s += TnefAttribute(2, 0x00069002, Bytes(14, '\0'));  // rendering data starts an attachment
        if (!title.empty()) s += TnefAttribute(2, 0x00018010, title + Bytes(1, '\0'));
        s += TnefAttribute(2, 0x0006800F, data);
    }
    return s;
}

TEST(Tnef, ListsEveryAttachmentLikeTheTnefTool) {
    Bytes first = TextBytes(3000, 8), second = RandomBytes(6000, 9), third = "third";
    // The second attachment's long name comes in its properties, after its data.
    Bytes props(24, '\x01');
    props += "Second Attachment.bin";
    props += Bytes(1, '\0') + Bytes(4, '\x01');
    Bytes stream = TnefStream({{"first.txt", first}, {"SECOND~1.BIN", second}}) + TnefAttribute(2, 0x00069005, props) +
                   TnefStream({{"", third}}).substr(6 + 9 + 4 + 2);
    MemArchive in(stream);
    CUnpackTnef tnef(&in.stream);
    u64 count = 0;
    ASSERT_EQ(tnef.Open(&count), 0);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(Narrow(tnef.GetItem(0)->name), "first.txt");
    EXPECT_EQ(Narrow(tnef.GetItem(1)->name), "Second Attachment.bin");
    EXPECT_EQ(Narrow(tnef.GetItem(2)->name), "unnamed");
    // Through the handle (detection by signature), and against the tnef tool.
    OpenedArchive a(stream);
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.handle.GetType(), u32(kArchiveTnef));
    std::map<std::string, Bytes> files;
    ASSERT_EQ(ExtractAll(&a.handle, &files), 0);
    EXPECT_TRUE(files["first.txt"] == first);
    EXPECT_TRUE(files["Second Attachment.bin"] == second);
    EXPECT_TRUE(files["unnamed"] == third);
    if (Shell("tnef --version") == 0) {
        // The tool reads the attachment properties as MAPI data, so it gets
        // a stream of titled attachments only.
        Bytes plain = TnefStream({{"first.txt", first}, {"second.bin", second}});
        OpenedArchive p(plain);
        ASSERT_EQ(p.rc, 0);
        std::map<std::string, Bytes> ours;
        ASSERT_EQ(ExtractAll(&p.handle, &ours), 0);
        vxtest::TempDir tmp;
        WriteFile(tmp.path() + "/winmail.dat", plain);
        fs::create_directories(tmp.path() + "/out");
        ASSERT_EQ(Shell("tnef -C " + tmp.path() + "/out " + tmp.path() + "/winmail.dat"), 0);
        EXPECT_TRUE(TreeFiles(tmp.path() + "/out") == ours);
        EXPECT_EQ(ours.size(), 2u);
    }
}

TEST(Tnef, NamesAndDamage) {
    Bytes data = "payload";
    {
        MemArchive in(TnefStream({{"", data}}));
        CUnpackTnef tnef(&in.stream);
        u64 count = 0;
        ASSERT_EQ(tnef.Open(&count), 0);
        EXPECT_EQ(Narrow(tnef.GetItem(0)->name), "unnamed");
    }
    {
        // A long name in the attachment properties replaces a title that
        // agrees in its first letter (case aside).
        Bytes props(24, '\x01');
        props += "Report For The Year.xlsx";
        props += Bytes(1, '\0') + Bytes(4, '\x01');
        Bytes s = TnefStream({{"REPORT~1.XLS", data}}) + TnefAttribute(2, 0x00069005, props);
        MemArchive in(s);
        CUnpackTnef tnef(&in.stream);
        u64 count = 0;
        ASSERT_EQ(tnef.Open(&count), 0);
        EXPECT_EQ(Narrow(tnef.GetItem(0)->name), "Report For The Year.xlsx");
    }
    {
        // A bad checksum after the data ends the walk; the attachment stays.
        Bytes s = TnefStream({{"a.txt", data}}) + TnefAttribute(2, 0x00018010, "later");
        s[s.size() - 1] = char(s[s.size() - 1] ^ 1);
        MemArchive in(s);
        CUnpackTnef tnef(&in.stream);
        u64 count = 0;
        EXPECT_EQ(tnef.Open(&count), kUnpackBadDirectory);
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(Narrow(tnef.GetItem(0)->name), "a.txt");
    }
    {
        // A length that runs past the end.
        Bytes s = TnefStream({{"a.txt", data}});
        Bytes huge = TnefAttribute(2, 0x0006800F, "x");
        huge[5] = '\x7F';
        MemArchive in(s + huge);
        CUnpackTnef tnef(&in.stream);
        u64 count = 0;
        EXPECT_EQ(tnef.Open(&count), kUnpackBadDirectory);
        EXPECT_EQ(count, 1u);
    }
}

}  // namespace
