/*
 * Checks URL encoding, in its plain and form variants, and decoding, first with hand-picked cases
 * and then against Python's urllib on random bytes. The functions work on C strings in buffers the
 * caller provides, so the tests also watch the bounds, the terminator and the returned pointer.
 */
#include "core/text/UrlEncoding.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/CodecTestFiles.h"

namespace {

// The extra byte past the given size must still be '#' afterwards. Size must be at least 1: with 0
// nothing is written, and the result would have no terminator to end the string.
std::string UrlEncodingEncode(const std::string& in, u32 size, bool form) {
    std::vector<char> out(size + 1, '#');
    char* r = form ? UrlEncodeForm(out.data(), in.c_str(), size) : UrlEncode(out.data(), in.c_str(), size);
    EXPECT_EQ(r, out.data());
    EXPECT_EQ(out[size], '#') << "wrote past the output";
    return std::string(out.data());
}

// A '%' without two hex digits after it is copied as it stands and scanning goes on with the next
// character, so "%%41" gives "%A". A plus that comes from %2B stays a plus.
TEST(UrlDecode, PlusPercentAndBrokenEscapes) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a+b%41%4g", "a bA%4g"}, {"%", "%"},         {"%4", "%4"},   {"%e4%C4", "\xE4\xC4"},
        {"100%+", "100% "},       {"%%41", "%A"},     {"", ""},       {"%2B+", "+ "},
    };
    for (const Case& c : cases) {
        char out[32];
        EXPECT_EQ(UrlDecode(out, c.in), out);
        EXPECT_STREQ(out, c.out) << "in \"" << c.in << "\"";
        // Decoding onto its own input works because the output is never longer than what has been
        // read.
        char inPlace[32];
        strcpy(inPlace, c.in);
        EXPECT_STREQ(UrlDecode(inPlace, inPlace), c.out) << "in place \"" << c.in << "\"";
    }
}

TEST(UrlEncode, TableFormAndRoom) {
    EXPECT_EQ(UrlEncodingEncode("a b/\xE4", 64, true), "a+b/%E4");
    EXPECT_EQ(UrlEncodingEncode("a b/\xE4", 64, false), "a%20b/%E4");
    // Bytes 0x80-0x9F are written in percent form too, so UTF-8 survives.
    EXPECT_EQ(UrlEncodingEncode("\x80\x82\xE2\x82\xAC", 64, false), "%80%82%E2%82%AC");
    EXPECT_EQ(UrlEncodingEncode("\x80", 64, true), "%80");
    EXPECT_EQ(UrlEncodingEncode("*-._@~:+&=?#%", 64, false), "*-._@%7E%3A%2B%26%3D%3F%23%25");
    // Output room: a piece is written only when it fits before the last byte.
    EXPECT_EQ(UrlEncodingEncode("abc", 3, false), "ab");
    // "%20" needs three bytes and the terminator one, which after "a" makes 5. With 4 the output
    // ends there, and the "b" that would still fit is not written.
    EXPECT_EQ(UrlEncodingEncode("a b", 4, false), "a");
    EXPECT_EQ(UrlEncodingEncode("a b", 5, false), "a%20");
    EXPECT_EQ(UrlEncodingEncode("a b", 1, true), "");
    const char* text = "abc";
    char none[1] = {'#'};
    // With no room even for a terminator, the input pointer comes back and the output stays
    // untouched.
    EXPECT_EQ(UrlEncode(none, text, 0), text);
    EXPECT_EQ(UrlEncodeForm(none, text, 0), text);
    EXPECT_EQ(none[0], '#');
}

// python3's urllib.parse agrees on random bytes: quote with the kept set
// (python keeps "~" as well, which is written as %7E here) and unquote_plus.
TEST(UrlEncode, CrossCheckWithPythonUrllib) {
    vxtest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::mt19937 rng(31);
    const int kRounds = 20;
    std::string d = dir.path();
    std::vector<std::string> inputs;
    for (int round = 0; round < kRounds; ++round) {
        std::string data = codectest::RandomBytes(rng, 1 + rng() % 500, round % 2 == 0);
        // Sprinkles in percent signs, pluses and hex digits, so that whole and broken escapes both
        // turn up often.
        for (size_t i = 0; i < data.size(); i += 1 + rng() % 9) data[i] = "%+4a"[rng() % 4];
        for (char& c : data) {
            // A zero byte would end the C string early, while Python would read the whole file.
            if (c == 0) c = '%';
        }
        inputs.push_back(data);
        codectest::WriteBytes(d + "/in" + std::to_string(round), data);
    }
    const char* program =
        "import sys, urllib.parse\n"
        "d, n = sys.argv[1], int(sys.argv[2])\n"
        "for i in range(n):\n"
        "    data = open(f'{d}/in{i}', 'rb').read()\n"
        "    q = urllib.parse.quote_from_bytes(data, safe='*-./@_').replace('~', '%7E')\n"
        "    open(f'{d}/q{i}', 'w').write(q)\n"
        "    open(f'{d}/u{i}', 'wb').write(urllib.parse.unquote_to_bytes(data.replace(b'+', b' ')))\n";
    std::string out;
    ASSERT_EQ(codectest::RunPython(dir, program, "'" + d + "' " + std::to_string(kRounds), &out), 0);
    for (int round = 0; round < kRounds; ++round) {
        std::string n = std::to_string(round);
        const std::string& data = inputs[round];
        // 500 input bytes grow to at most 1500 characters, so 4096 never cuts the output short.
        EXPECT_EQ(UrlEncodingEncode(data, 4096, false), codectest::ReadBytes(d + "/q" + n)) << "round " << round;
        std::vector<char> decoded(data.size() + 1);
        UrlDecode(decoded.data(), data.c_str());
        // The output is a C string: "%00" ends it.
        std::string expected = codectest::ReadBytes(d + "/u" + n);
        EXPECT_EQ(std::string(decoded.data()), expected.substr(0, expected.find('\0'))) << "round " << round;
    }
}

}  // namespace
