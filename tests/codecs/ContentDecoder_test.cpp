// ContentDecoder against coded bodies made by real tools: gzip(1), python3's
// zlib (zlib-wrapped and raw deflate) and the brotli library's encoder; every
// split of the input, chains of codings, multi-member gzip, and the
// failures a hostile origin can cause.

#include "codecs/compress/ContentDecoder.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "support/CodecTestFiles.h"
#include "support/CommandOutput.h"

namespace {

using codectest::ReadBytes;
using codectest::WriteBytes;

struct StringSink : CSeqWrite {
    std::string data;
    u32 Write(const void* bytes, u32 len) override {
        data.append(static_cast<const char*>(bytes), len);
        return len;
    }
};

// The body decoded through the list, fed in pieces of step bytes (0: whole).
struct ContentDecoderDecoded {
    i32 result;
    std::string data;
};
ContentDecoderDecoded Decode(const std::string& list, const std::string& body, size_t step = 0, u64 limit = ~u64{0}) {
    ContentDecoder decoder;
    ContentDecoderDecoded d{decoder.Setup(list.data(), static_cast<u32>(list.size())), ""};
    if (d.result != ContentDecoder::kOk) return d;
    decoder.SetOutputLimit(limit);
    StringSink sink;
    const size_t piece = step == 0 ? body.size() + 1 : step;
    for (size_t at = 0; at < body.size(); at += piece)
        decoder.Feed(reinterpret_cast<const u8*>(body.data()) + at,
                     static_cast<u32>(std::min(piece, body.size() - at)), &sink);
    decoder.Finish();
    return {decoder.Result(), sink.data};
}

class ContentDecoderTest : public ::testing::Test {
protected:
    vxtest::TempDir dir;
    // Runs python3 with the input file in sys.argv[1]; returns its output bytes.
    std::string Python(const std::string& expression, const std::string& input) {
        const std::string in = dir.path() + "/in";
        WriteBytes(in, input);
        const std::string program = "import sys, zlib, gzip\ndata = open(sys.argv[1], 'rb').read()\n"
                                    "sys.stdout.buffer.write(" + expression + ")\n";
        std::string out;
        EXPECT_EQ(codectest::RunPython(dir, program, "'" + in + "'", &out), 0) << expression;
        return out;
    }
    std::string GzipTool(const std::string& input) {
        const std::string in = dir.path() + "/gz-in";
        WriteBytes(in, input);
        std::string out;
        EXPECT_EQ(RunCommandOutput("gzip -9 -c '" + in + "'", &out), 0);
        return out;
    }
    static std::string Brotli(const std::string& input) {
        size_t size = BrotliEncoderMaxCompressedSize(input.size());
        std::string out(size, '\0');
        EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                          input.size(), reinterpret_cast<const uint8_t*>(input.data()), &size,
                                          reinterpret_cast<uint8_t*>(out.data())));
        out.resize(size);
        return out;
    }
};

TEST_F(ContentDecoderTest, EveryCodingAndChainDecodesAtEverySplit) {
    std::mt19937 rng(7);
    const std::string text = codectest::RandomBytes(rng, 3000, true) + std::string(20000, 'a') +
                             codectest::RandomBytes(rng, 50000, false);
    const std::string gz = GzipTool(text);
    const std::string zlibForm = Python("zlib.compress(data)", text);
    const std::string raw = Python("(lambda c: c.compress(data) + c.flush())(zlib.compressobj(9, zlib.DEFLATED, -15))",
                                   text);
    const std::string br = Brotli(text);
    // deflate applied over gzip: "gzip, deflate".
    const std::string chain = Python("zlib.compress(data)", gz);
    const std::string triple = Brotli(Python("zlib.compress(data)", gz));
    struct Case {
        const char* list;
        std::string body;
    } cases[] = {
        {"gzip", gz},          {"x-gzip", gz},          {"GZip", gz},           {"deflate", zlibForm},
        {"deflate", raw},      {"br", br},              {"gzip, deflate", chain}, {"gzip,deflate,br", triple},
        {"identity, gzip", gz}, {"gzip, identity", gz}, {"", text},             {"identity", text},
        // Clients accept a zlib stream or a gzip member under either name.
        {"gzip", zlibForm},    {"deflate", gz},
    };
    for (const Case& c : cases) {
        for (size_t step : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{511}, size_t{16384}}) {
            const ContentDecoderDecoded d = Decode(c.list, c.body, step);
            EXPECT_EQ(d.result, ContentDecoder::kOk) << c.list << " step " << step;
            EXPECT_TRUE(d.data == text) << c.list << " step " << step << ": " << d.data.size() << " bytes";
        }
    }
    // Every split point of a short gzip body (two pieces).
    const std::string small = GzipTool("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR");
    for (size_t split = 0; split <= small.size(); split++) {
        ContentDecoder decoder;
        ASSERT_EQ(decoder.Setup("gzip", 4), ContentDecoder::kOk);
        StringSink sink;
        decoder.Feed(reinterpret_cast<const u8*>(small.data()), static_cast<u32>(split), &sink);
        decoder.Feed(reinterpret_cast<const u8*>(small.data()) + split, static_cast<u32>(small.size() - split), &sink);
        EXPECT_TRUE(decoder.Finish()) << split;
        EXPECT_EQ(sink.data, "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR") << split;
    }
}

TEST_F(ContentDecoderTest, GzipMembersAndTrailingBytesAreTakenAsClientsTakeThem) {
    const std::string two = GzipTool("first member\n") + GzipTool("second member\n");
    for (size_t step : {size_t{0}, size_t{1}, size_t{5}}) {
        const ContentDecoderDecoded d = Decode("gzip", two, step);
        EXPECT_EQ(d.result, ContentDecoder::kOk) << step;
        EXPECT_EQ(d.data, "first member\nsecond member\n") << step;
    }
    // Padding and other bytes after the stream are not decoded; data other
    // than zero padding is reported (a client that keeps the body as sent
    // gets it).
    struct Case {
        const char* list;
        std::string body;
        bool trailing;
    } cases[] = {
        {"gzip", GzipTool("body") + std::string(100, '\0'), false},
        {"deflate", Python("zlib.compress(data)", "body") + "junk", true},
        {"gzip", GzipTool("body") + "PK\x03\x04", true},
        {"gzip", GzipTool("body") + "\x1f", true},
        {"br", Brotli("body") + "x", true},
        {"br", Brotli("body"), false},
        {"gzip, deflate", Python("zlib.compress(data)", GzipTool("body") + "junk"), true},
        // A second member's header that is damage, with data behind it.
        {"gzip", GzipTool("body") + std::string("\x1f\x8b\x00PK\x03\x04", 7), true},
    };
    for (const Case& c : cases) {
        for (size_t step : {size_t{0}, size_t{1}, size_t{3}}) {
            ContentDecoder decoder;
            ASSERT_EQ(decoder.Setup(c.list, static_cast<u32>(strlen(c.list))), ContentDecoder::kOk);
            StringSink sink;
            const size_t piece = step == 0 ? c.body.size() : step;
            for (size_t at = 0; at < c.body.size(); at += piece)
                decoder.Feed(reinterpret_cast<const u8*>(c.body.data()) + at,
                             static_cast<u32>(std::min(piece, c.body.size() - at)), &sink);
            decoder.Finish();
            EXPECT_EQ(sink.data, "body") << c.list << " step " << step;
            EXPECT_EQ(decoder.HasTrailingData(), c.trailing) << c.list << " step " << step;
        }
    }
}

TEST_F(ContentDecoderTest, DamageCutsLimitsAndUnknownCodingsAreReported) {
    std::mt19937 rng(3);
    const std::string text = codectest::RandomBytes(rng, 100000, true);
    const std::string gz = GzipTool(text);

    const ContentDecoderDecoded cut = Decode("gzip", gz.substr(0, gz.size() / 2));
    EXPECT_EQ(cut.result, ContentDecoder::kTruncated);
    EXPECT_EQ(text.compare(0, cut.data.size(), cut.data), 0);
    EXPECT_EQ(Decode("gzip", gz.substr(0, 1)).result, ContentDecoder::kTruncated);
    EXPECT_EQ(Decode("br", Brotli(text).substr(0, 100)).result, ContentDecoder::kTruncated);

    std::string damaged = gz;
    for (size_t i = 20; i < 60; i++) damaged[i] = static_cast<char>(0xFF);
    EXPECT_EQ(Decode("gzip", damaged).result, ContentDecoder::kDataError);
    EXPECT_EQ(Decode("br", "\xFF\xFF\xFF\xFF not brotli").result, ContentDecoder::kDataError);

    const ContentDecoderDecoded limited = Decode("gzip", gz, 4096, 5000);
    EXPECT_EQ(limited.result, ContentDecoder::kTooLarge);
    EXPECT_EQ(limited.data, text.substr(0, 5000));
    // A bomb stops at the limit, however far it would go.
    const std::string bomb = Python("zlib.compress(bytes(50 << 20))", "");
    const ContentDecoderDecoded stopped = Decode("deflate", bomb, 0, 1 << 20);
    EXPECT_EQ(stopped.result, ContentDecoder::kTooLarge);
    EXPECT_EQ(stopped.data.size(), size_t{1} << 20);

    struct Case {
        const char* list;
        const char* unknown;
    } unknown[] = {
        {"compress", "compress"}, {"gzip, zstd", "zstd"}, {"gzip;q=1", "gzip;q=1"},
        {"gzip, gzip, gzip, gzip, gzip", "gzip"}, {"x-compress", "x-compress"},
    };
    for (const Case& c : unknown) {
        ContentDecoder decoder;
        EXPECT_EQ(decoder.Setup(c.list, static_cast<u32>(strlen(c.list))), ContentDecoder::kUnknownCoding) << c.list;
        EXPECT_STREQ(decoder.UnknownName(), c.unknown) << c.list;
    }
    EXPECT_TRUE(ContentDecoder::IsKnownCoding("BR", 2));
    EXPECT_FALSE(ContentDecoder::IsKnownCoding("zstd", 4));
}

// Raw deflate whose first two bytes pass the zlib header check: a stored
// block of one byte (0x78: not final, stored; length 0x0001, so that 0x78
// 0x01 is a valid zlib header) before the rest of the stream. Read as zlib
// it fails at once; curl, python's urllib3 and browsers then read it again
// as raw deflate and decode the text. Before, the gateway scanned the zlib
// reading (nothing) and relayed what clients decode unscanned.
TEST_F(ContentDecoderTest, AZlibLookingStreamThatFailsAtOnceIsReadAsRawDeflate) {
    const std::string text = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    const std::string rest =
        Python("(lambda c: c.compress(data[1:]) + c.flush())(zlib.compressobj(9, zlib.DEFLATED, -15))", text);
    const std::string twoReadings = std::string("\x78\x01\x00\xfe\xff", 5) + text.substr(0, 1) + rest;
    // What a client decodes: python3's zlib as raw deflate; as zlib it fails.
    EXPECT_EQ(Python("zlib.decompress(data, -15)", twoReadings), text);
    for (const char* list : {"deflate", "gzip", "deflate, br"}) {
        const bool br = strstr(list, "br") != nullptr;
        // "deflate, br": brotli applied over the raw stream, undone first.
        const std::string body = br ? Brotli(twoReadings) : twoReadings;
        for (size_t step : {size_t{0}, size_t{1}, size_t{2}, size_t{5}, size_t{7}, size_t{64}}) {
            const ContentDecoderDecoded d = Decode(list, body, step);
            EXPECT_EQ(d.result, ContentDecoder::kOk) << list << " step " << step;
            EXPECT_EQ(d.data, text) << list << " step " << step;
        }
    }
    // A zlib stream that decodes stays read as zlib, damage after its first
    // output is damage (no second reading: clients decode no further).
    const std::string zlibForm = Python("zlib.compress(data)", text);
    EXPECT_EQ(Decode("deflate", zlibForm, 3).data, text);
    std::mt19937 rng(5);
    const std::string big = codectest::RandomBytes(rng, 200000, true);
    std::string damaged = Python("zlib.compress(data)", big);
    damaged.resize(damaged.size() / 2);
    damaged += std::string(64, '\xFF');
    const ContentDecoderDecoded late = Decode("deflate", damaged, 4096);
    EXPECT_EQ(late.result, ContentDecoder::kDataError);
    EXPECT_GT(late.data.size(), 0u);
    EXPECT_EQ(big.compare(0, late.data.size(), late.data), 0);
    // A zlib reading that runs past the bytes kept without output (empty
    // stored blocks) and then fails cannot be read again: reported, never
    // taken for the whole body.
    std::string longEmpty("\x78\x01", 2);
    for (int i = 0; i < 20000; i++) longEmpty += std::string("\x00\x00\x00\xff\xff", 5);
    longEmpty += "\x06\xff\xff\xff";  // a reserved block type: damage
    EXPECT_EQ(Decode("deflate", longEmpty, 1000).result, ContentDecoder::kAmbiguous);
}

}  // namespace
