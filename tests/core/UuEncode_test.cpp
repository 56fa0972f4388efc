#include "core/text/UuEncode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/text/Base64.h"
#include "support/CodecTestFiles.h"
#include "support/CommandOutput.h"

namespace {

std::string DecodeLine(const std::string& line, u32 outSize = 256) {
    std::vector<u8> out(outSize + 1, 0xEE);
    u32 n = DecodeUuLine(line.c_str(), out.data(), outSize);
    EXPECT_EQ(out[outSize], 0xEE) << "wrote past the output: " << line;
    return std::string(reinterpret_cast<char*>(out.data()), n);
}

std::string EncodeLine(const std::string& data) {
    std::vector<char> out(data.size() * 2 + 4, '#');
    EncodeUuLine(data.data(), static_cast<u32>(data.size()), out.data());
    return std::string(out.data());
}

TEST(DecodeUuLine, DataLinesAndRefusedLines) {
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"#86)C", "abc"},
        {"#86)C``````", "abc"},   // slack up to n + 4 = c
        {"#86)C```````", ""},     // n + 4 < c: not a data line
        {"$86)C", std::string("abc\0", 4)},  // n > c: stripped blanks are zero bits
        {"M86)C", std::string("abc") + std::string(42, '\0')},
        {"~86)C", ""},         // n > c beyond what a count character can say
        {"`", ""},             // the closing line
        {"", ""},
        {" 86)C", ""},         // a blank count character
        {"begin 644 file.txt", ""},
        {"end", ""},
        {"!80", "a"},
        {"\"86(", "ab"},
    };
    for (const Case& c : cases) EXPECT_EQ(DecodeLine(c.in), c.out) << "in \"" << c.in << "\"";
    EXPECT_EQ(DecodeLine("#86)C", 2), "ab");
}

TEST(EncodeUuLine, LengthCharacterPaddingAndBackquotes) {
    struct Case {
        std::string in;
        const char* out;
    } cases[] = {
        {"abc", "#86)C"},
        {std::string("\0\0\0", 3), "#````"},
        {"a", "!80`"},     // one byte and one zero byte: 16 bits in three characters
        {"ab", "\"86(```"},  // two bytes and two zero bytes: 32 bits in six characters
        {"", " "},
    };
    for (const Case& c : cases) EXPECT_EQ(EncodeLine(c.in), c.out) << "in \"" << c.in << "\"";
    // Every length decodes back.
    std::mt19937 rng(3);
    for (u32 n = 1; n <= 63; ++n) {
        std::string data = codectest::RandomBytes(rng, n, false);
        EXPECT_EQ(DecodeLine(EncodeLine(data)), data) << "length " << n;
    }
}

// Files encoded by uuencode (sharutils) decode byte-exact line by line; the
// header, the closing "`" line and "end" are refused as data lines. The
// Base64 form of uuencode -m decodes with DecodeBase64.
TEST(UuEncode, DecodesFilesOfUuencode) {
    vxtest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::mt19937 rng(11);
    const size_t sizes[] = {0, 1, 2, 3, 44, 45, 46, 90, 1000, 65537};
    for (size_t size : sizes) {
        std::string data = codectest::RandomBytes(rng, size, size % 2 == 0);
        std::string in = dir.path() + "/in.bin";
        codectest::WriteBytes(in, data);
        std::string encoded;
        ASSERT_EQ(RunCommandOutput("uuencode '" + in + "' name.bin", &encoded), 0) << "is sharutils installed?";
        std::string decoded;
        for (const std::string& line : codectest::SplitLines(encoded)) decoded += DecodeLine(line);
        EXPECT_EQ(decoded, data) << "size " << size;

        ASSERT_EQ(RunCommandOutput("uuencode -m '" + in + "' name.bin", &encoded), 0);
        std::vector<std::string> lines = codectest::SplitLines(encoded);
        ASSERT_GE(lines.size(), 2u);
        std::string body;
        for (size_t i = 1; i + 1 < lines.size(); ++i) body += lines[i] + "\n";  // between "begin-base64" and "===="
        std::vector<u8> out(body.size() + 1);
        u32 n = DecodeBase64(body.c_str(), out.data(), static_cast<u32>(out.size()));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), n), data) << "base64, size " << size;
    }
}

// Lines written by EncodeUuLine make a file that uudecode reads back.
TEST(DecodeUuLine, LinesWithStrippedTrailingBlanksMatchPython) {
    // Lines as they arrive after a relay stripped their trailing blanks;
    // python's binascii.a2b_uu decodes them with zero bits for what is gone.
    std::string out;
    if (RunCommandOutput("python3 -c 'import binascii' 2>/dev/null", &out) != 0)
        GTEST_SKIP() << "python3 is not installed";
    std::mt19937 rng(7);
    for (size_t zeros : {1u, 2u, 3u, 5u, 12u, 44u}) {
        std::string data = codectest::RandomBytes(rng, 45 - zeros, false) + std::string(zeros, '\0');
        std::string line = EncodeLine(data);
        for (char& ch : line)
            if (ch == '`') ch = ' ';
        while (line.size() > 1 && line.back() == ' ') line.pop_back();
        ASSERT_LT(line.size(), 61u) << zeros;
        auto hex = [](const std::string& bytes) {
            std::string h;
            for (unsigned char ch : bytes) {
                char buf[3];
                snprintf(buf, sizeof buf, "%02x", ch);
                h += buf;
            }
            return h;
        };
        ASSERT_EQ(RunCommandOutput("python3 -c 'import binascii,sys; "
                                   "sys.stdout.write(binascii.a2b_uu(bytes.fromhex(sys.argv[1])).hex())' " +
                                       hex(line),
                                   &out),
                  0)
            << line;
        EXPECT_EQ(hex(DecodeLine(line)), out) << "zeros " << zeros;
        EXPECT_EQ(DecodeLine(line), data) << "zeros " << zeros;
    }
}

TEST(UuEncode, UudecodeReadsEncodedLines) {
    vxtest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::mt19937 rng(12);
    for (size_t size : {1u, 2u, 3u, 46u, 47u, 1001u}) {
        std::string data = codectest::RandomBytes(rng, size, false);
        std::string file = "begin 644 out.bin\n";
        for (size_t i = 0; i < data.size(); i += 45) file += EncodeLine(data.substr(i, 45)) + "\n";
        file += "`\nend\n";
        codectest::WriteBytes(dir.path() + "/x.uu", file);
        std::string out;
        ASSERT_EQ(RunCommandOutput("uudecode -o '" + dir.path() + "/out.bin' '" + dir.path() + "/x.uu'", &out), 0);
        EXPECT_EQ(codectest::ReadBytes(dir.path() + "/out.bin"), data) << "size " << size;
    }
}

}  // namespace
