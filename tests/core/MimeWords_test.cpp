/*
 * Tests the encoding of header text into RFC 2047 encoded words and the decoding of such words in
 * place. MimeWordsEncode and DecodeWords wrap the two functions with buffers pre-filled with '#',
 * and Words splits an encoded text for the tests on length limits. The last test exchanges files
 * with Python's email package through a temporary directory, so both directions are also checked
 * against an independent implementation.
 */
#include "core/text/MimeWords.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/CodecTestFiles.h"

namespace {

// The filler is not zero, so the encoder has to write its own terminator for the result to come
// out right. The buffer is one byte larger than the size passed on.
std::string MimeWordsEncode(const std::string& text, const char* charset, u32 size = 4096) {
    std::vector<char> out(size + 1, '#');
    EXPECT_EQ(EncodeMimeWord(out.data(), text.c_str(), size, charset), out.data());
    return std::string(out.data());
}

std::string DecodeWords(const std::string& header, std::string* charset = nullptr) {
    std::vector<char> buf(header.begin(), header.end());
    // Decoding overwrites its input, so it works on a terminated copy.
    buf.push_back(0);
    char cs[kMimeCharsetSize];
    // For a header without encoded words the charset must come back empty, which the filler would
    // reveal if the decoder wrote nothing.
    memset(cs, '#', sizeof cs);
    EXPECT_EQ(DecodeMimeWords(buf.data(), cs), buf.data());
    if (charset != nullptr) *charset = cs;
    return std::string(buf.data());
}

// The encoded words of an output, in order: "=?", charset, "?", B or Q, "?",
// text, "?=".
std::vector<std::string> Words(const std::string& encoded) {
    std::vector<std::string> words;
    size_t pos = 0;
    while ((pos = encoded.find("=?", pos)) != std::string::npos) {
        size_t q1 = encoded.find('?', pos + 2);
        if (q1 == std::string::npos || q1 + 2 >= encoded.size() || encoded[q1 + 2] != '?') break;
        // The search starts behind the '?' that follows the encoding letter. In "=?utf-8?Q?=3D?="
        // that '?' and the first "=" of the text would otherwise pass for the closing "?=".
        size_t close = encoded.find("?=", q1 + 3);
        if (close == std::string::npos) break;
        words.push_back(encoded.substr(pos, close + 2 - pos));
        pos = close + 2;
    }
    return words;
}

// The shorter form wins. Q needs three characters for an escaped byte, B four for three bytes
// begun: "a\tb" takes 5 in Q and 4 in B, so B is used, while "a\tbcd" takes 7 against 8 and stays
// in Q. Without a charset, plain text passes through and the label iso-8859-1 is used where
// encoding is needed; a given charset forces encoding unless the text is empty.
TEST(EncodeMimeWord, ChoosesPlainQOrB) {
    struct Case {
        const char* in;
        const char* charset;
        const char* out;
    } cases[] = {
        {"M\xFCnchen", nullptr, "=?iso-8859-1?Q?M=FCnchen?="},
        {"\xE4\xF6\xFC", nullptr, "=?iso-8859-1?B?5Pb8?="},
        {"abc", nullptr, "abc"},
        {"say \"hi\"", nullptr, "=?iso-8859-1?Q?say_=22hi=22?="},
        {"it's", nullptr, "=?iso-8859-1?Q?it's?="},
        {"a\x1F", nullptr, "a\x1F"},  // only bytes below 31 force encoding
        {"a\tb", nullptr, "=?iso-8859-1?B?YQli?="},
        {"a\tbcd", nullptr, "=?iso-8859-1?Q?a=09bcd?="},
        {"abc", "utf-8", "=?utf-8?Q?abc?="},
        {"", "utf-8", ""},
        {"a_b?=c", "utf-8", "=?utf-8?B?YV9iPz1j?="},
        {"a_b?=cdefghijklmno", "utf-8", "=?utf-8?Q?a=5Fb=3F=3Dcdefghijklmno?="},  // a tie goes to Q
    };
    for (const Case& c : cases) EXPECT_EQ(MimeWordsEncode(c.in, c.charset), c.out) << "in \"" << c.in << "\"";
    char out[8] = "xxxxxxx";
    // A null text counts as an empty one, and the buffer is still terminated.
    EXPECT_EQ(EncodeMimeWord(out, nullptr, sizeof out, nullptr), out);
    EXPECT_STREQ(out, "");
}

TEST(EncodeMimeWord, SplitsLongTextIntoWordsOf75Bytes) {
    // A word holds at most 75 source bytes, so 200 bytes split into 75, 75 and 50. In B form 75
    // bytes become 100 characters.
    std::string text(200, '\xE9');
    std::string out = MimeWordsEncode(text, nullptr);
    std::vector<std::string> words = Words(out);
    ASSERT_EQ(words.size(), 3u) << out;
    // Nothing between the words, and each piece decodes to 75, 75, 50 bytes.
    EXPECT_EQ(words[0] + words[1] + words[2], out);
    const size_t sizes[] = {75, 75, 50};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(DecodeWords(words[i]), std::string(sizes[i], '\xE9')) << "word " << i;
        EXPECT_EQ(words[i].substr(0, 17), "=?iso-8859-1?B?6e") << "word " << i;  // all high bytes: B is shorter
    }
    // Plain ASCII text with a few specials stays in Q form.
    std::string ascii(200, 'a');
    // The single quote mark makes the whole text need encoding, so the two later words, which have
    // no special characters, are written as encoded words too.
    ascii[10] = '"';
    std::vector<std::string> qwords = Words(MimeWordsEncode(ascii, nullptr));
    ASSERT_EQ(qwords.size(), 3u);
    for (const std::string& w : qwords) EXPECT_EQ(w.substr(0, 15), "=?iso-8859-1?Q?");
}

TEST(EncodeMimeWord, StopsBeforeAWordThatDoesNotFit) {
    std::string text(200, '\xE9');
    std::string full = MimeWordsEncode(text, nullptr);
    std::vector<std::string> words = Words(full);
    ASSERT_EQ(words.size(), 3u);
    // Room for exactly two words and the terminator: the third is left out.
    // The room check asks charset + 2n + 8 bytes for a B word of n bytes.
    u32 twoWords = static_cast<u32>(words[0].size() + 10 + 2 * 75 + 8);
    std::string cut = MimeWordsEncode(text, nullptr, twoWords);
    EXPECT_EQ(cut, words[0] + words[1]);
    // 20 bytes are below the 168 asked for the first word, so the output is empty and not a cut
    // word.
    EXPECT_EQ(MimeWordsEncode(text, nullptr, 20), "");
    // Plain text is cut to the room.
    EXPECT_EQ(MimeWordsEncode("abcdef", nullptr, 4), "abc");
}

TEST(DecodeMimeWords, DecodesWordsAndLeavesPlainTextAlone) {
    // The blank between two encoded words is kept here. A word without its closing "?=" is decoded
    // to the end of the text, and one with an empty charset, a blank in the charset or an unknown
    // encoding letter stays as written.
    struct Case {
        std::string in;
        std::string out;
        // The first word's charset is reported, "a" in the row with "a" and "b". Up to 31
        // characters fit; with 32 the name is left empty, but the word is still decoded.
        std::string charset;
    } cases[] = {
        {"=?utf-8?B?w6Q=?= =?utf-8?Q?a_b?=", "\xC3\xA4 a b", "utf-8"},
        {"Re: =?ISO-8859-1?q?M=FCnchen?= ok", "Re: M\xFCnchen ok", "ISO-8859-1"},
        {"price =3D 5", "price =3D 5", ""},  // "=XX" outside a word stays
        {"a = b =? c", "a = b =? c", ""},
        {"=?x?Q?unclosed=41", "unclosedA", "x"},
        {"=?us-ascii?Q?" "?=tail", "tail", "us-ascii"},
        {"=??Q?x?=", "=??Q?x?=", ""},    // no charset: not a word
        {"=?a b?Q?x?=", "=?a b?Q?x?=", ""},
        {"=?a?X?x?=", "=?a?X?x?=", ""},  // unknown encoding
        {"=?a?Q?1?==?b?B?Mg==?=", "12", "a"},
        {"=?utf-8?Q?a=0D=0Ab=00c?=", "abc", "utf-8"},  // controls that would break the header line
        {"=?utf-8?B?YQ0KYgBj?=", "abc", "utf-8"},
        {"=?" + std::string(32, 'c') + "?Q?x?=", "x", ""},  // charset too long to copy
        {"=?" + std::string(31, 'c') + "?Q?x?=", "x", std::string(31, 'c')},
    };
    for (const Case& c : cases) {
        std::string cs;
        EXPECT_EQ(DecodeWords(c.in, &cs), c.out) << "in \"" << c.in << "\"";
        EXPECT_EQ(cs, c.charset) << "in \"" << c.in << "\"";
    }
    char text[] = "=?a?Q?x?=";
    // Callers that do not need the charset may pass null.
    EXPECT_STREQ(DecodeMimeWords(text, nullptr), "x");
}

// python3's email package decodes what EncodeMimeWord writes, and its
// Charset.header_encode output (B and Q, lower-case letters) decodes here.
TEST(MimeWords, CrossCheckWithPythonEmail) {
    vxtest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::mt19937 rng(99);
    const int kRounds = 30;
    std::vector<std::string> texts;
    std::vector<std::string> encoded;
    std::string d = dir.path();
    for (int round = 0; round < kRounds; ++round) {
        std::string text = codectest::RandomBytes(rng, 1 + rng() % 300, round % 2 == 0);
        // A zero would end the text early for the encoder, and the decoder drops zero, CR and LF
        // from decoded words, so texts with them could not survive the round trip.
        for (char& c : text) {
            if (c == 0 || c == '\r' || c == '\n') c = 'x';
        }
        texts.push_back(text);
        // The charset is just a label here: the bytes need not be valid UTF-8, and the Python
        // program joins the decoded pieces as raw bytes.
        encoded.push_back(MimeWordsEncode(text, round % 3 == 0 ? "utf-8" : nullptr, 8192));
        codectest::WriteBytes(d + "/enc" + std::to_string(round), encoded.back());
        codectest::WriteBytes(d + "/text" + std::to_string(round), text);
    }
    const char* program =
        "import sys, email.header, email.charset\n"
        "d, n = sys.argv[1], int(sys.argv[2])\n"
        "for i in range(n):\n"
        "    enc = open(f'{d}/enc{i}', 'rb').read().decode('ascii')\n"
        "    parts = email.header.decode_header(enc)\n"
        "    out = b''.join(p if isinstance(p, bytes) else p.encode('latin-1') for p, cs in parts)\n"
        "    open(f'{d}/dec{i}', 'wb').write(out)\n"
        "    text = open(f'{d}/text{i}', 'rb').read().decode('latin-1')\n"
        "    open(f'{d}/q{i}', 'wb').write(email.charset.Charset('iso-8859-1').header_encode(text).encode())\n"
        "    open(f'{d}/b{i}', 'wb').write(email.charset.Charset('utf-8').header_encode(text).encode())\n";
    std::string out;
    // If Python fails, the files read below were not written, so the test ends with its output as
    // the message.
    ASSERT_EQ(codectest::RunPython(dir, program, "'" + d + "' " + std::to_string(kRounds), &out), 0) << out;
    for (int round = 0; round < kRounds; ++round) {
        std::string n = std::to_string(round);
        const std::string& text = texts[round];
        EXPECT_EQ(codectest::ReadBytes(d + "/dec" + n), text) << "python decoding ours, round " << round;
        EXPECT_EQ(DecodeWords(encoded[round]), text) << "round " << round;

        std::string cs;
        EXPECT_EQ(DecodeWords(codectest::ReadBytes(d + "/q" + n), &cs), text) << "round " << round;
        EXPECT_EQ(cs, "iso-8859-1");
        // The UTF-8 words hold the text's characters in UTF-8.
        std::string utf8;
        for (unsigned char c : text) {
            if (c < 0x80) {
                utf8 += static_cast<char>(c);
            } else {
                // The text is taken as Latin-1, so a high byte is a code point below 0x100 and
                // takes two bytes in UTF-8: 0xE4 becomes 0xC3 0xA4.
                utf8 += static_cast<char>(0xC0 | c >> 6);
                utf8 += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        EXPECT_EQ(DecodeWords(codectest::ReadBytes(d + "/b" + n), &cs), utf8) << "round " << round;
        EXPECT_EQ(cs, "utf-8");
    }
}

}  // namespace
