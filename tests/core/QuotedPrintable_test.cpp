#include "core/text/QuotedPrintable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "support/CodecTestFiles.h"

namespace {

struct Decoded {
    std::string bytes;
    u32 state;
};

Decoded QuotedPrintableDecode(const std::string& line) {
    std::string out(line.size() + 1, '#');
    BodyDecodeState st{};
    st.state = 0xFF;
    u32 n = DecodeQuotedPrintable(line.c_str(), out.data(), &st);
    EXPECT_EQ(out[n], '\0') << line;
    return {out.substr(0, n), st.state};
}

TEST(DecodeQuotedPrintable, EscapesSoftBreaksAndZeroBytes) {
    struct Case {
        const char* in;
        std::string out;
        u32 state;
    } cases[] = {
        {"a=3Db=", "a=b", 0},
        {"x=00y", std::string("x\0y", 3), kQpHardBreak | kQpZeroByte},
        {"=4", "=4", kQpHardBreak},
        {"=4g", "=4g", kQpHardBreak},
        {"=", "", 0},
        {"", "", kQpHardBreak},
        {"tail  ", "tail  ", kQpHardBreak},  // trailing blanks stay
        {"=e4=C4=0d=0A", "\xE4\xC4\r\n", kQpHardBreak},
        {"a = b", "a = b", kQpHardBreak},
        {"==41", "=A", kQpHardBreak},
        {"=00=", std::string("\0", 1), kQpZeroByte},
        // "=" and blanks only: text, noted for the readers that take it
        // for a soft break.
        {"ab= \t", "ab= \t", kQpHardBreak | kQpBlankBreak},
        {"a= b", "a= b", kQpHardBreak},
    };
    for (const Case& c : cases) {
        Decoded d = QuotedPrintableDecode(c.in);
        EXPECT_EQ(d.bytes, c.out) << "in \"" << c.in << "\"";
        EXPECT_EQ(d.state, c.state) << "in \"" << c.in << "\"";
    }
}

TEST(DecodeQuotedPrintable, InPlaceAndWithoutState) {
    char line[] = "caf=C3=A9 =3D ok=";
    u32 n = DecodeQuotedPrintable(line, line, nullptr);
    EXPECT_EQ(std::string(line, n), "caf\xC3\xA9 = ok");
    EXPECT_EQ(line[n], '\0');
}

// Decodes the lines of an encoded body as the mail parser does: each line
// without its break, a hard break turned back into the break it had.
std::string QuotedPrintableDecodeBody(const std::string& encoded) {
    std::string out;
    std::vector<std::string> lines = codectest::SplitLines(encoded);
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string line = lines[i];
        bool cr = !line.empty() && line.back() == '\r';
        if (cr) line.pop_back();
        Decoded d = QuotedPrintableDecode(line);
        out += d.bytes;
        bool lastWithoutBreak = i + 1 == lines.size() && (encoded.empty() || encoded.back() != '\n');
        if ((d.state & kQpHardBreak) && !lastWithoutBreak) out += cr ? "\r\n" : "\n";
    }
    return out;
}

// python3's quopri and email.quoprimime encode random bodies; decoding them
// line by line gives the original bytes back.
TEST(DecodeQuotedPrintable, DecodesPythonEncodedBodies) {
    vxtest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::mt19937 rng(20261213);
    const int kRounds = 40;
    std::vector<std::string> inputs;
    for (int round = 0; round < kRounds; ++round) {
        std::string data = codectest::RandomBytes(rng, 1 + rng() % 3000, round % 4 != 3);
        // quopri writes every line break in the style of the first one, so
        // CR LF and LF are not mixed; a lone CR is data and stays.
        for (size_t i = 0; i + 1 < data.size(); ++i) {
            if (data[i] == '\r' && data[i + 1] == '\n') data[i] = 'x';
        }
        codectest::WriteBytes(dir.path() + "/in" + std::to_string(round), data);
        inputs.push_back(data);
    }
    const char* program =
        "import sys, quopri, email.quoprimime\n"
        "d, n = sys.argv[1], int(sys.argv[2])\n"
        "for i in range(n):\n"
        "    data = open(f'{d}/in{i}', 'rb').read()\n"
        "    open(f'{d}/a{i}', 'wb').write(quopri.encodestring(data))\n"
        "    open(f'{d}/b{i}', 'wb').write(quopri.encodestring(data, quotetabs=True))\n"
        // str.splitlines also breaks at these bytes; they stay out of the
        // text given to email.quoprimime.
        "    plain = bytes(b for b in data if b not in b'\\r\\x0b\\x0c\\x1c\\x1d\\x1e\\x85')\n"
        "    open(f'{d}/plain{i}', 'wb').write(plain)\n"
        "    text = plain.decode('latin-1')\n"
        "    open(f'{d}/c{i}', 'wb').write(email.quoprimime.body_encode(text, eol='\\r\\n').encode('latin-1'))\n";
    std::string out;
    ASSERT_EQ(codectest::RunPython(dir, program, "'" + dir.path() + "' " + std::to_string(kRounds), &out), 0);
    for (int round = 0; round < kRounds; ++round) {
        std::string n = std::to_string(round);
        const std::string& data = inputs[round];
        EXPECT_EQ(QuotedPrintableDecodeBody(codectest::ReadBytes(dir.path() + "/a" + n)), data) << "quopri, round " << round;
        EXPECT_EQ(QuotedPrintableDecodeBody(codectest::ReadBytes(dir.path() + "/b" + n)), data) << "quotetabs, round " << round;
        // email.quoprimime writes CR LF breaks for the LF lines of the text.
        std::string crlf;
        for (char c : codectest::ReadBytes(dir.path() + "/plain" + n)) {
            if (c == '\n') crlf += "\r\n";
            else crlf += c;
        }
        EXPECT_EQ(QuotedPrintableDecodeBody(codectest::ReadBytes(dir.path() + "/c" + n)), crlf) << "quoprimime, round " << round;
    }
}

}  // namespace
