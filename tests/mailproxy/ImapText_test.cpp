// The IMAP text of the proxy: commands split, words, the FETCH items that
// decide capture, probe and refusal, trailing literals and the item they
// belong to, the reading lines of part headers; and the part encoder,
// cross-checked against python's base64, quopri and binascii modules.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "codecs/mime/MimeHeaderTable.h"
#include "mailproxy/imap/ImapPartCodec.h"
#include "mailproxy/imap/ImapText.h"
#include "streams/stream/CMyStreamBuf.h"
#include "support/SampleFiles.h"

namespace {

std::string Str(FString& s) { return s.IsEmpty() ? "" : std::string(s.CStr(), s.Length()); }

std::string Content(CMyStream& stream) {
    std::string out;
    stream.Seek(0, 0);
    char block[4096];
    for (;;) {
        const u32 n = stream.Read(block, sizeof block);
        if (n == 0 || n == 0xFFFFFFFFu) break;
        out.append(block, n);
    }
    return out;
}

// Runs python3 over a file holding data; returns its standard output.
std::string Python(const std::string& code, const std::string& data) {
    const std::string path = std::filesystem::temp_directory_path() / ("vximap_" + std::to_string(getpid()));
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    const std::string out = vxtest::RunCapture("python3 -c '" + code + "' '" + path + "'");
    std::filesystem::remove(path);
    return out;
}

TEST(ImapText, SplitsCommandsAndWords) {
    ImapCommand c;
    ImapSplitCommand("a1 uid fetch 1:* (FLAGS)", c);
    EXPECT_EQ(Str(c.tag), "a1");
    EXPECT_EQ(Str(c.command), "UID");
    EXPECT_EQ(Str(c.arguments), "fetch 1:* (FLAGS)");
    ImapSplitCommand("lonely", c);
    EXPECT_EQ(Str(c.tag), "lonely");
    EXPECT_TRUE(c.command.IsEmpty());
    ImapSplitCommand("t noop", c);
    EXPECT_EQ(Str(c.command), "NOOP");
    EXPECT_TRUE(c.arguments.IsEmpty());

    FString_G w = ImapGetWord("\"alice#mail\" \"secret\" x", 1);
    EXPECT_EQ(Str(w), "secret");
    w = ImapGetWord("one \" two", 1);
    EXPECT_EQ(Str(w), "\"");
    w = ImapGetWord("one", 3);
    EXPECT_TRUE(w.IsEmpty());
}

TEST(ImapText, FetchItemsDecideCaptureProbeAndRefusal) {
    struct Case {
        const char* arguments;
        bool partial;
        bool unscannable;
        const char* sections;
    } cases[] = {
        {"1 BODY[]", false, false, ""},
        {"1 (FLAGS BODY.PEEK[HEADER])", false, false, ""},
        {"1 BODY.PEEK[HEADER.FIELDS (SUBJECT FROM)]", false, false, ""},
        {"1 BODY[]<0.1024>", true, false, ""},
        {"1 BINARY[1]<0.10>", true, true, ""},
        {"1 BODY[2]", false, false, "2"},
        {"FETCH 4 (UID body.peek[1.2] BODY[1.2] BODY[3])", false, false, "1.2 3"},
        {"1 BODY[TEXT]", false, true, ""},
        {"1 body.peek[2.TEXT]", false, true, ""},
        {"1 RFC822.TEXT", false, true, ""},
        {"1 (BINARY.PEEK[1])", false, true, ""},
        {"1 (RFC822 RFC822.HEADER RFC822.SIZE)", false, false, ""},
        {"1 BODY[1.MIME]", false, false, ""},
        // Only items whose answers the proxy knows: the server's text of
        // the content (PREVIEW, SNIPPET) and unknown items are refused.
        {"1 (PREVIEW)", false, true, ""},
        {"1 (FLAGS PREVIEW (LAZY))", false, true, ""},
        {"1:* (SNIPPET (FUZZY))", false, true, ""},
        {"FETCH 7 (UID PREVIEW)", false, true, ""},
        {"1 (X-UNKNOWN-ITEM)", false, true, ""},
        {"1 (FLAGS UID ENVELOPE BODYSTRUCTURE INTERNALDATE RFC822.SIZE MODSEQ) (CHANGEDSINCE 12345 VANISHED)", false,
         false, ""},
        {"1:* FAST", false, false, ""},
        {"1 (BODY.PEEK[HEADER.FIELDS (PREVIEW SNIPPET)])", false, false, ""},
        // Brackets in a quoted field name are text, not the end of a
        // section, to the server as to the proxy.
        {"1 (BODY.PEEK[HEADER.FIELDS (\"[\")] PREVIEW)", false, true, ""},
        {"1 (BODY.PEEK[HEADER.FIELDS (\"<\" \"\\\"[\")] SNIPPET (FUZZY))", false, true, ""},
        {"1 (BODY.PEEK[HEADER.FIELDS (\"]\")] FLAGS)", false, false, ""},
        // The items after a literal come after the line is decided.
        {"1 (BODY.PEEK[HEADER.FIELDS {1+}", false, true, ""},
        {"1 (BODY.PEEK[HEADER.FIELDS ({7}", false, true, ""},
    };
    for (const Case& c : cases) {
        ImapFetchItems items;
        ImapParseFetchItems(c.arguments, items);
        EXPECT_EQ(items.partial, c.partial) << c.arguments;
        EXPECT_EQ(items.unscannable, c.unscannable) << c.arguments;
        EXPECT_EQ(Str(items.sections), c.sections) << c.arguments;
    }
}

TEST(ImapText, TrailingLiteralAndItsItem) {
    struct Case {
        const char* line;
        bool literal;
        u64 size;
        u32 item;
        const char* section;
    } cases[] = {
        {"* 1 FETCH (BODY[] {342}", true, 342, kImapItemMessage, ""},
        {"* 1 FETCH (UID 9 RFC822 {5}", true, 5, kImapItemMessage, ""},
        {"* 12 FETCH (body[1.2] {0}", true, 0, kImapItemSection, "1.2"},
        {"* 1 FETCH (BODY[HEADER] {310}", true, 310, kImapItemOther, ""},
        {"* 1 FETCH (BODY[1.MIME] {80}", true, 80, kImapItemOther, ""},
        {" BODY[2] {7}", true, 7, kImapItemSection, "2"},
        {"a1 APPEND INBOX {310+}", true, 310, kImapItemOther, ""},
        // Forms a server may answer with: a literal8, a byte range, PEEK,
        // header fields with blanks, content without its header.
        {"* 1 FETCH (BODY[] ~{5}", true, 5, kImapItemMessage, ""},
        {"* 1 FETCH (BODY.PEEK[2.1] {5}", true, 5, kImapItemSection, "2.1"},
        {"* 1 FETCH (BODY[HEADER.FIELDS (SUBJECT FROM)] {9}", true, 9, kImapItemOther, ""},
        {"* 1 FETCH (BODY[2.HEADER] {9}", true, 9, kImapItemOther, ""},
        {"* 1 FETCH (RFC822.HEADER {9}", true, 9, kImapItemOther, ""},
        {"* 1 FETCH (BODY[]<0> {5}", true, 5, kImapItemUnscannable, ""},
        {"* 1 FETCH (BODY[1]<100> {5}", true, 5, kImapItemUnscannable, ""},
        {"* 1 FETCH (BODY[TEXT] {5}", true, 5, kImapItemUnscannable, ""},
        {"* 1 FETCH (BODY[1.2.TEXT] {5}", true, 5, kImapItemUnscannable, ""},
        {"* 1 FETCH (RFC822.TEXT {5}", true, 5, kImapItemUnscannable, ""},
        {"* 1 FETCH (BINARY[1] ~{5}", true, 5, kImapItemUnscannable, ""},
        {"* 1 FETCH (BODY[X-UNKNOWN] {5}", true, 5, kImapItemUnscannable, ""},
        {"* 1 FETCH (ENVELOPE (\"d\" {5}", true, 5, kImapItemOther, ""},
        {"* 1 FETCH (PREVIEW {5}", true, 5, kImapItemUnscannable, ""},
        {"* 1 FETCH (UID 4 SNIPPET (FUZZY {5}", true, 5, kImapItemUnscannable, ""},
        {"* 1 FETCH (BODY[] \"quoted\")", false, 0, 0, ""},
        {"* 1 FETCH (BODY[] NIL)", false, 0, 0, ""},
        {"x {}", false, 0, 0, ""},
        {"x {12a}", false, 0, 0, ""},
        {"x {99999999999999999999}", false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        u64 size = 77;
        u32 token = 0;
        const bool found = ImapTrailingLiteral(c.line, static_cast<u32>(strlen(c.line)), &size, &token);
        EXPECT_EQ(found, c.literal) << c.line;
        if (!found) continue;
        EXPECT_EQ(size, c.size) << c.line;
        EXPECT_EQ(c.line[token], '{') << c.line;
        FString_G section;
        EXPECT_EQ(ImapLiteralItem(c.line, token, section), c.item) << c.line;
        EXPECT_EQ(Str(section), c.section) << c.line;
    }
    EXPECT_EQ(ImapFetchSequence("* 42 FETCH (BODY[] {1}", 22), 42u);
    EXPECT_EQ(ImapFetchSequence("* 42 EXISTS", 11), 0u);
    EXPECT_EQ(ImapFetchSequence("* OK x", 6), 0u);
    EXPECT_EQ(ImapFetchSequence("* 99999999999 FETCH (", 21), 0u);
}

// Cases of a line rewriter: each line and what it becomes.
struct Rewrite {
    const char* line;
    const char* out;  // null: the line stays as it is, and the rewriter says so
};

// keepsOutput: for a line that stays, the rewriter leaves its output as it
// was.
void ExpectRewrites(bool (*rewrite)(const char*, u32, FString&), const std::vector<Rewrite>& cases,
                    bool keepsOutput) {
    for (const Rewrite& c : cases) {
        FString_G out;
        out.AssignCStr("untouched");
        const bool changed = rewrite(c.line, static_cast<u32>(strlen(c.line)), out);
        EXPECT_EQ(changed, c.out != nullptr) << c.line;
        if (changed || keepsOutput) {
            EXPECT_EQ(Str(out), c.out != nullptr ? c.out : "untouched") << c.line;
        }
    }
}

TEST(ImapText, QuotedContentIsReplacedByNil) {
    ExpectRewrites(ImapWithholdQuotedBodies, {
        {"* 1 FETCH (BODY[] \"X5O!P\")", "* 1 FETCH (BODY[] NIL)"},
        {"* 1 FETCH (RFC822 \"a\\\"b\" UID 3 BODY[2] \"x\")", "* 1 FETCH (RFC822 NIL UID 3 BODY[2] NIL)"},
        {"* 1 FETCH (BODY[TEXT] \"x\" BINARY[1] \"y\")", "* 1 FETCH (BODY[TEXT] NIL BINARY[1] NIL)"},
        {"* 1 FETCH (BODY[] \"unterminated", "* 1 FETCH (BODY[] NIL"},
        // A "[" inside a string names no item for that string or a later one.
        {"* 1 FETCH (X-A] \"[\" BODY[] \"x[y\" X-B] \"z\")", "* 1 FETCH (X-A] \"[\" BODY[] NIL X-B] \"z\")"},
        // Empty content, header lines, other strings and item names inside
        // a string stay.
        {"* 1 FETCH (BODY[] \"\")", nullptr},
        {"* 1 FETCH (BODY[HEADER.FIELDS (SUBJECT)] \"Subject: x\")", nullptr},
        {"* 1 FETCH (ENVELOPE (\"BODY[] \\\"x\\\"\" NIL))", nullptr},
    }, false);
}

// A hostile server's FETCH line of many quoted strings, each behind a
// "]" (with no "[" or a far one before it) or behind a long word, is read
// in one pass: a string does not search the line back to its start.
TEST(ImapText, QuotedStringsOfALongLineAreReadInOnePass) {
    const std::string tail = "BODY[] \"X5O!P\")";
    const struct {
        const char* name;
        std::string head;
        std::string piece;
    } cases[] = {
        {"no bracket before", "* 1 FETCH (", "X-A] \"a\" "},
        {"one bracket far before", "* 1 FETCH (BODY[HEADER] NIL ", "X-A] \"a\" "},
        {"a long word", "* 1 FETCH (" + std::string(1u << 19, 'B') + "[", "] \"a\" "},
    };
    for (const auto& c : cases) {
        std::string line = c.head;
        while (line.size() < (2u << 20)) line += c.piece;
        line += tail;
        FString_G out;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(ImapWithholdQuotedBodies(line.data(), static_cast<u32>(line.size()), out)) << c.name;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, 10.0) << c.name;
        const std::string got = Str(out);
        EXPECT_EQ(got.substr(got.size() - 11), "BODY[] NIL)") << c.name;
        EXPECT_EQ(got.find("X5O!P"), std::string::npos) << c.name;
    }
}

TEST(ImapText, CapabilityListsLoseStartTlsAndCompress) {
    ExpectRewrites(ImapHideCapabilities, {
        {"* CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN COMPRESS=DEFLATE IDLE", "* CAPABILITY IMAP4rev1 AUTH=PLAIN IDLE"},
        {"* capability starttls imap4rev1 compress=deflate", "* capability imap4rev1"},
        {"* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] Dovecot ready.",
         "* OK [CAPABILITY IMAP4rev1 LOGINDISABLED] Dovecot ready."},
        {"a1 OK [CAPABILITY IMAP4rev1 COMPRESS=DEFLATE COMPRESS=X] Logged in", "a1 OK [CAPABILITY IMAP4rev1] Logged in"},
        {"* PREAUTH [CAPABILITY STARTTLS] hi", "* PREAUTH [CAPABILITY] hi"},
        {"* BYE [CAPABILITY STARTTLS]", "* BYE [CAPABILITY]"},
        // Nothing to remove, or no capability list at all.
        {"* CAPABILITY IMAP4rev1 AUTH=PLAIN", nullptr},
        {"a1 OK [CAPABILITY IMAP4rev1] Logged in", nullptr},
        {"* OK [ALERT] STARTTLS COMPRESS=DEFLATE", nullptr},
        {"* OK [CAPABILITYX STARTTLS] x", nullptr},
        {"a1 CAPABILITY STARTTLS", nullptr},
        {"* 1 FETCH (BODY[] \"[CAPABILITY STARTTLS]\")", nullptr},
        {"* LIST () \"/\" STARTTLS", nullptr},
        {"* OK [CAPABILITY STARTTLS", "* OK [CAPABILITY"},
        {"*", nullptr},
        {"", nullptr},
    }, true);
}

TEST(ImapText, CapabilityListsOfAScanningProxyKeepOnlyWhatItKnows) {
    ExpectRewrites(ImapScanningCapabilities, {
        {"* CAPABILITY IMAP4rev1 BINARY IDLE", "* CAPABILITY IMAP4rev1 IDLE"},
        {"* capability imap4rev1 binary starttls", "* capability imap4rev1"},
        {"a1 OK [CAPABILITY IMAP4rev1 BINARY] Logged in", "a1 OK [CAPABILITY IMAP4rev1] Logged in"},
        {"* OK [CAPABILITY BINARY] ready", "* OK [CAPABILITY] ready"},
        // The server's text of the content, and names it does not know.
        {"* CAPABILITY IMAP4rev1 PREVIEW SNIPPET=FUZZY IDLE", "* CAPABILITY IMAP4rev1 IDLE"},
        {"a1 OK [CAPABILITY IMAP4rev1 SASL-IR PREVIEW=FUZZY NOTIFY URLAUTH CONVERT X-NEW] Logged in",
         "a1 OK [CAPABILITY IMAP4rev1 SASL-IR] Logged in"},
        {"* CAPABILITY IMAP4rev1 BINARYX X-BINARY AUTH=", "* CAPABILITY IMAP4rev1"},
        // What dovecot offers and the proxy knows stays.
        {"* OK [CAPABILITY IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE LITERAL+ AUTH=PLAIN AUTH=LOGIN] ready",
         nullptr},
        {"* CAPABILITY IMAP4rev1 SORT SORT=DISPLAY THREAD=REFERENCES MULTIAPPEND UNSELECT CHILDREN NAMESPACE UIDPLUS "
         "LIST-EXTENDED I18NLEVEL=1 CONDSTORE QRESYNC ESEARCH ESORT SEARCHRES WITHIN CONTEXT=SEARCH LIST-STATUS "
         "SPECIAL-USE MOVE SAVEDATE STATUS=SIZE OBJECTID", nullptr},
        {"* OK [ALERT] BINARY", nullptr},
        {"* 1 FETCH (BODY[] \"[CAPABILITY BINARY]\")", nullptr},
    }, true);
    // Without scanning BINARY is served and stays offered.
    ExpectRewrites(ImapHideCapabilities, {
        {"* CAPABILITY IMAP4rev1 BINARY", nullptr},
        {"* CAPABILITY IMAP4rev1 BINARY STARTTLS", "* CAPABILITY IMAP4rev1 BINARY"},
    }, true);
}

// The responses that carry no literal by their grammar: the proxy
// withholds one a server sends there anyway.
TEST(ImapText, StatusResponsesAreTaggedUntaggedStatusOrContinuation) {
    const struct {
        const char* line;
        bool status;
    } cases[] = {
        {"a1 OK done {5}", true},        {"* OK [ALERT] {5}", true},      {"* bye {5}", true},
        {"* PREAUTH {0}", true},         {"+ {5}", true},                 {"+", true},
        {"a1", true},                    {"* 1 FETCH (BODY[] {5}", false}, {"* LIST () \"/\" {3}", false},
        {"* OKAY {5}", false},           {"*", false},                    {"* ", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ImapStatusResponse(c.line, static_cast<u32>(strlen(c.line))), c.status) << c.line;
}

TEST(ImapText, PartHeaderKeepsTheLinesThatSayHowToReadThePart) {
    struct Case {
        std::string header;
        std::string kept;
        bool typed;
    } cases[] = {
        {"Content-Type: application/octet-stream; name=\"a.exe\"\r\nContent-ID: <x>\r\n"
         "Content-Transfer-Encoding:  BASE64  (note)\r\nContent-Disposition: attachment;\r\n filename=\"eicar.com\"\r\n"
         "X-Other: y\r\n\r\nContent-Transfer-Encoding: 7bit\r\n",
         "Content-Type: application/octet-stream; name=\"a.exe\"\r\nContent-Transfer-Encoding:  BASE64  (note)\r\n"
         "Content-Disposition: attachment;\r\n filename=\"eicar.com\"\r\n",
         true},
        // Bare LF, names in any case, a blank before the colon.
        {"content-type\t: message/rfc822\ncontent-transfer-encoding: x-uuencode\n", 
         "content-type\t: message/rfc822\r\ncontent-transfer-encoding: x-uuencode\r\n", true},
        // A NUL cannot cut the line off where the caller stores it as text.
        {std::string("Content-Transfer-Encoding: base64\0x\r\n", 37), "Content-Transfer-Encoding: base64 x\r\n", false},
        {"Content-Typex: text/plain\r\nSubject: Content-Type: a\r\n", "", false},
        {"", "", false},
    };
    for (const Case& c : cases) {
        FString_G out;
        EXPECT_EQ(ImapContentHeaders(c.header.data(), static_cast<u32>(c.header.size()), out), c.typed) << c.header;
        EXPECT_EQ(Str(out), c.kept) << c.header;
    }
}

std::string Encode(int encoding, const std::string& data, const char* name = "") {
    CMyStreamBuf in(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    in.Write(data.data(), static_cast<u32>(data.size()));
    in.Seek(0, 0);
    CMyStreamBuf out(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    EXPECT_TRUE(ImapEncodePart(in, out, encoding, name));
    return Content(out);
}

TEST(ImapPartCodec, EncodesInLinesThatPythonReadsBack) {
    std::string binary;
    for (int i = 0; i < 1000; i++) binary.push_back(static_cast<char>((i * 31 + 7) & 0xFF));
    binary += "line one \r\nline two\t\r\nx\r\n";
    const std::string b64 = Encode(kMimeEncBase64, binary);
    EXPECT_EQ(Python("import base64,sys;sys.stdout.buffer.write(base64.b64decode(open(sys.argv[1],\"rb\").read()))", b64),
              binary);
    size_t pos = 0;
    while (pos < b64.size()) {
        const size_t end = b64.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end - pos, 76u);
        pos = end + 2;
    }
    EXPECT_EQ(b64.substr(b64.size() - 4), "\r\n\r\n");
    const std::string qp = Encode(kMimeEncQuotedPrintable, binary);
    EXPECT_EQ(Python("import quopri,sys;sys.stdout.buffer.write(quopri.decodestring(open(sys.argv[1],\"rb\").read()))", qp),
              binary + "\r\n");
    // Blanks before a line break are escaped, so no transport strips them.
    EXPECT_NE(qp.find("line one=20"), std::string::npos) << qp;
    EXPECT_NE(qp.find("\r\nline two=09\r\n"), std::string::npos) << qp;
    for (size_t p = 0, e; (e = qp.find("\r\n", p)) != std::string::npos; p = e + 2) EXPECT_LE(e - p, 79u);
    // uuencode: python's uu module reads it back, the name on its begin
    // line kept to one line.
    const std::string uu = Encode(kMimeEncUuencode, binary, "a\r\nb.bin");
    EXPECT_EQ(uu.rfind("begin 644 a__b.bin\r\n", 0), 0u) << uu.substr(0, 40);
    EXPECT_EQ(Python("import binascii,sys\nout=b\"\"\nfor l in open(sys.argv[1],\"rb\").read().split(b\"\\r\\n\")[1:]:\n"
                     "    if l in (b\"end\", b\"\"): break\n    out+=binascii.a2b_uu(l)\nsys.stdout.buffer.write(out)",
                     uu),
              binary);

    // An emptied part: CR LF for base64 and quoted-printable, an empty
    // uuencoded file, nothing else changed.
    EXPECT_EQ(Encode(kMimeEncBase64, ""), "\r\n");
    EXPECT_EQ(Encode(kMimeEncQuotedPrintable, ""), "\r\n");
    EXPECT_EQ(Encode(kMimeEncUuencode, ""), "begin 644 part\r\n`\r\nend\r\n");
    EXPECT_EQ(Encode(kMimeEnc7Bit, "as =3D it was"), "as =3D it was");
    EXPECT_EQ(Encode(kMimeEncUnknown, "as it was"), "as it was");
    // A full group of 57 bytes is one line of 76 characters.
    std::string full;
    for (int i = 0; i < 19; i++) full += "YWFh";
    EXPECT_EQ(Encode(kMimeEncBase64, std::string(57, 'a')), full + "\r\n\r\n");
}

}  // namespace
