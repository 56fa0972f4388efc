// The part-body stream of antispam scans: the CRC over everything written
// (checked against zlib), the 1 MiB cap on what is kept, the status words
// around the typing, and the picture sizes of PNG, GIF and JPEG heads.

#include "filterlib/antispam/SpamCheckStream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <zlib.h>

namespace {

TEST(SpamCheckStream, CrcCoversAllAndOnlyOneMegabyteIsKept) {
    i32 status = 0;
    CMyStreamSpamCheck stream(&status);
    std::string block(300000, '\0');
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 7 + i / 251);
    uLong want = crc32(0, Z_NULL, 0);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(stream.Write(block.data(), static_cast<u32>(block.size())), block.size());
        want = crc32(want, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(block.size()));
    }
    EXPECT_EQ(status, 1001);
    EXPECT_EQ(stream.Written(), 5u * block.size());
    // The register without the final complement.
    EXPECT_EQ(~stream.Crc(), static_cast<u32>(want));
    // Four writes reach 1.2 MB: the one that crossed the limit is kept whole,
    // the fifth is dropped.
    EXPECT_EQ(stream.GetSize(), 4u * block.size());
}

std::string Padded(std::string head) {
    head.resize(600, 'x');
    return head;
}

TEST(SpamCheckStream, PictureSizes) {
    struct Case {
        const char* name;
        std::string data;
        u32 width;
        u32 height;
    };
    static const char kPng[] = "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x01\x2c\0\0\0\xc8";
    static const char kGif[] = "GIF89a\x40\x01\xf0\x00";
    static const char kJpeg[] = "\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0\xff\xc0\0\x11\x08\x02\x58\x03\x20";
    std::string png(kPng, sizeof kPng - 1);
    std::string gif(kGif, sizeof kGif - 1);
    std::string jpeg(kJpeg, sizeof kJpeg - 1);
    const std::vector<Case> cases = {
        {"png", Padded(png), 300, 200},
        {"gif", Padded(gif), 320, 240},
        {"jpeg", Padded(jpeg), 600, 800},
        {"short png", png, 0, 0},
        {"text", Padded("plain text"), 0, 0},
    };
    for (const Case& c : cases) {
        CMyStreamSpamCheck stream(nullptr);
        stream.Write(c.data.data(), static_cast<u32>(c.data.size()));
        EXPECT_EQ(stream.Width(), c.width) << c.name;
        EXPECT_EQ(stream.Height(), c.height) << c.name;
    }
}

} // namespace
