// The parser reads its input in large pieces and takes lines and bodies out
// of that window: bodies must come out the same wherever their lines meet
// the window's edge, line by line as the stream's line reader gives them
// (CR bytes dropped, overlong lines cut), and boundaries must still be seen.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "MimeTestSupport.h"
#include "core/text/Base64.h"
#include "streams/stream/CMyStreamMixed.h"
#include "support/SampleFiles.h"

using mimetest::BodyOf;
using mimetest::Parts;

namespace {

constexpr u64 kWindow = CMailParserEx::kWindowSize;

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string data(n, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    return data;
}

std::string Base64Lines(const std::string& data, size_t lineLength, const char* eol) {
    std::string encoded((data.size() + 2) / 3 * 4 + 1, '\0');
    EncodeBase64(data.data(), static_cast<u32>(data.size()), encoded.data());
    encoded.resize(encoded.size() - 1);
    std::string text;
    for (size_t i = 0; i < encoded.size(); i += lineLength)
        text += encoded.substr(i, lineLength) + eol;
    return text;
}

const char kHead[] = "From: a@example.com\r\nMIME-Version: 1.0\r\n"
                     "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";

// A text part of about size bytes of 70-character lines ending in eol;
// *body receives what the parser must make of it.
std::string Filler(size_t size, const char* eol, std::string* body) {
    std::string raw;
    body->clear();
    for (size_t i = 0; raw.size() + 70 < size; i++) {
        std::string line(70, static_cast<char>('a' + i % 26));
        raw += line + eol;
        if (!body->empty()) *body += "\r\n";
        *body += line;
    }
    return "--b\r\nContent-Type: text/plain\r\n\r\n" + raw;
}

TEST(MailParserWindow, Base64BodiesDecodeWholeWhereverTheirLinesMeetTheWindowEdge) {
    const std::string data = RandomBytes(200000, 3);
    const size_t shifts[] = {0, kWindow - 150, kWindow - 40, kWindow + 3, 2 * kWindow - 700};
    // 1000 characters still go straight from the window, 1001 do not, and
    // 140000 are cut into two lines whose decoding carries across the cut.
    const size_t lineLengths[] = {76, 1000, 1001, 140000};
    for (const char* eol : {"\r\n", "\n"}) {
        for (size_t shift : shifts) {
            for (size_t lineLength : lineLengths) {
                SCOPED_TRACE("shift " + std::to_string(shift) + " line " + std::to_string(lineLength) +
                             (eol[0] == '\n' ? " LF" : " CR LF"));
                std::string fillerBody;
                std::string mail = kHead + Filler(shift, eol, &fillerBody) +
                                   "--b\r\nContent-Type: application/octet-stream\r\n"
                                   "Content-Transfer-Encoding: base64\r\n\r\n" +
                                   Base64Lines(data, lineLength, eol) +
                                   "--b\r\nContent-Type: text/plain\r\n\r\ntail\r\n--b--\r\n";
                CMimeMail parsed;
                u32 flags = 0;
                ASSERT_TRUE(mimetest::Parse(mail, &parsed, CMailParserEx::PARSE_NO_HEADER_BLOCK, &flags));
                std::vector<CMimePart*> parts = Parts(parsed);
                ASSERT_EQ(parts.size(), 4u);
                EXPECT_EQ(BodyOf(parts[1]), fillerBody);
                EXPECT_TRUE(BodyOf(parts[2]) == data);
                EXPECT_EQ(BodyOf(parts[3]), "tail");
                EXPECT_EQ((flags & CMailParserEx::MIME_LONG_LINE) != 0, lineLength > 1000);
            }
        }
    }
}

TEST(MailParserWindow, Base64BodiesDecodeWholeWhereverTheWindowEdgeCutsAGroupOrALineBreak) {
    // The first window ends d bytes into the body, for every d over a line
    // and its break: inside a group at each of its offsets, between groups,
    // on the CR and on the LF. Lines of 75 characters also split groups
    // across lines, so the decoder carries a part group over the edge.
    const std::string data = RandomBytes(700, 21);
    const std::string partHead = "--b\r\nContent-Type: application/octet-stream\r\n"
                                 "Content-Transfer-Encoding: base64\r\n\r\n";
    const std::string tail = "--b\r\nContent-Type: text/plain\r\n\r\ntail\r\n--b--\r\n";
    for (const char* eol : {"\r\n", "\n"}) {
        for (size_t lineLength : {size_t{76}, size_t{75}}) {
            const std::string body = Base64Lines(data, lineLength, eol);
            const size_t span = lineLength + strlen(eol) + 1;
            for (size_t d = 1; d <= span; d++) {
                SCOPED_TRACE("edge " + std::to_string(d) + " bytes into the body, line " +
                             std::to_string(lineLength) + (eol[0] == '\n' ? " LF" : " CR LF"));
                // A preamble of LF-ended lines puts the body's start d bytes
                // before the end of the first window.
                size_t pad = kWindow - d - strlen(kHead) - partHead.size();
                std::string preamble;
                while (preamble.size() + 1000 < pad) preamble += std::string(999, 'p') + "\n";
                preamble += std::string(pad - preamble.size() - 1, 'p') + "\n";
                const std::string mail = kHead + preamble + partHead + body + tail;
                ASSERT_EQ(mail.find(body), kWindow - d);
                CMimeMail parsed;
                ASSERT_TRUE(mimetest::Parse(mail, &parsed, CMailParserEx::PARSE_NO_HEADER_BLOCK));
                std::vector<CMimePart*> parts = Parts(parsed);
                ASSERT_EQ(parts.size(), 3u);
                ASSERT_TRUE(BodyOf(parts[1]) == data);
                ASSERT_EQ(BodyOf(parts[2]), "tail");
            }
        }
    }
}

TEST(MailParserWindow, BodiesKeepEachLineAsTheLineReaderGivesIt) {
    const std::string c1(131071, 'c');
    const std::string c2(8929, 'c');
    struct Case {
        const char* encoding;
        std::string raw;  // the body as it stands between the part's headers and "--b"
        std::string body; // what the part's body must hold
    } cases[] = {
        // Lines that look like a boundary or the end of data but are none.
        {"8bit", "plain\r\n.dot\r\n-dash\r\n--b-not\r\n  --b\r\n--bb\r\n\r\nlast\r\n",
         "plain\r\n.dot\r\n-dash\r\n--b-not\r\n  --b\r\n--bb\r\n\r\nlast"},
        // CR bytes inside a line are dropped, LF alone ends a line too.
        {"8bit", "a\rb\r\nc\r\r\n\r\r\nd\r\n", "ab\r\nc\r\n\r\nd"},
        {"8bit", "x\nwith LF only\n\nend\n", "x\r\nwith LF only\r\n\r\nend"},
        {"8bit", std::string("nul\0byte\r\nok\r\n", 14), std::string("nul\0byte\r\nok", 12)},
        // A CR that turns a line into a boundary line ends the part.
        {"8bit", "before\r\n\r--b\r\nnot body\r\n", "before"},
        // Long lines; an overlong one is cut where the line buffer ends.
        {"8bit", std::string(1000, 'a') + "\r\n" + std::string(1001, 'b') + "\r\n" + c1 + c2 + "\r\n",
         std::string(1000, 'a') + "\r\n" + std::string(1001, 'b') + "\r\n" + c1 + "\r\n" + c2},
        // Base64 text: lines of "." and "-" are no data, a CR in front of
        // the boundary still ends the part.
        {"base64", "QUJD\r\n.\r\n-\r\n--\r\nREVG\r\n", "ABCDEF"},
        {"base64", "QUJD\r\n\r--b\r\nREVG\r\n", "ABC"},
        {"base64", "QUJ\rD\r\nREVG\n", "ABCDEF"},
    };
    for (size_t shift : {size_t{0}, kWindow - 120}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.encoding) + " shift " + std::to_string(shift) + " body \"" +
                         c.raw.substr(0, 40) + "\"");
            std::string fillerBody;
            std::string mail = kHead + Filler(shift, "\r\n", &fillerBody) + "--b\r\nContent-Type: text/plain\r\n" +
                               "Content-Transfer-Encoding: " + c.encoding + "\r\n\r\n" + c.raw +
                               "--b\r\nContent-Type: text/plain\r\n\r\ntail\r\n--b--\r\n";
            CMimeMail parsed;
            ASSERT_TRUE(mimetest::Parse(mail, &parsed, CMailParserEx::PARSE_NO_HEADER_BLOCK));
            std::vector<CMimePart*> parts = Parts(parsed);
            ASSERT_GE(parts.size(), 4u);
            EXPECT_EQ(BodyOf(parts[2]), c.body);
            EXPECT_EQ(BodyOf(parts.back()), "tail");
        }
    }
}

// A stream over a text whose reads return at most piece bytes, as a stream
// of the network or a pipe may.
class PieceStream : public CMyStream {
public:
    PieceStream(const std::string& text, u32 piece) : CMyStream(0, 0, 0), m_text(text), m_piece(piece) {}
    u32 RawRead(void* dst, u32 count) override {
        u64 n = std::min<u64>({count, m_piece, m_text.size() - m_position});
        memcpy(dst, m_text.data() + m_position, n);
        m_position += n;
        return static_cast<u32>(n);
    }
    u32 RawWrite(const void*, u32) override { return 0; }
    bool RawSetEnd() override { return false; }
    bool RawSeek(i64 offset, u64* newPos, u32 whence) override {
        m_position = ClampedSeekTarget(m_position, m_text.size(), offset, whence);
        if (newPos != nullptr) *newPos = m_position;
        return true;
    }
    bool IsOpen() override { return true; }

private:
    std::string m_text;
    u64 m_piece;
    u64 m_position = 0;
};

TEST(MailParserWindow, MailsParseTheSameWhateverPiecesTheStreamReturns) {
    std::string fillerBody;
    const std::string mail =
        std::string("From: a@example.com\r\nSubject: pieces\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\npreamble\r\n") +
        Filler(2000, "\n", &fillerBody) +
        "--b\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
        "quoted-printable\r\n\r\ncaf=C3=A9 and a soft=\r\n break\r\n.dot\r\n" +
        "--b\r\nContent-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; "
        "boundary=\"s\"\r\n\r\n--s\r\nContent-Type: text/plain\r\n\r\nsigned a\rb\r\n"
        "--s\r\nContent-Type: application/pkcs7-signature\r\nContent-Transfer-Encoding: "
        "base64\r\n\r\n" + Base64Lines(RandomBytes(3000, 8), 76, "\r\n") + "--s--\r\n" +
        "--b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
        Base64Lines(RandomBytes(5000, 9), 1000, "\n") + "--b--\r\nepilogue\r\n";
    CMimeMail whole;
    ASSERT_TRUE(mimetest::Parse(mail, &whole, CMailParserEx::PARSE_NO_HEADER_BLOCK));
    const std::string expected = mimetest::Write(&whole);
    ASSERT_EQ(Parts(whole).size(), 7u);
    for (u32 piece : {1u, 2u, 5u, 999u, 4096u}) {
        SCOPED_TRACE("reads of at most " + std::to_string(piece) + " bytes");
        PieceStream input(mail, piece);
        CMimeMail parsed;
        CMailParserEx parser;
        ASSERT_TRUE(parser.Parse(&input, &parsed, CMailParserEx::PARSE_NO_HEADER_BLOCK));
        EXPECT_TRUE(mimetest::Write(&parsed) == expected);
        std::vector<CMimePart*> a = Parts(whole), b = Parts(parsed);
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); i++)
            EXPECT_TRUE(BodyOf(a[i]) == BodyOf(b[i])) << "part " << i;
    }
}

TEST(MailParserWindow, SpillableMailKeepsLargeBodiesOnFileAndSmallOnesInMemory) {
    vxtest::TempDir dir;
    const std::string large = RandomBytes(700000, 5);
    std::string fillerBody;
    std::string mail = kHead + Filler(3000, "\r\n", &fillerBody) +
                       "--b\r\nContent-Type: application/octet-stream\r\n"
                       "Content-Transfer-Encoding: base64\r\n\r\n" +
                       Base64Lines(large, 76, "\r\n") + "--b--\r\n";
    CMimeMail parsed;
    parsed.SetSpillDir(dir.path().c_str());
    ASSERT_TRUE(mimetest::Parse(mail, &parsed, CMailParserEx::PARSE_NO_HEADER_BLOCK));
    std::vector<CMimePart*> parts = Parts(parsed);
    ASSERT_EQ(parts.size(), 3u);
    auto* small = dynamic_cast<CMyStreamMixed*>(static_cast<CMimePartFile*>(parts[1])->body);
    auto* onFile = dynamic_cast<CMyStreamMixed*>(static_cast<CMimePartFile*>(parts[2])->body);
    ASSERT_NE(small, nullptr);
    ASSERT_NE(onFile, nullptr);
    EXPECT_TRUE(small->InMemory());
    EXPECT_FALSE(onFile->InMemory());
    EXPECT_EQ(BodyOf(parts[1]), fillerBody);
    EXPECT_TRUE(BodyOf(parts[2]) == large);
    // The body on file reads line by line through its buffer as well.
    onFile->Seek(0, 0);
    std::string again;
    for (int c; (c = onFile->GetByte()) >= 0;) again += static_cast<char>(c);
    EXPECT_TRUE(again == large);
}

TEST(MailParserWindow, SpillableBodyMovesToAFileOnlyPastItsMemoryLimit) {
    // A spillable mail keeps up to 512 KiB of a body in memory: a body of
    // exactly that size stays, one byte more moves to a file. The parser
    // writes in pieces, so the limit falls inside a write.
    constexpr size_t kLimit = 512 * 1024;
    for (size_t size : {kLimit - 1, kLimit, kLimit + 1}) {
        SCOPED_TRACE("body of " + std::to_string(size) + " bytes");
        vxtest::TempDir dir;
        const std::string data = RandomBytes(size, static_cast<unsigned>(size));
        const std::string mail = kHead +
                                 std::string("--b\r\nContent-Type: application/octet-stream\r\n"
                                             "Content-Transfer-Encoding: base64\r\n\r\n") +
                                 Base64Lines(data, 76, "\r\n") + "--b--\r\n";
        CMimeMail parsed;
        parsed.SetSpillDir(dir.path().c_str());
        ASSERT_TRUE(mimetest::Parse(mail, &parsed, CMailParserEx::PARSE_NO_HEADER_BLOCK));
        std::vector<CMimePart*> parts = Parts(parsed);
        ASSERT_EQ(parts.size(), 2u);
        auto* body = dynamic_cast<CMyStreamMixed*>(static_cast<CMimePartFile*>(parts[1])->body);
        ASSERT_NE(body, nullptr);
        EXPECT_EQ(body->InMemory(), size <= kLimit);
        EXPECT_EQ(body->GetSize(), size);
        EXPECT_TRUE(BodyOf(parts[1]) == data);
    }
}

// Lines of 70 characters ending in CR LF, size bytes in all (the last
// line shorter to fit; size 0 or at least 3), and *text the parser's text
// of them.
std::string PlainFiller(size_t size, std::string* text) {
    std::string raw;
    while (raw.size() < size) {
        const size_t left = size - raw.size();
        const size_t length = left >= 72 + 3 ? 70 : left - 2;
        raw += std::string(length, static_cast<char>('k' + raw.size() % 7)) + "\r\n";
    }
    *text = raw;
    return raw;
}

TEST(MailParserWindow, TextWithoutMimeKeepsEachLineWhereverItMeetsTheWindowEdge) {
    const std::string c1(131071, 'c');
    struct Case {
        const char* what;
        std::string raw;        // the body after the filler
        std::string text;       // what the text part must hold after the filler's lines
        std::string attachment; // the decoded block, "" when the text holds none
    } cases[] = {
        {"plain lines", "one\r\ntwo\r\n\r\nthree\r\n", "one\r\ntwo\r\n\r\nthree\r\n", ""},
        {"LF alone ends a line, the last line needs none", "x\ny\n\nlast", "x\r\ny\r\n\r\nlast\r\n", ""},
        {"CR bytes inside lines are dropped", "a\rb\r\nc\r\r\n\r\r\nd\r\n", "ab\r\nc\r\n\r\nd\r\n", ""},
        {"lines like a block start that are none",
         "begin\r\nbegin 800 x\r\nb\r\nB\r\n=yes\r\n=\r\n(This file is fine)\r\n(\r\n",
         "begin\r\nbegin 800 x\r\nb\r\nB\r\n=yes\r\n=\r\n(This file is fine)\r\n(\r\n", ""},
        {"dot lines before the end stay", ".\r\n..two\r\n.x\r\nend\r\n", ".\r\n..two\r\n.x\r\nend\r\n", ""},
        {"the final dot is no text", "last\r\n.\r\n", "last\r\n", ""},
        {"a zero byte", std::string("nul\0byte\r\nok\r\n", 14), std::string("nul\0byte\r\nok\r\n", 14), ""},
        {"long lines; an overlong one in two pieces",
         std::string(1000, 'a') + "\r\n" + std::string(1001, 'b') + "\r\n" + c1 + "cc\r\n",
         std::string(1000, 'a') + "\r\n" + std::string(1001, 'b') + "\r\n" + c1 + "\r\ncc\r\n", ""},
        {"a uuencoded block between text lines", "text\r\nbegin 644 a.bin\r\n#86)C\r\n`\r\nend\r\nafter\r\n",
         "text\r\nafter\r\n", "abc"},
        {"a CR in front makes a begin line", "text\r\n\rbegin 644 a.bin\r\n#86)C\r\nend\r\nafter\r\n",
         "text\r\nafter\r\n", "abc"},
        {"a yEnc block", "t\r\n=ybegin line=128 size=2 name=y.bin\r\n\x8b\x8c\r\n=yend size=2\r\nu\r\n", "t\r\nu\r\n",
         "ab"},
    };
    const char kHeaders[] = "From: a@example.com\r\nSubject: plain\r\n\r\n";
    const size_t head = strlen(kHeaders);
    // The case's body begins d bytes before the end of the first window
    // (and, for d 0, one window on), so each of its first lines meets the
    // edge somewhere.
    for (size_t d : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{9}, size_t{70}, size_t{1003}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(d) + " bytes before the window edge");
            std::string fillerText;
            const std::string filler = PlainFiller((d == 0 ? 2 * kWindow : kWindow - d) - head, &fillerText);
            const std::string mail = kHeaders + filler + c.raw;
            CMimeMail parsed;
            u32 flags = 0;
            ASSERT_TRUE(mimetest::Parse(mail, &parsed, CMailParserEx::PARSE_NO_HEADER_BLOCK, &flags));
            std::vector<CMimePart*> parts = Parts(parsed);
            ASSERT_EQ(parts.size(), c.attachment.empty() ? 1u : 3u);
            const CMimePart* text = c.attachment.empty() ? parts[0] : parts[1];
            EXPECT_TRUE(BodyOf(text) == fillerText + c.text) << "text of " << BodyOf(text).size() << " bytes";
            if (!c.attachment.empty()) {
                EXPECT_EQ(BodyOf(parts[2]), c.attachment);
            }
            EXPECT_EQ((flags & CMailParserEx::MIME_LONG_LINE) != 0, c.raw.size() > 2000);
        }
    }
}

TEST(MailParserWindow, BodiesThatRunToTheEndOfALargeMailReadTheSameFromTheirFile) {
    // Bodies that end with the input and are larger than the memory limit
    // go to their file before the first write: the text of a mail without
    // MIME (here with a uuencoded block in it) and the one part of a mail
    // that is a single part. They must hold what a parse in memory gives.
    std::string text;
    for (int i = 0; i < 9000; i++) text += std::to_string(i) + std::string(70, 'x') + (i % 3 ? "\r\n" : "\n");
    const std::string data = RandomBytes(600000, 11);
    std::string quoted;
    for (int i = 0; i < 8000; i++) quoted += "caf=C3=A9 " + std::string(70, 'q') + "=\r\n" + (i % 2 ? "\r\n" : "");
    const std::string mails[] = {
        "From: a@example.com\r\n\r\n" + text + "begin 644 a.bin\r\n#86)C\r\n`\r\nend\r\n" + text,
        "From: a@example.com\r\nMIME-Version: 1.0\r\nContent-Type: application/octet-stream\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n" + Base64Lines(data, 76, "\r\n"),
        "From: a@example.com\r\nMIME-Version: 1.0\r\nContent-Type: text/html\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n\r\n" + quoted,
    };
    for (const std::string& mail : mails) {
        SCOPED_TRACE(mail.substr(0, 120));
        vxtest::TempDir dir;
        CMimeMail onFile, inMemory;
        onFile.SetSpillDir(dir.path().c_str());
        ASSERT_TRUE(mimetest::Parse(mail, &onFile, CMailParserEx::PARSE_NO_HEADER_BLOCK));
        ASSERT_TRUE(mimetest::Parse(mail, &inMemory, CMailParserEx::PARSE_NO_HEADER_BLOCK));
        std::vector<CMimePart*> a = Parts(onFile), b = Parts(inMemory);
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); i++) {
            if (a[i]->IsMultipart()) continue;
            EXPECT_TRUE(BodyOf(a[i]) == BodyOf(b[i])) << "part " << i;
            auto* body = dynamic_cast<CMyStreamMixed*>(static_cast<CMimePartFile*>(a[i])->body);
            ASSERT_NE(body, nullptr);
            EXPECT_EQ(body->InMemory(), body->GetSize() < 100000) << "part " << i << " of " << body->GetSize();
        }
        // Written whole alike, but for the boundary each parse makes anew.
        std::string written = mimetest::Write(&onFile);
        const std::string boundary = mimetest::Header(onFile.topPart, "Content-Type", "boundary");
        const std::string other = mimetest::Header(inMemory.topPart, "Content-Type", "boundary");
        for (size_t at = 0; boundary != other && (at = written.find(boundary, at)) != std::string::npos;
             at += other.size())
            written.replace(at, boundary.size(), other);
        EXPECT_TRUE(written == mimetest::Write(&inMemory));
    }
}

} // namespace
