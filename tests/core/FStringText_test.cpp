/*
 * Tests the text operations of FString: replacing, trimming, case, Base64, URL decoding, character
 * sets, numbers, hashing and IPv4 parsing. Most tests walk a table of inputs and expected results,
 * and several add random inputs checked against a model, the C library or python3. The fixture
 * gives the thread a fresh WordPool for the length of a test. Some tests also compare FString's
 * allocation counters before and after a call, so they fix how often a buffer may be obtained or
 * resized as well as what the text becomes.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/strings/FString.h"
#include "core/strings/FStringReplacer.h"
#include "core/strings/WordPool.h"

namespace {

constexpr u32 kNotFound = FString::kNotFound;

// Takes the length from the string and not from a terminator, so zero bytes inside the text
// survive.
std::string TextOf(const FString& s) { return std::string(reinterpret_cast<const char*>(s.Data()), s.Length()); }

FString StringTextMake(const std::string& text) {
    FString s;
    s.Append(text.data(), static_cast<u32>(text.size()));
    return s;
}

std::string StringTextHex(const std::string& bytes) {
    std::string out;
    char buf[4];
    // The unsigned type matters: a negative char would be widened to int and print as ffffffe9
    // instead of e9.
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

// Runs a python3 program that reads stdin lines from a file and returns what
// it prints. The test machine has python3; its codecs are the reference.
std::string StringTextRunPython(const std::string& program, const std::string& input) {
    // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char path[] = "/tmp/fstring_text_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fd);
    // The program text stands between single quotes for the shell, so it must not contain one
    // itself; the programs passed in use double quotes for their strings.
    std::string cmd = "python3 -c '" + program + "' < " + path;
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose waits for the child and returns its exit status, so a python3 that is missing or
    // stops with an error fails the test here. The input file is removed after that, since the
    // shell opens it by name.
    if (p) {
        EXPECT_EQ(pclose(p), 0);
    }
    unlink(path);
    return out;
}

// A piece counts when a newline ends it, and text after the last newline is dropped. Empty lines
// are kept, so the result still pairs up with the inputs one to one.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

// Model of the replacement: non-overlapping occurrences from the start.
std::string ModelReplace(std::string s, const std::string& find, const std::string& repl) {
    std::string out;
    // The search goes on behind each hit in the source text, so inserted text is not searched
    // again: "aaa" with "aa" -> "bbb" takes the hit at 0, continues at 2 and gives "bbba". The
    // pattern must not be empty, or pos would stop advancing and the loop would not end.
    size_t pos = 0;
    for (size_t hit; (hit = s.find(find, pos)) != std::string::npos; pos = hit + find.size())
        out += s.substr(pos, hit - pos) + repl;
    return out + s.substr(pos);
}

// Installs a WordPool of its own for the test thread and puts the previous one back afterwards.
// Strings local to a test body are destroyed before TearDown runs, so they are gone while this
// pool is still installed, and the pool itself goes later with the fixture object.
class FStringTextTest : public ::testing::Test {
protected:
    void SetUp() override { SetThreadStringPool(&m_saved, m_pool.get()); }
    void TearDown() override { RestoreThreadStringPool(m_saved); }

    std::unique_ptr<WordPool> m_pool = std::make_unique<WordPool>();
    WordPool* m_saved = nullptr;
};

// --- Replacing ---

TEST_F(FStringTextTest, ReplaceTakesOccurrencesFromTheStartAndNeverRescans) {
    // In the first row the result "a%25" again contains the pattern "%25"; a second look at the
    // output would turn it into "a%". The rows also cover replacements that are longer, shorter,
    // empty or equal to nothing found.
    struct Case {
        const char* in;
        const char* find;
        const char* repl;
        bool noCase;
        const char* want;
    } cases[] = {
        {"a%2525", "%25", "%", false, "a%25"},
        {"ababab", "ab", "xyz", false, "xyzxyzxyz"},
        {"xabyab", "ab", "", false, "xy"},
        {"aaa", "aa", "bbb", false, "bbba"},          // self-overlapping, growing
        {"aaaaa", "aa", "aaa", false, "aaaaaaa"},     // replacement holds the pattern
        {"aaaa", "aa", "b", false, "bb"},
        {"abc", "zz", "x", false, "abc"},
        {"", "a", "b", false, ""},
        {"at %time% or %TIME%.", "%TIME%", "12:00", true, "at 12:00 or 12:00."},
        {"at %time%", "%TIME%", "12:00", false, "at %time%"},
        {"Xx", "X", "yy", true, "yyyy"},
    };
    int i = 0;
    for (const Case& c : cases) {
        FString s = StringTextMake(c.in);
        u32 flen = static_cast<u32>(strlen(c.find)), rlen = static_cast<u32>(strlen(c.repl));
        if (c.noCase)
            s.ReplaceNoCase(c.find, flen, c.repl, rlen);
        else
            s.Replace(c.find, flen, c.repl, rlen);
        EXPECT_EQ(TextOf(s), c.want) << "case " << i;
        ++i;
    }
    // An empty pattern matches nowhere and leaves the text as it was.
    FString s = StringTextMake("abc");
    s.Replace("", 0, "x", 1);
    EXPECT_EQ(TextOf(s), "abc");
}

TEST_F(FStringTextTest, ReplaceMatchesModelOnRandomTextsAndResizesAtMostOnce) {
    std::mt19937 rng(7);
    // Builds a word of minLen to maxLen letters, both included. With just a and b to choose from,
    // matches and patterns that overlap themselves come up often.
    auto word = [&](size_t maxLen, size_t minLen) {
        std::string w(minLen + rng() % (maxLen - minLen + 1), 'a');
        for (char& ch : w) ch = "ab"[rng() % 2];
        return w;
    };
    for (int iter = 0; iter < 3000; ++iter) {
        std::string in = word(60, 0), find = word(4, 1), repl = word(6, 0);
        FString s = StringTextMake(in);
        // Counts new and resized buffers together. The one step allowed below means that Replace
        // has to know the final length before it touches the buffer, instead of growing once per
        // hit.
        u64 allocs = FString::AllocCount() + FString::ReallocCount();
        s.Replace(find.data(), static_cast<u32>(find.size()), repl.data(), static_cast<u32>(repl.size()));
        ASSERT_EQ(TextOf(s), ModelReplace(in, find, repl)) << in << " / " << find << " -> " << repl;
        ASSERT_LE(FString::AllocCount() + FString::ReallocCount(), allocs + 1) << in;
        // A string that owns a buffer needs room for its text and one more byte for the
        // terminator.
        ASSERT_TRUE(s.Capacity() == 0 || s.Capacity() >= s.Length() + 1);
    }
}

TEST_F(FStringTextTest, ReplaceTakesItsTextsFromTheStringItself) {
    FString s = StringTextMake("abcabc");
    // Both texts point into the buffer being changed: the pattern is "abc" and the replacement,
    // from offset 1, is "bcabc". Replace must keep them readable while it rewrites or moves that
    // buffer, or the second hit would be compared with or filled from altered bytes.
    s.Replace(s.Data(), 3, s.Data() + 1, 5);  // "abc" -> "bcabc"
    EXPECT_EQ(TextOf(s), "bcabcbcabc");
    FString_G g;
    g.Append("x-y-", 4);
    g.Replace("-", 1, "--", 2);
    EXPECT_EQ(TextOf(g), "x--y--");
}

TEST_F(FStringTextTest, ReplaceCharForms) {
    FString s = StringTextMake("a\"b\"");
    s.ReplaceCharWithString('"', "&quot;", 6);
    EXPECT_EQ(TextOf(s), "a&quot;b&quot;");
    s = StringTextMake("xXy");
    // The form without case takes out both "x" and "X", and an empty replacement simply removes
    // them.
    s.ReplaceCharWithStringNoCase('x', "", 0);
    EXPECT_EQ(TextOf(s), "y");
    s = StringTextMake("a.b.c");
    s.ReplaceChar('.', '/');
    EXPECT_EQ(TextOf(s), "a/b/c");
}

// The HTML text table of the web proxy.
void BuildTextReplacer(FStringReplacer& r) {
    // ASSERT_TRUE returns from the function it stands in, which is why this helper has to return
    // void.
    ASSERT_TRUE(r.Add(' ', "&nbsp;"));
    ASSERT_TRUE(r.Add('\n', "<BR>\r\n"));
    ASSERT_TRUE(r.Add('\r', ""));
    ASSERT_TRUE(r.Add('<', "&lt;"));
    ASSERT_TRUE(r.Add('>', "&gt;"));
    ASSERT_TRUE(r.Add('&', "&amp;"));
    ASSERT_TRUE(r.Add('"', "&quot;"));
}

TEST_F(FStringTextTest, ApplyReplacerEscapesAndRemoves) {
    FStringReplacer r;
    ASSERT_TRUE(r.Add('<', "&lt;"));
    ASSERT_TRUE(r.Add('\r', ""));
    EXPECT_FALSE(r.Add('x', "abc"));  // only 4-6 bytes or removal
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {{"a<b\r\n", "a&lt;b\n"}, {"plain", "plain"}, {"\r\r", ""}, {"<", "&lt;"},
                 {"\r<\r<", "&lt;&lt;"}, {"", ""}};
    // "\r<\r<" removes and grows in one pass: two bytes go, and each "<" becomes four, so 4 bytes
    // end up as 8. "\r\r" shrinks to nothing.
    for (const Case& c : cases) {
        FString s = StringTextMake(c.in);
        s.ApplyReplacer(r);
        EXPECT_EQ(TextOf(s), c.want) << "in \"" << c.in << "\"";
    }
}

TEST_F(FStringTextTest, ApplyReplacerMatchesModelOnRandomHtml) {
    FStringReplacer r;
    BuildTextReplacer(r);
    // Holds the seven characters of the table and two plain letters, so most of the random bytes
    // are replaced or removed.
    const std::string alphabet = "ab <>&\"\r\n";
    std::mt19937 rng(11);
    for (int iter = 0; iter < 2000; ++iter) {
        std::string in(rng() % 40, 'a');
        for (char& ch : in) ch = alphabet[rng() % alphabet.size()];
        std::string want;
        // Looks at each input byte once, so the "&" that starts an inserted "&lt;" is not escaped
        // in turn.
        for (char ch : in) {
            switch (ch) {
            case ' ': want += "&nbsp;"; break;
            case '\n': want += "<BR>\r\n"; break;
            case '\r': break;
            case '<': want += "&lt;"; break;
            case '>': want += "&gt;"; break;
            case '&': want += "&amp;"; break;
            case '"': want += "&quot;"; break;
            default: want += ch;
            }
        }
        FString s = StringTextMake(in);
        // The table mixes removals with longer texts, yet the whole pass may obtain or resize a
        // buffer just once.
        u64 allocs = FString::AllocCount() + FString::ReallocCount();
        s.ApplyReplacer(r);
        ASSERT_EQ(TextOf(s), want) << StringTextHex(in);
        ASSERT_LE(FString::AllocCount() + FString::ReallocCount(), allocs + 1);
    }
}

// --- Runs, counts, case ---

TEST_F(FStringTextTest, RunsCountsAndTrim) {
    FString s = StringTextMake("///");
    EXPECT_EQ(s.CountTrailing('/'), 3u);
    EXPECT_EQ(s.CountLeading('/'), 3u);
    // The leading and trailing runs are the same three bytes here. Trim must not take them off
    // twice, which would make the length negative.
    s.Trim('/');
    EXPECT_EQ(TextOf(s), "");
    s = StringTextMake("//a/b//");
    EXPECT_EQ(s.CountLeading('/'), 2u);
    EXPECT_EQ(s.CountTrailing('/'), 2u);
    EXPECT_EQ(s.CountChar('/'), 5u);
    EXPECT_EQ(s.CountLeading('a'), 0u);
    // The pairs at the start and the end count; the single slash in the middle does not.
    EXPECT_EQ(s.CountSubstring("//", 2), 2u);
    EXPECT_EQ(s.CountSubstring("", 0), 0u);
    // Trimming the copy must leave s alone, which the Trim of s below relies on.
    FString t = s;
    t.TrimLeft('/');
    EXPECT_EQ(TextOf(t), "a/b//");
    s.Trim('/');
    EXPECT_EQ(TextOf(s), "a/b");
    FString empty;
    EXPECT_EQ(empty.CountTrailing('x'), 0u);
    empty.Trim('x');
    EXPECT_EQ(empty.Length(), 0u);
}

TEST_F(FStringTextTest, CaseChangesOnlyAsciiLetters) {
    // The signs sit right next to the letter ranges: "@" before "A", "[" after "Z", "`" before "a"
    // and "{" after "z". The bytes C4 and E4 differ by 0x20, as an ASCII letter pair does, but lie
    // above ASCII and must stay unchanged.
    FString s = StringTextMake("Ab\xC4\xE4-Z@[`{");
    FString lower = FString::LowerCopy(s);
    FString upper = FString::UpperCopy(s);
    EXPECT_EQ(TextOf(s), "Ab\xC4\xE4-Z@[`{");  // the source is untouched
    EXPECT_EQ(TextOf(lower), "ab\xC4\xE4-z@[`{");
    EXPECT_EQ(TextOf(upper), "AB\xC4\xE4-Z@[`{");
    s.MakeLower();
    EXPECT_EQ(TextOf(s), TextOf(lower));
    s.MakeUpper();
    EXPECT_EQ(TextOf(s), TextOf(upper));
}

// --- Base64 ---

TEST_F(FStringTextTest, Base64KnownValues) {
    // The lengths 0 to 4 go through each remainder of three: one byte left over needs "==", two
    // need "=" and none needs no padding.
    struct Case {
        const char* plain;
        const char* coded;
    } cases[] = {{"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"abcd", "YWJjZA=="}};
    for (const Case& c : cases) {
        FString s = StringTextMake(c.plain);
        s.EncodeBase64();
        EXPECT_EQ(TextOf(s), c.coded);
        EXPECT_TRUE(s.DecodeBase64()) << c.coded;
        EXPECT_EQ(TextOf(s), c.plain);
    }
}

TEST_F(FStringTextTest, Base64AgreesWithPython) {
    std::mt19937 rng(3);
    std::vector<std::string> data;
    std::string input;
    for (int i = 0; i < 200; ++i) {
        // The first 64 inputs have the lengths 0 to 63, so short strings are covered without gaps;
        // the rest are random lengths below 3000.
        std::string d(i < 64 ? i : rng() % 3000, '\0');
        for (char& ch : d) ch = static_cast<char>(rng());
        data.push_back(d);
        input += StringTextHex(d) + "\n";
    }
    std::vector<std::string> coded = Lines(StringTextRunPython(
        "import sys,base64\nfor l in sys.stdin: print(base64.b64encode(bytes.fromhex(l.strip())).decode())", input));
    // The first input is empty and yields an empty output line, which Lines keeps, so the two
    // lists stay in step.
    ASSERT_EQ(coded.size(), data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        FString s = StringTextMake(data[i]);
        s.EncodeBase64();
        ASSERT_EQ(TextOf(s), coded[i]) << "length " << data[i].size();
        FString d = StringTextMake(coded[i]);
        ASSERT_TRUE(d.DecodeBase64());
        ASSERT_EQ(TextOf(d), data[i]) << "length " << data[i].size();
    }
}

TEST_F(FStringTextTest, Base64DecodeReportsTruncatedAndForeignInput) {
    // Two kinds of failure differ in what they leave behind. Input that ends with bits left over
    // keeps the bytes decoded so far: in "YR==" the values 24 and 17 give 24 * 4 + 1 = 97, "a",
    // and the last four bits 0001 belong to no byte. A character outside the alphabet, line ends
    // and spaces included, empties the string. Decoding stops at the first "=", so "=YWJj" is a
    // valid empty text.
    struct Case {
        const char* in;
        bool ok;
        const char* out;
    } cases[] = {
        {"YWI=", true, "ab"},   {"YW", false, "a"},      {"", true, ""},         {"=YWJj", true, ""},
        {"YR==", false, "a"},   {"YWJjZ", false, "abc"}, {"YWJj=ignored", true, "abc"},
        {"YW J", false, ""},    {"YWJj\r\n", false, ""}, {"Y*==", false, ""},    {"YW\x80j", false, ""},
        {"-_==", false, ""},
    };
    for (const Case& c : cases) {
        FString s = StringTextMake(c.in);
        EXPECT_EQ(s.DecodeBase64(), c.ok) << c.in;
        EXPECT_EQ(TextOf(s), c.out) << c.in;
    }
}

// --- URL decoding and character sets ---

TEST_F(FStringTextTest, UrlDecode) {
    // A percent sign without two hex digits is copied as it is, and the next byte gets its own
    // look: "%%41" gives "%A". A plus within the two places after such a sign stays a plus, as in
    // "%4+", but in "%g1+" it is the third and becomes a space. A decoded plus is final: "%2B" is
    // "+", not a space.
    struct Case {
        std::string in;
        std::string want;
    } cases[] = {
        {"a%41+b%zz", "aA b%zz"}, {"%+", "%+"}, {"%4+", "%4+"}, {"%4", "%4"}, {"%", "%"}, {"100%", "100%"},
        {"%2b+", "+ "},           {"%2B", "+"}, {"%00x", std::string("\0x", 2)}, {"++", "  "},
        {"%%41", "%A"},           {"%fF", "\xFF"}, {"%g1+", "%g1 "}, {"", ""},
    };
    for (const Case& c : cases) {
        FString s = StringTextMake(c.in);
        s.UrlDecode();
        EXPECT_EQ(TextOf(s), c.want) << c.in;
    }
}

TEST_F(FStringTextTest, Latin1ToUtf8AgreesWithPythonAndRoundTrips) {
    // Covers each byte value, zero included. The lower 128 stay one byte and the upper 128 take
    // two, so the UTF-8 text has 128 + 256 = 384 bytes.
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    std::string want = Lines(StringTextRunPython("import sys\nprint(bytes.fromhex(sys.stdin.read().strip())"
                                       ".decode(\"latin-1\").encode(\"utf-8\").hex())",
                                       StringTextHex(all)))
                           .at(0);
    FString s = StringTextMake(all);
    s.Latin1ToUtf8();
    EXPECT_EQ(StringTextHex(TextOf(s)), want);
    // Works as an exact way back, because the string now holds nothing above U+00FF.
    s.Utf8ToLatin1();
    EXPECT_EQ(TextOf(s), all);

    FString ascii = StringTextMake("plain");
    ascii.Latin1ToUtf8();
    EXPECT_EQ(TextOf(ascii), "plain");
}

TEST_F(FStringTextTest, Utf8ToLatin1RefusesWhatIsNotLatin1) {
    // C3 A9 decodes to (3 << 6) | 0x29 = E9. A valid character above U+00FF becomes a single "?".
    // Malformed bytes depend on the rest of the text: with no valid sequence in it the string is
    // left unchanged, as with "caf\xE9", but beside a valid one they become one "?" per byte.
    struct Case {
        std::string in;
        std::string want;
    } cases[] = {
        {"\xC3\xA9", "\xE9"},
        {"caf\xE9", "caf\xE9"},                      // no UTF-8 sequence: Latin-1 already
        {"\xC5\x81", "?"},                           // U+0141 is not "A"
        {"\xE2\x82\xAC=5", "?=5"},                   // euro sign
        {"\xC0\xAF", "\xC0\xAF"},                    // overlong "/" alone: left as it is
        {"x\xC3\xA9\xC0\xAF", "x\xE9??"},            // ... and never decoded to "/"
        {"\xC3\xA9\xC1\x81", "\xE9??"},              // overlong "A"
        {"\xC3\xA9\xE0\x80\xAF", "\xE9???"},         // three-byte overlong "/"
        {"\xC3\xA9\xC3", "\xE9?"},                   // cut at the end
        {std::string("\xC3\xA9\0\xC3", 4), std::string("\xE9\0?", 3)},
        {"\xF0\x9F\x98\x80!\xC2\xA0", "?!\xA0"},
    };
    for (const Case& c : cases) {
        FString s = StringTextMake(c.in);
        s.Utf8ToLatin1();
        EXPECT_EQ(StringTextHex(TextOf(s)), StringTextHex(c.want)) << StringTextHex(c.in);
    }
}

// --- Numbers, concatenation, hash ---

TEST_F(FStringTextTest, PutNumberAgreesWithPrintf) {
    // The number replaces the text from offset on, so "abcdef" with 42 at 3 becomes "abc42" and
    // the old tail is gone. The largest value in base 2 is the longest output, 32 digits.
    struct Case {
        u32 value, base, offset;
        const char* prefix;
        const char* want;
    } cases[] = {
        {255, 16, 0, "", "ff"},          {0, 10, 0, "", "0"},          {42, 10, 3, "abcdef", "abc42"},
        {35, 36, 1, "x", "xz"},          {5, 2, 0, "", "101"},
        {0xFFFFFFFFu, 2, 0, "", "11111111111111111111111111111111"},
    };
    for (const Case& c : cases) {
        FString s = StringTextMake(c.prefix);
        s.PutNumber(c.value, c.base, c.offset);
        EXPECT_EQ(TextOf(s), c.want);
        EXPECT_GE(s.Capacity(), s.Length() + 1);
    }
    std::mt19937 rng(5);
    for (int i = 0; i < 1000; ++i) {
        // The random shift spreads the values over all digit counts; unshifted ones would nearly
        // all be nine or ten decimal digits long.
        u32 v = rng() >> (rng() % 32);
        char want[40];
        const u32 bases[] = {8, 10, 16};
        const char* fmts[] = {"%o", "%u", "%x"};
        int b = i % 3;
        std::snprintf(want, sizeof want, fmts[b], v);
        FString s;
        s.PutNumber(v, bases[b], 0);
        ASSERT_EQ(TextOf(s), want);
    }
    FString fresh;
    fresh.PutNumber(7, 10, 0);
    EXPECT_EQ(fresh.Capacity(), 48u);  // offset + 48 rounded down to 16
}

TEST_F(FStringTextTest, ConcatenationMakesOneExactAllocation) {
    FString a = StringTextMake("config/"), b = StringTextMake("file.cfg"), empty;
    // Read after a and b are built, so the counters below cover nothing but the four
    // concatenations: one allocation for each result and no resizing.
    u64 allocs = FString::AllocCount(), reallocs = FString::ReallocCount();
    FString r1 = ConcatStrings(a, b);
    FString r2 = ConcatStringCStr(a, "x.txt");
    FString r3 = ConcatCStrString("/etc/", b);
    FString r4 = ConcatStringChar(a, '!');
    EXPECT_EQ(FString::AllocCount(), allocs + 4);
    EXPECT_EQ(FString::ReallocCount(), reallocs);
    EXPECT_STREQ(reinterpret_cast<const char*>(r1.Data()), "config/file.cfg");  // zero already written
    // 7 + 8 characters and the terminator fill the 16 bytes exactly.
    EXPECT_EQ(r1.Capacity(), 16u);
    EXPECT_EQ(TextOf(r2), "config/x.txt");
    EXPECT_EQ(TextOf(r3), "/etc/file.cfg");
    EXPECT_EQ(TextOf(r4), "config/!");
    EXPECT_EQ(TextOf(ConcatStrings(empty, empty)), "");
    EXPECT_EQ(TextOf(ConcatStringCStr(empty, "")), "");

    EXPECT_EQ(TextOf(ConcatStringNumber(a, 4294967295u)), "config/4294967295");
    EXPECT_EQ(TextOf(ConcatNumberString(0, b)), "0file.cfg");
    EXPECT_EQ(TextOf(ConcatStringU64(a, 18446744073709551615ull)), "config/18446744073709551615");
    FString n = ConcatStringNumber(a, 12);
    // 7 + 48 = 55, rounded down to a multiple of 16, is 48.
    EXPECT_EQ(n.Capacity(), (7u + 48u) & ~15u);
}

TEST_F(FStringTextTest, HashReadsWordsThenSignExtendedBytes) {
    // Four bytes are read as one word with the first byte lowest, so "abcd" is 0x64636261. Before
    // the next unit is mixed in by exclusive or, the value is rotated left by one: "ab" gives 0xC2
    // ^ 0x62 = 0xA0. Leftover bytes are sign-extended. In the last row 0x80000080 rotates to
    // 0x101, which FFFFFFFF turns into 0xFFFFFEFE.
    struct Case {
        std::string in;
        u32 want;
    } cases[] = {
        {"", 0},
        {"a", 0x61},
        {"ab", (0x61u << 1) ^ 0x62},
        {"\xFF", 0xFFFFFFFFu},
        {"abcd", 0x64636261u},
        {"abcde", (0x64636261u << 1 | 0x64636261u >> 31) ^ 0x65},
        {std::string("\x80\0\0\x80\xFF", 5), ((0x80000080u << 1) | 1) ^ 0xFFFFFFFFu},
    };
    for (const Case& c : cases) EXPECT_EQ(StringTextMake(c.in).Hash(), c.want) << StringTextHex(c.in);
}

// --- IPv4 ---

TEST_F(FStringTextTest, ParseIPv4At) {
    // The result is the number of bytes read, with 0 for no address. Reading ends after the fourth
    // number, so whatever follows is left to the caller: "1.2.3.4.5" uses 7 bytes. Leading zeros
    // are allowed and do not mean octal. A pos at or past the end gives 0.
    struct Case {
        const char* in;
        u32 pos;
        u32 used;
        u32 addr;
    } cases[] = {
        {"192.168.1.10 x", 0, 12, 0xC0A8010Au}, {"x=10.0.0.1", 2, 8, 0x0A000001u},
        {"1.2.3", 0, 0, 0},                     {"1.2.3.256", 0, 0, 0},
        {"010.0.0.1", 0, 9, 0x0A000001u},       {"1.2.3.0004", 0, 10, 0x01020304u},
        {"1.2.3.4.5", 0, 7, 0x01020304u},       {"1.2.3.4/24", 0, 7, 0x01020304u},
        {"1..2.3", 0, 0, 0},                    {"1.2.3.", 0, 0, 0},
        {"256.1.1.1", 0, 0, 0},                 {"99999999999.1.1.1", 0, 0, 0},
        {"1.2.3.4", 7, 0, 0},                   {"1.2.3.4", 99, 0, 0},
        {" 1.2.3.4", 0, 0, 0},                  {"1,2.3.4", 0, 0, 0},
    };
    for (const Case& c : cases) {
        // The marker value shows that a failed parse leaves addr untouched.
        u32 addr = 0xDEADBEEF;
        EXPECT_EQ(StringTextMake(c.in).ParseIPv4At(addr, c.pos), c.used) << c.in;
        EXPECT_EQ(addr, c.used ? c.addr : 0xDEADBEEF) << c.in;
    }
}

TEST_F(FStringTextTest, ParseIPv4MaskAt) {
    // A prefix length sets that many top bits, so 24 gives 0xFFFFFF00, and 0 gives an empty mask.
    // Without a slash directly behind the address the mask is all ones and the rest is not read. A
    // slash followed by something invalid fails the whole parse, even though the address was good.
    struct Case {
        const char* in;
        u32 used;
        u32 addr;
        u32 mask;
    } cases[] = {
        {"10.0.0.0/8", 10, 0x0A000000u, 0xFF000000u},
        {"10.0.0.0/255.255.0.0", 20, 0x0A000000u, 0xFFFF0000u},
        {"10.0.0.0/33", 0, 0, 0},
        {"10.1.2.3", 8, 0x0A010203u, 0xFFFFFFFFu},
        {"10.1.2.3 /8", 8, 0x0A010203u, 0xFFFFFFFFu},
        {"10.0.0.0/0", 10, 0x0A000000u, 0},
        {"10.0.0.0/32", 11, 0x0A000000u, 0xFFFFFFFFu},
        {"10.0.0.0/08", 11, 0x0A000000u, 0xFF000000u},
        {"10.0.0.0/24 rest", 11, 0x0A000000u, 0xFFFFFF00u},
        {"10.0.0.0/123", 0, 0, 0},
        {"10.0.0.0/", 0, 0, 0},
        {"10.0.0.0/x", 0, 0, 0},
        {"10.0.0.0/255.255", 0, 0, 0},
        {"10.0.0/8", 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Two different markers, so a failure that wrote either output, or swapped them, would
        // show.
        u32 addr = 1, mask = 2;
        EXPECT_EQ(StringTextMake(c.in).ParseIPv4MaskAt(addr, mask, 0), c.used) << c.in;
        if (c.used) {
            EXPECT_EQ(addr, c.addr) << c.in;
            EXPECT_EQ(mask, c.mask) << c.in;
        } else {
            EXPECT_EQ(addr, 1u) << c.in;
            EXPECT_EQ(mask, 2u) << c.in;
        }
    }
}

// --- Number readers and small helpers ---

TEST_F(FStringTextTest, ToIntegerAndToUInt) {
    // Reading stops at the first character that is no digit in the base: "0x1A" in base 16 gives 0
    // because of the "x". One leading minus is accepted and wraps, -5 becoming 0xFFFFFFFB, but a
    // plus or a space in front ends the number at 0.
    struct Case {
        const char* in;
        u32 base;
        u32 value;  // ToUInt; ToInteger is the same bits
    } cases[] = {
        {"123", 10, 123},         {"-5", 10, 0xFFFFFFFBu}, {"ff", 16, 255},   {"FF;ext=1", 16, 255},
        {"1.5", 10, 1},           {"1.2.3", 10, 1},        {"12a", 10, 12},   {"", 10, 0},
        {"z", 36, 35},            {"+5", 10, 0},           {" 5", 10, 0},     {"0x1A", 16, 0},
        {"4294967295", 10, 4294967295u}, {"200 OK", 10, 200}, {"--1", 10, 0}, {"-", 10, 0},
    };
    for (const Case& c : cases) {
        FString s = StringTextMake(c.in);
        EXPECT_EQ(s.ToUInt(c.base), c.value) << c.in;
        EXPECT_EQ(s.ToInteger(c.base), static_cast<i32>(c.value)) << c.in;
    }
    std::mt19937 rng(9);
    for (int i = 0; i < 500; ++i) {
        // Bases 2 to 36, the range strtoul accepts. Six digits reach at most 36^6 - 1 =
        // 2176782335, which still fits in a u32.
        u32 base = 2 + rng() % 35;
        std::string digits;
        for (int n = 1 + rng() % 6; n > 0; --n) digits += "0123456789abcdefghijklmnopqrstuvwxyz"[rng() % base];
        ASSERT_EQ(StringTextMake(digits).ToUInt(base), strtoul(digits.c_str(), nullptr, static_cast<int>(base)))
            << digits << " base " << base;
    }
}

TEST_F(FStringTextTest, SmallHelpers) {
    FString s = StringTextMake("GET /index");
    EXPECT_TRUE(s.StartsWith("GET "));
    EXPECT_TRUE(s.StartsWith(""));
    EXPECT_FALSE(s.StartsWith("GET /index.html"));
    EXPECT_FALSE(s.StartsWith("get"));
    EXPECT_EQ(s.FindCStr("/in"), 4u);
    EXPECT_EQ(s.FindCStr("nope"), kNotFound);

    // A space or a slash brings on the quotes; an empty string gets none.
    struct Quote {
        const char* in;
        const char* want;
    } quotes[] = {{"a b", "\"a b\""}, {"a/b", "\"a/b\""}, {"ab", "ab"}, {"", ""}};
    for (const Quote& q : quotes) {
        FString t = StringTextMake(q.in);
        t.QuoteIfNeeded();
        EXPECT_EQ(TextOf(t), q.want);
    }

    // The third entry stays empty on purpose, so that "" is found at 2. A miss returns the entry
    // count, 3 here and 0 for an empty table, so callers must compare with the count before using
    // the index.
    FString_G table[3];
    table[0].Append("alpha", 5);
    table[1].Append("beta", 4);
    EXPECT_EQ(StringTextMake("beta").IndexInTable(table, 3), 1u);
    EXPECT_EQ(StringTextMake("").IndexInTable(table, 3), 2u);
    EXPECT_EQ(StringTextMake("alph").IndexInTable(table, 3), 3u);
    EXPECT_EQ(StringTextMake("alpha").IndexInTable(table, 0), 0u);

    FString a = StringTextMake("x");
    a.AppendCString("yz").AppendCString("");
    EXPECT_EQ(TextOf(a), "xyz");
}

}  // namespace
