// The RAR 2.9 LZ decoder on streams written here bit by bit: table headers
// with hand-chosen code lengths, literals, matches and the end-of-file
// code, wrapped in archives of stored layout.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "UnpackTestSupport.h"
#include "unpack/rar/CUnpackRar.h"

namespace {

using namespace unpacktest;

// Writes bits most significant first, as the RAR decoders read them.
class MsbWriter {
public:
    void Put(u32 value, u32 bits) {
        for (u32 i = bits; i-- > 0;) {
            if (count_ % 8 == 0) out_ += '\0';
            if ((value >> i) & 1) out_.back() = char(out_.back() | (0x80 >> (count_ % 8)));
            count_++;
        }
    }
    Bytes Done() { return out_ + Bytes(4, '\0'); }

private:
    Bytes out_;
    size_t count_ = 0;
};

constexpr u32 kMain = 299, kDist = 60, kLowDist = 17, kRep = 28;

// Canonical codes (shorter first, by symbol within a length).
std::vector<u32> Codes(const std::vector<u8>& lengths) {
    std::vector<u32> codes(lengths.size());
    u32 code = 0;
    for (u32 len = 1; len < 16; len++) {
        for (size_t s = 0; s < lengths.size(); s++)
            if (lengths[s] == len) codes[s] = code++;
        code <<= 1;
    }
    return codes;
}

struct Tables {
    std::vector<u8> main = std::vector<u8>(kMain), dist = std::vector<u8>(kDist);
    std::vector<u32> mainCodes, distCodes;
    void Finish() {
        mainCodes = Codes(main);
        distCodes = Codes(dist);
    }
};

// A table header: LZ block, old lengths cleared; every bit-length symbol
// gets a 5-bit code equal to its value, and each of the 404 lengths is sent
// as its own symbol. leadingRepeat puts a repeat code (16) first.
void PutTables(MsbWriter* w, const Tables& t, bool leadingRepeat) {
    w->Put(0, 2);  // LZ block, fresh lengths
    for (int i = 0; i < 20; i++) w->Put(5, 4);
    if (leadingRepeat) {
        w->Put(16, 5);
        w->Put(7, 3);  // would repeat 10 times
    }
    std::vector<u8> all(t.main);
    all.insert(all.end(), t.dist.begin(), t.dist.end());
    all.resize(kMain + kDist + kLowDist + kRep, 0);
    for (u8 len : all) w->Put(len, 5);
}

void PutSymbol(MsbWriter* w, const Tables& t, u32 s) { w->Put(t.mainCodes[s], t.main[s]); }

// End of block: this file's data ends, no new tables.
void PutEndOfFile(MsbWriter* w, const Tables& t) {
    PutSymbol(w, t, 256);
    w->Put(0, 2);
}

void Put(Bytes* b, u64 v, int width) {
    for (int i = 0; i < width; i++) *b += char(v >> (8 * i));
}

Bytes Block(u8 type, u16 flags, const Bytes& body) {
    Bytes head;
    head += char(type);
    Put(&head, flags, 2);
    Put(&head, 7 + body.size(), 2);
    head += body;
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(head.data()), uInt(head.size()));
    Bytes out;
    Put(&out, crc & 0xFFFF, 2);
    return out + head;
}

// A RAR 2.9 compressed item with the given packed bytes and expected data.
Bytes Item(const std::string& name, const Bytes& packed, const Bytes& data, u16 flags = 0) {
    Bytes body;
    Put(&body, packed.size(), 4);
    Put(&body, data.size(), 4);
    body += char(2);
    Put(&body, crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())), 4);
    Put(&body, 0, 4);
    body += char(29);
    body += char(0x33);
    Put(&body, name.size(), 2);
    Put(&body, 0x20, 4);
    body += name;
    return Block(0x74, u16(flags | 0x8000), body) + packed;
}

Bytes Archive(const Bytes& items) {
    Bytes main;
    Put(&main, 0, 6);
    return Bytes("Rar!\x1A\x07\x00", 7) + Block(0x73, 0, main) + items + Block(0x7B, 0x4000, "");
}

i32 ExtractAt(OpenedArchive* a, u64 index, Bytes* out) {
    a->handle.SetCurrentItem(index);
    MemArchive sink;
    i32 rc = a->handle.ExtractItem(&sink.stream, nullptr, true);
    *out = sink.Content();
    return rc;
}

// Literal 'A' and the end-of-block code, one bit each.
Tables LiteralTables() {
    Tables t;
    t.main['A'] = 1;
    t.main[256] = 1;
    t.Finish();
    return t;
}

TEST(RarDecoder, TableHeaderStartingWithRepeatRepeatsNothing) {
    for (bool leadingRepeat : {false, true}) {
        Tables t = LiteralTables();
        MsbWriter w;
        PutTables(&w, t, leadingRepeat);
        for (int i = 0; i < 5; i++) PutSymbol(&w, t, 'A');
        PutEndOfFile(&w, t);
        OpenedArchive a(Archive(Item("a.txt", w.Done(), "AAAAA")));
        ASSERT_EQ(a.rc, 0);
        Bytes out;
        EXPECT_EQ(ExtractAt(&a, 0, &out), 0) << leadingRepeat;
        EXPECT_EQ(out, "AAAAA") << leadingRepeat;
    }
}

// A match whose source lies before the item's first byte reads zeros: a
// non-solid item never sees what an earlier item left in the window, even
// where that item wrapped around the whole window.
TEST(RarDecoder, NonSolidItemSeesNoEarlierBytes) {
    // Item 1: 'B', a 258-byte match at distance 1, then that match repeated
    // until more than the 4 MiB window has been written.
    Tables t;
    t.main['A'] = 2;
    t.main['B'] = 2;
    t.main[256] = 3;
    t.main[258] = 3;  // repeat the last match
    t.main[298] = 2;  // length 227 + 5 bits
    t.dist[0] = 1;    // distance 1
    t.dist[9] = 1;    // distance 25 + 3 bits
    t.Finish();
    MsbWriter first;
    PutTables(&first, t, false);
    PutSymbol(&first, t, 'B');
    PutSymbol(&first, t, 298);
    first.Put(31, 5);
    first.Put(t.distCodes[0], 1);
    const u32 repeats = 0x400000 / 258 + 100;
    for (u32 i = 0; i < repeats; i++) PutSymbol(&first, t, 258);
    PutEndOfFile(&first, t);
    Bytes bigData(1 + 258 * size_t(repeats + 1), 'B');
    // Item 2: 'A', then 227 bytes from distance 25 + 7 = 32: the first 31
    // lie before its start.
    MsbWriter second;
    PutTables(&second, t, false);
    PutSymbol(&second, t, 'A');
    PutSymbol(&second, t, 298);
    second.Put(0, 5);
    second.Put(t.distCodes[9], 1);
    second.Put(7, 3);
    PutEndOfFile(&second, t);
    Bytes expected = "A";
    for (size_t i = 1; i < 228; i++) expected += i >= 32 ? expected[i - 32] : '\0';  // zeros, never 'B'
    ASSERT_EQ(expected[32], 'A');
    OpenedArchive a(Archive(Item("big.bin", first.Done(), bigData) + Item("next.bin", second.Done(), expected)));
    ASSERT_EQ(a.rc, 0);
    Bytes out;
    EXPECT_EQ(ExtractAt(&a, 0, &out), 0);
    EXPECT_EQ(out.size(), bigData.size());
    EXPECT_TRUE(out == bigData);  // also covers matches across the window's end
    EXPECT_EQ(ExtractAt(&a, 1, &out), 0);
    EXPECT_EQ(out, expected);
}

// Data that decodes to more than the unpacked size is cut there; data that
// ends in the middle ends the item with a checksum that differs.
TEST(RarDecoder, OutputCutAndInputEnd) {
    Tables t = LiteralTables();
    MsbWriter w;
    PutTables(&w, t, false);
    for (int i = 0; i < 40; i++) PutSymbol(&w, t, 'A');
    PutEndOfFile(&w, t);
    Bytes packed = w.Done();
    Bytes out;
    OpenedArchive cut(Archive(Item("cut.txt", packed, Bytes(10, 'A'))));
    EXPECT_EQ(ExtractAt(&cut, 0, &out), 0);
    EXPECT_EQ(out, Bytes(10, 'A'));
    // Only the table header and a few literals: the rest of the 40 is
    // missing (zero bits decode as 'A' only up to the end of the input).
    Bytes header = packed.substr(0, 256);
    OpenedArchive shortInput(Archive(Item("short.txt", header, Bytes(4000, 'A'))));
    EXPECT_EQ(ExtractAt(&shortInput, 0, &out), kUnpackBadCrc);
    EXPECT_LT(out.size(), 4000u);
}

}  // namespace

namespace {

// Filter definitions (symbol 257) in an LZ stream: a program that adds 1
// to the block's first byte, defined for the first 4 bytes of "abcdxyz";
// with uses == 2 it is used again on the same block.
Bytes FilteredStream(int uses) {
    Tables t;
    for (char c : std::string("abcdxyz")) t.main[u8(c)] = 5;
    t.main[256] = 5;
    t.main[257] = 5;
    t.Finish();
    // Program "add [0], 1" with its check byte; definitions: filter number
    // 1 (the first filter), block start 0, block length 4, and for the new
    // filter the code size and code.
    const u8 newFilter[] = {0xA6, 0x00, 0x04, 0x01, 0x04, 0xD0, 0x11, 0xC0, 0x01};
    const u8 sameFilter[] = {0xA2, 0x04, 0x01, 0x00};
    MsbWriter w;
    PutTables(&w, t, false);
    PutSymbol(&w, t, 257);
    for (u8 b : newFilter) w.Put(b, 8);
    if (uses == 2) {
        PutSymbol(&w, t, 257);
        for (u8 b : sameFilter) w.Put(b, 8);
    }
    for (char c : std::string("abcdxyz")) PutSymbol(&w, t, u8(c));
    PutEndOfFile(&w, t);
    return w.Done();
}

// The second use of a filter on a block runs on the first's result.
TEST(RarDecoder, TwoFiltersOnOneBlockRunInTurn) {
    for (int uses : {1, 2}) {
        Bytes expected = uses == 1 ? "bbcdxyz" : "cbcdxyz";
        OpenedArchive a(Archive(Item("f.bin", FilteredStream(uses), expected)));
        ASSERT_EQ(a.rc, 0);
        Bytes out;
        EXPECT_EQ(ExtractAt(&a, 0, &out), 0) << uses;
        EXPECT_EQ(out, expected) << uses;
    }
}

// A filtered block is cut at the item's unpacked size like plain output:
// the item never gets more bytes than it declares.
TEST(RarDecoder, FilteredOutputCutAtUnpackedSize) {
    for (size_t size : {0u, 2u, 4u, 5u}) {
        Bytes expected = Bytes("bbcdxyz").substr(0, size);
        OpenedArchive a(Archive(Item("f.bin", FilteredStream(1), expected)));
        ASSERT_EQ(a.rc, 0);
        Bytes out;
        EXPECT_EQ(ExtractAt(&a, 0, &out), 0) << size;
        EXPECT_EQ(out, expected) << size;
    }
}

}  // namespace
