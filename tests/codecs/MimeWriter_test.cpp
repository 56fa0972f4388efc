#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "codecs/MimeTestSupport.h"
#include "codecs/mime/CMimeMail.h"
#include "streams/MemStream.h"
#include "support/CommandOutput.h"

using namespace mimetest;

namespace {

std::string Folded(const char* name, const char* value) {
    CMyStreamBuf out(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
    EXPECT_TRUE(WriteFoldedHeader(&out, name, value));
    return StreamText(&out);
}

bool HaveEmailPackage() {
    std::string out;
    return RunCommandOutput("python3 -c 'import email' 2>/dev/null && echo yes", &out) == 0 &&
           out == "yes\n";
}

std::string TempPath(const char* tag) {
    char path[] = "/tmp/vx_mime_wXXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    return std::string(path) + tag;
}

void MimeWriterWriteFile(const std::string& path, const std::string& data) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

} // namespace

TEST(MimeWriter, FoldsHeaders) {
    struct Case {
        const char* value;
        std::string written;
    };
    const std::string longWords = std::string(70, 'a') + " " + std::string(20, 'b') + " c";
    const std::string longQuoted = "\"" + std::string(100, 'q') + " " + std::string(10, 'r') + "\"";
    const Case cases[] = {
        {nullptr, "X:\r\n"},
        {"", "X:\r\n"},
        {"short; value", "X: short; value\r\n"},
        // A semicolon past column 40 breaks the line; the blank after it goes.
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa; next",
         "X: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;\r\n\tnext\r\n"},
        // A blank past column 81 becomes the break.
        {longWords.c_str(),
         "X: " + std::string(70, 'a') + " " + std::string(20, 'b') + "\r\n\tc\r\n"},
        // Nothing breaks inside quotes below 800 characters.
        {longQuoted.c_str(), "X: " + longQuoted + "\r\n"},
        // A trailing semicolon stays on its line.
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;",
         "X: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Folded("X", c.value), c.written) << (c.value ? c.value : "(null)");

    // Past 800 characters a line breaks even without a blank.
    std::string folded = Folded("X", std::string(2000, 'z').c_str());
    size_t first = folded.find("\r\n\t");
    EXPECT_EQ(first, 801u); // "X: " and 798 characters make the count exceed 800
    for (size_t at = 0, next; (next = folded.find("\r\n", at)) != std::string::npos; at = next + 2)
        EXPECT_LE(next - at, 803u);
}

TEST(MimeWriter, PythonReadsWhatWeWrite) {
    if (!HaveEmailPackage()) GTEST_SKIP() << "python3 with the email package is not installed";
    CMimeMail mail;
    mail.AddHeader("Subject", "cross-check", false);
    mail.AddHeader("MIME-Version", "1.0", false);

    // Text with everything quoted-printable has to protect: trailing blanks
    // before breaks and at the very end, lone CR and LF, "=", 8-bit bytes,
    // control bytes and a line far longer than 76 characters.
    std::string text = "line one  \r\n=3D literal\r\n" + std::string(300, 'w') +
                       "\r\nlone\rcr and\nlf\r\n\xE4\xF6\xFC\x01\x7F" +
                       "\r\n.dot\r\nFrom here\r\n\tend with blank ";
    CMimePartFile* textPart = mail.CreateTextPart(nullptr);
    ASSERT_NE(textPart, nullptr);
    textPart->body->Write(text.data(), static_cast<u32>(text.size()));
    ASSERT_TRUE(mail.AddPart(textPart, false));

    std::string binary;
    for (int i = 0; i < 1000; i++)
        binary += static_cast<char>((i * 7919) & 0xFF);
    CMyStreamBuf attachmentBody(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
    attachmentBody.Write(binary.data(), static_cast<u32>(binary.size()));
    CMimePartFile* attachment = new CMimePartFile;
    // A name with quotes, a backslash, a semicolon and a control byte.
    ASSERT_TRUE(InitAttachmentPart(attachment, nullptr, &attachmentBody, "we\"ird\\; name\x01.pdf",
                                   nullptr));
    ASSERT_TRUE(mail.AddPart(attachment, false));

    std::string path = TempPath(".eml");
    MimeWriterWriteFile(path, Write(&mail));
    std::string script =
        "import email,sys\n"
        "m=email.message_from_bytes(open(sys.argv[1],'rb').read())\n"
        "p=list(m.walk())\n"
        "sys.stdout.write(p[0].get_content_type()+'|'+p[1].get_payload(decode=True).hex()+'|'+"
        "p[2].get_content_type()+'|'+p[2].get_filename().encode('latin-1').hex()+'|'+p[2].get_"
        "payload(decode=True).hex())\n";
    std::string scriptPath = TempPath(".py");
    MimeWriterWriteFile(scriptPath, script);
    std::string out;
    ASSERT_EQ(RunCommandOutput("python3 " + scriptPath + " " + path, &out), 0) << out;
    auto hex = [](const std::string& s) {
        std::string h;
        char b[3];
        for (unsigned char c : s) {
            snprintf(b, sizeof b, "%02x", c);
            h += b;
        }
        return h;
    };
    EXPECT_EQ(out, "multipart/mixed|" + hex(text) + "|application/pdf|" +
                       hex("we\"ird\\; name\x01.pdf") + "|" + hex(binary));

    // Quoted-printable lines stay within 76 characters.
    std::string written = Write(&mail);
    size_t bodyStart = written.find("\r\n\r\n", written.find("quoted-printable\r\n")) + 4;
    std::string body = written.substr(bodyStart, written.find("\r\n--", bodyStart) + 2 - bodyStart);
    for (size_t at = 0, next; (next = body.find("\r\n", at)) != std::string::npos; at = next + 2)
        EXPECT_LE(next - at, 76u) << body.substr(at, next - at);
    remove(path.c_str());
    remove(scriptPath.c_str());
    remove(path.substr(0, path.size() - 4).c_str());
    remove(scriptPath.substr(0, scriptPath.size() - 3).c_str());
}

TEST(MimeWriter, ReportsEveryFailedWrite) {
    CMimeMail mail;
    ASSERT_TRUE(Parse(
        "Subject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
        "boundary=b\r\n\r\n--b\r\n\r\n"
        "text\r\n--b\r\nContent-Transfer-Encoding: base64\r\nContent-Type: application/x-y\r\n\r\n"
        "AAAAAAAA\r\n--b--\r\n",
        &mail));
    std::string full = Write(&mail);
    for (u64 stop = 0; stop < full.size(); stop++) {
        MemStream out;
        out.failWriteAt = stop;
        EXPECT_FALSE(mail.Write(&out)) << "writes stop at " << stop;
    }
    MemStream out;
    EXPECT_TRUE(mail.Write(&out));
    EXPECT_EQ(out.Text(), full);
}

TEST(MimeWriter, LeafEncodings) {
    struct Case {
        const char* type;
        const char* encoding;
        const char* written; // the encoding header afterwards
        const char* body;    // how "a=b" comes out
    };
    const Case cases[] = {
        {"text/plain", "7bit", "quoted-printable", "a=3Db"},
        {"text/plain", "8bit", "quoted-printable", "a=3Db"},
        {"text/plain", "binary", "base64", "YT1i\r\n"},
        {"text/plain", "x-unknown", "x-unknown", "a=b"},
        // A decoded uuencoded body never goes out under its old header.
        {"application/x-y", "x-uuencode", "base64", "YT1i\r\n"},
        // gzip64 bodies keep their gzip stream: Base64 again, same header.
        {"application/x-y", "x-gzip64", "x-gzip64", "YT1i\r\n"},
        {"message/rfc822", "7bit", "7bit", "a=b"},
        {"message/rfc822", "base64", "base64", "YT1i\r\n"},
        {"message/rfc822", "quoted-printable", "quoted-printable", "a=3Db"},
    };
    for (const Case& c : cases) {
        CMimeMail mail;
        CMimePartFile* leaf = new CMimePartFile;
        leaf->headerTable = NewHeaderTable();
        leaf->body = mail.CreatePartStream();
        leaf->body->Write("a=b", 3);
        leaf->SetHeaderParam("Content-Type", nullptr, c.type);
        leaf->SetHeaderParam("Content-Transfer-Encoding", nullptr, c.encoding);
        mail.topPart = leaf;
        std::string out = Write(&mail);
        SCOPED_TRACE(std::string(c.type) + " " + c.encoding);
        EXPECT_EQ(Header(leaf, "Content-Transfer-Encoding"), c.written);
        EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), c.body);
    }
}

// Decoded text may hold lines that would read as a boundary or as the end of
// a spooled mail once written plainly: their first character is encoded,
// and the mail parses back to the same parts and bodies.
TEST(MimeWriter, QuotedPrintableLinesNeverReadAsBoundaryOrFinalDot) {
    const std::string mailText =
        "MIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
        "--b\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
        "one=0D=0A--b=0D=0Atwo=0D=0A--b--=0D=0A.\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\nsecond\r\n"
        "--b--\r\n";
    CMimeMail mail;
    ASSERT_TRUE(Parse(mailText, &mail));
    ASSERT_EQ(Parts(mail).size(), 3u);
    const std::string first = BodyOf(Parts(mail)[1]);
    EXPECT_EQ(first, "one\r\n--b\r\ntwo\r\n--b--\r\n.");
    const std::string written = Write(&mail);
    EXPECT_NE(written.find("one\r\n=2D-b\r\ntwo\r\n=2D-b--\r\n=2E"), std::string::npos) << written;
    CMimeMail again;
    ASSERT_TRUE(Parse(written, &again, CMailParserEx::PARSE_LEADING_BLOCK));
    ASSERT_EQ(Parts(again).size(), 3u);
    EXPECT_EQ(BodyOf(Parts(again)[1]), first);
    EXPECT_EQ(BodyOf(Parts(again)[2]), "second");

    // A soft line break that leaves a lone "." at the end of a mail whose
    // only part is this text: the dot is encoded, so it is not taken for
    // the end of a spooled mail.
    CMimeMail single;
    const std::string longLine(75, 'x');
    ASSERT_TRUE(Parse("MIME-Version: 1.0\r\nContent-Type: text/plain\r\n"
                      "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
                          longLine + ".=\r\n",
                      &single));
    EXPECT_EQ(BodyOf(single.topPart), longLine + ".");
    CMimeMail reread;
    ASSERT_TRUE(Parse(Write(&single), &reread, CMailParserEx::PARSE_LEADING_BLOCK));
    EXPECT_EQ(BodyOf(reread.topPart).substr(0, 76), longLine + ".");
}

// A parameter name holding a double quote is left out when the headers are
// written: the boundary behind it must still be read.
TEST(MimeWriter, ParameterNameWithAQuoteIsLeftOut) {
    CMimeMail mail;
    ASSERT_TRUE(Parse("MIME-Version: 1.0\r\n"
                      "Content-Type: multipart/mixed; na\"me=v\x01\"; boundary=b\r\n\r\n"
                      "--b\r\n\r\none\r\n--b\r\n\r\ntwo\r\n--b--\r\n",
                      &mail));
    ASSERT_EQ(Parts(mail).size(), 3u);
    const std::string written = Write(&mail);
    EXPECT_EQ(written.find("na\""), std::string::npos) << written;
    CMimeMail again;
    ASSERT_TRUE(Parse(written, &again));
    ASSERT_EQ(Parts(again).size(), 3u);
    EXPECT_EQ(BodyOf(Parts(again)[1]), "one");
    EXPECT_EQ(BodyOf(Parts(again)[2]), "two");
}

// A part that an edit moves to the top writes only its Content headers:
// its other headers would become headers of the mail (here a recipient and
// a line that a spool reader takes for the end of a header block).
TEST(MimeWriter, TopPartWritesOnlyContentHeaders) {
    CMimeMail mail;
    ASSERT_TRUE(Parse("MIME-Version: 1.0\r\nSubject: s\r\n"
                      "Content-Type: multipart/alternative; boundary=a\r\n\r\n"
                      "--a\r\nContent-Type: text/plain\r\nBcc: x@example.org\r\n"
                      "END-HEADER: y\r\n\r\nplain\r\n--a--\r\n",
                      &mail));
    ASSERT_TRUE(mail.FlattenAlternatives());
    ASSERT_FALSE(mail.topPart->IsMultipart());
    const std::string written = Write(&mail);
    EXPECT_EQ(written.find("Bcc"), std::string::npos) << written;
    EXPECT_EQ(written.find("END-HEADER"), std::string::npos) << written;
    CMimeMail again;
    ASSERT_TRUE(Parse(written, &again));
    EXPECT_EQ(again.headerBlock.count, 0u);
    // The parser ends the last line of its input with a line break.
    EXPECT_EQ(BodyOf(again.topPart), "plain\r\n");
}
