#include "codecs/digest/CMsgDigest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "streams/MemStream.h"
#include "support/SampleFiles.h"

namespace {

std::string DigestHex(const void* data, size_t n, i32 alg) {
    CMsgDigest d;
    d.Init(alg);
    d.Update(data, n);
    d.Final();
    char out[CMsgDigest::kMaxHexSize];
    return d.ToHex(out);
}

// Feeds the data in pieces of the given sizes, cycling through them.
std::string HexInPieces(const std::vector<unsigned char>& data, i32 alg, const std::vector<size_t>& pieces) {
    CMsgDigest d;
    d.Init(alg);
    size_t pos = 0;
    for (size_t i = 0; pos < data.size(); i++) {
        size_t n = std::min(pieces[i % pieces.size()], data.size() - pos);
        d.Update(data.data() + pos, n);
        pos += n;
    }
    d.Final();
    char out[CMsgDigest::kMaxHexSize];
    return d.ToHex(out);
}

TEST(Digest, StandardVectors) {
    struct Case {
        i32 alg;
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {0, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {0, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {2, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {2, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {3, "abc",
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {4, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
         "454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const Case& c : cases) {
        char out[CMsgDigest::kMaxHexSize];
        EXPECT_STREQ(DigestStringToHex(c.in, out, c.alg), c.want) << "algorithm " << c.alg << " on \"" << c.in << "\"";
    }
}

TEST(Digest, NamesAndUnknownNumbers) {
    const char* names[] = {"md5", "sha1", "sha256", "sha384", "sha512"};
    CMsgDigest d;
    for (i32 alg = 0; alg < 5; alg++) {
        d.Init(alg);
        EXPECT_STREQ(d.GetName(), names[alg]);
    }
    for (i32 alg : {7, -1, 5}) {
        d.Init(alg);
        EXPECT_EQ(d.m_algorithm, 0u) << alg;
        EXPECT_STREQ(d.GetName(), "md5") << alg;
        char a[CMsgDigest::kMaxHexSize], b[CMsgDigest::kMaxHexSize];
        EXPECT_STREQ(DigestStringToHex("abc", a, alg), DigestStringToHex("abc", b, 0)) << alg;
    }
    // SHA-384 is not a cut SHA-512: its initial values differ.
    char h384[CMsgDigest::kMaxHexSize], h512[CMsgDigest::kMaxHexSize];
    DigestStringToHex("abc", h384, 3);
    DigestStringToHex("abc", h512, 4);
    EXPECT_EQ(strlen(h384), 96u);
    EXPECT_EQ(strlen(h512), 128u);
    EXPECT_NE(std::string(h384), std::string(h512).substr(0, 96));
}

// Our digests against md5sum, sha1sum, sha256sum, sha384sum and sha512sum,
// on inputs around the padding boundaries and a large random one, fed whole,
// in odd-sized pieces and one byte at a time.
TEST(Digest, CrossCheckWithSystemTools) {
    vxtest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    auto samples = vxtest::MakeSamples(dir.path());
    const char* tools[] = {"md5sum", "sha1sum", "sha256sum", "sha384sum", "sha512sum"};
    for (i32 alg = 0; alg < 5; alg++) {
        std::string cmd = tools[alg];
        for (auto& s : samples) cmd += " " + s.path;
        std::istringstream out(vxtest::RunCapture(cmd));
        for (auto& s : samples) {
            std::string want, path;
            ASSERT_TRUE(out >> want >> path) << tools[alg] << " " << s.name;
            ASSERT_EQ(path, s.path);
            EXPECT_EQ(DigestHex(s.data.data(), s.data.size(), alg), want) << tools[alg] << " " << s.name;
            EXPECT_EQ(HexInPieces(s.data, alg, {7, 1, 63, 129, 55, 1000}), want) << tools[alg] << " " << s.name << " pieces";
            if (s.data.size() <= 1000) {
                EXPECT_EQ(HexInPieces(s.data, alg, {1}), want) << tools[alg] << " " << s.name << " bytewise";
            }
        }
    }
}

TEST(Digest, WholeStream) {
    std::string content(32768, 0);
    for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>(i * 13 + 5);
    for (i32 alg = 0; alg < 5; alg++) {
        std::string want = DigestHex(content.data(), content.size(), alg);
        MemStream s(content, CMyStream::kReadBuffer | CMyStream::kSharedBuffer, 65536, 65536);
        s.Seek(100, 0);  // the digest starts from position 0 all the same
        char out[CMsgDigest::kMaxHexSize];
        EXPECT_EQ(std::string(s.CalcDigestHex(out, alg)), want) << alg;
        EXPECT_EQ(s.Seek(0, 1), content.size()) << alg;

        // A stream whose reads come back short is still read to its end.
        MemStream shortReads(content, 0);
        shortReads.maxRead = 5000;
        EXPECT_EQ(std::string(shortReads.CalcDigestHex(out, alg)), want) << alg;
    }
    // Exactly one 32768-byte piece: the second read returns 0.
    MemStream s(content, 0);
    char out[CMsgDigest::kMaxHexSize];
    s.CalcDigestHex(out, 2);
    EXPECT_EQ(s.rawReads, 2);
    std::string text(40000, 'q');
    char want[CMsgDigest::kMaxHexSize];
    MemStream t(text, 0);
    EXPECT_STREQ(t.CalcDigestHex(out, 1), DigestStringToHex(text.c_str(), want, 1));
    MemStream empty;
    EXPECT_STREQ(empty.CalcDigestHex(out, 0), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
