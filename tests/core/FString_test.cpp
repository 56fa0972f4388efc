/*
 * Tests the strings FString and FString_G: how buffers grow, what happens when memory runs out,
 * content changes, comparison, pattern matching, search, number parsing and formatted output. The
 * fixture gives each test its own WordPool, and a FailingStringHeap object in an inner block
 * brings on the allocation failures. Expected values come from tables or from the C and C++
 * libraries, such as strncasecmp, fnmatch, strtol and std::string. The last part runs random
 * operations on strings and std::string models side by side and compares them after each step.
 */
#include "core/strings/FString.h"

#include <gtest/gtest.h>

#include <fnmatch.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "FailingStringHeap.h"
#include "core/strings/WordPool.h"

namespace {

constexpr u32 kNoPosition = FString::kNotFound;

std::string StringText(const FString& s) {
    return std::string(reinterpret_cast<const char*>(s.Data()), s.Length());
}

// Builds by Append(), so an empty text gives a string without a buffer, while Assign() would make
// one.
FString MakeString(const std::string& text) {
    FString s;
    s.Append(text.data(), static_cast<u32>(text.size()));
    return s;
}

// Every test runs on a fresh pool of its own, so that block layouts and
// counts do not depend on what earlier tests left in the thread's pool.
class FStringTest : public ::testing::Test {
protected:
    // The thread's former pool is kept in m_saved and put back in TearDown(), before the fixture's
    // members and with them m_pool are destroyed. Strings local to a test body are gone by then,
    // so they give their blocks back while m_pool is still the thread's pool.
    void SetUp() override { SetThreadStringPool(&m_saved, m_pool.get()); }
    void TearDown() override { RestoreThreadStringPool(m_saved); }

    std::unique_ptr<WordPool> m_pool = std::make_unique<WordPool>();
    WordPool* m_saved = nullptr;
};

// Records every call of slot 0, the way a derived string of another subsystem
// would see them.
template <class Base>
class Recording : public Base {
public:
    // Records the call before passing it on, so length is the value from before the growth and a
    // call that throws is recorded too.
    void SetCapacity(u32 n) override {
        calls.push_back({this->Length(), n});
        Base::SetCapacity(n);
    }
    struct Call {
        u32 length;
        u32 n;
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
};

// --- Growth ---

TEST_F(FStringTest, NewStringHasNoBufferAndAppendOfNothingKeepsItSo) {
    FString s;
    EXPECT_EQ(s.Data(), nullptr);
    EXPECT_STREQ(s.CStr(), "");
    EXPECT_EQ(s.FindChar(0, 0), kNoPosition);
    s.Append("x", 0);
    EXPECT_EQ(s.Data(), nullptr);
    EXPECT_EQ(m_pool->WordsInUse(), 0);
    s.Assign("x", 0);  // assignment always makes a buffer
    EXPECT_EQ(s.Capacity(), 16u);
    EXPECT_STREQ(s.CStr(), "");
}

TEST_F(FStringTest, SmallStringsGrowInSixteenByteSteps) {
    struct Case {
        u32 assignLen;
        // The capacity is the length plus one byte for the final zero, rounded up to a multiple of
        // 16. Length 15 needs 16 bytes and fits; length 16 needs 17 and gets 32.
        u32 cap;
    } cases[] = {{0, 16}, {1, 16}, {14, 16}, {15, 16}, {16, 32}, {31, 32}, {32, 48}, {4079, 4080}};
    std::string bytes(5000, 'q');
    for (const Case& c : cases) {
        FString s;
        s.Assign(bytes.data(), c.assignLen);
        EXPECT_EQ(s.Capacity(), c.cap) << "assign " << c.assignLen;
    }
    FString s;
    s.Assign(bytes.data(), 15);
    s.AppendChar('x');
    EXPECT_EQ(s.Capacity(), 32u);
}

TEST_F(FStringTest, ByteByByteAppendCallsSlotZeroAtTheRuleLengths) {
    u64 allocs = FString::AllocCount();
    u64 reallocs = FString::ReallocCount();
    Recording<FString> s;
    const u8* first = nullptr;
    for (int i = 0; i < 50; ++i) {
        s.AppendChar(static_cast<u8>('a' + i % 26));
        if (i == 0) first = s.Data();
        // This append asked for 16 bytes while the string already had 16, the {14, 16} entry
        // below, and such a request must not move the buffer.
        if (i == 14) {
            EXPECT_EQ(s.Data(), first);  // same size: same block
        }
    }
    using Call = Recording<FString>::Call;
    // A call comes as soon as the new length plus the zero reaches the capacity, not only when it
    // passes it. At length 14 that is 14 + 1 + 1 = 16, so 16 is asked for again; at 15 it is 17,
    // which rounds up to 32. The same pair repeats at 30 and 31, and at 46 and 47.
    std::vector<Call> want = {{0, 16}, {14, 16}, {15, 32}, {30, 32}, {31, 48}, {46, 48}, {47, 64}};
    EXPECT_EQ(s.calls, want);
    // The calls that kept the capacity still count as reallocations.
    EXPECT_EQ(FString::AllocCount(), allocs + 1);
    EXPECT_EQ(FString::ReallocCount(), reallocs + 6);
}

TEST_F(FStringTest, LongStringsGrowGeometricallyAndKeepTheInvariants) {
    Recording<FString> s;
    u32 len = 1 << 20;
    for (u32 i = 0; i < len; ++i) {
        s.AppendChar(static_cast<u8>(i));
        ASSERT_GE(s.Capacity(), s.Length() + 1);
    }
    // 16-byte steps up to 4 KiB (about 2 x 256 calls), then a factor of 1.5.
    EXPECT_LT(s.calls.size(), 600u);
    for (const auto& c : s.calls) EXPECT_EQ(c.n % 16, 0u);
    // Samples the contents after the many moves. A step of 4099 shifts the expected byte by 3 each
    // time, since 4099 is 16 x 256 + 3, so a misplaced block would show.
    for (u32 i = 0; i < len; i += 4099) ASSERT_EQ(s.Data()[i], static_cast<u8>(i));
}

TEST_F(FStringTest, AppendCountersRiseOnFirstAllocationAndOnGrowth) {
    // The counters belong to the class and not to one string, so the test compares with their
    // starting values instead of fixed numbers.
    u64 allocs = FString::AllocCount();
    u64 reallocs = FString::ReallocCount();
    FString s;
    s.AppendChar('a');
    EXPECT_EQ(FString::AllocCount(), allocs + 1);
    // Forty bytes in one call are a single growth: the room is made once for the full new length,
    // not byte by byte.
    s.Append(std::string(40, 'b').data(), 40);
    EXPECT_EQ(FString::ReallocCount(), reallocs + 1);
}

TEST_F(FStringTest, FailedGrowthThrowsAndLeavesTheString) {
    FString big;  // fills the arena so that growth must go to the C heap
    big.Assign(std::string(65000, 'z').data(), 65000);
    FString s = MakeString("keep me");
    const u8* before = s.Data();
    u32 cap = s.Capacity();
    {
        // The inner block ends the life of the failing heap before the checks, so the append of
        // "!" below shows that the string can still be used after the exception.
        FailingStringHeap failing;
        EXPECT_THROW(s.Append(std::string(1000, 'x').data(), 1000), FX_NoMem);
    }
    EXPECT_EQ(StringText(s), "keep me");
    EXPECT_EQ(s.Data(), before);
    EXPECT_EQ(s.Capacity(), cap);
    s.Append("!", 1);
    EXPECT_EQ(StringText(s), "keep me!");
}

TEST_F(FStringTest, FailedHeapGrowthOfFString_GLeavesTheString) {
    FString_G g;
    g.AssignCStr("heap text");
    {
        FailingStringHeap failing;
        EXPECT_THROW(g.SetCapacity(0xFFFFFFF0u), FX_NoMem);
        EXPECT_THROW(g.Append(std::string(100, 'x').data(), 100), FX_NoMem);
    }
    EXPECT_EQ(StringText(g), "heap text");
    EXPECT_EQ(g.Capacity(), 16u);
    // A length that cannot fit in 32 bits is refused before any allocation.
    EXPECT_THROW(g.AppendBytes(g.Data(), 0xFFFFFFFFu), FX_NoMem);
    EXPECT_EQ(StringText(g), "heap text");
}

TEST_F(FStringTest, AppendingTheStringToItselfSurvivesTheMove) {
    FString s = MakeString("abcdefghij");
    FString other = MakeString("x");  // in use behind s: growth must move s
    // The source lies in the very buffer that growth replaces, so the old bytes must stay readable
    // until they are copied. Six doublings turn 10 bytes into 640.
    for (int i = 0; i < 6; ++i) s.Append(s.Data(), s.Length());
    std::string want = "abcdefghij";
    for (int i = 0; i < 6; ++i) want += want;
    EXPECT_EQ(StringText(s), want);
    // Here source and target overlap within one buffer: the four bytes at index 3 move to the
    // front.
    s.Assign(s.Data() + 3, 4);
    EXPECT_EQ(StringText(s), "defg");

    FString_G g;
    g.AssignCStr("0123456789");
    for (int i = 0; i < 6; ++i) g.AppendBytes(g.Data(), g.Length());
    EXPECT_EQ(g.Length(), 640u);
    // Looks at the last of the 64 copies, which starts at 640 - 10 = 630.
    EXPECT_EQ(std::memcmp(g.Data() + 630, "0123456789", 10), 0);
}

// --- Content operations ---

TEST_F(FStringTest, SetCStrAndAssignFStringEmptyByKind) {
    FString s = MakeString("abc");
    // For FString, null and "" both give the buffer back, unlike Assign() with length 0, which
    // leaves an empty string with a buffer.
    s.SetCStr(nullptr);
    EXPECT_EQ(s.Data(), nullptr);
    s.SetCStr("xy");
    EXPECT_EQ(StringText(s), "xy");
    s.SetCStr("");
    EXPECT_EQ(s.Data(), nullptr);

    FString_G g;
    g.AssignCStr("abc");
    FString empty;
    g.AssignFString(empty);  // FString_G keeps its buffer
    EXPECT_EQ(g.Length(), 0u);
    EXPECT_NE(g.Data(), nullptr);
    EXPECT_STREQ(g.CStr(), "");
    s.AssignCStr("pool");
    g.AssignFString(s);
    EXPECT_STREQ(g.CStr(), "pool");
}

TEST_F(FStringTest, PiecesMoveAndCut) {
    FString s = MakeString("Hello, world");
    char out[16] = {};
    // The arguments are target, start and count. The count is cut to what is left, 12 - 7 = 5, and
    // a start at the very end copies nothing.
    EXPECT_EQ(s.CopyOut(out, 7, 100), 5u);
    EXPECT_EQ(std::string(out, 5), "world");
    EXPECT_EQ(s.CopyOut(out, 12, 3), 0u);
    EXPECT_EQ(s.CopyOut(out, 0, 0), 0u);

    FString sub = FString::SubString(s, 0, 5);
    EXPECT_EQ(StringText(sub), "Hello");
    // ExtractSubstring() also removes the piece from its source, which SubString() leaves alone;
    // the shorter s is what the cuts below work on.
    FString ex = FString::ExtractSubstring(s, 5, 2);
    EXPECT_EQ(StringText(ex), ", ");
    EXPECT_EQ(StringText(s), "Helloworld");
    s.CutLeft(2);
    EXPECT_EQ(StringText(s), "lloworld");
    s.CutRight(3);
    EXPECT_EQ(StringText(s), "llowo");
    s.DeleteAt(0);
    s.DeleteAt(3);
    EXPECT_EQ(StringText(s), "low");

    FString moved;
    // The buffer changes hands: the source ends up with neither buffer nor capacity. The copy made
    // afterwards must have a buffer of its own.
    moved.MoveFrom(s);
    EXPECT_EQ(StringText(moved), "low");
    EXPECT_EQ(s.Data(), nullptr);
    EXPECT_EQ(s.Capacity(), 0u);
    FString copy = moved;
    EXPECT_EQ(StringText(copy), "low");
    EXPECT_NE(copy.Data(), moved.Data());
}

TEST_F(FStringTest, CStrWritesTheZeroAfterZeroBytes) {
    FString s;
    s.Append("a\0b", 3);
    const char* c = s.CStr();
    // Compares four bytes with memcmp, because a C string comparison would stop at the zero in the
    // middle and miss the one that CStr() puts at the end.
    EXPECT_EQ(std::memcmp(c, "a\0b\0", 4), 0);
    EXPECT_EQ(s.Length(), 3u);
}

TEST_F(FStringTest, FString_GEmptyKeepsItsBufferAndCrossesThreads) {
    auto g = std::make_unique<FString_G>();
    g->AssignCStr("made here");
    const u8* buf = g->Data();
    g->Empty();
    EXPECT_EQ(g->Data(), buf);
    EXPECT_EQ(g->Length(), 0u);
    g->AssignCStr("handed over");
    // The buffer lies outside this thread's pool, which is what lets another thread grow and free
    // it.
    EXPECT_FALSE(m_pool->Contains(g->Data()));
    // The lambda owns the string and is mutable so that it can change and release it. Growth and
    // destruction both take place on the new thread, and join() waits for them before the fixture
    // is torn down.
    std::thread([g = std::move(g)]() mutable {
        EXPECT_STREQ(g->CStr(), "handed over");
        g->Append(std::string(200, 'y').data(), 200);
        g.reset();
    }).join();
}

// --- Comparison ---

TEST_F(FStringTest, CompareOrdersBytesThenLengths) {
    // In nocase, case folding only decides whether two bytes differ; the order then comes from the
    // bytes as they stand. "Zeta" against "alpha" gives -1 because 'Z' is 90 and 'a' is 97,
    // although z follows a in the alphabet. Bytes count as unsigned, so 0xE9 is greater than 'a',
    // and a string that is a prefix of the other is the smaller one.
    struct Case {
        const char* a;
        const char* b;
        int cmp;
        int nocase;
    } cases[] = {
        {"abc", "abc", 0, 0},     {"abc", "ABC", 1, 0},     {"ab", "ABC", 1, -1},
        {"B", "a", -1, -1},       {"a", "B", 1, 1},         {"", "", 0, 0},
        {"", "a", -1, -1},        {"a", "", 1, 1},          {"abd", "abc", 1, 1},
        {"\xe9", "a", 1, -1},     {"a", "\xe9", -1, 1},     {"[", "a", -1, -1},
        {"Zeta", "alpha", -1, -1}, {"alpha", "ZETA", 1, 1},
    };
    for (const Case& c : cases) {
        FString s = MakeString(c.a);
        u32 n = static_cast<u32>(std::strlen(c.b));
        EXPECT_EQ(s.Compare(c.b, n), c.cmp) << '"' << c.a << "\" vs \"" << c.b << '"';
        EXPECT_EQ(s.CompareNoCase(c.b, n), c.nocase) << '"' << c.a << "\" vs \"" << c.b << '"';
        EXPECT_EQ(s.Equals(c.b), c.cmp == 0);
    }
}

TEST_F(FStringTest, CompareNoCaseAgreesWithStrncasecmpOnEquality) {
    std::mt19937 rng(7);
    // The characters next to the letter ranges, '@', '[', '`' and '{', would show a folding range
    // that is one too wide, and the two high bytes must not be folded.
    const char alphabet[] = "aAbBzZ[`@{\x80\xff";
    for (int i = 0; i < 3000; ++i) {
        std::string a, b;
        for (u32 n = rng() % 5; n; --n) a += alphabet[rng() % (sizeof alphabet - 1)];
        for (u32 n = rng() % 5; n; --n) b += alphabet[rng() % (sizeof alphabet - 1)];
        FString s = MakeString(a);
        // Only equality is compared with strncasecmp, since that function orders by folded bytes
        // and CompareNoCase() by the bytes as they stand. Lengths are checked first because
        // CompareNoCase() must also tell a prefix from the whole.
        bool same = a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
        int got = s.CompareNoCase(b.data(), static_cast<u32>(b.size()));
        ASSERT_EQ(got == 0, same) << a << " / " << b;
        // Antisymmetric wherever the strings differ.
        FString t = MakeString(b);
        ASSERT_EQ(t.CompareNoCase(a.data(), static_cast<u32>(a.size())), -got) << a << " / " << b;
    }
}

TEST_F(FStringTest, CompareAtChecksTheRangeFirst) {
    FString s = MakeString("Content-Type: text");
    // The arguments are text, length and position. A range that runs past the end gives -1 without
    // saying which side is smaller: below, 14 + 5 = 19 is more than the 18 bytes of s. Position 18
    // with length 0 is still in range.
    EXPECT_EQ(s.CompareAt("Type", 4, 8), 0);
    EXPECT_EQ(s.CompareAt("type", 4, 8), -1);
    EXPECT_EQ(s.CompareAt("text!", 5, 14), -1);  // past the end
    EXPECT_EQ(s.CompareNoCaseAt("TYPE", 4, 8), 0);
    EXPECT_EQ(s.CompareNoCaseAt("TEXT", 4, 14), 0);
    EXPECT_EQ(s.CompareNoCaseAt("text!", 5, 14), -1);
    EXPECT_EQ(s.CompareNoCaseAt("TYPA", 4, 8), 1);   // 'A' <= 'e'
    EXPECT_EQ(s.CompareNoCaseAt("TYPz", 4, 8), -1);  // 'z' > 'e'
    EXPECT_EQ(s.CompareAt("", 0, 18), 0);
}

TEST_F(FStringTest, MatchPatternNoCaseCases) {
    // The pattern must cover the text from pos to its end, so "ab" does not match "abc". Only the
    // star is special; a question mark stands for itself, and an empty pattern matches just an
    // empty rest.
    struct Case {
        const char* text;
        const char* pattern;
        u32 pos;
        bool match;
    } cases[] = {
        {"report.txt", "*.TXT", 0, true},   {"report.txt", "*.tx", 0, false},
        {"report.txt", "r*o*t", 0, true},   {"report.txt", "", 0, false},
        {"", "", 0, true},                  {"", "*", 0, true},
        {"", "**", 0, true},                {"abc", "abc", 0, true},
        {"abc", "ab", 0, false},            {"abc", "abcd", 0, false},
        {"abc", "a?c", 0, false},           {"a?c", "A?C", 0, true},
        {"xxreport.txt", "REPORT*", 2, true}, {"abc", "", 3, true},
        {"aaa", "*a*a*a*", 0, true},        {"aa", "*a*a*a*", 0, false},
        {"mississippi", "m*iss*ppi", 0, true}, {"mississippi", "m*iss*ppx", 0, false},
    };
    for (const Case& c : cases) {
        FString s = MakeString(c.text);
        EXPECT_EQ(s.MatchPatternNoCase(c.pattern, static_cast<u32>(std::strlen(c.pattern)), c.pos),
                  c.match)
            << '"' << c.text << "\" ~ \"" << c.pattern << "\" at " << c.pos;
    }
}

TEST_F(FStringTest, MatchPatternAgreesWithFnmatch) {
    std::mt19937 rng(99);
    const char textChars[] = "abAB.";
    // Leaves out '?' and '[', which fnmatch treats as special. The star is there twice, so about
    // two in seven pattern characters are stars.
    const char patChars[] = "abAB.**";
    for (int i = 0; i < 20000; ++i) {
        std::string text, pat;
        for (u32 n = rng() % 9; n; --n) text += textChars[rng() % (sizeof textChars - 1)];
        for (u32 n = rng() % 7; n; --n) pat += patChars[rng() % (sizeof patChars - 1)];
        FString s = MakeString(text);
        bool want = fnmatch(pat.c_str(), text.c_str(), FNM_CASEFOLD) == 0;
        ASSERT_EQ(s.MatchPatternNoCase(pat.data(), static_cast<u32>(pat.size()), 0), want)
            << '"' << text << "\" ~ \"" << pat << '"';
    }
}

TEST_F(FStringTest, MatchPatternWithManyStarsStaysFast) {
    std::string text(200000, 'a');
    FString s = MakeString(text);
    // Without a 'b' in the text the match can only fail at the very end, so a matcher that tried
    // other places for the eight 'a' parts would repeat its work for each combination.
    const char pattern[] = "*a*a*a*a*a*a*a*a*b";
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.MatchPatternNoCase(pattern, sizeof pattern - 1, 0));
    // One changed last byte turns the failure into a match, which also needs case folding. s holds
    // its own copy and is not affected.
    text.back() = 'B';
    FString t = MakeString(text);
    EXPECT_TRUE(t.MatchPatternNoCase(pattern, sizeof pattern - 1, 0));
    // A backtracking matcher needs hours here; a generous bound for a loaded
    // machine under the sanitizers.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// --- Search ---

TEST_F(FStringTest, SearchEdgeCases) {
    FString s = MakeString("abcabcABC");
    FString empty;
    EXPECT_EQ(s.FindChar(0, 'c'), 2u);
    EXPECT_EQ(s.FindChar(3, 'c'), 5u);
    EXPECT_EQ(s.FindChar(9, 'a'), kNoPosition);
    EXPECT_EQ(s.Find(1, "abc", 3), 3u);
    // An empty search text is not found anywhere, whereas std::string::find reports the start
    // position. RunModel skips empty search texts for this reason.
    EXPECT_EQ(s.Find(0, "", 0), kNoPosition);
    EXPECT_EQ(s.Find(7, "BCx", 3), kNoPosition);
    EXPECT_EQ(empty.Find(0, "a", 1), kNoPosition);
    EXPECT_EQ(s.FindCharNoCase(0, 'Z'), kNoPosition);
    EXPECT_EQ(empty.FindCharNoCase(0, 'a'), kNoPosition);
    EXPECT_EQ(s.FindCharNoCase(3, 'C'), 5u);
    EXPECT_EQ(s.FindNoCase(4, "ABC", 3), 6u);
    EXPECT_EQ(s.FindFirstOf(0, "xC", 2), 8u);
    EXPECT_EQ(s.FindFirstOf(0, "", 0), kNoPosition);
    EXPECT_EQ(s.ReverseFindChar(100, 'a'), 3u);  // an index past the end starts at the last byte
    EXPECT_EQ(s.ReverseFindChar(2, 'a'), 0u);
    EXPECT_EQ(empty.ReverseFindChar(5, 'a'), kNoPosition);
    EXPECT_EQ(s.ReverseFind(100, "abc", 3), 3u);
    // The index limits where a match may begin, not where it ends: the match at 0 reaches up to
    // byte 2.
    EXPECT_EQ(s.ReverseFind(2, "abc", 3), 0u);
    EXPECT_EQ(s.ReverseFind(100, "abcabcABCx", 10), kNoPosition);
    EXPECT_EQ(s.ReverseFind(100, "", 0), kNoPosition);
    EXPECT_EQ(s.ReverseFindCharNoCase(100, 'a'), 6u);
    EXPECT_EQ(s.ReverseFindNoCase(100, "bc", 2), 7u);
    EXPECT_EQ(s.CountOccurrences("abc", 3), 2u);
    // Matches do not overlap: in "aaaa" they begin at 0 and 2, which gives 2 and not 3.
    EXPECT_EQ(MakeString("aaaa").CountOccurrences("aa", 2), 2u);
    EXPECT_EQ(MakeString("a").CountOccurrences("aa", 2), 0u);
}

// --- Numbers ---

TEST_F(FStringTest, ToIntCases) {
    // Parsing stops at the first character that is no digit of the base, so "19" in base 8 is 1.
    // One leading minus is taken, but a plus or a blank gives 0, unlike strtol. Values too large
    // for 32 bits wrap: 4294967297 is 2^32 + 1 and gives 1.
    struct Case {
        const char* text;
        u32 base;
        i32 value;
    } cases[] = {
        {"", 10, 0},         {"7f", 16, 127},         {"1.5.3", 10, 1},     {"+5", 10, 0},
        {"12.9", 10, 12},    {"-ff", 16, -255},       {"z", 36, 35},        {"Z", 36, 35},
        {"19", 8, 1},        {"1-2", 10, 1},          {"--1", 10, 0},       {" 1", 10, 0},
        {"101", 2, 5},       {"4294967297", 10, 1},   {"-2147483648", 10, INT32_MIN},
        {".5", 10, 0},       {"3.99x7", 10, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MakeString(c.text).ToInt(c.base), c.value) << '"' << c.text << "\" base " << c.base;
    }
}

TEST_F(FStringTest, ToIntAgreesWithStrtolInRange) {
    std::mt19937 rng(3);
    for (int i = 0; i < 2000; ++i) {
        u32 base = 2 + rng() % 35;
        // Covers the full 32-bit range. The next line widens to 64 bits before negating, because
        // the magnitude of INT32_MIN, 2147483648, does not fit in an i32.
        i32 v = static_cast<i32>(rng());
        // Produce the text with strtol's inverse: digits of |v| in the base.
        u64 mag = v < 0 ? -static_cast<i64>(v) : v;
        std::string digits;
        // The loop runs at least once, so the value 0 gives the text "0" and not an empty one.
        do {
            digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[mag % base]);
            mag /= base;
        } while (mag);
        std::string text = (v < 0 ? "-" : "") + digits;
        ASSERT_EQ(MakeString(text).ToInt(base), static_cast<i32>(std::strtol(text.c_str(), nullptr, base)))
            << text << " base " << base;
    }
}

// --- Formatted output ---

TEST_F(FStringTest, AppendFormatMatchesTheCLibraryAndEndsWithAZero) {
    FString s = MakeString("n=");
    char want[64];
    std::snprintf(want, sizeof want, "n=%d %s %5.2f|%-4x|", -42, "txt", 3.14159, 255u);
    // The return value counts only the appended bytes, so the two of "n=" are taken off the
    // expected length.
    EXPECT_EQ(s.AppendFormat("%d %s %5.2f|%-4x|", -42, "txt", 3.14159, 255u), std::strlen(want) - 2);
    EXPECT_EQ(StringText(s), want);
    // Reads the byte directly, because CStr() would write the zero itself and hide a missing one.
    EXPECT_EQ(s.Data()[s.Length()], 0);
    s.Format("%s", "again");
    EXPECT_EQ(StringText(s), "again");
}

TEST_F(FStringTest, LongFormattedAppendsTakeTheHeapPathAndAreCutAt65535) {
    struct Case {
        u32 size;
        u32 appended;
    } cases[] = {{4094, 4094}, {4095, 4095}, {5000, 5000}, {65535, 65535}, {70000, 65535}};
    for (const Case& c : cases) {
        std::string arg(c.size, 'x');
        // Puts varying letters into the run of 'x', so that a shifted or repeated piece of the
        // output shows up.
        for (u32 i = 0; i < c.size; i += 97) arg[i] = static_cast<char>('a' + i % 26);
        FString s = MakeString("<");
        EXPECT_EQ(s.AppendFormat("%s", arg.c_str()), c.appended) << c.size;
        // The limit of 65535 holds for the appended part alone; the "<" that was already there
        // comes on top of it.
        EXPECT_EQ(s.Length(), c.appended + 1) << c.size;
        std::string want = "<";
        want.append(arg, 0, c.appended);
        EXPECT_EQ(StringText(s), want) << c.size;
        EXPECT_EQ(s.Data()[s.Length()], 0) << c.size;
        EXPECT_GE(s.Capacity(), s.Length() + 1);
    }
}

TEST_F(FStringTest, FormatScratchFailureThrowsNoMem) {
    std::string arg(5000, 'x');
    FString s = MakeString("keep");
    {
        FailingStringHeap failing;
        // The exception must come before s is touched: neither a partial result nor a changed
        // length may be left behind.
        EXPECT_THROW(s.AppendFormat("%s", arg.c_str()), FX_NoMem);
    }
    EXPECT_EQ(StringText(s), "keep");
}

TEST_F(FStringTest, AppendFormatChecksIntactNeighbours) {
    // The checked header after the buffer belongs to an in-use block, to the
    // free rest of the arena, or does not exist (the last block).
    FString a, b;
    a.AppendFormat("%s", "first");
    b.AppendFormat("%s", "second");
    a.AppendFormat("%d", 1);
    b.AppendFormat("%d", 2);
    EXPECT_EQ(StringText(a), "first1");
    EXPECT_EQ(StringText(b), "second2");
    // a and b take 2 x (4 + 1) words; a capacity of 65488 bytes (16372
    // words) takes the remaining 16373 whole: the arena's last block.
    FString last;
    std::string fill(65472, 'l');
    // 65472 bytes plus the zero round up to 65488, which is 16372 words of 4 bytes. The size in
    // the header counts the header word too, hence 16373.
    last.Assign(fill.data(), 65472);
    ASSERT_EQ(last.Capacity(), 65488u);
    ASSERT_EQ(m_pool->HeaderOf(last.Data()), WordPool::kInUse | 16373);
    // The three bytes still fit, 65475 + 1 against 65488, so the string stays in the last block
    // while the format call checks its surroundings.
    last.AppendFormat("%s", "end");
    EXPECT_EQ(StringText(last), fill + "end");
}

// --- A model test against std::string ---

template <class S>
void RunModel(u32 seed) {
    // Runs 20000 random steps on five strings and five std::string models. The seed is fixed, so a
    // failure comes back at the same step number.
    std::mt19937 rng(seed);
    const char alphabet[] = "abcAB.*";
    auto randomText = [&](u32 maxLen) {
        std::string t;
        for (u32 n = rng() % (maxLen + 1); n; --n) t += alphabet[rng() % (sizeof alphabet - 1)];
        return t;
    };
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    auto lower = [](std::string t) {
        for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return t;
    };
    auto toPos = [](size_t p) { return p == std::string::npos ? kNoPosition : static_cast<u32>(p); };

    constexpr int kStrings = 5;
    S strings[kStrings];
    std::string model[kStrings];
    for (int step = 0; step < 20000; ++step) {
        int k = rng() % kStrings;
        S& s = strings[k];
        std::string& m = model[k];
        // Most texts have at most 12 characters, so that searches and patterns often match; about
        // one in eight may have up to 300, which forces growth.
        std::string t = randomText(rng() % 8 == 0 ? 300 : 12);
        u32 tl = static_cast<u32>(t.size());
        // pos may equal the length, so the position just past the last byte is tried as well.
        u32 pos = m.empty() ? 0 : rng() % (m.size() + 1);
        switch (rng() % 16) {
        case 0: s.Assign(t.data(), tl); m = t; break;
        case 1:
        case 2: s.Append(t.data(), tl); m += t; break;
        case 3: s.AppendChar(static_cast<u8>(t.empty() ? 'q' : t[0])); m += t.empty() ? 'q' : t[0]; break;
        case 4: s.CutLeft(pos); m.erase(0, pos); break;
        case 5: s.CutRight(pos); m.resize(m.size() - pos); break;
        case 6:
            if (!m.empty()) {
                u32 at = rng() % m.size();
                s.DeleteAt(at);
                m.erase(at, 1);
            }
            break;
        case 7: {
            u32 n = static_cast<u32>(rng() % (m.size() - pos + 1));
            FString ex = FString::ExtractSubstring(s, pos, n);
            ASSERT_EQ(StringText(ex), m.substr(pos, n));
            m.erase(pos, n);
            break;
        }
        case 8: {
            int j = rng() % kStrings;
            // Moving a string into itself is left out, and such a step changes nothing. Case 10
            // does not exclude j == k, so assigning a string to itself is tested.
            if (j != k) {
                s.MoveFrom(strings[j]);
                m = model[j];
                // The source is empty after the move, so its model must be too. The check at the
                // end of the step looks only at strings[k]; a wrong strings[j] shows when a later
                // step uses it.
                model[j].clear();
            }
            break;
        }
        case 9: s.Empty(); m.clear(); break;
        case 10: {
            int j = rng() % kStrings;
            s.AssignFString(strings[j]);
            m = model[j];
            break;
        }
        case 11:
            if (tl) {
                ASSERT_EQ(s.Find(pos, t.data(), tl), toPos(pos < m.size() ? m.find(t, pos) : std::string::npos));
                ASSERT_EQ(s.FindNoCase(pos, t.data(), tl),
                          toPos(pos < m.size() ? lower(m).find(lower(t), pos) : std::string::npos));
                // Reaches up to two past the length, where a backward search has to start at the
                // last possible place, as rfind does.
                u32 idx = rng() % (m.size() + 3);
                ASSERT_EQ(s.ReverseFind(idx, t.data(), tl), toPos(tl <= m.size() ? m.rfind(t, idx) : std::string::npos));
                ASSERT_EQ(s.ReverseFindNoCase(idx, t.data(), tl),
                          toPos(tl <= m.size() ? lower(m).rfind(lower(t), idx) : std::string::npos));
                u32 count = 0;
                // Goes on behind each match, p + tl, to count without overlaps as
                // CountOccurrences() does.
                for (size_t p = m.find(t); p != std::string::npos; p = m.find(t, p + tl)) ++count;
                ASSERT_EQ(s.CountOccurrences(t.data(), tl), count);
                ASSERT_EQ(s.FindFirstOf(pos, t.data(), tl), toPos(pos < m.size() ? m.find_first_of(t, pos) : std::string::npos));
            }
            break;
        case 12: {
            u8 c = static_cast<u8>(alphabet[rng() % (sizeof alphabet - 1)]);
            u32 idx = rng() % (m.size() + 3);
            ASSERT_EQ(s.FindChar(pos, c), toPos(pos < m.size() ? m.find(char(c), pos) : std::string::npos));
            ASSERT_EQ(s.FindCharNoCase(pos, c),
                      toPos(pos < m.size() ? lower(m).find(char(std::tolower(c)), pos) : std::string::npos));
            ASSERT_EQ(s.ReverseFindChar(idx, c), toPos(m.rfind(char(c), idx)));
            ASSERT_EQ(s.ReverseFindCharNoCase(idx, c), toPos(lower(m).rfind(char(std::tolower(c)), idx)));
            break;
        }
        case 13: {
            int cmp = s.Compare(t.data(), tl);
            int want = m.compare(t);
            // std::string::compare may return a number of any size, so it is reduced to -1, 0 or 1
            // before the comparison.
            ASSERT_EQ(cmp, (want > 0) - (want < 0));
            ASSERT_EQ(s.CompareAt(t.data(), tl, pos),
                      pos + tl > m.size() ? -1 : [&] { int r = m.compare(pos, tl, t); return (r > 0) - (r < 0); }());
            break;
        }
        case 14: {
            // The random text t is the pattern here. Stars in m are plain text, and the alphabet
            // has no '?', '[' or backslash, on whose meaning the two matchers could differ.
            bool want = fnmatch(t.c_str(), m.substr(pos).c_str(), FNM_CASEFOLD) == 0;
            ASSERT_EQ(s.MatchPatternNoCase(t.data(), tl, pos), want) << m << " ~ " << t;
            break;
        }
        case 15: {
            FString sub = FString::SubString(s, pos, static_cast<u32>(m.size() - pos));
            ASSERT_EQ(StringText(sub), m.substr(pos));
            break;
        }
        }
        ASSERT_EQ(StringText(s), m) << "step " << step;
        // A string without a buffer, as after a move, has capacity 0 and is exempt from the rule
        // that there is room for the final zero.
        if (s.Data()) {
            ASSERT_GE(s.Capacity(), s.Length() + 1);
            ASSERT_EQ(s.Capacity() % 16, 0u);
        }
    }
}

TEST_F(FStringTest, RandomOperationsMatchStdString) { RunModel<FString>(1); }
// The same model must hold for both kinds: they differ in where the buffer lives and whether
// Empty() keeps it, not in the contents they show.
TEST_F(FStringTest, RandomOperationsOfFString_GMatchStdString) { RunModel<FString_G>(2); }

}  // namespace
