// The engine's pattern automaton, linked directly: its start-state skip and
// its matches, with every skip kind this processor runs, cross-checked
// against plain searches (a pair test at each position, memmem over every
// pattern) on random data with patterns planted around the skip's vector
// boundaries.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/zorvekq7/Q7Matcher.h"

namespace {

using Kind = CQ7Matcher::SkipKind;

struct PatternSet {
    const char* what;
    std::vector<std::string> patterns;
};

std::string RandomBytes(std::mt19937& rng, size_t n, int alphabet) {
    std::string s(n, 0);
    for (char& c : s) c = static_cast<char>(rng() % static_cast<unsigned>(alphabet));
    return s;
}

// The sets under test: few pairs (compared byte for byte, one bucket each
// in the nibble tables), a pattern of one byte,
// more pairs than buckets, many start bytes, patterns sharing a first byte,
// and bytes at both ends of the range (nibbles 0 and 15, 0x80 and up).
std::vector<PatternSet> Sets() {
    std::mt19937 rng(7);
    std::vector<PatternSet> sets = {
        {"two pairs", {"X5O!P%@AP", "VIGILOX-TEST-MARKER"}},
        {"one pattern of two bytes", {"\x01\x02"}},
        {"a pattern of one byte", {std::string(1, '\x07'), "\x07\x01zz", "ab"}},
        {"shared first byte", {"aXq", "aYq", "aZq", "a\xff", "b\x80"}},
        {"extreme bytes", {std::string("\x00\x00", 2), "\xff\xff", std::string("\x0f\xf0\x00", 3), "\xf0\x0f"}},
        {"three beginnings, two sharing a byte", {"ab1", "ac2", "zb3", "ab4"}},
    };
    PatternSet many{"more pairs than buckets", {}};
    for (int i = 0; i < 12; i++) many.patterns.push_back(RandomBytes(rng, 2 + i % 4, 256));
    sets.push_back(many);
    PatternSet starts{"many start bytes", {}};
    for (int i = 0; i < 40; i++) starts.patterns.push_back(std::string(1, static_cast<char>(i * 6)) + "q" + std::to_string(i));
    sets.push_back(starts);
    PatternSet big{"two hundred random", {}};
    for (int i = 0; i < 200; i++) big.patterns.push_back(RandomBytes(rng, 1 + i % 9, 16));
    sets.push_back(big);
    return sets;
}

struct Built {
    CQ7Matcher matcher;
    explicit Built(const std::vector<std::string>& patterns) {
        std::vector<const u8*> bytes;
        std::vector<u32> lengths;
        for (const std::string& p : patterns) {
            bytes.push_back(reinterpret_cast<const u8*>(p.data()));
            lengths.push_back(static_cast<u32>(p.size()));
        }
        ok = matcher.Build(bytes.data(), lengths.data(), static_cast<u32>(patterns.size()));
    }
    bool ok;
};

// The kinds this processor runs for the built set m.
std::vector<Kind> KindsHere(CQ7Matcher& m) {
    const Kind chosen = m.GetSkipKind();
    std::vector<Kind> kinds;
    for (Kind k : {Kind::kScalar, Kind::kSsse3, Kind::kAvx2, Kind::kAvx2Few})
        if (m.SetSkipKind(k)) kinds.push_back(k);
    m.SetSkipKind(chosen);
    return kinds;
}

const char* Name(Kind k) {
    return k == Kind::kScalar ? "scalar" : k == Kind::kSsse3 ? "ssse3" : k == Kind::kAvx2 ? "avx2" : "avx2 few";
}

// The number of distinct beginnings of a set: (first, second) pairs, or
// (first, any) for a pattern of one byte.
size_t Beginnings(const std::vector<std::string>& patterns) {
    std::set<std::string> distinct;
    for (const std::string& p : patterns) distinct.insert(p.size() == 1 ? p + "*any" : p.substr(0, 2));
    return distinct.size();
}

// Where the skip must stop: a position whose two bytes begin a pattern (or
// whose byte is a pattern of one byte), or the last position when its byte
// begins a pattern.
u64 ReferenceSkip(const std::vector<std::string>& patterns, std::string_view data, u64 i) {
    for (; i < data.size(); i++) {
        for (const std::string& p : patterns) {
            if (p[0] != data[i]) continue;
            if (p.size() == 1 || i + 1 == data.size() || p[1] == data[i + 1]) return i;
        }
    }
    return data.size();
}

// Every position where some pattern ends, with the lowest pattern index
// ending there.
std::map<u64, u32> ReferenceMatches(const std::vector<std::string>& patterns, std::string_view data) {
    std::map<u64, u32> ends;
    for (u32 k = 0; k < patterns.size(); k++) {
        const std::string& p = patterns[k];
        for (size_t at = data.find(p); at != std::string::npos; at = data.find(p, at + 1)) {
            auto [it, fresh] = ends.emplace(at + p.size(), k);
            if (!fresh && k < it->second) it->second = k;
        }
    }
    return ends;
}

// Runs the matcher over data in pieces cut at the given points, collecting
// every match the way the object scan does.
std::map<u64, u32> RunMatches(const CQ7Matcher& m, std::string_view data, const std::vector<u64>& cuts) {
    std::map<u64, u32> ends;
    const u8* bytes = reinterpret_cast<const u8*>(data.data());
    u32 state = CQ7Matcher::kStart;
    u64 from = 0;
    std::vector<u64> points = cuts;
    points.push_back(data.size());
    for (u64 to : points) {
        for (u64 at = from; at < to;) {
            u32 found;
            at += m.Run(bytes + at, to - at, &state, &found);
            if (found == CQ7Matcher::kNone) break;
            ends[at] = found;
        }
        from = to;
    }
    return ends;
}

// The skip stops exactly where a plain pair test says, from every start
// position of random bodies of lengths around one and two vector widths:
// candidates at every lane, at the last lane (its follower past the
// vector), at the last byte of the body, and runs of false starts.
TEST(Q7Matcher, SkipStopsWhereAPatternMayBegin) {
    std::mt19937 rng(1);
    for (const PatternSet& set : Sets()) {
        Built b(set.patterns);
        ASSERT_TRUE(b.ok) << set.what;
        // Bodies drawn from the patterns' own bytes, so that candidates and
        // near misses are dense, and from all byte values.
        std::string alphabet;
        for (const std::string& p : set.patterns) alphabet += p;
        for (Kind kind : KindsHere(b.matcher)) {
            ASSERT_TRUE(b.matcher.SetSkipKind(kind));
            for (size_t length : {size_t{0}, size_t{1}, size_t{2}, size_t{16}, size_t{17}, size_t{31}, size_t{32},
                                  size_t{33}, size_t{34}, size_t{65}, size_t{100}, size_t{127}, size_t{128},
                                  size_t{129}, size_t{130}, size_t{257}, size_t{300}}) {
                for (int round = 0; round < 6; round++) {
                    std::string data = RandomBytes(rng, length, 256);
                    // Sparse planted bytes from the patterns in the first
                    // rounds, dense in the later ones.
                    const unsigned every = round < 3 ? 29u : 3u;
                    for (size_t i = 0; i < length; i++)
                        if (rng() % every == 0) data[i] = alphabet[rng() % alphabet.size()];
                    const u8* bytes = reinterpret_cast<const u8*>(data.data());
                    for (u64 i = 0; i <= length; i++)
                        ASSERT_EQ(b.matcher.SkipToStart(bytes, i, length), ReferenceSkip(set.patterns, data, i))
                            << set.what << ", " << Name(kind) << ", length " << length << ", from " << i;
                }
            }
        }
    }
}

// Every occurrence of every pattern is reported at its end with the lowest
// index ending there, the same as memmem over all patterns finds: patterns
// planted at each offset around the vector boundaries (overlapping one
// another too), the body cut into pieces at random points, at the planted
// pattern's first and second byte, and one byte from the end.
TEST(Q7Matcher, FindsWhatAPlainSearchFinds) {
    std::mt19937 rng(2);
    for (const PatternSet& set : Sets()) {
        Built b(set.patterns);
        ASSERT_TRUE(b.ok) << set.what;
        for (Kind kind : KindsHere(b.matcher)) {
            ASSERT_TRUE(b.matcher.SetSkipKind(kind));
            for (u64 offset = 0; offset < 270; offset++) {
                std::string data = RandomBytes(rng, 300, 256);
                const std::string& planted = set.patterns[offset % set.patterns.size()];
                data.replace(offset, planted.size(), planted);
                // A second pattern overlapping the first one's end.
                const std::string& other = set.patterns[(offset * 7 + 1) % set.patterns.size()];
                data.replace(offset + planted.size() - 1, other.size(), other);
                const auto want = ReferenceMatches(set.patterns, data);
                ASSERT_FALSE(want.empty()) << set.what << " at " << offset;
                const std::vector<std::vector<u64>> cuttings = {
                    {}, {offset}, {offset + 1}, {data.size() - 1}, {offset % 17, 33 + offset % 40, 97, 129 + offset % 31}};
                for (const std::vector<u64>& cuts : cuttings)
                    ASSERT_EQ(RunMatches(b.matcher, data, cuts), want)
                        << set.what << ", " << Name(kind) << ", planted at " << offset << ", cut at "
                        << (cuts.empty() ? 0 : cuts[0]);
            }
            // Large random bodies: what turns up by chance is found alike.
            std::string data = RandomBytes(rng, 1 << 16, 256);
            EXPECT_EQ(RunMatches(b.matcher, data, {4095, 4096, 40000}), ReferenceMatches(set.patterns, data))
                << set.what << ", " << Name(kind);
        }
    }
}

// Bytes whose last one is the last of a mapped page, with an inaccessible
// page after it: a read past the end faults at once, where past the end of
// a string it would read the string's terminator unnoticed.
class GuardedBytes {
public:
    explicit GuardedBytes(size_t capacity) {
        m_page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        m_size = (capacity + m_page - 1) / m_page * m_page + m_page;
        void* map = mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        m_base = map == MAP_FAILED ? nullptr : static_cast<char*>(map);
        if (m_base && mprotect(m_base + m_size - m_page, m_page, PROT_NONE) != 0) {
            munmap(m_base, m_size);
            m_base = nullptr;
        }
    }
    ~GuardedBytes() {
        if (m_base) munmap(m_base, m_size);
    }
    bool Ok() const { return m_base != nullptr; }
    // data copied so that it ends at the guard page.
    std::string_view Place(const std::string& data) {
        char* at = m_base + m_size - m_page - data.size();
        memcpy(at, data.data(), data.size());
        return {at, data.size()};
    }

private:
    char* m_base = nullptr;
    size_t m_size = 0, m_page = 0;
};

// Random sets of one to five beginnings (so both the byte compare and the
// nibble tables), over alphabets of two to four byte values with 0x00, 0xff
// and 0x80 among them, so beginnings of two equal bytes, shared bytes and
// overlapping candidates are common; bodies of 0 to 300 bytes and of up to
// 5000 (past the skip's 2 KiB look-ahead) that end at an inaccessible
// page, with patterns planted at random, around 128-byte steps and cut off by
// the end, read in pieces cut at random. Every kind finds what a plain search
// finds, and never reads past the last byte.
TEST(Q7Matcher, RandomSetsAgreeWithAPlainSearchUpToAGuardPage) {
    std::mt19937 rng(3);
    GuardedBytes guarded(5000);
    ASSERT_TRUE(guarded.Ok());
    std::map<size_t, int> beginningsSeen;
    for (int round = 0; round < 800; round++) {
        const int letters = 2 + static_cast<int>(rng() % 3);
        std::string alphabet;
        for (int k = 0; k < letters; k++) {
            const unsigned pick = rng() % 4;
            alphabet += static_cast<char>(pick == 0 ? 0x00 : pick == 1 ? 0xff : pick == 2 ? 0x80 : rng() & 0xff);
        }
        std::vector<std::string> patterns;
        const int count = 1 + static_cast<int>(rng() % 5);
        for (int k = 0; k < count; k++) {
            const size_t length = rng() % 10 == 0 ? 1 : 2 + rng() % 5;
            std::string p;
            for (size_t j = 0; j < length; j++) p += alphabet[rng() % alphabet.size()];
            patterns.push_back(p);
        }
        Built b(patterns);
        ASSERT_TRUE(b.ok);
        beginningsSeen[Beginnings(patterns)]++;
        const size_t length = round % 2 ? rng() % 301 : rng() % 5001;
        // Random bytes, the alphabet's, or one filler byte with a few of them.
        std::string body(length, '\0');
        const unsigned mode = rng() % 3;
        const char filler = static_cast<char>(rng());
        for (char& c : body) {
            const bool letter = mode == 1 || rng() % 40 == 0;
            c = mode == 0 ? static_cast<char>(rng()) : letter ? alphabet[rng() % alphabet.size()] : filler;
        }
        // Planted near the end (cut off by it too), anywhere, and just
        // before a 128-byte step.
        for (int k = 0; length > 0 && k < 4; k++) {
            const std::string& p = patterns[rng() % patterns.size()];
            const size_t near = k == 0   ? length - 1 - rng() % std::min<size_t>(length, 8)
                                : k == 1 ? rng() % length
                                         : rng() % length / 128 * 128;
            const size_t back = rng() % 3;
            const size_t at = near >= back ? near - back : near;
            body.replace(at, std::min(p.size(), length - at), p.substr(0, length - at));
        }
        std::vector<u64> cuts;
        for (int k = 0; length > 0 && k < static_cast<int>(rng() % 4); k++) cuts.push_back(rng() % length);
        std::sort(cuts.begin(), cuts.end());
        const std::string_view data = guarded.Place(body);
        const auto want = ReferenceMatches(patterns, data);
        for (Kind kind : KindsHere(b.matcher)) {
            ASSERT_TRUE(b.matcher.SetSkipKind(kind));
            ASSERT_EQ(RunMatches(b.matcher, data, cuts), want) << "round " << round << ", " << Name(kind);
            const u64 from = length ? rng() % length : 0;
            ASSERT_EQ(b.matcher.SkipToStart(reinterpret_cast<const u8*>(data.data()), from, length),
                      ReferenceSkip(patterns, data, from))
                << "round " << round << ", " << Name(kind) << ", from " << from;
        }
    }
    for (size_t n = 1; n <= 5; n++) EXPECT_GT(beginningsSeen[n], 0) << n << " beginnings never drawn";
}

// A set of at most four beginnings, all of two bytes or more, is skipped
// with the byte compare wherever the processor has AVX2 (the fast path the
// proxy's own database and the benchmarks take); one with more, or with a
// pattern of one byte, keeps the nibble tables.
TEST(Q7Matcher, FewBeginningsTakeTheByteCompare) {
    CQ7Matcher probe;
    if (!probe.SetSkipKind(Kind::kAvx2)) GTEST_SKIP() << "no AVX2 here";
    for (const PatternSet& set : Sets()) {
        Built b(set.patterns);
        ASSERT_TRUE(b.ok) << set.what;
        bool oneByte = false;
        for (const std::string& p : set.patterns) oneByte |= p.size() == 1;
        const bool few = Beginnings(set.patterns) <= CQ7Matcher::kFewPairs && !oneByte;
        EXPECT_EQ(b.matcher.GetSkipKind(), few ? Kind::kAvx2Few : Kind::kAvx2) << set.what;
    }
}

} // namespace
