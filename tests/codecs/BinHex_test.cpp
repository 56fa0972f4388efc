#include "codecs/text/BinHex.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "streams/stream/CMyStreamBuf.h"
#include "support/CodecTestFiles.h"
#include "support/CommandOutput.h"

namespace {

constexpr char kStandardHeader[] = "(This file must be converted with BinHex 4.0)";

std::string Content(CMyStream* s) {
    u64 size = s->GetSize();
    std::string out(size, '\0');
    s->Seek(0, 0);
    if (size != 0) {
        EXPECT_TRUE(s->ReadExact(out.data(), static_cast<u32>(size)));
    }
    return out;
}

// A memory stream holding text, positioned at its end (the decoder seeks).
struct MemoryStream {
    explicit MemoryStream(const std::string& text) { stream.Write(text.data(), static_cast<u32>(text.size())); }
    CMyStreamBuf stream{0, CMyStreamBuf::kUnlimited, 0, 0, 0};
};

// BinHex 4.0 text of the file at path by macutils' binhex, as a plain data
// file. binhex writes its own comment line in front; it is replaced by the
// standard one that the decoder requires.
std::string MakeHqx(const std::string& path, bool runLength) {
    // binhex takes the name as given, so it runs in the file's directory.
    size_t slash = path.rfind('/');
    std::string out;
    std::string cmd = "cd '" + path.substr(0, slash) + "' && binhex -d " + (runLength ? "" : "-R ") + "'" +
                      path.substr(slash + 1) + "'";
    EXPECT_EQ(RunCommandOutput(cmd, &out), 0)
        << "is macutils installed?";
    size_t nl = out.find('\n');
    EXPECT_NE(nl, std::string::npos);
    EXPECT_EQ(out.substr(0, 1), "(");
    return kStandardHeader + out.substr(nl);
}

TEST(DecodeBinHexLine, SixBitCharactersUpToTheColon) {
    struct Case {
        const char* in;
        u32 max;
        std::string out;
    } cases[] = {
        {"!!!!", 16, std::string(3, '\0')},
        {"rrrr", 16, "\xFF\xFF\xFF"},
        {"rr\r\nrr:!!!!", 16, "\xFF\xFF\xFF"},  // line breaks skipped, ":" ends
        {":rrrr", 16, ""},
        {"rrrr", 2, "\xFF\xFF"},
        {"rr7rr", 16, "\xFF"},                   // "7" is not in the alphabet
        {"", 16, ""},
    };
    for (const Case& c : cases) {
        u8 out[17];
        memset(out, 0xEE, sizeof out);
        u32 n = DecodeBinHexLine(c.in, out, c.max);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.out) << "in \"" << c.in << "\"";
        EXPECT_EQ(out[c.max], 0xEE) << "in \"" << c.in << "\"";
    }
}

// Files made by macutils' binhex, with and without run-length coding,
// decode to the original data fork; the file name comes along, and an
// output stream receives the whole decoded file.
TEST(DecodeBinHex, DecodesFilesOfMacutilsBinhex) {
    vxtest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::mt19937 rng(17);
    struct Input {
        const char* name;
        std::string data;
    } inputs[] = {
        {"text.txt", codectest::RandomBytes(rng, 5000, true)},
        {"random.bin", codectest::RandomBytes(rng, 70000, false)},
        {"runs.bin", std::string(1000, '\0') + std::string(700, '\x90') + "abc" + std::string(300, 'x') + "\x90\x90z"},
        {"one.bin", "A"},
    };
    for (const Input& in : inputs) {
        std::string path = dir.path() + "/" + in.name;
        codectest::WriteBytes(path, in.data);
        for (bool runLength : {true, false}) {
            std::string hqx = MakeHqx(path, runLength);
            MemoryStream source(hqx);
            char name[kBinHexNameSize];
            memset(name, '#', sizeof name);
            ASSERT_TRUE(DecodeBinHex(&source.stream, nullptr, name)) << in.name << " rle " << runLength;
            EXPECT_EQ(Content(&source.stream), in.data) << in.name << " rle " << runLength;
            EXPECT_STREQ(name, in.name);

            MemoryStream again(hqx);
            CMyStreamBuf output(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
            output.Write("stale content that is longer than a short decoded file ...", 58);
            ASSERT_TRUE(DecodeBinHex(&again.stream, &output, nullptr));
            std::string decoded = Content(&output);
            size_t n = strlen(in.name);
            // Name length, name, version, type and creator, flags, two fork
            // lengths, header CRC, data fork, data CRC, (empty) resource fork
            // and its CRC.
            ASSERT_EQ(decoded.size(), 1 + n + 1 + 10 + 8 + 2 + in.data.size() + 2 + 2);
            EXPECT_EQ(decoded.substr(1, n), in.name);
            EXPECT_EQ(decoded.substr(n + 2, 8), "TEXTMACA");
            EXPECT_EQ(decoded.substr(n + 22, in.data.size()), in.data);
        }
    }
}

TEST(DecodeBinHex, HeaderLineRules) {
    vxtest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string path = dir.path() + "/f.txt";
    codectest::WriteBytes(path, "hello world\n");
    std::string hqx = MakeHqx(path, true);
    std::string body = hqx.substr(hqx.find('\n'));
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {"(this file must be converted with binhex 4.0)" + body, true},  // case ignored
        {"\n\r\n" + hqx, true},                                          // empty lines first
        // Other tools end the comment line differently.
        {"(This file must be converted; you knew that already.)" + body, true},
        {"(This file must be converted" + body, true},
        {"(This file must be" + body, false},
        {"Some text\n" + hqx, false},                                    // the first line decides
        {std::string(hqx).insert(sizeof kStandardHeader - 1, " "), true},
        {" " + hqx, false},
        {std::string(200, 'x') + "\n" + hqx, false},
        {"", false},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        MemoryStream source(cases[i].text);
        EXPECT_EQ(DecodeBinHex(&source.stream, nullptr, nullptr), cases[i].ok ? TRUE : FALSE) << "case " << i;
        EXPECT_EQ(Content(&source.stream), cases[i].ok ? "hello world\n" : cases[i].text) << "case " << i;
    }
}

// macutils' binhex writes its own comment line and a blank line after it.
TEST(DecodeBinHex, ReadsMacutilsOutputAsItIs) {
    vxtest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    codectest::WriteBytes(dir.path() + "/m.txt", "macutils data\n");
    std::string hqx;
    ASSERT_EQ(RunCommandOutput("cd '" + dir.path() + "' && binhex -d m.txt", &hqx), 0) << "is macutils installed?";
    ASSERT_EQ(hqx.find("(This file must be converted"), 0u);
    MemoryStream source(hqx);
    char name[kBinHexNameSize];
    ASSERT_TRUE(DecodeBinHex(&source.stream, nullptr, name));
    EXPECT_EQ(Content(&source.stream), "macutils data\n");
    EXPECT_STREQ(name, "m.txt");
}

// Broken files give FALSE and leave the source as it was.
TEST(DecodeBinHex, BrokenFilesLeaveTheSourceAlone) {
    vxtest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::mt19937 rng(23);
    std::string path = dir.path() + "/data.bin";
    codectest::WriteBytes(path, codectest::RandomBytes(rng, 3000, false) + std::string(500, '\x07'));
    std::string hqx = MakeHqx(path, true);
    size_t open = hqx.find(':');
    size_t close = hqx.rfind(':');
    ASSERT_LT(open, close);

    std::vector<std::string> broken = {
        hqx.substr(0, open) + hqx.substr(open + 1),               // no opening ":"
        std::string(hqx).replace(open + 40, 1, "7"),              // a character outside the alphabet
        hqx.substr(0, open + (close - open) / 2) + ":",           // data fork cut in half
        hqx.substr(0, open + (close - open) / 2),                 // cut without the closing ":"
        hqx.substr(0, open + 10) + ":",                           // not even a whole header
        hqx.substr(0, open + 1) + ":",                            // nothing encoded
    };
    // A name length above 64: "=" decodes first, in the high bits of byte 0.
    broken.push_back(hqx.substr(0, open + 1) + "r!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!:");
    for (size_t i = 0; i < broken.size(); ++i) {
        MemoryStream source(broken[i]);
        char name[kBinHexNameSize] = "untouched";
        EXPECT_FALSE(DecodeBinHex(&source.stream, nullptr, name)) << "case " << i;
        EXPECT_EQ(Content(&source.stream), broken[i]) << "case " << i;
        EXPECT_STREQ(name, "untouched") << "case " << i;
    }
    // Text after the closing ":" is not read.
    MemoryStream trailing(hqx + "\ngarbage 7777\n");
    EXPECT_TRUE(DecodeBinHex(&trailing.stream, nullptr, nullptr));
}

}  // namespace
