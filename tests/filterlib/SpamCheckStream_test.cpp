// The part-body stream of antispam scans: the CRC over everything written
// (checked against zlib), the 1 MiB cap on what is kept, the status words
// around the typing, and the picture sizes of PNG, GIF and JPEG heads.

#include "filterlib/antispam/SpamCheckStream.h"

#include "codecs/mime/CMailParserEx.h"
#include "codecs/mime/CMimePart.h"
#include "filterlib/antispam/AsMimeMail.h"
#include "support/MemoryStreams.h"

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

std::string Base64Lines(const std::string& data) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out, line;
    for (size_t i = 0; i < data.size(); i += 3) {
        u32 v = u32(u8(data[i])) << 16;
        if (i + 1 < data.size()) v |= u32(u8(data[i + 1])) << 8;
        if (i + 2 < data.size()) v |= u8(data[i + 2]);
        line += kAlphabet[v >> 18];
        line += kAlphabet[(v >> 12) & 63];
        line += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
        line += i + 2 < data.size() ? kAlphabet[v & 63] : '=';
        if (line.size() == 76) out += line + "\r\n", line.clear();
    }
    return out + line + "\r\n";
}

// The bodies of a parsed antispam mail, in part order (leaves only).
std::vector<CMyStreamSpamCheck*> ParseBodies(const std::string& text, CAsMimeMail* mail) {
    testsupport::MemStream in(testsupport::Bytes(text.begin(), text.end()));
    CMailParserEx parser;
    EXPECT_TRUE(parser.Parse(&in.s, mail, 0));
    std::vector<CMyStreamSpamCheck*> bodies;
    for (CMimePart* part = mail->topPart; part != nullptr; part = CMimeMail::GetNextPart(part, true)) {
        if (part->IsMultipart())
            continue;
        bodies.push_back(dynamic_cast<CMyStreamSpamCheck*>(static_cast<CMimePartFile*>(part)->body));
    }
    return bodies;
}

// Real attachments arrive through the mail parser, which writes a base64
// body line by line: the picture size must still be read.
TEST(SpamCheckStream, PictureSizeOfAnAttachmentThroughTheMailParser) {
    static const char kPng[] = "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x01\x2c\0\0\0\xc8";
    std::string mailText = "Subject: picture\r\nMIME-Version: 1.0\r\n"
                           "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                           "--b\r\nContent-Type: text/plain\r\n\r\nsee the picture\r\n"
                           "--b\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                           Base64Lines(Padded(std::string(kPng, sizeof kPng - 1)) + std::string(3000, 'z')) +
                           "--b--\r\n";
    CAsMimeMail mail(nullptr);
    std::vector<CMyStreamSpamCheck*> bodies = ParseBodies(mailText, &mail);
    ASSERT_EQ(bodies.size(), 2u);
    ASSERT_NE(bodies[1], nullptr);
    EXPECT_EQ(bodies[1]->Width(), 300u);
    EXPECT_EQ(bodies[1]->Height(), 200u);
    EXPECT_EQ(bodies[0]->Width(), 0u);
}

// A mail of thousands of tiny parts: each body holds memory in proportion
// to its size, not a 32 KiB block.
TEST(SpamCheckStream, TinyPartsHoldLittleMemory) {
    std::string mailText = "Subject: many\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
    for (int i = 0; i < 2000; ++i)
        mailText += "--b\r\n\r\npart " + std::to_string(i) + "\r\n";
    mailText += "--b--\r\n";
    CAsMimeMail mail(nullptr);
    std::vector<CMyStreamSpamCheck*> bodies = ParseBodies(mailText, &mail);
    ASSERT_EQ(bodies.size(), 2000u);
    u64 held = 0;
    for (CMyStreamSpamCheck* body : bodies) {
        ASSERT_NE(body, nullptr);
        held += body->m_firstCapacity != 0 ? body->m_firstCapacity : body->m_blockCount * body->m_blockSize;
    }
    EXPECT_LE(held, 2000u * CMyStreamBuf::kFirstBlockStart);
}

} // namespace
