/*
 * Feeds short literal mails to the mail parser and checks the part tree, headers, decoded bodies
 * and flags that come out. In the common pattern, Parse fills a CMimeMail, Parts gives its parts
 * in walk order with a multipart ahead of its children, and BodyOf and Header read single parts as
 * strings. Several tests also write the parsed mail and parse the result again, so that a header
 * or body which reads well once but is written differently shows up. Others compare file names or
 * attachments with what python reads from the same mail, or run the binhex tool to get a real
 * input. The last tests replace or redirect the streams that hold part bodies, to check failing
 * writes and spilling to files.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "codecs/MimeTestSupport.h"
#include "codecs/mime/CMailParserEx.h"
#include "streams/MemStream.h"
#include "support/CodecTestFiles.h"
#include "support/CommandOutput.h"
#include "support/SourceDir.h"

using namespace mimetest;

namespace {

// Shared by several tests, which depend on its exact layout: part 0 is the multipart, 1 the text,
// 2 the Base64 file. The line break in front of a boundary belongs to the boundary, so the text
// body is "hello\r\nworld", 12 bytes with no break at its end. The failing-stream test picks its
// offsets to lie inside these bodies, so shortening them can change what it proves.
const char kMultipart[] = "From: a@example.com\r\n"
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
                          "AAEC\r\n"
                          "Aw==\r\n"
                          "--XYZ--\r\n"
                          "epilogue\r\n";

// Flattens the tree to one string in walk order, such as "multipart/mixed|text/plain=one|".
// Multiparts show their type only, leaves their decoded body as well. Depth is not shown and a "|"
// inside a body is not escaped, so expected strings should use bodies that cannot be confused with
// the separators.
std::string Describe(const CMimeMail& mail) {
    std::string out;
    for (CMimePart* p : Parts(mail)) {
        out += p->GetType();
        if (!p->IsMultipart()) out += "=" + BodyOf(p);
        out += "|";
    }
    return out;
}

} // namespace

TEST(MailParser, ReadsAMultipartMail) {
    CMimeMail mail;
    // Starts at a value the parse must replace: the check for 0 below then proves that the flags
    // are written even when there is nothing to report.
    u32 flags = 99;
    ASSERT_TRUE(Parse(kMultipart, &mail, 0, &flags));
    EXPECT_EQ(flags, 0u);
    EXPECT_STREQ(mail.GetHeader("Subject", ""), "test");
    // Content headers belong to the top part, not to the mail's list.
    EXPECT_EQ(mail.headers.FindPair("Content-Type", nullptr), nullptr);
    // The length 4 is needed because the expected body starts with a zero byte, at which a string
    // built from the bare literal would end. The Base64 text stands on two lines, and its padding
    // on the second ends a body of four bytes.
    EXPECT_EQ(Describe(mail),
              std::string("multipart/mixed|text/plain=hello\r\nworld|application/octet-stream=") +
                  std::string("\0\1\2\3", 4) + "|");
    // The preamble and epilogue of the mail must not appear as parts, so the indexes 1 and 2 are
    // the two leaves.
    auto parts = Parts(mail);
    EXPECT_EQ(Header(parts[1], "Content-Type", "charset"), "us-ascii");
    EXPECT_EQ(Header(parts[2], "Content-Type", "name"), "a.bin");
    EXPECT_EQ(parts[1]->parent, parts[0]);
    // Reading a mail must not count as changing it. Tests that want a changed mail written set
    // this member themselves.
    EXPECT_FALSE(mail.modified);
}

TEST(MailParser, SameTreeWhateverTheStreamDelivers) {
    // One byte per raw read, and unbuffered: the lines and positions the
    // parser sees must not depend on how the stream hands out bytes.
    CMimeMail reference;
    ASSERT_TRUE(Parse(kMultipart, &reference));
    // Runs once without buffer flags and once with the read buffer, while maxRead hands over a
    // single byte at a time in both. A line break or boundary therefore arrives in separate reads
    // in each round.
    for (u32 flags : {0u, static_cast<u32>(CMyStream::kReadBuffer | CMyStream::kSharedBuffer)}) {
        MemStream in(kMultipart, flags, 7);
        in.maxRead = 1;
        CMimeMail mail;
        CMailParserEx parser;
        ASSERT_TRUE(parser.Parse(&in, &mail, 0));
        // Describe compares types, order and leaf bodies with the mail parsed from a plain string;
        // the other headers are not part of this comparison.
        EXPECT_EQ(Describe(mail), Describe(reference)) << "buffer flags " << flags;
    }
}

TEST(MailParser, HeaderBlockOfASpoolFile) {
    const std::string spool = "FROM-HOST-IP:192.0.2.1\r\n"
                              "END-POSTVELD-HEADER:\r\n"
                              "Subject: hi\r\n"
                              "\r\n"
                              "body\r\n";
    CMimeMail mail;
    ASSERT_TRUE(Parse(spool, &mail));
    // The count includes the marker line itself: the address line and the marker make two. Header
    // parsing starts with the line behind the marker, which is why Subject is found and
    // FROM-HOST-IP is not.
    ASSERT_EQ(mail.headerBlock.count, 2u);
    EXPECT_STREQ(mail.headerBlock.head->Text(), "FROM-HOST-IP:192.0.2.1");
    EXPECT_STREQ(mail.headerBlock.tail->Text(), "END-POSTVELD-HEADER:");
    EXPECT_STREQ(mail.GetHeader("Subject", ""), "hi");
    EXPECT_EQ(mail.headers.FindPair("FROM-HOST-IP", nullptr), nullptr);
    // Written back, the block stays in front.
    EXPECT_EQ(
        Write(&mail).rfind("FROM-HOST-IP:192.0.2.1\r\nEND-POSTVELD-HEADER:\r\nSubject: hi\r\n", 0),
        0u);

    // A mail from a client has no block: both lines are headers.
    CMimeMail client;
    ASSERT_TRUE(Parse(spool, &client, CMailParserEx::PARSE_NO_HEADER_BLOCK));
    EXPECT_EQ(client.headerBlock.count, 0u);
    EXPECT_STREQ(client.GetHeader("FROM-HOST-IP", ""), "192.0.2.1");
    EXPECT_STREQ(client.GetHeader("Subject", ""), "hi");

    // Every end marker is recognised, letters in any case.
    for (const char* marker :
         {"END POSTVELD HEADER", "ende kovheader", "End-Postveld-Header:", "END-HEADER:"}) {
        CMimeMail m;
        ASSERT_TRUE(Parse(std::string("X:1\r\n") + marker + "\r\nSubject: s\r\n\r\nb\r\n", &m))
            << marker;
        // One line "X:1" and the marker. The marker spellings differ in case, in blanks or hyphens
        // between the words and in the colon at the end, so the parser cannot compare against one
        // fixed text.
        EXPECT_EQ(m.headerBlock.count, 2u) << marker;
        EXPECT_STREQ(m.GetHeader("Subject", ""), "s") << marker;
    }
}

TEST(MailParser, HeaderBlockNeedsItsMarker) {
    // An empty line before any marker: no block; the lines are headers.
    CMimeMail mail;
    ASSERT_TRUE(Parse("FROM-HOST-IP:192.0.2.1\r\nSubject: hi\r\n\r\nbody\r\n", &mail));
    // The parser has to look ahead for a marker before it knows whether there is a block. When the
    // empty line comes first, the lines it has passed must still be read as headers, so none may
    // be lost by the search.
    EXPECT_EQ(mail.headerBlock.count, 0u);
    EXPECT_STREQ(mail.GetHeader("FROM-HOST-IP", ""), "192.0.2.1");
    // The body of a mail without MIME keeps the break of its last line, unlike a part inside a
    // multipart, whose last break goes with the boundary.
    EXPECT_EQ(BodyOf(mail.topPart), "body\r\n");

    // With PARSE_LEADING_BLOCK the lines before the first header form it.
    CMimeMail leading;
    ASSERT_TRUE(Parse("envelope line one\r\nline two\r\nSubject: hi\r\n\r\nbody\r\n", &leading,
                      CMailParserEx::PARSE_LEADING_BLOCK));
    // The two lines carry no colon and no marker follows them; the first line that reads as a
    // header, Subject, ends the block and is itself not part of it.
    EXPECT_EQ(leading.headerBlock.count, 2u);
    EXPECT_STREQ(leading.GetHeader("Subject", ""), "hi");

    // Input that ends before a marker: no block, the lines are headers.
    CMimeMail cut;
    ASSERT_TRUE(Parse("FROM-HOST-IP:192.0.2.1\r\nRCPT-TO:x@example.com\r\n", &cut, 0));
    // The same fallback as for the empty line, reached here by the end of input. The parse still
    // succeeds although there is no empty line and no body.
    EXPECT_EQ(cut.headerBlock.count, 0u);
    EXPECT_STREQ(cut.GetHeader("RCPT-TO", ""), "x@example.com");
    CMimeMail empty;
    // Input without a single byte is a failed parse, while the headers-only input above is a mail.
    EXPECT_FALSE(Parse("", &empty));
}

// A zero byte in a header block line becomes a blank: the line is kept
// whole and reads the same when the mail is written and parsed again.
TEST(MailParser, HeaderBlockLineWithAZeroByte) {
    // The length is given because the text holds zero bytes, at which a plain literal would end.
    // It is the sum of the lines: 14 + 3 + 13 + 13 + 2 + 6 = 51. Whoever edits the text must
    // correct the number, or the mail is cut short or read past its end.
    const std::string spool("X-Queue: a\0b\r\n\0\r\nEND-HEADER:\r\nSubject: hi\r\n\r\nbody\r\n",
                            51);
    for (u32 options : {0u, CMailParserEx::PARSE_LEADING_BLOCK}) {
        CMimeMail mail;
        ASSERT_TRUE(Parse(spool, &mail, options));
        // Three lines: X-Queue, the line that holds just a zero byte, and the marker. The result
        // must be the same with and without PARSE_LEADING_BLOCK, since the marker decides in both
        // rounds.
        ASSERT_EQ(mail.headerBlock.count, 3u);
        EXPECT_STREQ(mail.headerBlock.head->Text(), "X-Queue: a b");
        // The second line must become a single blank and not an empty text. An empty line before
        // the marker means that there is no block, so a mail written with one would lose its block
        // when parsed again, which the second parse below checks.
        EXPECT_STREQ(mail.headerBlock.head->next->Text(), " ");
        CMimeMail again;
        ASSERT_TRUE(Parse(Write(&mail), &again, options));
        EXPECT_EQ(again.headerBlock.count, 3u);
        EXPECT_STREQ(again.GetHeader("Subject", ""), "hi");
        EXPECT_EQ(BodyOf(again.topPart), "body\r\n");
    }
    // Lines in front of the first header (PARSE_LEADING_BLOCK, no marker).
    CMimeMail leading;
    // Again a length for a text with a zero byte, here at the very start: 7 + 13 + 2 + 6 = 28.
    ASSERT_TRUE(Parse(std::string("\0lead\r\nSubject: hi\r\n\r\nbody\r\n", 28), &leading,
                      CMailParserEx::PARSE_LEADING_BLOCK));
    ASSERT_EQ(leading.headerBlock.count, 1u);
    EXPECT_STREQ(leading.headerBlock.head->Text(), " lead");
}

// The input ends directly after the last header line, without the empty line that normally closes
// the headers. The header being collected at that point has to be stored by the end of input, and
// a top part must still be made.
TEST(MailParser, MailLevelHeaders) {
    CMimeMail mail;
    u32 flags = 0;
    ASSERT_TRUE(Parse(
        "Subject: one\r\n  two\r\n\tthree  \r\nTo: x@example.com\r\nContent-Type: text/plain\r\n",
        &mail, CMailParserEx::PARSE_NO_HEADER_BLOCK, &flags));
    // Folded over three lines: one value joined by single blanks.
    EXPECT_STREQ(mail.GetHeader("Subject", ""), "one two three");
    // The last header line before the end of input is kept.
    EXPECT_STREQ(mail.GetHeader("To", ""), "x@example.com");
    // Content headers without MIME-Version: "1.0" added and parsed as MIME.
    EXPECT_STREQ(mail.GetHeader("MIME-Version", ""), "1.0");
    // The flag tells a header the parser put in from one the sender wrote. Content-Type alone,
    // without MIME-Version, is enough to cause it here.
    EXPECT_TRUE(flags & CMailParserEx::MIME_VERSION_ADDED);
    ASSERT_NE(mail.topPart, nullptr);
    EXPECT_EQ(Header(mail.topPart, "Content-Type"), "text/plain");
}

TEST(MailParser, MultipartEdges) {
    // The field parts is the string Describe must give. Inside a multipart the last line break of
    // a part is dropped even when the closing boundary is missing, so "two\r\n" gives "two". A
    // multipart that cannot be split becomes one application/octet-stream leaf that keeps its text
    // whole, final break included.
    struct Case {
        const char* name;
        std::string mail;
        std::string parts;
    };
    const std::string head =
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
    // A boundary line is the exact delimiter with nothing but blanks or tabs behind it. With
    // boundary b, "--b  " opens a part and "--b--\t" closes the multipart, while "--B", "--bb" and
    // "--b --" stay body text. The boundary parameter loses its trailing blanks before the
    // comparison, so "b \t" matches the same lines as "b".
    const Case cases[] = {
        {"missing closing boundary keeps the last part, headers or not",
         head + "--b\r\nContent-Type: text/plain\r\n\r\none\r\n--b\r\n\r\ntwo\r\n",
         "multipart/mixed|text/plain=one|text/plain=two|"},
        {"a first line without headers belongs to the body",
         head + "--b\r\nno headers here\r\n--b--\r\n",
         "multipart/mixed|text/plain=no headers here|"},
        {"boundaries match case-sensitively and whole",
         head + "--b\r\n\r\nx\r\n--B\r\ny\r\n--bb\r\nz\r\n--b --\r\n--b--\r\n",
         "multipart/mixed|text/plain=x\r\n--B\r\ny\r\n--bb\r\nz\r\n--b --|"},
        {"transport padding after a boundary", head + "--b  \r\n\r\nx\r\n--b--\t\r\n",
         "multipart/mixed|text/plain=x|"},
        {"blanks that end the boundary parameter are padding, as mail readers take them",
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b \t\"\r\n\r\n--b\r\n\r\nx\r\n"
         "--b \r\n\r\ny\r\n--b --\r\n--b--\r\n",
         "multipart/mixed|text/plain=x|text/plain=y\r\n--b --|"},
        {"digest parts default to message/rfc822",
         "MIME-Version: 1.0\r\nContent-Type: multipart/digest; boundary=d\r\n\r\n--d\r\n\r\nhi "
         "there\r\n"
         "--d--\r\n",
         "multipart/digest|message/rfc822=hi there|"},
        {"a multipart without boundary parameter stays as a raw leaf",
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed\r\n\r\nsecret payload\r\n",
         "application/octet-stream=secret payload\r\n|"},
        {"a multipart whose boundary never comes stays as a raw leaf",
         head + "--c\r\nContent-Type: text/plain\r\n\r\nsecret\r\n",
         "application/octet-stream=--c\r\nContent-Type: "
         "text/plain\r\n\r\nsecret\r\n|"},
        {"nested multipart",
         head + "--b\r\nContent-Type: multipart/alternative; boundary=\"b2\"\r\n\r\n--b2\r\n\r\n"
                "p\r\n--b2\r\nContent-Type: text/html\r\n\r\n<p>h</p>\r\n--b2--\r\n--b\r\n\r\n"
                "last\r\n--b--\r\n",
         "multipart/mixed|multipart/alternative|text/plain=p|text/html=<p>h</p>|text/plain=last|"},
    };
    for (const Case& c : cases) {
        CMimeMail mail;
        ASSERT_TRUE(Parse(c.mail, &mail)) << c.name;
        EXPECT_EQ(Describe(mail), c.parts) << c.name;
    }
}

TEST(MailParser, FirstOfDuplicateContentHeadersWins) {
    CMimeMail mail;
    u32 flags = 0;
    ASSERT_TRUE(
        Parse("MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
              "Content-Type: text/plain\r\nContent-Type: application/x-msdownload; name=x.exe\r\n"
              "X-Tag: 1\r\nX-Tag: 2\r\n\r\nbody\r\n--b--\r\n",
              &mail, 0, &flags));
    // The sender's second Content-Type is dropped, and the flag is the trace that it was there.
    EXPECT_TRUE(flags & CMailParserEx::MIME_DUPLICATE_HEADER);
    // Index 0 is the multipart and 1 its first child, the layout the one-part mails in the tests
    // below rely on too.
    CMimePart* leaf = Parts(mail)[1];
    EXPECT_EQ(Header(leaf, "Content-Type"), "text/plain");
    // The first header wins as a whole: the name parameter of the dropped one must not be added to
    // text/plain, or the part would get a type and a file name that never stood together.
    EXPECT_EQ(Header(leaf, "Content-Type", "name"), "<absent>");
    // Other headers follow the opposite rule, the last value stays. The two expectations together
    // keep a change to one rule from passing unnoticed to the other.
    EXPECT_EQ(Header(leaf, "X-Tag"), "2");
}

TEST(MailParser, HeaderParameters) {
    CMimeMail mail;
    // The semicolon in "a;b ..." stands inside quotes and must not separate parameters, and its
    // escaped quotes must not end the text. Blanks around "=" and in front of ";" are dropped, and
    // single quotes are removed like double ones.
    ASSERT_TRUE(Parse(
        "MIME-Version: 1.0\r\n"
        "Content-Type: application/octet-stream; name=\"a;b \\\"c\\\".txt\"; x = 'single' ;\r\n"
        " charset=\"unclosed\r\n"
        "Content-Disposition: attachment filename=d.txt size=3\r\n"
        "\r\nbody\r\n",
        &mail));
    CMimePart* p = mail.topPart;
    EXPECT_EQ(Header(p, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(Header(p, "Content-Type", "name"), "a;b \"c\".txt");
    EXPECT_EQ(Header(p, "Content-Type", "x"), "single");
    // A quote that is never closed stays in the value as a character, which shows that nothing was
    // unquoted.
    EXPECT_EQ(Header(p, "Content-Type", "charset"), "\"unclosed");
    // Parameters separated only by white space still split.
    EXPECT_EQ(Header(p, "Content-Disposition"), "attachment filename=d.txt");
    // Without semicolons just the last name=value is split off: "size=3" becomes a parameter and
    // "filename=d.txt" remains in the value. The expectation above it holds the other half of that
    // rule.
    EXPECT_EQ(Header(p, "Content-Disposition", "size"), "3");
}

// A header whose parameters are split at white space: the cut never falls
// inside a quoted text, and what is written back reads as the same value and
// parameters.
TEST(MailParser, WhiteSpaceSplitKeepsQuotedTextWhole) {
    // The field header is the full line fed to the parser, value what must remain of it in front
    // of the parameters. The fields param and paramValue name one parameter and its text, which
    // may contain quotes and "=" of its own: from "name=a\"b c\"=d x=1" the cut falls before x, so
    // name is "a\"b c\"=d".
    struct Case {
        const char* header;
        const char* value;
        const char* param;
        const char* paramValue;
    };
    const Case cases[] = {
        // A stray quote in the type value, from a fuzzed mail.
        {"Content-Type: multipa======5128488911026744026==\"JJJJJe; boent-Typtent-Type: "
         "multipart/mixed; boundary=\"========e: multipart/eGFtcGxlLm9yZz4=?=",
         "multipa======5128488911026744026==\"JJJJJe; boent-Typtent-Type: multipart/mixed; "
         "boundary=\"========e:",
         "multipart/eGFtcGxlLm9yZz4", "?="},
        {"Content-Disposition: attachment filename=d\"x y\" size=3",
         "attachment filename=d\"x y\"", "size", "3"},
        {"Content-Disposition: attachment filename=\"x y\" size=3", "attachment filename=\"x y\"",
         "size", "3"},
        {"Content-Disposition: attachment filename=d.txt size=3", "attachment filename=d.txt",
         "size", "3"},
        {"Content-Type: text/plain; name=a\"b c\"=d x=1", "text/plain", "name", "a\"b c\"=d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        // Takes the header's name from the line, up to but not including the colon. Each case must
        // therefore contain a colon, since strchr would otherwise return null.
        const std::string name(c.header, strchr(c.header, ':'));
        CMimeMail mail;
        ASSERT_TRUE(Parse(std::string("MIME-Version: 1.0\r\n") + c.header + "\r\n\r\nbody\r\n",
                          &mail));
        EXPECT_EQ(Header(mail.topPart, name.c_str()), c.value);
        EXPECT_EQ(Header(mail.topPart, name.c_str(), c.param), c.paramValue);
        // The second parse must give the same value and parameter as the first. A writer that
        // folded the line inside a quoted text, or added quotes in the wrong place, would move the
        // cut and fail here.
        const std::string written = Write(&mail);
        CMimeMail again;
        ASSERT_TRUE(Parse(written, &again)) << written;
        EXPECT_EQ(Header(again.topPart, name.c_str()), c.value) << written;
        EXPECT_EQ(Header(again.topPart, name.c_str(), c.param), c.paramValue) << written;
        // A damaged type may look a little like a multipart. Whatever the first parse decides, the
        // written mail must be read the same way, or the parts would differ between the two.
        EXPECT_EQ(again.topPart->IsMultipart(), mail.topPart->IsMultipart());
    }
}

// A quote the value opens and never closes is a plain character, so the
// parameters behind it count; in a parameter it runs to the end. Written
// back, with a parameter added, the value and the parameters read alike.
TEST(MailParser, ValueWithAnOpenQuoteKeepsItsParameters) {
    // The field name is the expected value of the parameter called name, with "<absent>" being
    // what Header returns for one that is not there.
    struct Case {
        const char* header;
        const char* type;
        const char* name;
    };
    // In the third case the first two quotes form a pair, so the semicolon between them belongs to
    // the value. The third quote has no partner and is a plain character, so the semicolon behind
    // it does separate and name=y counts. In the last case the open quote begins a parameter's
    // value and takes "; bar.exe" with it.
    const Case cases[] = {
        {"Content-Type: text/plain \"abc", "text/plain \"abc", "<absent>"},
        {"Content-Type: text/plain \"abc; name=x.exe", "text/plain \"abc", "x.exe"},
        {"Content-Type: text/\"a;\" \"b; name=y", "text/\"a;\" \"b", "y"},
        {"Content-Type: text/plain; name=\"foo; bar.exe", "text/plain", "\"foo; bar.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        CMimeMail mail;
        ASSERT_TRUE(Parse(std::string("MIME-Version: 1.0\r\n") + c.header + "\r\n\r\nbody\r\n",
                          &mail));
        EXPECT_EQ(Header(mail.topPart, "Content-Type"), c.type);
        EXPECT_EQ(Header(mail.topPart, "Content-Type", "name"), c.name);
        // The new value needs quoting and contains quotes itself, so writing has to escape them.
        // Added behind a value with an open quote, it also shows whether the writer keeps that
        // quote from taking in the parameters after it.
        mail.topPart->SetHeaderParam("Content-Type", "charset", "utf-8 \"x\"");
        const std::string written = Write(&mail);
        CMimeMail again;
        ASSERT_TRUE(Parse(written, &again)) << written;
        EXPECT_EQ(Header(again.topPart, "Content-Type"), c.type) << written;
        EXPECT_EQ(Header(again.topPart, "Content-Type", "name"), c.name) << written;
        EXPECT_EQ(Header(again.topPart, "Content-Type", "charset"), "utf-8 \"x\"") << written;
    }
}

TEST(MailParser, BodyDecoding) {
    // The field newEncoding is the Content-Transfer-Encoding after the parse. It differs from the
    // mail's own in three kinds of case, each turning to base64: quoted-printable that yields a
    // zero byte, x-gzip64 that unpacks, and x-binhex. Elsewhere the sender's spelling stays,
    // quotes included.
    struct Case {
        const char* name;
        const char* encoding;
        std::string body;
        std::string decoded;
        const char* newEncoding;
    };
    // Padding means different things here. In a base64 body it ends the data, so "QQ==QUJD" gives
    // "A" alone, whereas in uuencode's Base64 form decoding goes on behind it and "YQ==YmM=" gives
    // "abc". In the yEnc case each byte was raised by 42: \x8b is 139, and 139 - 42 = 97 is "a".
    // Text after a block's end line, such as "trailer", is dropped.
    const Case cases[] = {
        {"quoted-printable with soft breaks", "quoted-printable", "a=3Db=\r\nc\r\n\r\nd",
         "a=bc\r\n\r\nd", "quoted-printable"},
        {"quoted-printable =00 is stored decoded and marked base64", "quoted-printable", "x=00y",
         std::string("x\0y", 3), "base64"},
        {"base64 across lines", "base64", "aGVs\r\nbG8=", "hello", "base64"},
        {"base64 ends at its padding", "base64", "QQ==QUJD", "A", "base64"},
        {"base64 ends at padding on an earlier line", "base64", "QUI=\r\nQUJD\r\n", "AB", "base64"},
        {"uuencode", "x-uuencode", "begin 644 f.txt\r\n#86)C\r\n`\r\nend\r\ntrailer\r\n", "abc",
         "x-uuencode"},
        {"uuencode without begin line", "uuencode", "#86)C\r\n", "abc", "uuencode"},
        {"uuencode's Base64 form, padding inside a line as uudecode reads it", "x-uuencode",
         "begin-base64 644 f\r\nYQ==YmM=\r\n====\r\ntrailer\r\n", "abc", "x-uuencode"},
        // uudecode opens every block it finds, and reads any octal mode.
        {"uuencode: a block after an earlier one", "x-uuencode",
         "begin 644 a\r\n#86)C\r\n`\r\nend\r\nbegin-base64 00644 b\r\nZGVm\r\n====\r\n", "abcdef", "x-uuencode"},
        {"a quoted name", "\"base64\"", "YWJj", "abc", "\"base64\""},
        // Base64 of gzip.compress(b"abc", mtime=0): the file comes out.
        {"x-gzip64", "X-Gzip64", "H4sIAAAAAAACA0tMSgYA\r\nwkEkNQMAAAA=", "abc", "base64"},
        // Damaged (its CRC-32 changed): the stream stays, for the scan to open.
        {"x-gzip64 that does not unpack", "x-gzip64", "H4sIAAAAAAACA0tMSgYAwkEkNgMAAAA=",
         std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\x4c\x4a\x06\x00\xc2\x41\x24\x36\x03\x00\x00\x00", 23),
         "x-gzip64"},
        {"x-yenc", "x-yenc", "=ybegin line=128 size=3 name=f\r\n\x8b\x8c\x8d\r\n=yend size=3", "abc", "x-yenc"},
        // What macutils' "binhex -d" writes for a file "b.com" holding "abc".
        {"x-binhex", "x-binhex",
         "(This file must be converted; you knew that already.)\r\n\r\n"
         ":\"@)ZBfpY!&4&@&40380\"!*!&!`!!!!!'i'&LBjh@!!!:",
         "abc", "base64"},
        {"unknown encoding is copied", "x-gzip", "raw line\r\nnext", "raw line\r\nnext", "x-gzip"},
    };
    for (const Case& c : cases) {
        CMimeMail mail;
        // The body is wrapped in a multipart so that its end is exact. The "\r\n" added behind
        // c.body belongs to the boundary, so a case can end without a break, as "d" does in the
        // first one.
        std::string text =
            std::string(
                "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n") +
            "Content-Transfer-Encoding: " + c.encoding + "\r\n\r\n" + c.body + "\r\n--b--\r\n";
        ASSERT_TRUE(Parse(text, &mail)) << c.name;
        CMimePart* leaf = Parts(mail)[1];
        EXPECT_EQ(BodyOf(leaf), c.decoded) << c.name;
        EXPECT_EQ(Header(leaf, "Content-Transfer-Encoding"), c.newEncoding) << c.name;
    }
}

TEST(MailParser, LongLinesAndTheFinalDot) {
    CMimeMail mail;
    u32 flags = 0;
    // Longer than one line buffer, but not than two: the cut comes after 131071 characters and
    // leaves 68929 for the second piece.
    std::string longLine(200000, 'x');
    ASSERT_TRUE(Parse("Subject: s\r\n\r\n" + longLine + "\r\nend\r\n.\r\n", &mail, 0, &flags));
    EXPECT_TRUE(flags & CMailParserEx::MIME_LONG_LINE);
    // Two pieces of one line, each written with a break after it; the final
    // "." of the spool file is not body.
    EXPECT_EQ(BodyOf(mail.topPart),
              longLine.substr(0, 131071) + "\r\n" + longLine.substr(131071) + "\r\nend\r\n");

    // A "." that is not the last line stays.
    CMimeMail dot;
    // The parser cannot drop a "." when it meets it, because it has to see first whether another
    // line follows.
    ASSERT_TRUE(Parse("Subject: s\r\n\r\n.\r\nmore\r\n", &dot));
    EXPECT_EQ(BodyOf(dot.topPart), ".\r\nmore\r\n");

    CMimeMail qp;
    ASSERT_TRUE(Parse("MIME-Version: 1.0\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
                          std::string(80, 'q') + "\r\n",
                      &qp, 0, &flags));
    // A quoted-printable line of 80 characters raises a flag of its own, far below the length that
    // counts as a long line. The variable can be reused because a parse overwrites it, as the
    // first test shows.
    EXPECT_TRUE(flags & CMailParserEx::MIME_LONG_QP_LINE);
}

// The file names python's email package reads from each mail, in walk
// order, "-" for a part without one; empty when python failed. One python
// run for all mails: starting it costs a second on a loaded machine.
std::vector<std::string> PythonFileNames(const std::vector<std::string>& mails) {
    vxtest::TempDir dir;
    std::string args;
    for (size_t i = 0; i < mails.size(); i++) {
        std::string path = dir.path() + "/m" + std::to_string(i) + ".eml";
        codectest::WriteBytes(path, mails[i]);
        args += " " + path;
    }
    std::string out;
    std::vector<std::string> names;
    // The script stands in single quotes for the shell, so it may use double quotes only. The
    // method walk yields the multipart before its parts, and get_filename falls back from
    // Content-Disposition's filename to Content-Type's name, the order OurFileNames follows.
    if (RunCommandOutput("python3 -c 'import email,sys\n"
                         "for f in sys.argv[1:]:\n"
                         "    m = email.message_from_binary_file(open(f, \"rb\"))\n"
                         "    print(\",\".join(p.get_filename() or \"-\" for p in m.walk()))' " +
                             args,
                         &out) != 0)
        return names;
    size_t at = 0;
    for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) names.push_back(out.substr(at, nl - at));
    // One output line for each mail is expected. With any other number the names could no longer
    // be matched to their mails by index, so the result is emptied and treated as a failed run.
    if (names.size() != mails.size()) names.clear();
    return names;
}

// Builds the same comma-separated line as the python script, with "-" for a part without a name,
// so that the two can be compared as strings. The multipart itself is a part too and gives the
// leading "-".
std::string OurFileNames(const CMimeMail& mail) {
    std::string out;
    for (CMimePart* p : Parts(mail)) {
        std::string name = Header(p, "Content-Disposition", "filename");
        if (name == "<absent>") name = Header(p, "Content-Type", "name");
        out += (out.empty() ? "" : ",") + (name == "<absent>" ? std::string("-") : name);
    }
    return out;
}

TEST(MailParser, BoundaryOnlyAtARealLineStart) {
    // A body line longer than the line buffer is read in pieces; the piece
    // after the cut is no line start and must not close the multipart.
    const std::string longLine = std::string(CMailParserEx::kLineSize - 1, 'A') + "--XYZ--";
    // The run of A characters is chosen so that the second piece of the line is exactly "--XYZ--".
    // Taken for a boundary, it would close the multipart and the attachment behind it would no
    // longer be a part.
    const std::string text = "MIME-Version: 1.0\r\n"
                             "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n"
                             "--XYZ\r\nContent-Type: text/plain\r\n\r\n" +
                             longLine +
                             "\r\n"
                             "--XYZ\r\n"
                             "Content-Type: application/octet-stream\r\n"
                             "Content-Disposition: attachment; filename=\"evil.exe\"\r\n"
                             "Content-Transfer-Encoding: base64\r\n\r\n"
                             "TVqQ\r\n"
                             "--XYZ--\r\n";
    CMimeMail mail;
    ASSERT_TRUE(Parse(text, &mail));
    auto parts = Parts(mail);
    // The multipart, the text and the attachment. Two parts here would mean that the cut line had
    // ended the multipart early.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(BodyOf(parts[2]), "MZ\x90");
    // The text keeps both pieces of its long line.
    EXPECT_EQ(BodyOf(parts[1]).size(), longLine.size() + 2);
    std::vector<std::string> python = PythonFileNames({text});
    // Without python just this comparison is left out; the checks above stand on their own.
    if (!python.empty()) {
        EXPECT_EQ(OurFileNames(mail), python[0]);
    }
}

// Puts the given text unchanged behind "Content-Disposition: " of the one leaf. That leaf is part
// 1, and in the python output its name follows the "-" of the multipart.
std::string MailWithDisposition(const char* disposition) {
    return std::string("MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n") +
           "Content-Type: application/octet-stream\r\nContent-Disposition: " + disposition +
           "\r\n\r\nxx\r\n--b--\r\n";
}

TEST(MailParser, ExtendedParametersWinAsInMailClients) {
    struct Case {
        const char* name;
        const char* disposition;
        const char* want;  // the filename the parser must report
        bool pythonAgrees;
    };
    // Pieces are joined by their number, not by their place, and stop at the first missing number.
    // Only pieces whose name ends in "*" have escapes decoded: "a%20b", "%2E" and "exe" give "a
    // b.exe". Decoding takes valid escapes one by one, so "100%25%zz%4" becomes "100%%zz%4", and
    // %00 stays as text so that no zero byte can end the name early.
    const Case cases[] = {
        {"extended beats plain", "attachment; filename=\"harmless.txt\"; filename*=utf-8''evil%2Eexe", "evil.exe",
         false},
        {"extended before plain", "attachment; filename*=UTF-8'en'r%C3%A9sum%C3%A9.pdf; filename=x.pdf",
         "r\xC3\xA9sum\xC3\xA9.pdf", false},
        {"extended alone", "attachment; filename*=UTF-8'en'r%C3%A9sum%C3%A9.pdf", "r\xC3\xA9sum\xC3\xA9.pdf", true},
        {"continuations", "attachment; filename*0=\"long\"; filename*1=\"name\"; filename*2=\".exe\"",
         "longname.exe", true},
        {"encoded continuations", "attachment; filename*0*=utf-8''a%20b; filename*1*=%2E; filename*2=exe", "a b.exe",
         true},
        {"pieces out of order", "attachment; filename*1=\"two.exe\"; filename*0=\"one-\"", "one-two.exe", true},
        {"a gap ends the pieces", "attachment; filename*0=\"a\"; filename*2=\".exe\"", "a", false},
        {"no charset quotes", "attachment; filename*=plain%41.txt", "plainA.txt", true},
        {"bad escapes stay", "attachment; filename*=''100%25%zz%4", "100%%zz%4", false},
        {"a zero byte stays escaped", "attachment; filename*=''a.exe%00.txt", "a.exe%00.txt", false},
        {"plain only", "attachment; filename=\"plain.txt\"", "plain.txt", true},
    };
    for (const Case& c : cases) {
        CMimeMail mail;
        ASSERT_TRUE(Parse(MailWithDisposition(c.disposition), &mail)) << c.name;
        CMimePart* leaf = Parts(mail)[1];
        EXPECT_EQ(Header(leaf, "Content-Disposition", "filename"), c.want) << c.name;
        // The pieces are gone: only the name the client shows is left.
        EXPECT_EQ(Header(leaf, "Content-Disposition", "filename*"), "<absent>") << c.name;
        EXPECT_EQ(Header(leaf, "Content-Disposition", "filename*0"), "<absent>") << c.name;
        // The remaining value must be the bare word: a piece that was not recognised as a
        // parameter would be left behind in it.
        EXPECT_EQ(Header(leaf, "Content-Disposition"), "attachment") << c.name;
    }
    // python's email package reads the same names where it joins pieces
    // (it takes a plain name over an extended one, unlike mail clients, and
    // decodes bad escapes its own way).
    std::vector<std::string> mails, wants;
    // Collects both lists in the same order, so index i means the same case in each, and passes
    // the mails to one python run.
    for (const Case& c : cases) {
        if (c.pythonAgrees) {
            mails.push_back(MailWithDisposition(c.disposition));
            wants.push_back(c.want);
        }
    }
    std::vector<std::string> python = PythonFileNames(mails);
    if (python.empty()) GTEST_SKIP() << "python3 with the email package is not installed";
    // The "-," in front stands for the multipart, which has no name.
    for (size_t i = 0; i < mails.size(); i++) EXPECT_EQ(python[i], "-," + wants[i]) << mails[i];
    // Content-Type's name works the same way.
    CMimeMail mail;
    ASSERT_TRUE(Parse("MIME-Version: 1.0\r\nContent-Type: application/octet-stream; name=a.txt; "
                      "name*=iso-8859-1''b%E4.exe\r\n\r\nx\r\n",
                      &mail));
    // The charset of an extended value is not converted: %E4 becomes the single byte \xE4 of
    // iso-8859-1, just as the utf-8 names above keep their utf-8 bytes.
    EXPECT_EQ(Header(mail.topPart, "Content-Type", "name"), "b\xE4.exe");
}

TEST(MailParser, NestingLimitKeepsDeepContent) {
    std::string text =
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"n0\"\r\n\r\n";
    // Has to stay above kMaxNesting, otherwise the limit is never reached and the innermost text
    // would be parsed as an ordinary part.
    const int kDepth = 80;
    // Each round opens a part of the previous boundary and declares the next one. No boundary is
    // ever closed, so the end of input has to finish every open level.
    for (int i = 1; i <= kDepth; i++)
        text += "--n" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=\"n" +
                std::to_string(i) + "\"\r\n\r\n";
    text += "--n" + std::to_string(kDepth) + "\r\nContent-Type: text/plain\r\n\r\nDEEP-MARKER\r\n";
    CMimeMail mail;
    ASSERT_TRUE(Parse(text, &mail));
    int depth = 0;
    CMimePart* deepest = nullptr;
    for (CMimePart* p : Parts(mail)) {
        // Depth is the number of parents, so the top part counts as 0.
        int d = 0;
        for (CMimePart* q = p; q->parent; q = q->parent)
            d++;
        if (d > depth) depth = d;
        if (!p->IsMultipart()) deepest = p;
    }
    // The one level more than the limit is room for the leaf that takes the rest of the mail as
    // raw bytes.
    EXPECT_LE(depth, static_cast<int>(CMailParserEx::kMaxNesting) + 1);
    ASSERT_NE(deepest, nullptr);
    // The multipart that would go too deep is not opened but kept as an opaque leaf. Its type
    // changes, while its text, with the headers of the inner parts and the marker, stays in the
    // body where it can still be found.
    EXPECT_EQ(Header(deepest, "Content-Type"), "application/octet-stream");
    EXPECT_NE(BodyOf(deepest).find("DEEP-MARKER"), std::string::npos);
}

TEST(MailParser, NonMimeBodyWithEncodedBlocks) {
    const std::string mail = "Subject: files\r\n\r\n"
                             "\r\n"
                             "see attached\r\n"
                             "begin 644 a.zip\r\n"
                             "#86)C\r\n"
                             "`\r\n"
                             "end\r\n"
                             "begin 644\r\n"
                             "!80``\r\n"
                             "end\r\n"
                             "=ybegin line=128 size=2 name=y.bin\r\n"
                             "\x8b\x8c\r\n"
                             "=yend size=2\r\n"
                             "bye\r\n";
    CMimeMail parsed;
    ASSERT_TRUE(Parse(mail, &parsed));
    auto parts = Parts(parsed);
    // Finding a block turns the plain mail into a new multipart/mixed: that part, one text part
    // and three files. The lines before and after the blocks are collected in the same text part,
    // whatever stands between them.
    ASSERT_EQ(parts.size(), 5u);
    EXPECT_EQ(Header(parts[0], "Content-Type"), "multipart/mixed");
    // Leading empty lines are dropped from the text.
    EXPECT_EQ(BodyOf(parts[1]), "see attached\r\nbye\r\n");
    EXPECT_EQ(Header(parts[1], "Content-Type", "charset"), "iso-8859-1");
    EXPECT_EQ(Header(parts[2], "Content-Disposition", "filename"), "a.zip");
    EXPECT_EQ(BodyOf(parts[2]), "abc");
    // This begin line has a mode but no name, so the parser makes one up.
    EXPECT_EQ(Header(parts[3], "Content-Type", "name"), "unnamed1");
    // The first character of a uuencoded line gives its length as its code minus 32: "!" is 33, so
    // one byte counts and the rest of the group is filler. For "#", 35, it is three bytes.
    EXPECT_EQ(BodyOf(parts[3]), "a");
    EXPECT_EQ(Header(parts[4], "Content-Type", "name"), "y.bin");
    EXPECT_EQ(BodyOf(parts[4]), "ab");
    EXPECT_STREQ(parsed.GetHeader("MIME-Version", ""), "1.0");

    // A block the input cuts short keeps what was decoded.
    CMimeMail cut;
    ASSERT_TRUE(Parse("Subject: s\r\n\r\nbegin 644 c.bin\r\n#86)C\r\n", &cut));
    ASSERT_EQ(Parts(cut).size(), 3u);
    EXPECT_EQ(BodyOf(Parts(cut)[2]), "abc");

    // BinHex as macutils writes it: its own comment line, then a blank line.
    vxtest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    codectest::WriteBytes(dir.path() + "/vx_c14_b.txt", "mac\n");
    std::string hqx;
    // The tool is required here: a missing binhex fails the test, unlike the optional python
    // comparisons.
    ASSERT_EQ(RunCommandOutput("cd '" + dir.path() + "' && binhex -d vx_c14_b.txt", &hqx), 0);
    // Makes sure that the output opens with the tool's comment line, which the parser has to take
    // as part of the block.
    ASSERT_EQ(hqx.find("(This file must be converted;"), 0u);
    CMimeMail mac;
    ASSERT_TRUE(Parse("Subject: s\r\n\r\ntext\r\n" + hqx + "after\r\n", &mac));
    auto macParts = Parts(mac);
    ASSERT_EQ(macParts.size(), 3u);
    // Neither the comment line nor the blank line behind it may remain in the text. The name
    // checked below is the one stored inside the encoded file, since no header of the mail gives
    // it.
    EXPECT_EQ(BodyOf(macParts[1]), "text\r\nafter\r\n");
    EXPECT_EQ(Header(macParts[2], "Content-Type", "name"), "vx_c14_b.txt");
    EXPECT_EQ(BodyOf(macParts[2]), "mac\n");

    // Without attachments the text part is the top part.
    CMimeMail plain;
    ASSERT_TRUE(Parse("Subject: s\r\n\r\nline\r\n", &plain));
    EXPECT_FALSE(plain.topPart->IsMultipart());
    EXPECT_EQ(BodyOf(plain.topPart), "line\r\n");
}

// A uuencoded file inside a MIME text/plain part, which mail readers show
// as an attachment, becomes an attachment part beside the text; text that
// only looks a little like a begin line stays text.
TEST(MailParser, UuencodedBlockInAMimeTextPart) {
    const std::string block = "#86)C\r\n`\r\nend\r\n";
    struct Case {
        const char* what;
        std::string headers;  // of the text part
        std::string body;     // as it stands in the mail
        bool multipart;       // the text part inside a multipart/mixed
        const char* name;     // the attachment's name; null: no attachment
    } cases[] = {
        {"7bit in a multipart", "Content-Type: text/plain\r\n", "see:\r\nbegin 644 a.com\r\n" + block + "bye\r\n",
         true, "a.com"},
        {"the mail's only part, quoted-printable", "Content-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n", "see:\r\nbegin 644 a=2Ecom\r\n#86)C\r\n`\r\nend\r\nbye=\r\n\r\n",
         false, "a.com"},
        {"four-digit mode, upper case", "Content-Type: text/plain\r\n", "see:\r\nBEGIN 0444 b.com\r\n" + block + "bye\r\n",
         true, "b.com"},
        {"base64 text without a type", "Content-Transfer-Encoding: base64\r\n", "c2VlOgpiZWdpbiA2NDQgYy5jb20KIzg2KUMKYAplbmQKYnllCg==\r\n",
         true, "c.com"},
        {"quoted-printable soft break inside the begin line", "Content-Type: text/plain\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n", "see:\r\nbeg=\r\nin 644 g.com\r\n" + block + "bye\r\n",
         true, "g.com"},
        {"type folded, in mixed case", "Content-Type:\r\n TEXT/Plain;\r\n charset=us-ascii\r\n",
         "see:\r\nbegin 644 h.com\r\n" + block + "bye\r\n", true, "h.com"},
        {"no end line", "Content-Type: text/plain\r\n", "see:\r\nbegin 600 d.com\r\n#86)C\r\n", true, "d.com"},
        {"prose", "Content-Type: text/plain\r\n", "see:\r\nBegin 7 days from now.\r\n#86)C\r\nend\r\nbye\r\n", true,
         nullptr},
        {"two digits", "Content-Type: text/plain\r\n", "see:\r\nbegin 64 e.com\r\n" + block + "bye\r\n", true, nullptr},
        {"uuencode's Base64 form", "Content-Type: text/plain\r\n",
         "see:\r\nbegin-base64 644 i.com\r\nYWJj\r\n====\r\nbye\r\n", true, "i.com"},
        {"Base64 form, padding inside, no end line", "Content-Type: text/plain\r\n",
         "see:\r\nBEGIN-BASE64 0600 j.com\r\nYQ==YmM=\r\n", true, "j.com"},
        {"Base64 form without a mode", "Content-Type: text/plain\r\n",
         "see:\r\nbegin-base64 k.com\r\nYWJj\r\n====\r\nbye\r\n#86)C\r\n", true, nullptr},
        {"an HTML part", "Content-Type: text/html\r\n", "see:\r\nbegin 644 f.com\r\n" + block + "bye\r\n", true,
         nullptr},
    };
    for (const Case& c : cases) {
        std::string text = "From: a@example.test\r\nSubject: s\r\nMIME-Version: 1.0\r\n";
        // In the multipart form a second part, x.bin, follows the text. It shows that the parts
        // behind a text whose block was taken out stay in place.
        if (c.multipart)
            text += "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n--m\r\n" + c.headers + "\r\n" + c.body +
                    "--m\r\nContent-Type: application/octet-stream; name=\"x.bin\"\r\n\r\nxyz\r\n--m--\r\n";
        else
            text += c.headers + "\r\n" + c.body;
        CMimeMail mail;
        ASSERT_TRUE(Parse(text, &mail)) << c.what;
        std::vector<CMimePart*> leaves;
        for (CMimePart* p : Parts(mail))
            if (!p->IsMultipart()) leaves.push_back(p);
        if (c.name == nullptr) {
            // The text and x.bin. The number assumes that the cases without an attachment are
            // multiparts, so a new one of them has to set multipart to true.
            ASSERT_EQ(leaves.size(), 2u) << c.what;
            // The line must still be in the text. For this check the case without a mode carries
            // "#86)C" as an extra last line, as its own data is Base64.
            EXPECT_NE(BodyOf(leaves[0]).find("#86)C"), std::string::npos) << c.what;
            continue;
        }
        // Text, file and x.bin in a multipart; text and file when the mail was a single part.
        ASSERT_EQ(leaves.size(), c.multipart ? 3u : 2u) << c.what;
        // The text keeps its own headers and the lines around the block.
        EXPECT_TRUE(leaves[0]->HasType("text/plain")) << c.what;
        EXPECT_EQ(BodyOf(leaves[0]).find("#86)C"), std::string::npos) << c.what;
        // A search from the end that may match at position 0 only, which makes it a test for how
        // the body begins.
        EXPECT_EQ(BodyOf(leaves[0]).rfind("see:\r\n", 0), 0u) << c.what;
        EXPECT_EQ(Header(leaves[1], "Content-Disposition", "filename"), c.name) << c.what;
        EXPECT_EQ(BodyOf(leaves[1]), "abc") << c.what;
        // For the mail with a single part this parent is new: the parser has to put a
        // multipart/mixed above the text to have a place for the file beside it.
        EXPECT_TRUE(leaves[0]->parent != nullptr && leaves[0]->parent->HasType("multipart/mixed")) << c.what;
        // Written back, python reads the block as an attachment.
        if (!c.multipart) {
            // Set by hand so that the writer is given a mail marked as changed. The case used here
            // has only one part in the input, so the two parts python must report come from the
            // parsed tree.
            mail.modified = true;
            vxtest::TempDir dir;
            codectest::WriteBytes(dir.path() + "/out.eml", Write(&mail));
            std::string parts;
            RunCommandOutput("python3 '" + VxSourcePath("tests/mailproxy/mail_tool.py") + "' parts '" + dir.path() +
                                 "/out.eml'",
                             &parts);
            EXPECT_NE(parts.find("part application/octet-stream a.com 3 "), std::string::npos) << parts;
            EXPECT_NE(parts.find("part text/plain None"), std::string::npos) << parts;
        }
    }
}

// A file taken out of a text may be a text with a block in turn, and a
// multipart without a usable boundary reaches readers as text: the files
// inside are taken out as well, and what the writer writes reads back as
// the same parts. Past the nesting limit the text is marked instead.
TEST(MailParser, EncodedFilesInsideFilesAndRawTextAreTakenOut) {
    const std::string inner = "begin 644 in.com\r\n#86)C\r\n`\r\nend\r\n";
    // "note\r\n" + inner + "tail\r\n", uuencoded as out.txt (python's binascii).
    const std::string outer =
        "begin 644 out.txt\r\nM;F]T90T*8F5G:6X@-C0T(&EN+F-O;0T*(S@V*4,-\"F -\"F5N9 T*=&%I; T*\r\n`\r\nend\r\n";
    const std::string head = "From: a@example.test\r\nSubject: s\r\nMIME-Version: 1.0\r\n";
    // The expected leaves follow the order of discovery: a text comes first, then the file taken
    // out of it, then the file found inside that file. The text around an inner block stays with
    // the file it stood in, so out.txt keeps "note" and "tail".
    struct Case {
        const char* what;
        std::string mail;
        std::vector<std::string> leaves;  // bodies in walk order
    } cases[] = {
        {"a uuencoded text in a text part", head + "Content-Type: text/plain\r\n\r\nsee:\r\n" + outer + "bye\r\n",
         {"see:\r\nbye\r\n", "note\r\ntail\r\n", "abc"}},
        {"an x-uue octet-stream that decodes to a text with a block",
         head + "Content-Type: application/octet-stream; name=\"out.txt\"\r\nContent-Transfer-Encoding: x-uue\r\n\r\n" +
             outer,
         {"note\r\ntail\r\n", "abc"}},
        {"a multipart without a boundary", head + "Content-Type: multipart/mixed\r\n\r\nsee:\r\n" + inner + "bye\r\n",
         {"see:\r\nbye\r\n", "abc"}},
        {"a non-MIME mail", "Subject: s\r\n\r\nsee:\r\n" + outer, {"see:\r\n", "note\r\ntail\r\n", "abc"}},
    };
    // Leaves out the multiparts, so the comparison does not depend on how many containers the
    // parser adds; the part counts are compared separately below.
    auto leafBodies = [](const CMimeMail& mail) {
        std::vector<std::string> bodies;
        for (CMimePart* p : Parts(mail))
            if (!p->IsMultipart()) bodies.push_back(BodyOf(p));
        return bodies;
    };
    for (Case& c : cases) {
        CMimeMail mail;
        ASSERT_TRUE(Parse(c.mail, &mail)) << c.what;
        EXPECT_EQ(leafBodies(mail), c.leaves) << c.what;
        mail.modified = true;
        CMimeMail again;
        ASSERT_TRUE(Parse(Write(&mail), &again)) << c.what;
        EXPECT_EQ(leafBodies(again), c.leaves) << c.what;
        // Counts the multiparts as well, which the list of leaf bodies cannot show: a container
        // added or lost by writing and reading again would appear here.
        EXPECT_EQ(Parts(again).size(), Parts(mail).size()) << c.what;
    }

    // A text whose block would nest past the limit stays whole, marked.
    std::string deep = head + "Content-Type: multipart/mixed; boundary=\"n0\"\r\n\r\n";
    // Together with the top part this opens exactly kMaxNesting multiparts, n0 up to one below the
    // limit. The text then sits in the innermost one, and taking its block out would need one more
    // multipart.
    for (u32 i = 1; i < CMailParserEx::kMaxNesting; i++)
        deep += "--n" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=\"n" + std::to_string(i) +
                "\"\r\n\r\n";
    deep += "--n" + std::to_string(CMailParserEx::kMaxNesting - 1) + "\r\nContent-Type: text/plain\r\n\r\n" + inner;
    CMimeMail mail;
    ASSERT_TRUE(Parse(deep, &mail));
    std::vector<CMimePart*> leaves;
    for (CMimePart* p : Parts(mail))
        if (!p->IsMultipart()) leaves.push_back(p);
    ASSERT_EQ(leaves.size(), 1u);
    // The flag tells users of the tree that the text holds more than was taken out. The cast
    // relies on the part being a leaf, which the filter above ensures.
    EXPECT_TRUE(static_cast<CMimePartFile*>(leaves[0])->tooDeep);
    EXPECT_NE(BodyOf(leaves[0]).find("#86)C"), std::string::npos);
}

TEST(MailParser, SignedMultipartKeepsItsBytes) {
    // Bare LF line ends, trailing blanks and a long line: the captured bytes
    // are exactly those between the boundaries.
    const std::string first =
        "Content-Type: text/plain\n\nsigned text  \nline two\n" + std::string(3000, 's');
    // The LF in front of "--s" belongs to the boundary, so the signed part ends with its last "s"
    // and no break.
    const std::string mail = "MIME-Version: 1.0\nContent-Type: multipart/signed; boundary=\"s\"; "
                             "protocol=\"application/pkcs7-signature\"\n\n--s\n" +
                             first +
                             "\n--s\nContent-Type: application/pkcs7-signature\n"
                             "Content-Transfer-Encoding: base64\n\nAAAA\n--s--\n";
    CMimeMail parsed;
    ASSERT_TRUE(Parse(mail, &parsed));
    // Has to stop the test on failure, because the cast below is valid only for an S/MIME part.
    ASSERT_TRUE(parsed.topPart->IsSMime());
    CMimePartSMime* smime = static_cast<CMimePartSMime*>(parsed.topPart);
    ASSERT_NE(smime->signedContent, nullptr);
    // A signature covers exact bytes, so the part is kept as it came, with its own headers and
    // bare LF ends. The decoded child parts exist beside this copy.
    EXPECT_EQ(StreamText(smime->signedContent), first);
    EXPECT_EQ(smime->children.count, 2);
    EXPECT_EQ(parsed.GetSMimeType(), kSMimeSigned);
    std::string written = Write(&parsed);
    // The writer puts CR LF around the boundaries but must not touch the line ends inside the
    // signed part, or the signature would no longer match.
    EXPECT_NE(written.find("--s\r\n" + first + "\r\n--s\r\n"), std::string::npos);
}

TEST(MailParser, ParseEntityAndMarkerProbe) {
    CMimeMail mail;
    mail.AddHeader("Subject", "kept", false);
    TextStream entity("Content-Type: text/html\r\n\r\n<b>x</b>\r\n");
    CMailParserEx parser;
    // Parses a bare entity, one with content headers and a body, into a mail that already has
    // headers: the top part is set, and Subject must survive.
    ASSERT_TRUE(parser.ParseEntity(&entity.s, &mail));
    EXPECT_EQ(Header(mail.topPart, "Content-Type"), "text/html");
    EXPECT_EQ(BodyOf(mail.topPart), "<b>x</b>\r\n");
    EXPECT_STREQ(mail.GetHeader("Subject", ""), "kept");

    TextStream block("MAIL-FROM:a@b\r\nEND-POSTVELD-HEADER:\r\nSubject: x\r\n");
    EXPECT_TRUE(CMailParserEx::HasHeaderBlockMarker(&block.s));
    // A seek by 0 from the current place just reports the position. It is behind the marker line,
    // 15 bytes for MAIL-FROM and 22 for the marker, so reading can go on with Subject.
    EXPECT_EQ(block.s.Seek(0, 1), 37u);
    TextStream none("Subject: x\r\n\r\nEND-POSTVELD-HEADER:\r\n");
    // Starts away from 0 to show that a failed probe returns to where it began and not to the
    // start of the stream. The marker in this text comes after the empty line and so does not
    // count.
    none.s.Seek(3, 0);
    EXPECT_FALSE(CMailParserEx::HasHeaderBlockMarker(&none.s));
    EXPECT_EQ(none.s.Seek(0, 1), 3u);
}

namespace {

// A mail whose part bodies go into streams that stop taking bytes at a
// chosen offset, the way a full disk would stop a spilled body.
class FailingBodyMail : public CMimeMail {
public:
    explicit FailingBodyMail(u64 failAt) : m_failAt(failAt) {}
    // Each body gets a stream of its own, so the offset is counted from the start of each body and
    // not over the whole mail.
    CMyStream* CreatePartStream() override {
        MemStream* s = new MemStream;
        s->failWriteAt = m_failAt;
        return s;
    }

private:
    u64 m_failAt;
};

}  // namespace

TEST(MailParser, BodiesThatCannotBeStoredFailTheParse) {
    const std::string mail = std::string(kMultipart);
    // The offset can never be reached. This run proves that the parse works with these streams, so
    // the failures below come from the refused writes.
    FailingBodyMail fine(~0ull);
    CMailParserEx parser;
    TextStream in(mail);
    ASSERT_TRUE(parser.Parse(&in.s, &fine, 0));
    EXPECT_EQ(BodyOf(Parts(fine)[1]), "hello\r\nworld");
    // Offset 0 refuses the first byte of a body, 3 lets part of it through before the write fails.
    // Both must fail the parse, as a shortened body must not pass for a complete one.
    for (u64 failAt : {0ull, 3ull}) {
        FailingBodyMail failing(failAt);
        TextStream again(mail);
        EXPECT_FALSE(parser.Parse(&again.s, &failing, 0)) << "bodies stop at " << failAt;
    }
    // Text without MIME is split into lines and blocks in its own way, so its writes need a check
    // of their own.
    FailingBodyMail nonMime(2);
    TextStream plain("Subject: s\r\n\r\nsome text\r\n");
    EXPECT_FALSE(parser.Parse(&plain.s, &nonMime, 0));
}

TEST(MailParser, LargeBodiesSpillIntoTheSpillDirectory) {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters
    // in place.
    char dir[] = "/tmp/vx_mime_spillXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string payload;
    // Larger than the 512 KiB, or 524288 bytes, that a spillable mail keeps of a body in memory,
    // while the other part, "small", stays far below.
    for (int i = 0; i < 700000; i++) payload += static_cast<char>('a' + i % 26);
    std::string text = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nsmall\r\n"
                       "--b\r\nContent-Type: text/plain\r\n\r\n";
    for (size_t at = 0; at < payload.size(); at += 1000) text += payload.substr(at, 1000) + "\r\n";
    text += "--b--\r\n";
    auto filesIn = [&]() {
        std::string out;
        RunCommandOutput(std::string("ls ") + dir + " | wc -l", &out);
        return out;
    };
    {
        CMimeMail mail;
        // Has to come before the parse, which is when the bodies are stored.
        mail.SetSpillDir(dir);
        ASSERT_TRUE(Parse(text, &mail));
        auto parts = Parts(mail);
        ASSERT_EQ(parts.size(), 3u);
        EXPECT_EQ(BodyOf(parts[1]), "small");
        std::string big = BodyOf(parts[2]);
        // The 700 lines of 1000 characters have 699 breaks between them, as the last one goes with
        // the boundary: 700000 + 699 * 2 = 701398.
        EXPECT_EQ(big.size(), payload.size() + (payload.size() / 1000 - 1) * 2);
        // Only the large body went to a file.
        EXPECT_EQ(filesIn(), "1\n");
        EXPECT_NE(Write(&mail).find(payload.substr(0, 72)), std::string::npos);
    }
    // The spilled file goes with its stream.
    EXPECT_EQ(filesIn(), "0\n");
    // rmdir removes empty directories only, so it has to come after the mail has gone out of scope
    // and taken its file with it.
    rmdir(dir);
}
