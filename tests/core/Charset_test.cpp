/*
 * Checks conversions between wide strings and UTF-8, Latin-1, UTF-16 and the locale's multibyte
 * form. The helpers pair each length function with its converter, so a disagreement between the
 * two shows up as a misplaced terminator. Expected values come from tables and, for several tests,
 * from a python3 process that must be on the path. Code points above 0xFFFF are stored in a single
 * wchar_t, so the tests need a 32-bit wchar_t. The locale tests ask the C library first what the
 * current locale can represent.
 */
#include "core/text/Charset.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

std::string Hex(const std::string& s) {
    std::string out;
    char b[4];
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended, which would
    // print ffffffe4 instead of e4 and be cut by the buffer.
    for (unsigned char c : s) {
        snprintf(b, sizeof(b), "%02x", c);
        out += b;
    }
    return out;
}

std::wstring DecodeUtf8(const std::string& in) {
    // The buffer holds exactly the counted characters plus the terminator and is filled with '#'.
    // If the converter writes fewer characters than were counted, the last slot keeps its '#' and
    // the check below fails.
    std::vector<wchar_t> out(Utf8CharCount(in.c_str()) + 1, L'#');
    EXPECT_EQ(Utf8ToWcs(out.data(), in.c_str()), out.data());
    EXPECT_EQ(out.back(), 0) << "terminator where the count said";
    return std::wstring(out.data());
}

std::string EncodeUtf8(const std::wstring& in) {
    // Same scheme as in DecodeUtf8: the last byte turns into 0 only if the length function and the
    // converter agree. It is then removed, so the result holds the text alone.
    std::string out(WcsUtf8Length(in.c_str()) + 1, '#');
    EXPECT_EQ(WcsToUtf8(out.data(), in.c_str()), out.data());
    EXPECT_EQ(out.back(), 0);
    out.pop_back();
    return out;
}

std::string RunPython(const std::string& code) {
    // The shell gets the code inside single quotes, so the code must not contain a single quote
    // itself; the callers use double quotes for Python strings.
    std::string cmd = "python3 -c '" + code + "'";
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace

TEST(Charset, Utf8RoundTripAgreesWithPython) {
    std::vector<unsigned> cps = {0x1,    0x41,   0x7F,   0x80,   0xE4,   0x7FF,   0x800,   0x20AC,
                                 0xD7FF, 0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0x100000, 0x10FFFF};
    std::wstring wide;
    std::string list;
    for (unsigned cp : cps) {
        wide += static_cast<wchar_t>(cp);
        list += std::to_string(cp) + ",";
    }
    // The list ends in a comma, which Python accepts.
    std::string want = RunPython("print(\"\".join(map(chr,[" + list + "])).encode(\"utf-8\").hex())");
    std::string utf8 = EncodeUtf8(wide);
    EXPECT_EQ(Hex(utf8), want);
    EXPECT_EQ(DecodeUtf8(utf8), wide);

    // And every code point one by one, so a fault names its value.
    for (unsigned cp : cps) {
        std::wstring one(1, static_cast<wchar_t>(cp));
        std::string bytes = EncodeUtf8(one);
        EXPECT_EQ(DecodeUtf8(bytes), one) << "U+" << std::hex << cp;
    }
}

TEST(Charset, WcsToUtf8LeavesOutValuesWithoutUtf8Form) {
    struct Case {
        std::wstring in;
        const char* hex;
    } cases[] = {
        {std::wstring(1, static_cast<wchar_t>(0x10FFFF)), "f48fbfbf"},
        {std::wstring(1, static_cast<wchar_t>(0x110000)), ""},
        {std::wstring(L"a") + static_cast<wchar_t>(0xD800) + L"b", "6162"},
        {std::wstring(1, static_cast<wchar_t>(-5)), ""},
        {L"\u00e4\u20ac", "c3a4e282ac"},
    };
    int i = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(Hex(EncodeUtf8(c.in)), c.hex) << "case " << i;
        // Each byte gives two hex digits, so twice the length must equal the hex text. The lone
        // surrogate between a and b therefore has to add nothing to the count either.
        EXPECT_EQ(WcsUtf8Length(c.in.c_str()) * 2, strlen(c.hex)) << "case " << i;
        i++;
    }
}

TEST(Charset, Utf8DecoderDropsMalformedAndOverlongInput) {
    struct Case {
        const char* in;
        std::wstring want;
    } cases[] = {
        {"\xC3\xA4", L"\u00e4"},
        {"\xC3\x28", L"("},                      // missing continuation: lead dropped
        {"\xC0\xAF", L""},                       // overlong '/'
        {"\xC1\xBF", L""},                       // overlong DEL
        {"\xE0\x80\xAF", L""},                   // overlong '/' in three bytes
        {"\xF0\x80\x80\xAF", L""},               // overlong '/' in four bytes
        {"\xED\xA0\x80", L""},                   // encoded high surrogate
        {"\xED\xBF\xBF", L""},                   // encoded low surrogate
        {"\xF4\x90\x80\x80", L""},               // U+110000
        {"\xF5\x80\x80\x80", L""},               // lead byte beyond the range
        {"\xFF" "a\x80" "b", L"ab"},             // stray bytes around text
        {"a\xE2\x82", L"a"},                     // cut three-byte form at the end
        {"\xE2\x82" "x", L"x"},                  // cut form before ASCII
        {"\xF0\x9F\x98\x80", std::wstring(1, static_cast<wchar_t>(0x1F600))},
        {"\xF4\x8F\xBF\xBF", std::wstring(1, static_cast<wchar_t>(0x10FFFF))},
        {"\xED\x9F\xBF", std::wstring(1, static_cast<wchar_t>(0xD7FF))},
    };
    int i = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(DecodeUtf8(c.in), c.want) << "case " << i;
        // The count has to skip the same bytes as the decoder: "\xC3\x28" counts as 1, for the
        // parenthesis alone.
        EXPECT_EQ(Utf8CharCount(c.in), c.want.size()) << "case " << i;
        i++;
    }
}

TEST(Charset, Utf8DecoderRefusesWhatPythonRefuses) {
    // Every two-byte and three-byte prefix combination python3 rejects must
    // decode to nothing here; the ones it accepts must give its code point.
    std::string out = RunPython(
        "import sys\n"
        "for a in range(0xC0,0x100):\n"
        " for b in (0x7F,0x80,0x8F,0x90,0x9F,0xA0,0xBF,0xC0):\n"
        "  for c in (0x80,0xBF):\n"
        "   for d in (0x80,0xBF):\n"
        "    n = 2 if a < 0xE0 else 3 if a < 0xF0 else 4\n"
        "    s = bytes([a,b,c,d][:n])\n"
        "    try: v = ord(s.decode(\"utf-8\"))\n"
        "    except Exception: v = -1\n"
        "    print(s.hex(), v)\n");
    size_t pos = 0;
    int checked = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        if (nl == std::string::npos) nl = out.size();
        std::string line = out.substr(pos, nl - pos);
        pos = nl + 1;
        size_t sp = line.find(' ');
        std::string hex = line.substr(0, sp);
        long want = std::stol(line.substr(sp + 1));
        std::string bytes;
        // Two hex digits make one byte. None of the generated bytes is 0, so DecodeUtf8 sees the
        // whole sequence through c_str().
        for (size_t k = 0; k < hex.size(); k += 2) bytes += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
        std::wstring got = DecodeUtf8(bytes);
        // A refused sequence may still leave ASCII behind: for c3 7f the lead byte is dropped and
        // 7f stays as a character of its own.
        if (want >= 0) {
            EXPECT_EQ(got, std::wstring(1, static_cast<wchar_t>(want))) << hex;
        } else {
            // Refused: no character above U+007F may come out of it.
            for (wchar_t w : got) EXPECT_LT(static_cast<unsigned>(w), 0x80u) << hex;
        }
        checked++;
    }
    // The script prints 64 * 8 * 2 * 2 = 2048 lines. Without this check, empty output would pass
    // because the loop never ran.
    EXPECT_GT(checked, 1000);
}

TEST(Charset, Latin1BothWays) {
    std::string all;
    // Starts at 1 because a zero byte would end the string.
    for (int b = 1; b < 256; b++) all += static_cast<char>(b);
    std::string utf8(Latin1Utf8Length(all.c_str()) + 1, '#');
    Latin1ToUtf8(utf8.data(), all.c_str());
    utf8.pop_back();
    EXPECT_EQ(Hex(utf8), RunPython("print(bytes(range(1,256)).decode(\"latin-1\").encode(\"utf-8\").hex())"));

    std::string back(utf8.size() + 1, '#');
    EXPECT_EQ(Utf8Latin1Length(utf8.c_str()), all.size());
    Utf8ToLatin1(back.data(), utf8.c_str());
    EXPECT_STREQ(back.c_str(), all.c_str());

    // In place, as the callers use it.
    std::string inplace = utf8;
    // Source and destination may be the same buffer because the output never gets ahead of the
    // input: a character takes one or two bytes in UTF-8 but one in Latin-1. Here 383 bytes shrink
    // to 255.
    Utf8ToLatin1(inplace.data(), inplace.c_str());
    EXPECT_STREQ(inplace.c_str(), all.c_str());

    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"\xC3\xA4", "\xE4"},
        {"x\xE2\x82\xACy", "xy"},          // three-byte form has no Latin-1 byte
        {"x\xC4\x80y", "xy"},              // U+0100 is dropped, not folded to 0
        {"x\xC4\xAFy", "xy"},              // U+012F is not folded to '/'
        {"x\xC0\xAFy", "xy"},              // overlong '/'
        {"a\xC3", "a"},
    };
    for (const Case& c : cases) {
        char buf[32];
        EXPECT_EQ(Utf8Latin1Length(c.in), strlen(c.want)) << Hex(c.in);
        EXPECT_STREQ(Utf8ToLatin1(buf, c.in), c.want) << Hex(c.in);
    }
}

TEST(Charset, Utf16SurrogatePairsAndUnpairedUnits) {
    struct Case {
        std::vector<unsigned> units;
        std::vector<unsigned> want;
    } cases[] = {
        {{0xD83D, 0xDE00, 0x0000}, {0x1F600, 0}},
        {{0xDC00, 0x0041, 0x0000}, {0, 0x41, 0}},
        {{0xD800, 0x0041, 0x0000}, {0, 0x41, 0}},     // high without low
        {{0xDE00, 0xD83D, 0x0000}, {0, 0, 0}},        // reversed pair
        {{0x0041, 0xD83D}, {0x41, 0}},                // high as the last unit
        {{0xDBFF, 0xDFFF, 0x00E4}, {0x10FFFF, 0xE4}},
        {{0xFFFF, 0xE000}, {0xFFFF, 0xE000}},
    };
    int i = 0;
    for (const Case& c : cases) {
        std::vector<unsigned char> bytes;
        for (unsigned u : c.units) {
            // Low byte first, so 0xD83D is stored as 3D D8.
            bytes.push_back(u & 0xFF);
            bytes.push_back(u >> 8);
        }
        // Sized exactly so ASan catches any read or write past either end.
        std::vector<unsigned char> in(bytes);
        std::vector<wchar_t> out(c.units.size(), L'#');
        EXPECT_EQ(Utf16ToWcs(out.data(), in.data(), in.size()), out.data()) << "case " << i;
        // A surrogate pair fills one slot for two units, so the tail must keep its '#'. The first
        // case has three units and expects 0x1F600, 0 and an untouched '#'. An unpaired surrogate
        // becomes 0 and still takes a slot.
        std::vector<wchar_t> want(c.units.size(), L'#');
        for (size_t k = 0; k < c.want.size(); k++) want[k] = static_cast<wchar_t>(c.want[k]);
        EXPECT_EQ(out, want) << "case " << i;
        i++;
    }

    // Python's own decoder agrees on a paired text.
    std::string hex = RunPython("print(\"a\\U0001F600\\u00e4\\U0010FFFF\".encode(\"utf-16-le\").hex())");
    std::vector<unsigned char> in;
    for (size_t k = 0; k < hex.size(); k += 2) in.push_back(static_cast<unsigned char>(std::stoi(hex.substr(k, 2), nullptr, 16)));
    std::vector<wchar_t> out(in.size() / 2, L'#');
    Utf16ToWcs(out.data(), in.data(), in.size());
    // The input has no terminator, so the length is given: six units make four characters, and the
    // last two slots are not compared.
    EXPECT_EQ(std::wstring(out.data(), 4), std::wstring(L"a\U0001F600\u00e4\U0010FFFF"));

    wchar_t keep[2] = {L'x', L'y'};
    const unsigned char odd[3] = {0x41, 0x00, 0x42};
    // One byte is less than a unit, so nothing is stored but the destination is still returned. A
    // null pointer or a size of 0 returns null instead.
    EXPECT_EQ(Utf16ToWcs(keep, odd, 1), keep);
    EXPECT_EQ(keep[0], L'x');
    EXPECT_EQ(Utf16ToWcs(keep, odd, 3), keep);   // odd last byte ignored
    EXPECT_EQ(keep[0], L'A');
    EXPECT_EQ(keep[1], L'y');
    EXPECT_EQ(Utf16ToWcs(nullptr, odd, 2), nullptr);
    EXPECT_EQ(Utf16ToWcs(keep, nullptr, 2), nullptr);
    EXPECT_EQ(Utf16ToWcs(keep, odd, 0), nullptr);
}

TEST(Charset, MbsToWcsCountsStopsAndSkipsLikeTheCLibrary) {
    const char* ten = "0123456789";
    wchar_t out[8];
    wmemset(out, L'#', 8);
    // The capacity includes the terminator, the returned count does not: 4 leaves room for three
    // characters. With a null destination or capacity 0 the full length 10 comes back and nothing
    // is written.
    EXPECT_EQ(MbsToWcs(out, ten, 4), 3u);
    EXPECT_EQ(std::wstring(out), L"012");
    EXPECT_EQ(MbsToWcs(nullptr, ten, 4), 10u);
    EXPECT_EQ(MbsToWcs(out, ten, 0), 10u);
    EXPECT_EQ(out[0], L'0') << "capacity 0 stores nothing";
    // Capacity 1 has room for the terminator only, and the result is 0 even without a destination.
    EXPECT_EQ(MbsToWcs(nullptr, ten, 1), 0u);
    EXPECT_EQ(MbsToWcs(out, ten, 1), 0u);
    EXPECT_EQ(out[0], 0);

    // What the process locale (the C locale) makes of 0xE4 decides the result.
    mbstate_t st{};
    wchar_t wc;
    bool e4valid = mbrtowc(&wc, "\xE4", 1, &st) == 1;
    wmemset(out, L'#', 8);
    size_t n = MbsToWcs(out, "a\xE4" "b", 8);
    // If the locale accepts the byte, it becomes one character and b lands at index 2; otherwise
    // it is skipped and the text closes up to "ab".
    if (e4valid) {
        EXPECT_EQ(n, 3u);
        EXPECT_EQ(out[2], L'b');
    } else {
        EXPECT_EQ(n, 2u);
        EXPECT_EQ(std::wstring(out), L"ab");
    }
}

TEST(Charset, WcsToMbsCountsAndCuts) {
    char out[8];
    memset(out, '#', sizeof(out));
    EXPECT_EQ(WcsToMbs(nullptr, L"abcde", 3), 5u);
    EXPECT_EQ(WcsToMbs(out, L"abcde", 0), 5u);
    EXPECT_EQ(out[0], '#');
    // Capacity 3 holds two characters and the terminator, and the return value is what was stored,
    // not the full length 5.
    EXPECT_EQ(WcsToMbs(out, L"abcde", 3), 2u);
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(WcsToMbs(out, L"abcde", 6), 5u);
    EXPECT_STREQ(out, "abcde");
    EXPECT_EQ(WcsToMbs(out, L"abc", 1), 0u);
    EXPECT_STREQ(out, "");

    // A character without a form in the locale is skipped, as wcrtomb says.
    mbstate_t st{};
    char scratch[MB_LEN_MAX];
    size_t euro = wcrtomb(scratch, L'\u20ac', &st);
    std::string want = "a";
    // wcrtomb reports a character it cannot convert as (size_t)-1. The expected text is then "ab";
    // in a UTF-8 locale it is five bytes, which still fit into out with the terminator.
    if (euro != static_cast<size_t>(-1)) want.append(scratch, euro);
    want += "b";
    EXPECT_EQ(WcsToMbs(nullptr, L"a\u20acb", 0), want.size());
    EXPECT_EQ(WcsToMbs(out, L"a\u20acb", sizeof(out)), want.size());
    EXPECT_EQ(std::string(out), want);
}
