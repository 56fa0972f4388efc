#include "core/text/Yenc.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/CodecTestFiles.h"

namespace {

std::string YencDecoded(const std::string& line, u32 outSize = 512) {
    std::vector<u8> out(outSize + 1, 0xEE);
    u32 n = DecodeYencLine(line.c_str(), out.data(), outSize);
    EXPECT_EQ(out[outSize], 0xEE) << "wrote past the output: " << line;
    return std::string(reinterpret_cast<char*>(out.data()), n);
}

TEST(DecodeYencLine, DotStuffingEscapesAndSizes) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"..X", "\x04\x2E"},          // one dot removed, then each character minus 42
        {"=}", "\x13"},
        {".X", "\x04\x2E"},           // a single dot stays a data byte
        {"ab=", "\x37\x38"},          // "=" at the end ends the line
        {"*+", std::string("\x00\x01", 2)},
        {std::string("\x29", 1), "\xFF"},
        {"=@=J", std::string("\xD6\xE0", 2)},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(YencDecoded(c.in), c.out) << "in \"" << c.in << "\"";
    // A line not shorter than the output is refused whole.
    EXPECT_EQ(YencDecoded("abcd", 4), "");
    EXPECT_EQ(YencDecoded("abcd", 5), "\x37\x38\x39\x3A");
    EXPECT_EQ(YencDecoded("abcd", 0), "");
}

// An independent yEnc encoder in python3 (escapes for NUL, LF, CR, "=", for
// TAB and blank at the line ends and for "." at the start; 128-byte lines;
// NNTP dot-stuffing of lines that start with ".") makes the lines; decoding
// them gives the bytes back.
TEST(DecodeYencLine, DecodesIndependentlyEncodedLines) {
    vxtest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const char* program =
        "import sys\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "lines, line = [], bytearray()\n"
        "for b in data:\n"
        "    e = (b + 42) % 256\n"
        "    if e in (0, 10, 13, 61) or (e in (9, 32) and not line) or (e == 46 and not line and len(lines) % 2):\n"
        "        line += bytes([61, (e + 64) % 256])\n"
        "    else:\n"
        "        line.append(e)\n"
        "    if len(line) >= 128:\n"
        "        if line[-1] in (9, 32):\n"
        "            line[-1:] = bytes([61, (line[-1] + 64) % 256])\n"
        "        lines.append(bytes(line)); line = bytearray()\n"
        "if line: lines.append(bytes(line))\n"
        "out = b''.join((b'.' + l if l.startswith(b'.') else l) + b'\\r\\n' for l in lines)\n"
        "open(sys.argv[2], 'wb').write(out)\n";
    std::mt19937 rng(5);
    std::string all;
    std::vector<std::string> inputs;
    for (int round = 0; round < 10; ++round) {
        std::string data = codectest::RandomBytes(rng, 1 + rng() % 20000, false);
        // Bytes that encode to "." (4) and the specials, often.
        for (size_t i = 0; i < data.size(); i += 1 + rng() % 50) data[i] = "\x04\xD6\xE0\xE3\xDF\xF6"[rng() % 6];
        inputs.push_back(data);
        all += data;
    }
    codectest::WriteBytes(dir.path() + "/in", all);
    std::string out;
    ASSERT_EQ(codectest::RunPython(dir, program, "'" + dir.path() + "/in' '" + dir.path() + "/out'", &out), 0);
    std::string decoded;
    for (std::string line : codectest::SplitLines(codectest::ReadBytes(dir.path() + "/out"))) {
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(line.back(), '\r');
        line.pop_back();
        decoded += YencDecoded(line);
    }
    EXPECT_EQ(decoded, all);
}

}  // namespace
