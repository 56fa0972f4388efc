// Explode (ZIP method 6). No installed tool writes imploded entries, so a
// small test-only encoder makes them the way the PKWARE APPNOTE describes:
// Shannon-Fano codes generated from the bit lengths (longest codes first,
// counting up), tree descriptions as runs of lengths, and literal / match
// records over a 4 KiB or 8 KiB dictionary.
#include "codecs/zip/ZipExplode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/BitWriter.h"
#include "support/CodecTestIo.h"
#include "support/ZipTestArchive.h"

namespace {

using ziptest::BitWriter;
using ziptest::Bytes;

struct Token {
    bool literal;
    u8 byte;
    u32 distance, length;
};

// Huffman code lengths for the frequencies (every symbol gets a code), at
// most 15 bits.
std::vector<u8> CodeLengths(std::vector<u64> freq) {
    for (;;) {
        size_t n = freq.size();
        std::vector<u8> lengths(n, 0);
        std::vector<int> up(2 * n, -1);
        using Item = std::pair<u64, int>;
        std::priority_queue<Item, std::vector<Item>, std::greater<Item>> q;
        for (size_t i = 0; i < n; i++) q.push({freq[i] + 1, int(i)});
        int next = int(n);
        while (q.size() > 1) {
            Item a = q.top();
            q.pop();
            Item b = q.top();
            q.pop();
            up[size_t(a.second)] = up[size_t(b.second)] = next;
            q.push({a.first + b.first, next++});
        }
        u8 longest = 0;
        for (size_t i = 0; i < n; i++) {
            u8 d = 0;
            for (int j = int(i); up[size_t(j)] != -1; j = up[size_t(j)]) d++;
            lengths[i] = d;
            longest = std::max(longest, d);
        }
        if (longest <= 15) return lengths;
        for (auto& f : freq) f /= 4;
    }
}

// The APPNOTE's Shannon-Fano code generation: sort by bit length (ties by
// symbol), then walk from the longest code down, counting up in the top bits
// of a 16-bit value. Returns each symbol's code, most significant bit first.
std::vector<u32> ShannonFanoCodes(const std::vector<u8>& lengths) {
    std::vector<size_t> order(lengths.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return lengths[a] < lengths[b]; });
    std::vector<u32> codes(lengths.size());
    u32 code = 0, increment = 0, lastLength = 0;
    for (size_t k = order.size(); k-- > 0;) {
        size_t i = order[k];
        code += increment;
        if (lengths[i] != lastLength) {
            lastLength = lengths[i];
            increment = 1u << (16 - lastLength);
        }
        codes[i] = (code & 0xFFFF) >> (16 - lengths[i]);
    }
    return codes;
}

// A tree description: runs of up to 16 equal lengths.
void PutTree(Bytes* out, const std::vector<u8>& lengths) {
    Bytes runs;
    for (size_t i = 0; i < lengths.size();) {
        size_t j = i;
        while (j < lengths.size() && j - i < 16 && lengths[j] == lengths[i]) j++;
        runs.push_back(u8((j - i - 1) << 4 | (lengths[i] - 1)));
        i = j;
    }
    out->push_back(u8(runs.size() - 1));
    out->insert(out->end(), runs.begin(), runs.end());
}

struct ImplodeParams {
    bool bigDictionary;  // flag bit 1: 8 KiB
    bool literalTree;    // flag bit 2
    u16 Flags() const { return u16((bigDictionary ? 2 : 0) | (literalTree ? 4 : 0)); }
    u32 MinLength() const { return literalTree ? 3 : 2; }
    u32 LowBits() const { return bigDictionary ? 7 : 6; }
};

// Greedy matching over the dictionary, through a hash of the next bytes.
std::vector<Token> Tokenize(const Bytes& data, const ImplodeParams& p) {
    u32 dict = p.bigDictionary ? 8192 : 4096, minLen = p.MinLength(), maxLen = minLen + 63 + 255;
    std::unordered_map<u32, std::vector<size_t>> heads;
    auto key = [&](size_t i) { return u32(data[i]) | u32(data[i + 1]) << 8 | (minLen == 3 ? u32(data[i + 2]) << 16 : 0); };
    std::vector<Token> tokens;
    for (size_t i = 0; i < data.size();) {
        u32 bestLen = 0, bestDist = 0;
        if (i + minLen <= data.size()) {
            auto& list = heads[key(i)];
            int tries = 0;
            for (auto it = list.rbegin(); it != list.rend() && tries < 32; ++it, ++tries) {
                size_t d = i - *it;
                if (d > dict) break;
                u32 len = 0;
                while (len < maxLen && i + len < data.size() && data[i + len] == data[*it + len]) len++;
                if (len > bestLen) bestLen = len, bestDist = u32(d);
            }
        }
        u32 step = bestLen >= minLen ? bestLen : 1;
        if (bestLen >= minLen) {
            tokens.push_back({false, 0, bestDist, bestLen});
        } else {
            tokens.push_back({true, data[i], 0, 0});
        }
        for (u32 k = 0; k < step; k++, i++)
            if (i + minLen <= data.size()) heads[key(i)].push_back(i);
    }
    return tokens;
}

// literalLengths, when given, replaces the literal tree's lengths.
Bytes Implode(const std::vector<Token>& tokens, const ImplodeParams& p,
              const std::vector<u8>* literalLengths = nullptr) {
    std::vector<u64> litFreq(256), lenFreq(64), distFreq(64);
    for (const Token& t : tokens) {
        if (t.literal) {
            litFreq[t.byte]++;
        } else {
            lenFreq[std::min<u32>(t.length - p.MinLength(), 63)]++;
            distFreq[(t.distance - 1) >> p.LowBits()]++;
        }
    }
    auto litLen = literalLengths ? *literalLengths : CodeLengths(litFreq), lenLen = CodeLengths(lenFreq), distLen = CodeLengths(distFreq);
    auto litCode = ShannonFanoCodes(litLen), lenCode = ShannonFanoCodes(lenLen),
         distCode = ShannonFanoCodes(distLen);
    Bytes out;
    if (p.literalTree) PutTree(&out, litLen);
    PutTree(&out, lenLen);
    PutTree(&out, distLen);
    BitWriter w;
    for (const Token& t : tokens) {
        if (t.literal) {
            w.Put(1, 1);
            if (p.literalTree) {
                w.PutCode(litCode[t.byte], litLen[t.byte]);
            } else {
                w.Put(t.byte, 8);
            }
            continue;
        }
        w.Put(0, 1);
        u32 d = t.distance - 1;
        w.Put(d & ((1u << p.LowBits()) - 1), p.LowBits());
        u32 high = d >> p.LowBits();
        w.PutCode(distCode[high], distLen[high]);
        u32 lc = std::min<u32>(t.length - p.MinLength(), 63);
        w.PutCode(lenCode[lc], lenLen[lc]);
        if (lc == 63) w.Put(t.length - p.MinLength() - 63, 8);
    }
    Bytes bits = w.Done();
    out.insert(out.end(), bits.begin(), bits.end());
    return out;
}

ziptest::Outcome Explode(ZipEntryReader* r, const Bytes& z, u64 size, const ImplodeParams& p,
                         u64 compressedSize = ~0ull) {
    return ziptest::ExtractRaw(r, z, 6, size, p.Flags(), compressedSize);
}

Bytes ZipExplodeSample() {
    // Text, long runs (length code 63 with its extra byte), far repeats and
    // random stretches; over 64 KiB so the window wraps.
    Bytes b = vxtest::TextBytes(60000);
    b.insert(b.end(), 700, 'q');
    Bytes r = vxtest::RandomBytes(3000, 6);
    b.insert(b.end(), r.begin(), r.end());
    b.insert(b.end(), b.begin() + 1000, b.begin() + 20000);
    b.insert(b.end(), r.begin(), r.end());
    return b;
}

TEST(ZipExplode, DecodesImplodedData) {
    const ImplodeParams params[] = {{true, true}, {false, false}, {true, false}, {false, true}};
    Bytes data = ZipExplodeSample();
    ziptest::Reader reader;
    for (const ImplodeParams& p : params) {
        std::string name = std::string(p.bigDictionary ? "8 KiB" : "4 KiB") + (p.literalTree ? ", 3 trees" : ", 2 trees");
        auto tokens = Tokenize(data, p);
        bool longMatch = std::any_of(tokens.begin(), tokens.end(),
                                     [&](const Token& t) { return !t.literal && t.length >= p.MinLength() + 63; });
        EXPECT_TRUE(longMatch) << name;
        Bytes z = Implode(tokens, p);
        for (u64 maxRead : {~0ull, 100ull}) {
            ziptest::Entry e;
            e.method = 6;
            e.flags = p.Flags();
            e.data = z;
            e.compressedSize = z.size();
            e.uncompressedSize = data.size();
            auto o = ziptest::ExtractEntry(&reader.r, e, nullptr, maxRead);
            EXPECT_EQ(o.rc, kZipOk) << name;
            EXPECT_TRUE(o.out == data) << name << ": " << o.out.size() << " bytes";
            EXPECT_EQ(o.crc, vxtest::ZlibCrc(data)) << name;
            EXPECT_EQ(o.writes, (std::vector<u32>{65536, u32(data.size() - 65536)})) << name;
        }
    }
}

// A tree description's lengths run up to 16 bits. A complete literal tree
// with 240 codes of 16 bits (1 to 8 bits once each, eight of 15 bits) decodes
// every byte, the 16-bit ones through a subtable of the 9-bit lookup.
TEST(ZipExplode, SixteenBitLiteralCodes) {
    std::vector<u8> lengths;
    for (u8 len = 1; len <= 8; len++) lengths.push_back(len);
    lengths.insert(lengths.end(), 8, 15);
    lengths.insert(lengths.end(), 240, 16);
    ASSERT_EQ(lengths.size(), 256u);
    const ImplodeParams p{false, true};
    Bytes data = vxtest::RandomBytes(5000, 9);
    std::vector<Token> tokens;
    for (u8 b : data) tokens.push_back({true, b, 0, 0});
    Bytes z = Implode(tokens, p, &lengths);
    ziptest::Reader reader;
    auto o = Explode(&reader.r, z, data.size(), p);
    EXPECT_EQ(o.rc, kZipOk);
    EXPECT_TRUE(o.out == data) << o.out.size() << " bytes";
}

TEST(ZipExplode, CompressedSizeMustBeUsedExactly) {
    const ImplodeParams p{true, true};
    Bytes data = vxtest::TextBytes(20000);
    Bytes z = Implode(Tokenize(data, p), p);
    ziptest::Reader reader;

    // One trailing byte: the whole output, and 5 with the bytes really used.
    Bytes longer = z;
    longer.push_back(0);
    auto o = Explode(&reader.r, longer, data.size(), p);
    EXPECT_EQ(o.rc, kExplodeInputLeft);
    EXPECT_TRUE(o.out == data);
    EXPECT_EQ(reader.r.usedBytes, i64(z.size()));

    // The last two bytes missing: still the full size, and 5.
    Bytes shorter(z.begin(), z.end() - 2);
    o = Explode(&reader.r, shorter, data.size(), p);
    EXPECT_EQ(o.rc, kExplodeInputLeft);
    EXPECT_EQ(o.out.size(), data.size());

    // A match longer than what is left ends the output at the entry's size.
    o = Explode(&reader.r, z, data.size() - 1, p);
    EXPECT_TRUE(o.rc == 0 || o.rc == kExplodeInputLeft) << o.rc;
    EXPECT_TRUE(o.out == Bytes(data.begin(), data.end() - 1));
}

TEST(ZipExplode, BadTreesCodesAndDistances) {
    ziptest::Reader reader;
    const ImplodeParams p{false, false};
    auto lengths64 = [](u8 len) { return std::vector<u8>(64, len); };
    struct Case {
        const char* name;
        Bytes z;
        i32 rc;
    };
    std::vector<Case> cases;
    {
        // A run that passes 64 codes: 5 runs of 16.
        Bytes z = {4, 0xF5, 0xF5, 0xF5, 0xF5, 0xF5};
        cases.push_back({"run past the count", z, kExplodeBadTree});
    }
    {
        // 48 codes where 64 are needed.
        Bytes z = {2, 0xF5, 0xF5, 0xF5};
        cases.push_back({"too few codes", z, kExplodeBadTree});
    }
    cases.push_back({"data ends in a tree", {3, 0xF5}, kExplodeBadTree});
    {
        // 64 codes of 7 bits: half the code space is unused.
        Bytes z;
        PutTree(&z, lengths64(7));
        PutTree(&z, lengths64(6));
        z.push_back(0);
        cases.push_back({"incomplete tree", z, kExplodeBadCode});
    }
    {
        // The first record is a match, 5 bytes back: before the entry's start.
        Bytes z = Implode({{false, 0, 5, 4}}, p);
        cases.push_back({"distance before the start", z, kExplodeBadCode});
    }
    for (const Case& c : cases) {
        auto o = Explode(&reader.r, c.z, 100, p);
        EXPECT_EQ(o.rc, c.rc) << c.name;
    }

    // A match one byte back after one literal is fine.
    std::vector<Token> ok = {{true, 'z', 0, 0}, {false, 0, 1, 9}};
    auto o = Explode(&reader.r, Implode(ok, p), 10, p);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(std::string(o.out.begin(), o.out.end()), std::string(10, 'z'));
}

TEST(ZipExplode, ReadTreeDescriptions) {
    ziptest::Reader reader;
    // Buffers come with the first extraction.
    ASSERT_EQ(ziptest::ExtractRaw(&reader.r, {}, 0).rc, kZipOk);
    struct Case {
        Bytes description;
        u32 n;
        i32 rc;
        std::vector<u8> lengths;
    };
    const Case cases[] = {
        {{0, 0x31}, 4, 0, {2, 2, 2, 2}},
        {{1, 0x00, 0x21}, 4, 0, {1, 2, 2, 2}},
        {{0, 0x3F}, 4, 0, {16, 16, 16, 16}},
        {{0, 0x41}, 4, kExplodeBadTree, {}},
        {{1, 0x00, 0x11}, 4, kExplodeBadTree, {}},
    };
    for (const Case& c : cases) {
        ziptest::TestStream in(c.description), out;
        reader.r.in = &in;
        reader.r.inCount = 0;
        reader.r.remaining = i64(c.description.size());
        reader.r.mode = kZipModeNone;
        u8 lengths[256] = {};
        EXPECT_EQ(ZipReadTree(&reader.r, lengths, c.n), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(std::vector<u8>(lengths, lengths + c.n), c.lengths);
        }
    }
}

}  // namespace
