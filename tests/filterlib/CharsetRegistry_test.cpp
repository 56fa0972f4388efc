// The character-set registry against glibc iconv: every byte of every 8-bit
// and 7-bit table (and, for the sets glibc lacks, against Python's codecs and
// Perl's Encode, double-byte ones pair by pair), the double-byte and
// composite sets on sample texts, the algorithmic sets, name lookup and the
// header decoder.

#include "filterlib/charset/CharsetRegistry.h"
#include "filterlib/charset/CharsetNames.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iconv.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "support/CommandOutput.h"

namespace {

// iconv's reading of bytes as UTF-32 code points; false when it fails.
bool Iconv(const char* charset, const std::string& bytes, std::vector<u32>* out) {
    iconv_t cd = iconv_open("UTF-32LE", charset);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    std::vector<char> buffer(bytes.size() * 4 + 64);
    char* in = const_cast<char*>(bytes.data());
    size_t inLeft = bytes.size();
    char* o = buffer.data();
    size_t outLeft = buffer.size();
    size_t rc = iconv(cd, &in, &inLeft, &o, &outLeft);
    if (rc != static_cast<size_t>(-1))
        rc = iconv(cd, nullptr, nullptr, &o, &outLeft);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1))
        return false;
    out->clear();
    for (char* p = buffer.data(); p < o; p += 4) {
        u32 v;
        std::memcpy(&v, p, 4);
        out->push_back(v);
    }
    return true;
}

std::vector<u32> Ours(const char* charset, const std::string& bytes, u16 replacement = 0xFFFD) {
    const CharsetConverter* c = FindCharset(charset);
    std::vector<u16> units(bytes.size() + 8);
    u32 written = 0;
    if (c == nullptr)
        return {0xDEAD};
    DecodeToUcs2(c, reinterpret_cast<const u8*>(bytes.data()), static_cast<u32>(bytes.size()), units.data(),
                 static_cast<u32>(units.size()), &written, replacement);
    return std::vector<u32>(units.begin(), units.begin() + written);
}

std::string Utf8(const std::vector<u32>& units) {
    std::string s;
    for (u32 u : units) {
        char b[8];
        std::snprintf(b, sizeof b, "%04X ", u);
        s += b;
    }
    return s;
}

// The single-byte sets without a glibc converter whose tables come from
// Python's codecs and Perl's Encode, with the name there.
const std::pair<const char*, const char*> kPythonSets[] = {
    {"cp1006", "cp1006"},           {"cp10006", "mac_greek"},       {"cp10081", "mac_turkish"},
    {"mac-croatian", "mac_croatian"}, {"mac-greek", "mac_greek"},   {"mac-romania", "mac_romanian"},
    {"mac-turkish", "mac_turkish"},
};
// The sets taken from the C library's character maps (Debian's "locales"),
// with the map's name.
const std::pair<const char*, const char*> kCharmapSets[] = {
    {"iso-ir-2", "ISO_646.IRV"},
    {"iso-ir-8-2", "NATS-SEFI-ADD"},
    {"iso-ir-9-2", "NATS-DANO-ADD"},
    {"iso-ir-13", "JIS_C6220-1969-JP"},
    {"iso-ir-47", "BS_VIEWDATA"},
    {"iso-ir-70", "VIDEOTEX-SUPPL"},
    {"iso-ir-91", "JIS_C6229-1984-A"},
    {"iso-ir-93", "JIS_C6229-1984-B-ADD"},
    {"iso-ir-94", "JIS_C6229-1984-HAND"},
    {"iso-ir-95", "JIS_C6229-1984-HAND-ADD"},
    {"iso-ir-96", "JIS_C6229-1984-KANA"},
    {"iso-ir-102", "T.61-7BIT"},
    {"iso-ir-123", "CSA_Z243.4-1985-GR"},
    {"iso-ir-128", "T.101-G2"},
    {"iso-ir-142", "ISO_6937-2-ADD"},
    {"iso-ir-146", "JUS_I.B1.003-SERB"},
    {"iso-ir-147", "JUS_I.B1.003-MAC"},
    {"iso-ir-152", "ISO_6937-2-25"},
    {"iso-ir-154", "ISO_8859-SUPP"},
    {"iso-ir-158", "SAMI"},
};
const std::pair<const char*, const char*> kPerlSets[] = {
    {"adobe-stdenc", "AdobeStandardEncoding"}, {"adobe-symbol", "AdobeSymbol"}, {"adobe-zdingbats", "AdobeZdingbat"},
    {"mac-dingbats", "MacDingbats"},           {"mac-thai", "MacThai"},
};

bool IsCodecSet(const char* name) {
    for (const auto& set : kPythonSets)
        if (std::strcmp(set.first, name) == 0) return true;
    for (const auto& set : kPerlSets)
        if (std::strcmp(set.first, name) == 0) return true;
    for (const auto& set : kCharmapSets)
        if (std::strcmp(set.first, name) == 0) return true;
    return false;
}

// Every byte decoded on its own by the tool, as "XXXX " per byte with FFFE
// for no character; "" when the tool or the set is missing.
std::string ToolTable(const std::string& command) {
    std::string out;
    if (RunCommandOutput(command + " 2>/dev/null", &out) != 0) return "";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

std::string PythonTable(const char* codec) {
    return ToolTable(std::string("python3 -c \"import sys\nfor b in range(256):\n"
                                 "    try: t = bytes([b]).decode(sys.argv[1])\n"
                                 "    except UnicodeDecodeError: t = ''\n"
                                 "    sys.stdout.write('%04X ' % (ord(t) if len(t) == 1 and ord(t) < 0xFFFE else 0xFFFE))\" ") +
                     codec);
}

std::string PerlTable(const char* encoding) {
    return ToolTable(std::string("perl -MEncode -e 'for my $b (0 .. 255) { my $c = chr($b); "
                                 "my $s = eval { Encode::decode($ARGV[0], $c, Encode::FB_CROAK) }; "
                                 "printf(\"%04X \", defined($s) && length($s) == 1 && ord($s) < 0xFFFE ? ord($s) : 0xFFFE) }' ") +
                     encoding);
}

// A converter program's reading (as UTF-32LE) of every byte below `span`
// in one text, skipping bytes that are no character: the same as our
// decoding of that text with replacement 0, as long as each byte is read
// on its own. Empty when the program is missing.
std::vector<u32> ProgramReading(const std::string& command, u32 span) {
    const std::string input = ::testing::TempDir() + "charset_bytes_" + std::to_string(getpid());
    {
        std::ofstream out(input, std::ios::binary);
        for (u32 b = 0; b < span; ++b)
            out.put(static_cast<char>(b));
    }
    std::string output;
    int rc = RunCommandOutput(command + " < " + input + " 2>/dev/null", &output);
    std::remove(input.c_str());
    std::vector<u32> units;
    // The programs exit with 1 when they skipped bytes; 127 or more is a
    // program that could not run.
    if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) > 1)
        return units;
    for (size_t i = 0; i + 4 <= output.size(); i += 4) {
        u32 v;
        std::memcpy(&v, output.data() + i, 4);
        units.push_back(v);
    }
    return units;
}

std::string AllBytes(u32 span) {
    std::string bytes;
    for (u32 b = 0; b < span; ++b)
        bytes.push_back(static_cast<char>(b));
    return bytes;
}

// Our table of a set in the same form, FFFE where we give no character.
std::string OurTable(const char* name) {
    std::string text;
    for (u32 b = 0; b < 256; ++b) {
        // U+FFFD stands for no character (none of these sets has it).
        std::vector<u32> got = Ours(name, std::string(1, static_cast<char>(b)), 0xFFFD);
        char unit[8];
        std::snprintf(unit, sizeof unit, "%04X ", got.size() == 1 && got[0] != 0xFFFD ? got[0] : 0xFFFEu);
        text += unit;
    }
    text.pop_back();
    return text;
}

class CharsetRegistry : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitCharsetRegistry(false); }
};

TEST_F(CharsetRegistry, EverySingleByteTableMatchesIconvForEveryByte) {
    u32 tables = 0;
    for (unsigned i = 0; i < kCharsetTableSourceCount; ++i) {
        const CharsetTableSource& s = kCharsetTableSources[i];
        if (s.width > 8 || std::strcmp(s.name, "jis_x0201") == 0)
            continue;
        const CharsetConverter* c = FindCharset(s.name);
        iconv_t cd = iconv_open("UTF-32LE", s.iconvName);
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            // The sets of Python's codecs and Perl's Encode are checked below.
            if (!IsCodecSet(s.name)) {
                EXPECT_EQ(c, nullptr) << s.name << " registered without a glibc table";
            }
            continue;
        }
        iconv_close(cd);
        ASSERT_NE(c, nullptr) << s.name;
        ASSERT_EQ(CharsetTableWidth(c), s.width) << s.name;
        ++tables;
        for (u32 b = 0; b < 256; ++b) {
            std::string byte(1, static_cast<char>(b));
            std::vector<u32> want;
            bool ok = Iconv(s.iconvName, byte, &want) && want.size() == 1 && want[0] < 0xFFFE && b < (1u << s.width);
            if (std::strcmp(s.name, "iso-8859-7") == 0 && (b == 0xA4 || b == 0xA5 || b == 0xAA))
                ok = false;
            if (std::strcmp(s.name, "hp-roman8") == 0 &&
                (b == 0xA9 || b == 0xAA || b == 0xAC || b == 0xB0 || b == 0xBE))
                continue;  // the set's own deviations, checked below
            std::vector<u32> got = Ours(s.name, byte, 0xFFFD);
            if (ok) {
                EXPECT_EQ(got, want) << s.name << " byte " << b;
            } else {
                EXPECT_EQ(got, std::vector<u32>{0xFFFD}) << s.name << " byte " << b;
            }
        }
    }
    EXPECT_GT(tables, 120u);
    EXPECT_EQ(Ours("hp-roman8", "\xA9\xAA\xAC\xB0\xBE"), (std::vector<u32>{0x2035, 0x2227, 0x223C, 0x203E, 0xE023}));
}

// The sets that glibc lacks agree byte for byte with Python's codecs, and
// with Perl's Encode where that is installed (without it they are not
// registered).
TEST_F(CharsetRegistry, SetsWithoutGlibcConverterMatchPythonAndPerl) {
    for (const auto& set : kPythonSets) {
        const std::string python = PythonTable(set.second);
        ASSERT_EQ(python.size(), 256u * 5 - 1) << set.second;
        ASSERT_NE(FindCharset(set.first), nullptr) << set.first;
        EXPECT_EQ(CharsetTableWidth(FindCharset(set.first)), 8u) << set.first;
        EXPECT_EQ(OurTable(set.first), python) << set.first;
    }
    for (const auto& set : kPerlSets) {
        const std::string perl = PerlTable(set.second);
        if (perl.empty()) {
            EXPECT_EQ(FindCharset(set.first), nullptr) << set.first;
            continue;
        }
        ASSERT_NE(FindCharset(set.first), nullptr) << set.first;
        EXPECT_EQ(OurTable(set.first), perl) << set.first;
    }
    // ICU names Apple's Mac Greek and Mac Turkish tables by Microsoft's
    // numbers too.
    for (const char* icu : {"windows-10006", "windows-10081"}) {
        const std::vector<u32> reading =
            ProgramReading(std::string("uconv --from-callback skip -t UTF-32LE -f ") + icu, 256);
        if (reading.empty())
            continue;  // no ICU converter program here
        EXPECT_EQ(Utf8(Ours(std::strcmp(icu, "windows-10006") == 0 ? "cp10006" : "cp10081", AllBytes(256), 0)),
                  Utf8(reading))
            << icu;
    }
    // Mac Croatian 0xA9 is S with caron; Adobe Symbol 0x61 is alpha.
    EXPECT_EQ(Ours("mac-croatian", "\xA9"), std::vector<u32>{0x0160});
    if (FindCharset("adobe-symbol") != nullptr) {
        EXPECT_EQ(Ours("adobe-symbol", "a"), std::vector<u32>{0x03B1});
    }
}

// Every two-byte sequence of a double-byte set that Perl's Encode decodes
// to one character, as "XXYY=UUUU" lines; "" when Perl or the set is
// missing. A 94x94 set is read in its 7-bit form, so its bytes stay below
// `span`.
std::string PerlPairs(const char* encoding, u32 span) {
    return ToolTable(std::string("perl -MEncode -e 'my ($e, $n) = @ARGV; for my $f (0 .. $n - 1) { "
                                 "for my $g (0 .. $n - 1) { my $b = chr($f) . chr($g); "
                                 "my $s = eval { Encode::decode($e, $b, Encode::FB_CROAK) }; "
                                 "next unless defined($s) && length($s) == 1 && ord($s) < 0xFFFE; "
                                 "my $o = eval { Encode::decode($e, chr($f), Encode::FB_CROAK) }; "
                                 "next if defined($o) && length($o) == 1; "
                                 "printf(\"%02X%02X=%04X\\n\", $f, $g, ord($s)) } }' ") +
                     encoding + " " + std::to_string(span));
}

// The double-byte sets that glibc lacks come from Perl's Encode: every
// two-byte character Perl knows decodes to the same unit here (without
// Perl they are not registered), and a few mappings of the published
// tables hold.
TEST_F(CharsetRegistry, DoubleByteSetsWithoutGlibcConverterMatchPerl) {
    struct Set {
        const char* name;
        const char* perl;
        u32 width;
    } sets[] = {{"gb12345", "gb12345-raw", 14}, {"mac-japan", "MacJapanese", 16}};
    for (const Set& set : sets) {
        const std::string pairs = PerlPairs(set.perl, set.width == 14 ? 128 : 256);
        const CharsetConverter* c = FindCharset(set.name);
        if (pairs.empty()) {
            EXPECT_EQ(c, nullptr) << set.name << " registered without Perl's table";
            continue;
        }
        ASSERT_NE(c, nullptr) << set.name;
        EXPECT_EQ(CharsetTableWidth(c), set.width) << set.name;
        std::string mismatches;
        u32 checked = 0;
        std::istringstream lines(pairs);
        std::string line;
        while (std::getline(lines, line)) {
            ASSERT_EQ(line.size(), 9u) << line;
            std::string bytes = {static_cast<char>(std::stoul(line.substr(0, 2), nullptr, 16)),
                                 static_cast<char>(std::stoul(line.substr(2, 2), nullptr, 16))};
            const std::vector<u32> want{static_cast<u32>(std::stoul(line.substr(5), nullptr, 16))};
            ++checked;
            if (Ours(set.name, bytes) != want && mismatches.size() < 400)
                mismatches += line + " got " + Utf8(Ours(set.name, bytes)) + "; ";
        }
        EXPECT_EQ(mismatches, "") << set.name;
        // Both sets have some 7,000 two-byte characters.
        EXPECT_GT(checked, 7000u) << set.name;
    }
    if (FindCharset("gb12345") != nullptr) {
        // The traditional forms are where GB 12345 differs from GB 2312:
        // 0x397A is U+570B there, U+56FD in GB 2312. A byte of 0x80 or more
        // has no character in a 94x94 set; a byte without a row stands for
        // itself.
        EXPECT_EQ(Ours("gb12345", "\x56\x50\x39\x7A\x21\x21"), (std::vector<u32>{0x4E2D, 0x570B, 0x3000}));
        EXPECT_EQ(Ours("gb_2312-80", "\x39\x7A"), (std::vector<u32>{0x56FD}));
        EXPECT_EQ(Ours("gb12345", "\xB9\xFA\x0A"), (std::vector<u32>{0xFFFD, 0xFFFD, 0x0A}));
        EXPECT_EQ(Ours("gb12345", "\x56"), (std::vector<u32>{0xFFFD}));
    }
    if (FindCharset("mac-japan") != nullptr) {
        // Shift_JIS-style pairs; 0x85 0x40 is Apple's circled digit one. A
        // pair Apple maps to several code points (0x85 0xAB, Roman numeral
        // thirteen) has no character, and its second byte, which starts no
        // pair, stands for itself; a lead byte at the end has no character.
        EXPECT_EQ(Ours("mac-japan", "\x92\x86\x82\xA0\x81\x40\x85\x40" "a"),
                  (std::vector<u32>{0x4E2D, 0x3042, 0x3000, 0x2460, 'a'}));
        EXPECT_EQ(Ours("mac-japan", "\x85\xAB"), (std::vector<u32>{0xFFFD, 0xAB}));
        EXPECT_EQ(Ours("mac-japan", "\x92"), (std::vector<u32>{0xFFFD}));
    }
}

// The sets of the C library's character maps: where glibc's iconv program
// reads the map (it cannot read maps written with mnemonic names, which
// need a repertoire map Debian does not ship), every byte agrees with it
// (it reads only the one-byte sequences of these maps, as we do);
// the others are checked on mappings of the published sets. Without the
// maps the sets are not registered.
TEST_F(CharsetRegistry, SetsFromCharacterMapsMatchIconvProgram) {
    if (access("/usr/share/i18n/charmaps/ISO_646.IRV.gz", R_OK) != 0) {
        for (const auto& set : kCharmapSets)
            EXPECT_EQ(FindCharset(set.first), nullptr) << set.first;
        return;
    }
    const char* const mnemonicMaps[] = {"iso-ir-8-2", "iso-ir-9-2", "iso-ir-13", "iso-ir-91",
                                        "iso-ir-93",  "iso-ir-94",  "iso-ir-95", "iso-ir-96"};
    for (const auto& set : kCharmapSets) {
        ASSERT_NE(FindCharset(set.first), nullptr) << set.first;
        bool mnemonic = false;
        for (const char* name : mnemonicMaps)
            mnemonic = mnemonic || std::strcmp(name, set.first) == 0;
        if (mnemonic)
            continue;
        // glibc's iconv program reads a character map given as a file path.
        const std::string map = ::testing::TempDir() + "charset_map_" + std::to_string(getpid());
        std::string ignored;
        ASSERT_EQ(RunCommandOutput(std::string("gzip -dc /usr/share/i18n/charmaps/") + set.second + ".gz > " + map,
                                   &ignored),
                  0)
            << set.second;
        const u32 span = CharsetTableWidth(FindCharset(set.first)) == 7 ? 128 : 256;
        const std::vector<u32> iconvReading = ProgramReading("iconv -c -t UTF-32LE -f " + map, span);
        std::remove(map.c_str());
        ASSERT_FALSE(iconvReading.empty()) << set.second;
        EXPECT_EQ(Utf8(Ours(set.first, AllBytes(span), 0)), Utf8(iconvReading)) << set.first;
    }
    struct Case {
        const char* name;
        const char* bytes;
        std::vector<u32> units;
    } cases[] = {
        // Supplementary letters of the Swedish-Finnish and Danish-Norwegian
        // news sets; a byte outside them has no character.
        {"iso-ir-8-2", "\x41\x5B\x42", {0x00C0, 0x00C6, 0xFFFD}},
        {"iso-ir-9-2", "\x5B\x7C", {0x00C4, 0x00F6}},
        // JIS C 6220 katakana and JIS C 6229 kana; OCR-A and handwriting
        // sets put the yen sign at 0x5C; the OCR-B additions and the
        // handwriting additions carry the pound sign and the backslash.
        {"iso-ir-13", "\x21\x31\x4F", {0x3002, 0x30A2, 0x30DE}},
        {"iso-ir-96", "\x31\x5D", {0x30A2, 0x30F3}},
        {"iso-ir-91", "A\x5C", {'A', 0x00A5}},
        {"iso-ir-94", "\x5C", {0x00A5}},
        {"iso-ir-93", "\x23\x25", {0x00A3, 0x005C}},
        {"iso-ir-95", "\x25", {0x005C}},
        // 7-bit sets have no byte of 0x80 or more.
        {"iso-ir-2", "\x24\xA4", {0x00A4, 0xFFFD}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Ours(c.name, c.bytes), c.units) << c.name;
}

TEST_F(CharsetRegistry, MultiByteSetsMatchIconvOnSampleTexts) {
    struct Case {
        const char* ours;
        const char* glibc;
        const char* utf8;
    } cases[] = {
        {"shift_jis", "SHIFT_JIS", "日本語のテキスト"},
        {"cp932", "CP932", "漢字かな交じり"},
        {"big5", "BIG5", "中文繁體字"},
        {"cp950", "CP950", "臺灣"},
        {"cp936", "CP936", "简体中文"},
        {"cp949", "CP949", "한국어 텍스트"},
        {"johab", "JOHAB", "한글"},
        {"euc-jp", "EUC-JP", "日本語 abc ｶﾀｶﾅ"},
        {"euc-kr", "EUC-KR", "한국어 abc"},
        {"gb2312", "EUC-CN", "简体 abc"},
        {"euc-tw", "EUC-TW", "中文 abc"},
        {"iso-2022-jp", "ISO-2022-JP", "日本語 abc 漢字"},
        {"iso-2022-kr", "ISO-2022-KR", "한국어 abc"},
        {"iso-2022-cn", "ISO-2022-CN", "中文 abc"},
        {"iso-2022-jp-2", "ISO-2022-JP-2", "日本 한국 Ä"},
        {"utf-8", "UTF-8", "Grüße ☃ €"},
        {"utf-16", "UTF-16BE", "Grüße ☃"},
        {"ucs-2", "UCS-2BE", "Grüße"},
        {"ucs-4", "UCS-4BE", "Grüße ☃"},
        {"utf-7", "UTF-7", "Hi Mom -☺-! A≢Α. 日本語 +"},
    };
    for (const Case& c : cases) {
        std::vector<u32> unicode;
        ASSERT_TRUE(Iconv("UTF-8", c.utf8, &unicode)) << c.ours;
        iconv_t to = iconv_open(c.glibc, "UTF-8");
        ASSERT_NE(to, reinterpret_cast<iconv_t>(-1)) << c.glibc;
        std::string in = c.utf8;
        std::vector<char> out(in.size() * 8 + 16);
        char* ip = in.data();
        size_t il = in.size();
        char* op = out.data();
        size_t ol = out.size();
        ASSERT_NE(iconv(to, &ip, &il, &op, &ol), static_cast<size_t>(-1)) << c.ours;
        iconv(to, nullptr, nullptr, &op, &ol);
        iconv_close(to);
        std::string encoded(out.data(), op);
        EXPECT_EQ(Utf8(Ours(c.ours, encoded)), Utf8(unicode)) << c.ours;
    }
}

TEST_F(CharsetRegistry, AlgorithmicRules) {
    // Byte-order marks anywhere switch the order and are not output.
    EXPECT_EQ(Ours("utf-16", std::string("\xFF\xFE" "A\0" "\xFE\xFF" "\0B", 8)), (std::vector<u32>{'A', 'B'}));
    // A surrogate pair joins (low 16 bits kept); a lone high surrogate ends it.
    EXPECT_EQ(Ours("utf-16", std::string("\xD8\x3D\xDE\x00", 4)), (std::vector<u32>{0xF600}));
    EXPECT_EQ(Ours("utf-16", std::string("\0A\xD8\x3D\0B\0C", 8)), (std::vector<u32>{'A'}));
    EXPECT_EQ(Ours("ucs-2", std::string("\xD8\x3D", 2)), (std::vector<u32>{0xD83D}));
    // UTF-8: a stray continuation byte and a missing one get the
    // replacement; a sequence cut by the end of the text ends the decoding.
    EXPECT_EQ(Ours("utf-8", "a\x80" "b"), (std::vector<u32>{'a', 0xFFFD, 'b'}));
    EXPECT_EQ(Ours("utf-8", "\xC3" "b"), (std::vector<u32>{0xFFFD, 'b'}));
    EXPECT_EQ(Ours("utf-8", "a\xE2\x82"), (std::vector<u32>{'a'}));
    EXPECT_EQ(Ours("utf-8", "\xC0\x80"), (std::vector<u32>{0}));  // overlong accepted
    // Replacement 0 drops, 0xFFFE outputs the byte.
    EXPECT_EQ(Ours("utf-8", "a\x80", 0), (std::vector<u32>{'a'}));
    EXPECT_EQ(Ours("utf-8", "a\x80", 0xFFFE), (std::vector<u32>{'a', 0x80}));
    // gb18030: a two-byte pair is consumed without character; a four-byte
    // sequence gives its linear number.
    EXPECT_EQ(Ours("gbk", "\xC4\xE3" "a"), (std::vector<u32>{0xFFFD, 'a'}));
    EXPECT_EQ(Ours("gb18030", "\x81\x30\x81\x30"), (std::vector<u32>{0}));
    EXPECT_EQ(Ours("gb18030", "\x81\x30\x89\x38"), (std::vector<u32>{0x80 - 0x80 + 88}));
    EXPECT_EQ(Ours("ucs1-internal", "\xE4"), (std::vector<u32>{0xE4}));
}

TEST_F(CharsetRegistry, OutputCapacity) {
    const CharsetConverter* latin1 = FindCharset("latin1");
    ASSERT_NE(latin1, nullptr);
    u16 out[4];
    u32 written = 99;
    EXPECT_EQ(DecodeToUcs2(latin1, reinterpret_cast<const u8*>("abc"), 3, out, 0, &written, 0xFFFD), -4);
    EXPECT_EQ(DecodeToUcs2(latin1, reinterpret_cast<const u8*>("abcd"), 4, out, 4, &written, 0xFFFD), -4);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(DecodeToUcs2(latin1, reinterpret_cast<const u8*>("abc"), 3, out, 4, &written, 0xFFFD), 0);
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(out[3], 0);
    const CharsetConverter* utf8 = FindCharset("utf-8");
    EXPECT_EQ(DecodeToUcs2(utf8, reinterpret_cast<const u8*>("abcd"), 4, out, 4, &written, 0xFFFD), -4);
    EXPECT_EQ(written, 3u);
}

TEST_F(CharsetRegistry, FindCharsetNames) {
    struct Case {
        const char* name;
        const char* canonical;  // null: not found
    } cases[] = {
        {"windows-1252", "windows-1252"}, {"WINDOWS-1252", "windows-1252"}, {"cp1252", "windows-1252"},
        {"x.utf-8", "utf-8"},             {"windows-874", "cp874"},         {"\"utf-8\"", "utf-8"},
        {"Latin1", "iso-8859-1"},         {"csISO2022JP", "iso-2022-jp"},   {"ks_c_5601-1987", "cp949"},
        {"no-such-set", nullptr},         {" 'ISO-8859-2';", "iso-8859-2"}, {"x.no-such", nullptr},         {"utf8", "utf-8"},                {"EUC-TW", "x-euc-tw"},
    };
    for (const Case& c : cases) {
        const CharsetConverter* conv = FindCharset(c.name);
        if (c.canonical == nullptr) {
            EXPECT_EQ(conv, nullptr) << c.name;
        } else {
            ASSERT_NE(conv, nullptr) << c.name;
            EXPECT_STREQ(CharsetName(conv), c.canonical) << c.name;
        }
    }
}

std::vector<u32> Header(const char* text, u32 capacity = 256, i32* rc = nullptr) {
    std::vector<u16> out(capacity + 1, 0x7777);
    i32 r = DecodeHeaderToUcs2(text, out.data(), capacity, 0xFFFD);
    if (rc != nullptr)
        *rc = r;
    std::vector<u32> units;
    for (u16 u : out) {
        if (u == 0)
            break;
        units.push_back(u);
    }
    return units;
}

TEST_F(CharsetRegistry, HeaderDecoding) {
    EXPECT_EQ(Header("=?iso-8859-1?q?caf=E9?="), (std::vector<u32>{'c', 'a', 'f', 0xE9}));
    EXPECT_EQ(Header("=?utf-8?B?w6k=?="), (std::vector<u32>{0xE9}));
    EXPECT_EQ(Header("x =?no-such?q?abc?= y"), (std::vector<u32>{'x', ' ', ' ', 'y'}));
    EXPECT_EQ(Header("=?ISO-8859-1?q?a_b?="), (std::vector<u32>{'a', ' ', 'b'}));
    EXPECT_EQ(Header("50=25"), (std::vector<u32>{'5', '0', '%'}));
    EXPECT_EQ(Header("\xE4"), (std::vector<u32>{0xE4}));
    EXPECT_EQ(Header("=?gbk?B?xOO6ww==?="), (std::vector<u32>{0xFFFD, 0xFFFD}));
    EXPECT_EQ(Header("=?koi8-r?B?8NLJ18XU?="), (std::vector<u32>{0x41F, 0x440, 0x438, 0x432, 0x435, 0x442}));
    i32 rc = 0;
    EXPECT_EQ(Header("abcde", 4, &rc), (std::vector<u32>{'a', 'b', 'c'}));
    EXPECT_EQ(rc, 1);
    // A word cut by the end of the text decodes what it has.
    EXPECT_EQ(Header("=?utf-8?q?ab"), (std::vector<u32>{'a', 'b'}));
}

} // namespace

namespace {

// The kCNS1986 mappings of plane E (14) in the Unihan database, as the
// 7-bit pair and its code point; empty when Debian's "unicode-data" is not
// installed.
std::vector<std::pair<std::string, u32>> UnihanPlane14() {
    std::string text;
    if (RunCommandOutput("bzcat /usr/share/unicode/Unihan_OtherMappings.txt.bz2 2>/dev/null", &text) != 0) return {};
    std::vector<std::pair<std::string, u32>> mappings;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string code, key, value;
        if (!(fields >> code >> key) || key != "kCNS1986" || code.rfind("U+", 0) != 0) continue;
        while (fields >> value) {
            if (value.size() != 6 || value.rfind("E-", 0) != 0) continue;
            std::string pair = {static_cast<char>(std::stoul(value.substr(2, 2), nullptr, 16)),
                                static_cast<char>(std::stoul(value.substr(4, 2), nullptr, 16))};
            mappings.emplace_back(pair, static_cast<u32>(std::stoul(code.substr(2), nullptr, 16)));
        }
    }
    return mappings;
}

}  // namespace

// Plane 14 holds what the Unihan database maps to it: each pair decodes to
// its character, in the set itself and in EUC-TW after 0x8E 0xAE, and every
// other pair of the plane has none.
TEST_F(CharsetRegistry, CnsPlane14IsWhatUnihanMaps) {
    const auto mappings = UnihanPlane14();
    if (mappings.empty()) GTEST_SKIP() << "Debian's unicode-data (Unihan) is not installed";
    EXPECT_GT(mappings.size(), 4000u);
    ASSERT_NE(FindCharset("cns11643-plane14"), nullptr);
    std::vector<u32> want(94 * 94, 0xFFFD);
    for (const auto& [pair, code] : mappings)
        want[(static_cast<u8>(pair[0]) - 0x21) * 94 + (static_cast<u8>(pair[1]) - 0x21)] = code;
    std::string mismatches;
    for (u32 first = 0x21; first < 0x7F; ++first) {
        for (u32 second = 0x21; second < 0x7F; ++second) {
            const std::string pair = {static_cast<char>(first), static_cast<char>(second)};
            const std::vector<u32> got = Ours("cns11643-plane14", pair);
            const u32 expected = want[(first - 0x21) * 94 + (second - 0x21)];
            // A pair of a row that has no character stands for itself (two
            // units); one in a row with characters has none.
            const bool none = got.size() != 1 || got[0] == 0xFFFD;
            if ((expected == 0xFFFD ? !none : got != std::vector<u32>{expected}) && mismatches.size() < 400) {
                char where[16];
                std::snprintf(where, sizeof where, "%02X%02X ", first, second);
                mismatches += where + Utf8(got) + "; ";
            }
        }
    }
    EXPECT_EQ(mismatches, "");
    // Through EUC-TW: ASCII, a plane-14 character after its prefix, ASCII.
    const auto& [pair, code] = mappings.front();
    const std::string euc = "a\x8E\xAE" + std::string{static_cast<char>(pair[0] | 0x80), static_cast<char>(pair[1] | 0x80)} + "b";
    EXPECT_EQ(Ours("x-euc-tw", euc), (std::vector<u32>{'a', code, 'b'}));
}
