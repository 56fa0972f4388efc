/*
 * Tests the encoders that turn special characters and umlauts into HTML entities within a given
 * output size. Escape and RunW run an encoder into a buffer with one guard byte behind that size
 * and check that the byte survives. The size includes the terminating zero, and output that runs
 * short of room is cut between characters, not inside an entity.
 */
#include "core/text/HtmlEscape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Encoder = char* (*)(char*, const char*, u32);

// The size must be at least 1: with 0 the encoder writes no zero, and the string built at the end
// needs one.
std::string Escape(Encoder encode, const std::string& in, u32 size) {
    std::vector<char> out(size + 1, '#');
    EXPECT_EQ(encode(out.data(), in.c_str(), size), out.data());
    EXPECT_EQ(out[size], '#') << "wrote past the output: " << in;
    return std::string(out.data());
}

std::string RunW(const std::wstring& in, u32 size) {
    std::vector<char> out(size + 1, '#');
    EXPECT_EQ(EncodeHtmlEntitiesW(out.data(), in.c_str(), size), out.data());
    EXPECT_EQ(out[size], '#') << "wrote past the output";
    return std::string(out.data());
}

// The literal is split after \xDF because the following "e" would otherwise be read as another hex
// digit.
TEST(HtmlEscape, SpecialsUmlautsAndBoth) {
    struct Case {
        Encoder encode;
        const char* in;
        const char* out;
    } cases[] = {
        {EncodeHtmlEntities, "<b>", "&lt;b&gt;"},
        {EncodeHtmlEntities, "Stra\xDF" "e", "Stra&szlig;e"},
        {EncodeHtmlEntities, "\"a\" & 'b' \xC4\xD6\xDC\xE4\xF6\xFC",
         "&quot;a&quot; &amp; &#39;b&#39; &Auml;&Ouml;&Uuml;&auml;&ouml;&uuml;"},
        {EncodeHtmlSpecials, "<\xE4>", "&lt;\xE4&gt;"},
        {EncodeHtmlSpecials, "it's", "it&#39;s"},
        {EncodeHtmlUmlauts, "<\xE4>", "<&auml;>"},
        {EncodeHtmlEntities, "\xE9t\xE9", "\xE9t\xE9"},
    };
    for (const Case& c : cases) EXPECT_EQ(Escape(c.encode, c.in, 256), c.out) << "in \"" << c.in << "\"";
}

TEST(HtmlEscape, CutsTextWhenRoomRunsShort) {
    // Fewer than 8 free bytes stop the output (7 for the specials alone).
    EXPECT_EQ(Escape(EncodeHtmlEntities, "abcdef", 10), "abc");
    // The first "&lt;" leaves 6 of 10 bytes, too few for another round.
    EXPECT_EQ(Escape(EncodeHtmlEntities, "<<<", 10), "&lt;");
    EXPECT_EQ(Escape(EncodeHtmlSpecials, "abcdef", 10), "abcd");
    EXPECT_EQ(Escape(EncodeHtmlUmlauts, "\xDF\xDF", 15), "&szlig;&szlig;");
    // After one "&szlig;" of 7 bytes, 7 of 14 remain and the output stops; with 15 there are 8,
    // just enough.
    EXPECT_EQ(Escape(EncodeHtmlUmlauts, "\xDF\xDF", 14), "&szlig;");
    EXPECT_EQ(Escape(EncodeHtmlEntities, "abc", 7), "");
    char none[1] = {'#'};
    EXPECT_EQ(EncodeHtmlEntities(none, "abc", 0), none);
    EXPECT_EQ(none[0], '#');
}

TEST(EncodeHtmlEntitiesW, NumericFormsAndLowBytes) {
    EXPECT_EQ(RunW(L"\u20AC", 64), "&#8364;");
    EXPECT_EQ(RunW(L"a<\u00E4>\"'&", 64), "a&lt;&#228;&gt;&quot;&#39;&amp;");
    // With a 32-bit wchar_t the first value is 0xFFFFFF3C, whose low byte 0x3C is "<".
    std::wstring negative = {static_cast<wchar_t>(-0x100 + '<'), static_cast<wchar_t>(-1), L'x'};
    // A negative value stands for its low byte; a special low byte is escaped.
    EXPECT_EQ(RunW(negative, 64), "&lt;\xFFx");
    EXPECT_EQ(RunW(std::wstring(1, static_cast<wchar_t>(0x7FFFFFFF)), 64), "&#2147483647;");
    // A numeric form that does not fit with the zero ends the output.
    std::wstring big = L"ab";
    big += static_cast<wchar_t>(0x7FFFFFFF);
    // The numeric form takes 13 bytes, so "ab", the form and the zero need 16.
    EXPECT_EQ(RunW(big, 15), "ab");
    EXPECT_EQ(RunW(big, 16), "ab&#2147483647;");
    EXPECT_EQ(RunW(L"ab\u20AC", 9), "ab");  // fewer than 8 bytes free
    EXPECT_EQ(RunW(L"ab\u20AC", 10), "ab&#8364;");
}

}  // namespace
