#include "core/text/Base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codecs/text/Base64Stream.h"
#include "streams/stream/CMyStreamBuf.h"
#include "support/CodecTestFiles.h"
#include "support/SampleFiles.h"

namespace {

std::string Encode(const std::string& data) {
    std::string out((data.size() + 2) / 3 * 4 + 1, '#');
    EncodeBase64(data.data(), static_cast<u32>(data.size()), out.data());
    return std::string(out.c_str());
}

std::string Decode(const std::string& text, u32 maxBytes = 1u << 20) {
    std::vector<u8> out(text.size() + 1);
    u32 n = DecodeBase64(text.c_str(), out.data(), maxBytes < out.size() ? maxBytes : static_cast<u32>(out.size()));
    return std::string(reinterpret_cast<char*>(out.data()), n);
}

// Decodes with DecodeBase64Chunk in pieces of the given sizes.
std::string DecodeInChunks(const std::string& text, const std::vector<size_t>& cuts) {
    Base64ChunkState st = {0, 0};
    std::string out;
    size_t start = 0;
    for (size_t i = 0; start < text.size(); ++i) {
        size_t len = i < cuts.size() ? cuts[i] : text.size() - start;
        if (len > text.size() - start) len = text.size() - start;
        std::string piece = text.substr(start, len);
        std::vector<u8> buf(piece.size() + 1);
        u32 n = DecodeBase64Chunk(&st, piece.c_str(), buf.data(), static_cast<u32>(buf.size()));
        out.append(reinterpret_cast<char*>(buf.data()), n);
        start += len;
    }
    return out;
}

// Streams the lines through Base64StreamPut into a memory stream, then
// flushes; returns the stream's content.
std::string StreamLines(const std::vector<std::string>& lines) {
    CMyStreamBuf sink(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    BodyDecodeState st{};
    st.stream = &sink;
    for (const std::string& line : lines) Base64StreamPut(&st, line.c_str());
    Base64StreamFlush(&st);
    EXPECT_EQ(st.length, 0u);
    std::string out(sink.GetSize(), '\0');
    sink.Seek(0, 0);
    if (!out.empty()) {
        EXPECT_TRUE(sink.ReadExact(out.data(), static_cast<u32>(out.size())));
    }
    return out;
}

TEST(Base64, DecodeSkipsBreaksAndStopsAtPadding) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"QU\r\nJD", "ABC"}, {"QQ==QUJD", "A"}, {"QUI=", "AB"}, {"Q", ""},
        {"QU JD\t", "ABC"},  {"", ""},           {"!!QUJD", "ABC"}, {"QUJDRA", "ABCD"},
    };
    for (const Case& c : cases) EXPECT_EQ(Decode(c.in), c.out) << "in \"" << c.in << "\"";
    EXPECT_EQ(Decode("QUJDREVG", 4), "ABCD");
}

TEST(Base64, ChunkDecoderSkipsPaddingAndHonoursMaximum) {
    // Unlike the whole-text decoder, the piecewise one skips "=" and reads on:
    // Q Q Q U J D are six values, giving bytes after values 2, 3, 4 and 6.
    EXPECT_EQ(DecodeInChunks("QQ==QUJD", {}), std::string("A\x04\x14\x24"));
    // Any split gives the bytes of the whole text.
    std::string text = Encode("The quick brown fox jumps over the lazy dog");
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        EXPECT_EQ(DecodeInChunks(text, {cut}), "The quick brown fox jumps over the lazy dog") << "cut " << cut;
    }
    EXPECT_EQ(DecodeInChunks(text, std::vector<size_t>(text.size(), 1)), "The quick brown fox jumps over the lazy dog");
    // The maximum is returned when reached.
    Base64ChunkState st = {0, 0};
    u8 out[8] = {};
    EXPECT_EQ(DecodeBase64Chunk(&st, "QUJDREVG", out, 2), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 2), "AB");
}

// Decodes with DecodeBase64BodyN in two pieces cut at cut, at most maxBytes
// bytes; *ended tells whether padding ended the data.
std::string DecodeBody(const std::string& text, size_t cut, u32 maxBytes, bool* ended = nullptr,
                       Base64Padding padding = Base64Padding::kEndsData, u32* count = nullptr) {
    Base64ChunkState st = {0, 0};
    std::vector<u8> out(maxBytes + 1);
    u32 first = DecodeBase64BodyN(&st, text.data(), cut, out.data(), maxBytes, padding);
    u32 second = DecodeBase64BodyN(&st, text.data() + cut, text.size() - cut, out.data() + first, maxBytes - first,
                                   padding);
    if (ended != nullptr) *ended = st.count >= kBase64Ended;
    if (count != nullptr) *count = st.count;
    return std::string(reinterpret_cast<char*>(out.data()), first + second);
}

TEST(Base64, BodyPastPaddingNotedAndReadAsBase64DashIDoes) {
    // Where padding stands inside a body: the first reading stops there and
    // notes what follows; the other reads on as coreutils does.
    const char* const texts[] = {"QUI=QUJD", "eA==\r\nWDVP\r\nIVA=\r\n", "QUJDQQ==QUJD", "QQ==\r\n\r\n",
                                 "QUI=\r\n=\r\n", "QUJD"};
    for (const char* text : texts) {
        u32 count = 0;
        bool ended = false;
        const std::string first = DecodeBody(text, strlen(text) / 2, 64, &ended, Base64Padding::kEndsData, &count);
        const std::string all = DecodeBody(text, strlen(text) / 3, 64, nullptr, Base64Padding::kEndsGroup);
        const std::string coreutils = vxtest::RunCapture("printf '%s' '" + std::string(text) + "' | base64 -d -i");
        EXPECT_EQ(all, coreutils) << text;
        EXPECT_EQ(all.rfind(first, 0), 0u) << text;
        EXPECT_EQ(count == kBase64EndedBeforeMore, all != first) << text;
    }
}

TEST(Base64, BodyDecoderTakesWholeGroupsOnlyWhereNothingElseStands) {
    struct Case {
        const char* in;
        size_t cut;
        u32 maxBytes;
        const char* out;
        bool ended;
    } cases[] = {
        {"QUJDREVG", 0, 64, "ABCDEF", false},
        {"QUJD\r\nREVG\r\n", 0, 64, "ABCDEF", false},
        // A line break or blank inside a group: the group goes on after it.
        {"QUJ\r\nDREVG", 0, 64, "ABCDEF", false},
        {"Q UJDREVG", 0, 64, "ABCDEF", false},
        {"QUJDR\nEVG", 0, 64, "ABCDEF", false},
        // Padding ends the data; what follows is not decoded.
        {"QUI=QUJD", 0, 64, "AB", true},
        {"QUJDQQ==QUJD", 0, 64, "ABCA", true},
        // "=" where no padding can stand is skipped.
        {"Q=UJDREVG", 0, 64, "ABCDEF", false},
        {"=QUJD", 0, 64, "ABC", false},
        // The maximum cuts inside and at the end of a group.
        {"QUJDREVG", 0, 4, "ABCD", false},
        {"QUJDREVG", 0, 3, "ABC", false},
        {"QUJDREVG", 0, 5, "ABCDE", false},
        // A piece that ends inside a group.
        {"QUJDREVG", 5, 64, "ABCDEF", false},
        {"QUJDREVG", 2, 64, "ABCDEF", false},
        {"QUI=", 3, 64, "AB", true},
    };
    for (const Case& c : cases) {
        bool ended = false;
        EXPECT_EQ(DecodeBody(c.in, c.cut, c.maxBytes, &ended), c.out) << "in \"" << c.in << "\" cut " << c.cut;
        EXPECT_EQ(ended, c.ended) << "in \"" << c.in << "\"";
    }
}

TEST(Base64, BodyDecoderGivesTheBytesOfLinesCutAnywhere) {
    std::mt19937 rng(7);
    std::string data(1000, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    std::string encoded = Encode(data);
    // Lines of 76 characters with CR LF, and one odd line with LF alone.
    std::string text;
    for (size_t i = 0; i < encoded.size(); i += 76)
        text += encoded.substr(i, 76) + (i == 380 ? "\n" : "\r\n");
    for (size_t cut = 0; cut <= text.size(); ++cut)
        ASSERT_EQ(DecodeBody(text, cut, static_cast<u32>(data.size())), data) << "cut " << cut;
}

TEST(Base64, StreamDecoderBuffersWholeGroupsAndFlushesTheRest) {
    struct Case {
        std::vector<std::string> lines;
        std::string out;
    } cases[] = {
        {{"QUJD"}, "ABC"},
        {{"QU", "JD", "RA=="}, "ABCD"},
        {{"QUJDREU=\r\n"}, "ABCDE"},
        {{"Q"}, ""},
        {{"QQ", "==", ""}, "A"},
        {{"QQ==QUJD"}, "A"},
        {{"QUI=", "QUJD", "RA=="}, "AB"},
        {{}, ""},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) EXPECT_EQ(StreamLines(cases[i].lines), cases[i].out) << "case " << i;

    // A flush without a stream discards, and resets the record.
    BodyDecodeState st{};
    Base64StreamPut(&st, "QUJDRA");
    EXPECT_EQ(st.length, 3u);
    EXPECT_EQ(st.state, 2u);
    EXPECT_EQ(Base64StreamFlush(&st), 0u);
    EXPECT_EQ(st.length + st.state + st.bits, 0u);
}

TEST(Base64, StreamDecoderWritesFullBuffersOnTheWay) {
    // 3000 bytes cross the 1019-byte mark of the buffer several times; every
    // split of the text into two lines gives the same bytes.
    std::mt19937 rng(7);
    std::string data = codectest::RandomBytes(rng, 3000, false);
    std::string text = Encode(data);
    for (size_t cut = 0; cut <= text.size(); cut += 97) {
        EXPECT_EQ(StreamLines({text.substr(0, cut), text.substr(cut)}), data) << "cut " << cut;
    }
}

TEST(Base64, EncodeMatchesPythonAndDecodesPythonBodies) {
    vxtest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::mt19937 rng(42);
    const int kRounds = 30;
    std::vector<std::string> inputs;
    for (int round = 0; round < kRounds; ++round) {
        inputs.push_back(codectest::RandomBytes(rng, rng() % 5000, false));
        codectest::WriteBytes(dir.path() + "/in" + std::to_string(round), inputs.back());
    }
    // base64.b64encode for the plain encoder; base64.encodebytes (76-column
    // LF lines) and email's base64mime (CR LF lines) for mail bodies.
    const char* program =
        "import sys, base64, email.base64mime\n"
        "d, n = sys.argv[1], int(sys.argv[2])\n"
        "for i in range(n):\n"
        "    data = open(f'{d}/in{i}', 'rb').read()\n"
        "    open(f'{d}/a{i}', 'wb').write(base64.b64encode(data))\n"
        "    open(f'{d}/b{i}', 'wb').write(base64.encodebytes(data))\n"
        "    body = email.base64mime.body_encode(data, maxlinelen=60, eol='\\r\\n')\n"
        "    open(f'{d}/c{i}', 'wb').write(body.encode())\n";
    std::string out;
    ASSERT_EQ(codectest::RunPython(dir, program, "'" + dir.path() + "' " + std::to_string(kRounds), &out), 0);
    for (int round = 0; round < kRounds; ++round) {
        std::string n = std::to_string(round);
        const std::string& data = inputs[round];
        EXPECT_EQ(Encode(data), codectest::ReadBytes(dir.path() + "/a" + n)) << "round " << round;
        for (const char* name : {"/b", "/c"}) {
            std::string body = codectest::ReadBytes(dir.path() + name + n);
            EXPECT_EQ(Decode(body), data) << name << " round " << round;
            EXPECT_EQ(DecodeInChunks(body, {body.size() / 3, 1, 7}), data) << name << " round " << round;
            std::vector<std::string> lines = codectest::SplitLines(body);
            for (std::string& line : lines) line += "\n";  // the parser may hand over the break
            EXPECT_EQ(StreamLines(lines), data) << name << " round " << round;
        }
    }
}

}  // namespace
