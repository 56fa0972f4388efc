#include <gtest/gtest.h>

#include <string>

#include "codecs/mime/CMailParserEx.h"
#include "codecs/MimeTestSupport.h"

using namespace mimetest;

namespace {

const char kSimpleMultipart[] =
    "From: a@example.com\r\n"
    "Subject: test\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n"
    "\r\n"
    "preamble\r\n"
    "--XYZ\r\n"
    "Content-Type: text/plain; charset=us-ascii\r\n"
    "\r\n"
    "hello\r\n"
    "world\r\n"
    "--XYZ\r\n"
    "Content-Type: application/octet-stream; name=\"a.bin\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "AAECAw==\r\n"
    "--XYZ--\r\n"
    "epilogue\r\n";

}  // namespace

TEST(MailParser, SimpleMultipart) {
    CMimeMail mail;
    ASSERT_TRUE(Parse(kSimpleMultipart, &mail));
    EXPECT_STREQ(mail.GetHeader("Subject", ""), "test");
    EXPECT_EQ(mail.headers.FindPair("Content-Type", nullptr), nullptr);
    auto parts = Parts(mail);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_TRUE(parts[0]->IsMultipart());
    EXPECT_EQ(BodyOf(parts[1]), "hello\r\nworld");
    EXPECT_EQ(Header(parts[1], "Content-Type", "charset"), "us-ascii");
    EXPECT_EQ(BodyOf(parts[2]), std::string("\0\1\2\3", 4));
    EXPECT_EQ(Header(parts[2], "Content-Type", "name"), "a.bin");
    EXPECT_FALSE(mail.modified);
    printf("%s\n", Write(&mail).c_str());
}
