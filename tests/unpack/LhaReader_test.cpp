// The LHA reader: archives made at test time by jlha (it writes -lh5- and
// -lh0- with level 2 headers) compared with lhasa's extraction, and
// hand-made headers for the listing's and the extraction's edge cases.
#include <gtest/gtest.h>

#include <map>

#include "UnpackTestSupport.h"
#include "support/SourceDir.h"
#include "unpack/lha/CUnpackLHA.h"
#include "unpack/zoo/CUnpackZoo.h"

namespace {

using namespace unpacktest;

bool HaveTools() { return Shell("command -v jlha && command -v lhasa") == 0; }

u16 LhaReaderCrc16(const Bytes& b) { return Crc16ArcUpdate(b.data(), b.size(), 0); }

// A level 0 header: crcBytes 0 leaves the CRC field out (20 + name bytes),
// 1 makes the header one byte longer than that (refused), 2 stores the CRC.
Bytes Level0(const char* method, const Bytes& name, const Bytes& data, u32 size, int crcBytes, u16 crc) {
    Bytes h(22, '\0');
    h[0] = char(20 + name.size() + crcBytes);
    memcpy(&h[2], method, 5);
    PutLe32(&h, 7, u32(data.size()));
    PutLe32(&h, 11, size);
    h[19] = 0x20;
    h[21] = char(name.size());
    h += name;
    if (crcBytes == 1) h += '\0';
    if (crcBytes == 2) h += Bytes("\0\0", 2), PutLe16(&h, h.size() - 2, crc);
    u32 sum = 0;  // the header checksum lhasa verifies
    for (size_t i = 2; i < h.size(); i++) sum += u8(h[i]);
    h[1] = char(sum);
    return h + data;
}

// A level 1 header with extension headers (type, data) and the Unix OS id.
Bytes Level1(const char* method, const Bytes& name, const Bytes& data, u32 size, u16 crc,
             const std::vector<std::pair<u8, Bytes>>& extensions) {
    Bytes h(22, '\0');
    h[0] = char(25 + name.size());
    memcpy(&h[2], method, 5);
    h[19] = 0x20;
    h[20] = 1;
    h[21] = char(name.size());
    h += name + Bytes(5, '\0');
    PutLe16(&h, 22 + name.size(), crc);
    h[24 + name.size()] = 'U';
    size_t sizeField = h.size() - 2, extensionBytes = 0;
    for (const auto& [type, bytes] : extensions) {
        PutLe16(&h, sizeField, u32(bytes.size() + 3));
        h += char(type) + bytes + Bytes(2, '\0');
        sizeField = h.size() - 2;
        extensionBytes += bytes.size() + 3;
    }
    PutLe32(&h, 7, u32(data.size() + extensionBytes));
    PutLe32(&h, 11, size);
    return h + data;
}

struct Listing {
    MemArchive data;
    CUnpackLHA reader{&data.stream};
    u64 count = 0;
    explicit Listing(const Bytes& content) : data(content) { EXPECT_EQ(reader.Open(&count), 0); }
    std::string Name(u64 i) { return Narrow(reader.GetItem(i)->name); }
    i32 Extract(u64 i, Bytes* out) {
        MemArchive sink;
        u32 crc = 5, kind = 6;
        i32 rc = reader.Extract(i, &sink.stream, &crc, &kind);
        EXPECT_EQ(crc, 5u);  // the reader checks its CRC itself
        EXPECT_EQ(kind, 6u);
        *out = sink.Content();
        return rc;
    }
};

// The member checksum folds eight bytes at a time: every length, split
// point and seed must give what one bit at a time gives.
TEST(LhaReader, ChecksumMatchesBitwiseReference) {
    auto bitwise = [](const Bytes& b, u16 crc) {
        u32 c = crc;
        for (char ch : b) {
            c ^= u8(ch);
            for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xA001 : c >> 1;
        }
        return u16(c);
    };
    EXPECT_EQ(LhaReaderCrc16(Bytes("123456789")), 0xBB3D);
    Bytes data;
    for (u32 i = 0; i < 67; i++) data += char(i * 37 + (i >> 2));
    for (u16 seed : {u16(0), u16(0xFFFF), u16(0x1234)}) {
        for (size_t len = 0; len <= data.size(); len++) {
            Bytes part = data.substr(0, len);
            u16 want = bitwise(part, seed);
            EXPECT_EQ(Crc16ArcUpdate(part.data(), part.size(), seed), want) << len;
            for (size_t cut = 0; cut <= len; cut += 3) {
                u16 first = Crc16ArcUpdate(part.data(), cut, seed);
                EXPECT_EQ(Crc16ArcUpdate(part.data() + cut, len - cut, first), want) << len << " " << cut;
            }
        }
    }
}

TEST(LhaReader, ArchivesOfJlhaMatchLhasa) {
    if (!HaveTools()) GTEST_SKIP() << "jlha or lhasa is not installed";
    std::string dir = testing::TempDir() + "lha_jlha";
    fs::remove_all(dir);
    fs::create_directories(dir + "/in/sub");
    WriteFile(dir + "/in/text.txt", TextBytes(150000, 11));
    WriteFile(dir + "/in/rand.bin", RandomBytes(40000, 12));
    WriteFile(dir + "/in/sub/zeros.bin", Bytes(70000, '\0'));
    struct Case {
        const char* name;
        const char* command;
    };
    const Case cases[] = {{"lh5", "a"}, {"lh0", "az"}};
    for (const Case& c : cases) {
        std::string archive = dir + "/" + c.name + ".lzh", out = dir + "/out_" + c.name;
        ASSERT_EQ(Shell("cd " + dir + "/in && jlha " + c.command + "q " + archive + " text.txt rand.bin sub/zeros.bin"), 0)
            << c.name;
        fs::create_directories(out);
        ASSERT_EQ(Shell("cd " + out + " && lhasa xq " + archive), 0) << c.name;
        std::map<std::string, Bytes> want = TreeFiles(out), got;
        ASSERT_EQ(want.size(), 3u) << c.name;
        EXPECT_EQ(want["text.txt"], TextBytes(150000, 11)) << c.name;
        OpenedArchive a(ReadFile(archive));
        ASSERT_EQ(a.rc, 0) << c.name;
        EXPECT_EQ(a.handle.GetType(), u32(kArchiveLha)) << c.name;
        ASSERT_EQ(ExtractAll(&a.handle, &got), 0) << c.name;
        EXPECT_TRUE(got == want) << c.name;
    }
    // A wrong CRC-16 in the level 2 header: the output is written, then -25.
    Bytes content = ReadFile(dir + "/lh5.lzh");
    content[21] ^= 0x40;
    Listing l(content);
    ASSERT_EQ(l.count, 3u);
    Bytes out;
    EXPECT_EQ(l.Extract(0, &out), -25);
    EXPECT_EQ(out, TextBytes(150000, 11));
    // The output limit stops an item that would write more.
    l.reader.m_userValue = 1000;
    EXPECT_EQ(l.Extract(0, &out), -18);
}

TEST(LhaReader, HeaderLevelsAndNames) {
    Bytes a = "hello", b = "world!";
    // Level 0 without a CRC field is accepted, and so is an archive without
    // its final 0 byte; a level 0 header one byte longer ends the listing.
    {
        Listing l(Level0("-lh0-", "a.txt", a, 5, 0, 0) + Level0("-lh0-", "b.txt", b, 6, 2, LhaReaderCrc16(b)));
        ASSERT_EQ(l.count, 2u);
        Bytes out;
        EXPECT_EQ(l.Extract(1, &out), 0);
        EXPECT_EQ(out, b);
        Listing refused(Level0("-lh0-", "a.txt", a, 5, 0, 0) + Level0("-lh0-", "b.txt", b, 6, 1, 0) + '\0');
        EXPECT_EQ(refused.count, 1u);
    }
    // Directory extension "dir" 0xFF with the name a.txt; a name extension
    // of 300 bytes is cut to 255; a level 3 header ends the listing.
    {
        Bytes longName(300, 'n');
        Bytes level3 = Level0("-lh0-", "c", a, 5, 2, 0);
        level3[20] = 3;
        Listing l(Level1("-lh0-", "", a, 5, LhaReaderCrc16(a), {{0x01, "a.txt"}, {0x02, "dir\xFF"}}) +
                  Level1("-lh0-", "x", b, 6, LhaReaderCrc16(b), {{0x01, longName}}) + level3 +
                  Level1("-lh0-", "after", a, 5, LhaReaderCrc16(a), {}) + '\0');
        ASSERT_EQ(l.count, 2u);
        EXPECT_EQ(l.Name(0), "dir/a.txt");
        EXPECT_EQ(l.Name(1), Bytes(255, 'n'));
        Bytes out;
        EXPECT_EQ(l.Extract(0, &out), 0);
        EXPECT_EQ(out, a);
    }
    // Extension headers too short to hold their own type end the listing
    // without writing anything outside the name.
    {
        Bytes bad = Level1("-lh0-", "", a, 5, 0, {{0x01, "q"}});
        PutLe16(&bad, 25, 2);
        Listing l(Level0("-lh0-", "ok", a, 5, 0, 0) + bad);
        EXPECT_EQ(l.count, 1u);
    }
}

TEST(LhaReader, ExtractionResults) {
    Bytes a = "stored bytes";
    std::vector<std::pair<u8, Bytes>> link = {{0x50, Bytes("\xFF\xA1", 2)}, {0x01, "ln|target"}};
    Bytes archive = Level1("-lh0-", "good", a, u32(a.size()), LhaReaderCrc16(a), {}) +
                    Level1("-lh0-", "damaged", "stored bytez", u32(a.size()), LhaReaderCrc16(a), {}) +
                    Level1("-lh8-", "unknown", a, u32(a.size()), 0, {}) + Level1("-lhd-", "dir", "", 0, 0, {}) +
                    Level1("-lh5-", "", "", 0, 0, link) + Level0("-lh0-", "level0", "stored bytez", 12, 2, LhaReaderCrc16(a)) +
                    Level1("-lh0-", "short", a, 100, 0, {});
    struct Case {
        const char* name;
        i32 rc;
        Bytes out;
    };
    // Stored items are checked against their CRC-16 at every header level
    // that stores one, and a stored copy that ends early is an error.
    const Case cases[] = {{"good", 0, a},   {"damaged", -25, "stored bytez"}, {"unknown", -3, ""}, {"dir", 0, ""},
                          {"ln|target", 0, ""}, {"level0", -25, "stored bytez"}, {"short", -11, ""}};
    Listing l(archive);
    ASSERT_EQ(l.count, 7u);
    for (u64 i = 0; i < 7; i++) {
        Bytes out;
        i32 rc = l.Extract(i, &out);
        EXPECT_EQ(l.Name(i), cases[i].name);
        EXPECT_EQ(rc, cases[i].rc) << cases[i].name;
        EXPECT_EQ(out, cases[i].out) << cases[i].name;
    }
    Bytes out;
    MemArchive sink;
    u32 crc = 0, kind = 0;
    EXPECT_EQ(l.reader.Extract(7, &sink.stream, &crc, &kind), -2);
}

// An extension header 0x42 carries 64-bit sizes (members above 4 GiB):
// they are listed as they are, not cut to 32 bits.
TEST(LhaReader, SixtyFourBitSizes) {
    const u64 packed = 5ull << 30, size = (5ull << 30) + 7;
    Bytes sizes(16, '\0');
    for (int i = 0; i < 8; i++) {
        sizes[i] = char((packed + 19) >> (8 * i));  // level 1: extension bytes count in the packed size
        sizes[8 + i] = char(size >> (8 * i));
    }
    Listing l(Level1("-lh5-", "huge.bin", "", 0, 0, {{0x42, sizes}}));
    ASSERT_EQ(l.count, 1u);
    EXPECT_EQ(l.reader.GetItem(0)->GetPackedSize(), packed);
    EXPECT_EQ(l.reader.GetItem(0)->GetSize(), size);
}

// LArc's methods against lhasa: members whose matches read every initial
// window byte before it is overwritten (the match source is the write
// position), then a literal and a match that runs past the unpacked size.
Bytes LzsBits(const std::string& bits) {
    std::string b = bits + std::string((8 - bits.size() % 8) % 8, '0');
    Bytes out;
    for (size_t i = 0; i < b.size(); i += 8) out += char(std::stoi(b.substr(i, 8), nullptr, 2));
    return out;
}

std::string Binary(u32 v, int width) {
    std::string s;
    for (int i = width - 1; i >= 0; i--) s += char('0' + ((v >> i) & 1));
    return s;
}

TEST(LhaReader, LarcWindowsStartAsLhasaHasThem) {
    // -lz5-: 18 zeros, 13 copies of each byte value, 0..255, 255..0, 128
    // zeros, 110 spaces.
    Bytes lz5Window(18, '\0');
    for (int v = 0; v < 256; v++) lz5Window += Bytes(13, char(v));
    for (int v = 0; v < 256; v++) lz5Window += char(v);
    for (int v = 255; v >= 0; v--) lz5Window += char(v);
    lz5Window += Bytes(128, '\0') + Bytes(110, ' ');
    Bytes lz5, lz5Want;
    {
        // Items of eight under one flag byte (bit set: literal), lowest first.
        std::vector<Bytes> items;
        auto match = [&](u32 position, u32 length) {
            items.push_back(Bytes{char(position & 0xFF), char(((position >> 8) << 4) | (length - 3))});
        };
        for (u32 at = 0; at < 4096; at += 18) match((at + 4096 - 18) % 4096, 18);
        lz5Want = lz5Window + Bytes(4104 - 4096, '\0');  // the last match runs on into what it wrote
        for (size_t i = 0; i < 8; i++) lz5Want[4096 + i] = lz5Want[i];
        // One literal 'x', then a match of 18 from the start cut at 5 bytes.
        items.push_back("x");
        match(4096 - 18, 18);
        lz5Want += 'x';
        lz5Want += lz5Want.substr(4096, 5);
        for (size_t i = 0; i < items.size(); i += 8) {
            u8 flags = 0;
            for (size_t k = i; k < i + 8 && k < items.size(); k++)
                if (items[k].size() == 1) flags |= u8(1u << (k - i));
            lz5 += char(flags);
            for (size_t k = i; k < i + 8 && k < items.size(); k++) lz5 += items[k];
        }
    }
    Bytes lzs, lzsWant(2057, ' ');
    {
        std::string bits;
        for (u32 at = 0; at < 2048; at += 17) bits += "0" + Binary((at + 2048 - 17) % 2048, 11) + "1111";
        bits += "1" + Binary('y', 8);
        bits += "0" + Binary(2048 - 17, 11) + "1111";
        lzs = LzsBits(bits);
        lzsWant = Bytes(2057, ' ') + "y" + Bytes(3, ' ');
    }
    struct Case {
        const char* method;
        Bytes packed, want;
    } cases[] = {{"-lz5-", lz5, lz5Want}, {"-lzs-", lzs, lzsWant}};
    for (const Case& c : cases) {
        Bytes archive = Level0(c.method, "a", c.packed, u32(c.want.size()), 2, LhaReaderCrc16(c.want)) + Bytes(1, '\0');
        Listing l(archive);
        ASSERT_EQ(l.count, 1u) << c.method;
        Bytes out;
        EXPECT_EQ(l.Extract(0, &out), 0) << c.method;
        EXPECT_TRUE(out == c.want) << c.method;
        if (Shell("command -v lhasa") == 0) {
            vxtest::TempDir tmp;
            WriteFile(tmp.path() + "/a.lzh", archive);
            ASSERT_EQ(Shell("cd " + tmp.path() + " && lhasa xq a.lzh"), 0) << c.method;
            EXPECT_TRUE(ReadFile(tmp.path() + "/a") == c.want) << c.method;
        }
    }
}

// A decoder that has used up its packed bytes stops with the damaged-data
// code; it neither reads the next member nor runs on over zeros up to the
// output limit.
TEST(LhaReader, DecodersStopAtTheEndOfTheirPackedData) {
    Bytes text = "short text, short text, short text\n";
    struct Case {
        const char* what;
        Bytes member;
    } cases[] = {
        {"-lz5- of 3 bytes claiming 1 GiB", Level0("-lz5-", "a", Bytes("\xFF" "ab", 3), 1u << 30, 0, 0)},
        {"-lzs- of 2 bytes claiming 1 GiB", Level0("-lzs-", "a", LzsBits("1" + Binary('a', 8)), 1u << 30, 0, 0)},
        {"-lh5- of 3 zero bytes claiming 1 GiB", Level0("-lh5-", "a", Bytes(3, '\0'), 1u << 30, 0, 0)},
    };
    for (const Case& c : cases) {
        // The next member's bytes lie right behind: they must not be read.
        Bytes archive = c.member + Level1("-lh0-", "next", text, u32(text.size()), LhaReaderCrc16(text), {}) + Bytes(1, '\0');
        Listing l(archive);
        ASSERT_EQ(l.count, 2u) << c.what;
        Bytes out;
        EXPECT_EQ(l.Extract(0, &out), kUnpackDecodeError) << c.what;
        EXPECT_LT(out.size(), 70000u) << c.what;
        EXPECT_EQ(l.Extract(1, &out), 0) << c.what;
    }
    if (!HaveTools()) GTEST_SKIP() << "jlha or lhasa is not installed";
    // A real -lh5- member whose unpacked size is raised to 1 GiB.
    vxtest::TempDir tmp;
    WriteFile(tmp.path() + "/t.txt", text);
    ASSERT_EQ(Shell("cd " + tmp.path() + " && jlha aq t.lzh t.txt"), 0);
    Bytes archive = ReadFile(tmp.path() + "/t.lzh");
    ASSERT_EQ(archive.substr(2, 5), "-lh5-");
    PutLe32(&archive, 11, 1u << 30);
    Listing l(archive);
    ASSERT_EQ(l.count, 1u);
    Bytes out;
    EXPECT_EQ(l.Extract(0, &out), kUnpackDecodeError);
    EXPECT_LT(out.size(), 70000u);
}

// The sending side of the adaptive code of -lh1- and -lh2- for literals
// only, written apart from the decoder: nodes in order of falling counts
// (the root at 0, a node's children at child and child - 1), and before a
// node's count grows it trades places with the first node of the same
// count. When the root's count reaches 0x8000 the leaves' counts are halved
// and the tree is built again from them.
class AdaptiveLiteralCoder {
public:
    explicit AdaptiveLiteralCoder(int characters) : m_chars(characters), m_nodes(2 * characters - 1) {
        m_freq.assign(m_nodes, 0);
        m_child.assign(m_nodes, 0);
        m_parent.assign(m_nodes, 0);
        m_leaf.assign(characters, 0);
        // At the start every count is 1 and character 0 takes the last place.
        std::vector<int> leaves;
        for (int c = characters - 1; c >= 0; c--) leaves.push_back(c);
        Build(std::vector<u32>(characters, 1), leaves);
    }
    // The code of c, most significant bit first, then the update.
    std::string Put(int c) {
        std::string code;
        for (int q = m_leaf[c]; q != 0; q = m_parent[q]) code.insert(code.begin(), q == m_child[m_parent[q]] ? '0' : '1');
        if (m_freq[0] == 0x8000) Rescale();
        m_freq[0]++;
        for (int q = m_leaf[c]; q != 0; q = m_parent[q]) {
            int first = q;
            while (m_freq[first - 1] == m_freq[q]) first--;
            if (first != q) Trade(q, first);
            q = first;
            m_freq[q]++;
        }
        return code;
    }

private:
    void Attach(int node, int child) {
        m_child[node] = child;
        if (child < 0) {
            m_leaf[~child] = node;
        } else {
            m_parent[child] = m_parent[child - 1] = node;
        }
    }
    void Trade(int a, int b) {
        const int ca = m_child[a], cb = m_child[b];
        Attach(a, cb);
        Attach(b, ca);
    }
    // Nodes from the counts of the leaves (given in falling order): the two
    // last unpaired nodes get a parent, placed below every node of a
    // smaller count.
    void Build(const std::vector<u32>& counts, const std::vector<int>& leaves) {
        struct Node {
            u32 freq;
            int child;
        };
        std::vector<Node> order;  // falling counts, built from the end
        for (size_t i = 0; i < counts.size(); i++) order.push_back({counts[i], ~leaves[i]});
        // Pairs are taken from the back; each parent goes before the first
        // node whose count is not larger than its own. The parent's children
        // are found again by their place once all nodes are placed.
        std::vector<Node> placed;  // from the last place backwards
        size_t pending = order.size();
        int nextPair = m_nodes - 2;
        while (placed.size() < size_t(m_nodes)) {
            while (int(m_nodes - 1 - placed.size()) >= nextPair) placed.push_back(order[--pending]);
            const u32 sum = placed[m_nodes - 1 - nextPair].freq + placed[m_nodes - 2 - nextPair].freq;
            size_t stop = 0;
            while (stop < pending && order[stop].freq > sum) stop++;
            while (pending > stop) placed.push_back(order[--pending]);
            placed.push_back({sum, nextPair + 1});
            nextPair -= 2;
        }
        for (int i = 0; i < m_nodes; i++) {
            m_freq[i] = placed[m_nodes - 1 - i].freq;
            Attach(i, placed[m_nodes - 1 - i].child);
        }
    }
    void Rescale() {
        std::vector<u32> counts;
        std::vector<int> leaves;
        for (int i = 0; i < m_nodes; i++) {
            if (m_child[i] < 0) {
                counts.push_back((m_freq[i] + 1) / 2);
                leaves.push_back(~m_child[i]);
            }
        }
        Build(counts, leaves);
    }

    int m_chars, m_nodes;
    std::vector<u32> m_freq;
    std::vector<int> m_child, m_parent, m_leaf;
};

// Members longer than 32,768 codes: the adaptive tree is rebuilt from
// halved counts on the way, and the decoding after it still matches what
// was sent (lhasa reads the same -lh1- member; it has no -lh2-).
TEST(LhaReader, AdaptiveMethodsDecodePastTheirRescale) {
    const Bytes text = TextBytes(90000, 21) + RandomBytes(20000, 22);
    for (const auto& [method, characters] : {std::pair{"-lh1-", 314}, std::pair{"-lh2-", 286}}) {
        AdaptiveLiteralCoder coder(characters);
        std::string bits;
        for (char c : text) bits += coder.Put(u8(c));
        Bytes archive = Level0(method, "a", LzsBits(bits), u32(text.size()), 2, LhaReaderCrc16(text)) + Bytes(1, '\0');
        Listing l(archive);
        ASSERT_EQ(l.count, 1u) << method;
        Bytes out;
        EXPECT_EQ(l.Extract(0, &out), 0) << method;
        EXPECT_TRUE(out == text) << method;
        if (characters == 314 && Shell("command -v lhasa") == 0) {
            vxtest::TempDir tmp;
            WriteFile(tmp.path() + "/a.lzh", archive);
            ASSERT_EQ(Shell("cd " + tmp.path() + " && lhasa xq a.lzh"), 0) << method;
            EXPECT_TRUE(ReadFile(tmp.path() + "/a") == text) << method;
        }
    }
}

// Random packed data for the adaptive Huffman methods never leaves the
// decoder's tables (run under the sanitizers).
TEST(LhaReader, RandomDataForAdaptiveMethodsStaysInBounds) {
    for (const char* method : {"-lh1-", "-lh2-"}) {
        for (unsigned seed = 1; seed <= 40; seed++) {
            Bytes packed = RandomBytes(3000, seed);
            Listing l(Level0(method, "r", packed, 200000, 0, 0) + Bytes(1, '\0'));
            ASSERT_EQ(l.count, 1u);
            Bytes out;
            i32 rc = l.Extract(0, &out);
            EXPECT_TRUE(rc == 0 || rc == kUnpackDecodeError || rc == kUnpackBadCrc) << method << " " << rc;
        }
    }
}

// The DOS self-extractor's archive starts behind its stub: the reader lists
// it from there and stores where the archive ends.
TEST(LhaReader, SelfExtractorFromStartOffset) {
    Bytes content = ReadFile(VxSourcePath("tests/unpack/fixtures/lha/lha213_sfx.exe"));
    size_t start = content.find("-lh5-");
    ASSERT_NE(start, Bytes::npos);
    MemArchive m(content);
    CUnpackLHA reader(&m.stream);
    reader.SetStartOffset(start - 2);
    u64 count = 0;
    ASSERT_EQ(reader.Open(&count), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_NE(reader.GetEndOffset(), 0u);
    MemArchive out;
    u32 crc = 0, kind = 0;
    EXPECT_EQ(reader.Extract(0, &out.stream, &crc, &kind), 0);
    EXPECT_EQ(out.Content(), ReadFile("/usr/share/common-licenses/GPL-2"));
}

}  // namespace
