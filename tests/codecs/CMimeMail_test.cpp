/*
 * Builds header tables, mails and part trees by hand and checks what the query calls report, with
 * no message parsing in between. Header tables hold one entry per header name with its value and
 * parameters, and parts carry such a table; the mail keeps its own ordered list of header records,
 * where a name may repeat. Leaf and Multi make the parts, LinkChild hangs them under a container,
 * and assigning topPart makes the tree reachable from the mail. Part bodies come from the mail's
 * CreatePartStream, so the mail must exist before its leaves.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <string>

#include "codecs/MimeTestSupport.h"
#include "codecs/mime/CMimeMail.h"
#include "codecs/mime/MimeHeaderTable.h"
#include "core/containers/HeapCString.h"
#include "streams/stream/CMyStreamMixed.h"

using namespace mimetest;

// An absent header (nullptr) gives 3, the same code as "7BIT", since 7bit is the MIME default. A
// header that is present but empty gives -1, so callers must keep null and "" apart.
TEST(MimeHeaderTable, TransferEncodingCodes) {
    struct Case {
        const char* value;
        int code;
    };
    // A name ends where its word does: a longer word names no encoding
    // readers know (a lone CR dropped between two headers joins them).
    const Case cases[] = {{"base64", 0},   {"base64x", -1},   {"Quoted-Printable", 1},
                          {"7bitContent-Transfer-Encoding: base64", -1}, {"base64; x=1", 0}, {"\"base64\"", 0},
                          {"8bit", 2},     {"7BIT", 3},       {nullptr, 3},
                          {"binary", 4},   {"x-uuencode", 5}, {"X-UUENCODE", 5},
                          {"uuencode", 5}, {"x-gzip", -1},    {"", -1},
                          {"X-YEnc", 6},   {"x-gzip64", 7},   {"x-binhex", 8},
                          // Blanks and comments before the word, as readers skip them.
                          {"(note) base64", 0}, {" ( a (b) \\) ) \tBASE64", 0}, {"(x)(y) quoted-printable", 1},
                          {"(unclosed base64", -1}, {"()", -1}};
    for (const Case& c : cases)
        EXPECT_EQ(TransferEncodingCode(c.value), c.code) << (c.value ? c.value : "(absent)");
}

TEST(MimeHeaderTable, ValuesAndParametersAreIndependent) {
    CMyHashTable* table = NewHeaderTable();
    ASSERT_NE(table, nullptr);
    EXPECT_TRUE(SetTableParam(table, "Content-Type", "charset", "utf-8"));
    // Setting only a parameter already creates the entry. Its value then reads as an empty string,
    // and the default is returned only where the entry or the parameter is missing.
    EXPECT_STREQ(GetTableParam(table, "content-type", nullptr, "def"), "");
    EXPECT_TRUE(SetTableParam(table, "Content-Type", nullptr, "text/plain"));
    // Both names differ in letter case from the first call, yet this replaces the charset and
    // leaves the value set just before untouched.
    EXPECT_TRUE(SetTableParam(table, "CONTENT-TYPE", "Charset", "iso-8859-1"));
    EXPECT_STREQ(GetTableParam(table, "Content-Type", nullptr, "def"), "text/plain");
    EXPECT_STREQ(GetTableParam(table, "Content-Type", "charset", "def"), "iso-8859-1");
    EXPECT_STREQ(GetTableParam(table, "Content-Type", "name", "def"), "def");
    EXPECT_STREQ(GetTableParam(table, "X-Other", nullptr, "def"), "def");
    // The entry keeps the spelling it was created with, although lookups and later writes used
    // other letter case.
    EXPECT_STREQ(FindHeaderEntry(table, "content-TYPE")->name, "Content-Type");
    EXPECT_EQ(table->GetCount(), 1u);
    // This table belongs to no part, so the test frees it itself.
    FreeHeaderTable(table);
}

namespace {

// A leaf with the given headers ("Name", "param or empty", "text" triples).
CMimePartFile* Leaf(CMimeMail* mail, std::initializer_list<std::array<const char*, 3>> headers,
                    const std::string& body = "") {
    CMimePartFile* part = new CMimePartFile;
    part->headerTable = NewHeaderTable();
    // The stream depends on the mail's spill setting; the mails that use this helper set none, so
    // bodies stay in memory.
    part->body = mail->CreatePartStream();
    part->body->Write(body.data(), static_cast<u32>(body.size()));
    // Triples with the same header name build up one entry: {"Content-Type", "", "text/plain"}
    // sets its value, and {"Content-Type", "charset", "UTF-8"} adds a parameter to it.
    for (const auto& h : headers)
        part->SetHeaderParam(h[0], h[1], h[2]);
    return part;
}

// The container comes back without children and linked to nothing. The caller has to set it as
// topPart and add the children; isSigned picks the class, while the type text is independent of
// it.
CMimePartMulti* Multi(const char* type, bool isSigned = false) {
    CMimePartMulti* part = isSigned ? new CMimePartSMime : new CMimePartMulti;
    part->headerTable = NewHeaderTable();
    part->SetHeaderParam("Content-Type", nullptr, type);
    part->SetHeaderParam("Content-Type", "boundary", "bnd");
    return part;
}

} // namespace

TEST(CMimeMail, MailLevelHeaders) {
    CMimeMail mail;
    mail.AddHeader("Received", "from a ([192.0.2.7]) by mx", false);
    mail.AddHeader("X-Dup", "1", false);
    mail.AddHeader("Received", "from b (192.0.2.8) by mx", false);
    mail.AddHeader("X-Dup", "2", false);
    mail.AddHeader("Received", "from c [192.0.2.7] by mx", false);
    mail.AddHeader("X-Dup", "3", false);
    mail.AddHeader("Subject", "=?utf-8?B?w6R4?= and =?iso-8859-1?Q?=E4_y?=", false);
    // Cleared after the setup calls so that the check below sees the flag raised by SetHeader
    // alone.
    mail.modified = false;

    // SetHeader on a name that occurs three times leaves one record, at the
    // place of the first.
    EXPECT_TRUE(mail.SetHeader("x-dup", "new"));
    EXPECT_TRUE(mail.modified);
    // Lists the record names in order, each followed by a comma. Seven records become five: the
    // first X-Dup is replaced in place and takes the new spelling "x-dup", and the other two go.
    std::string order;
    for (CMyList::Node* n = mail.headers.head; n; n = n->next)
        order += std::string(static_cast<CMyPair*>(n->data)->name) + ",";
    EXPECT_EQ(order, "Received,x-dup,Received,Received,Subject,");
    EXPECT_STREQ(mail.GetHeader("X-DUP", "none"), "new");

    // Two "Received" headers naming the same address count once.
    u32 ips[8];
    EXPECT_EQ(mail.CollectReceivedIps(ips, 8, 0), 2u);
    // In hex the address bytes are C0, 00, 02 and 07. With the first byte lowest they read
    // backwards in the number, giving 0x070200C0.
    EXPECT_EQ(ips[0], 0x070200C0u); // 192.0.2.7, first byte lowest
    EXPECT_EQ(mail.CollectReceivedIps(ips, 8, 1), 2u);
    // The capacity bounds the result: with room for one address the count is 1, though two
    // distinct ones exist.
    EXPECT_EQ(mail.CollectReceivedIps(ips, 1, 0), 1u);

    char buffer[64];
    char charset[kMimeCharsetSize];
    ASSERT_NE(mail.GetHeaderDecoded("subject", buffer, sizeof buffer, nullptr, charset), nullptr);
    // The base64 word w6R4 holds the bytes C3 A4 78, and the Q word turns =E4 into one byte and
    // the underscore into a space. Bytes are decoded but not converted, so the text mixes two
    // charsets, and the charset reported is that of the first encoded word.
    EXPECT_STREQ(buffer, "\xC3\xA4x and \xE4 y");
    EXPECT_STREQ(charset, "utf-8");
    char small[4];
    mail.GetHeaderDecoded("Subject", small, sizeof small, nullptr, nullptr);
    // A short buffer gets a cut text that is still terminated: three characters and the zero fill
    // the four bytes.
    EXPECT_EQ(strlen(small), 3u);
    char* heap = nullptr;
    // A missing header returns null but still leaves an empty string in heap, so the pointer can
    // be read without a check. The same pointer goes through the next calls and is freed once at
    // the end.
    EXPECT_EQ(mail.GetHeaderDecodedAlloc("Missing", &heap, nullptr, nullptr), nullptr);
    EXPECT_STREQ(heap, "");
    EXPECT_NE(mail.GetHeaderDecodedAlloc("Subject", &heap, nullptr, nullptr), nullptr);
    EXPECT_STREQ(heap, "\xC3\xA4x and \xE4 y");
    // heap still holds the decoded subject here. A failed conversion has to empty it, or a caller
    // who ignores the result would read the old text.
    EXPECT_EQ(mail.GetHeaderConverted("Subject", &heap, nullptr),
              nullptr); // no converter installed
    EXPECT_STREQ(heap, "");

    // Cursors continue after the record they return.
    const char* value = nullptr;
    // A null cursor starts at the first record; passing the returned cursor back in moves on to
    // the second.
    CMimeMail::Cursor c = mail.FindHeader("Received", &value, nullptr);
    c = mail.FindHeader("Received", &value, c);
    EXPECT_STREQ(value, "from b (192.0.2.8) by mx");
    // With a cursor one record is removed, with null all that remain under the name: 1 + 2
    // accounts for the three added, and a further call finds none.
    EXPECT_EQ(mail.RemoveHeader("Received", c), 1);
    EXPECT_EQ(mail.RemoveHeader("Received", nullptr), 2);
    EXPECT_EQ(mail.RemoveHeader("Received", nullptr), 0);

    EXPECT_TRUE(mail.SetHeaderEncoded("Subject", "gr\xFC\xDF", nullptr));
    // Without a charset the bytes are labelled iso-8859-1, and those outside ASCII are written as
    // =FC and =DF.
    EXPECT_STREQ(mail.GetHeader("Subject", ""), "=?iso-8859-1?Q?gr=FC=DF?=");
    EXPECT_TRUE(mail.AddHeaderBlockLine("SECOND:", false));
    EXPECT_TRUE(mail.AddHeaderBlockLine("FIRST:", true));
    EXPECT_STREQ(mail.headerBlock.head->Text(), "FIRST:");
    FreeHeapString(&heap);
}

// One multipart with five leaves serves all the queries below. The order of linking matters: it
// decides which plain text is the body, what lies at the head of a collected list, and the walk
// order.
TEST(CMimeMail, PartQueries) {
    CMimeMail mail;
    CMimePartMulti* top = Multi("multipart/mixed");
    mail.topPart = top;
    CMimePartFile* text = Leaf(
        &mail, {{"Content-Type", "", "text/plain"}, {"Content-Type", "charset", "UTF-8"}}, "hi");
    CMimePartFile* text2 = Leaf(&mail, {{"Content-Type", "", "TEXT/PLAIN"}}, "again");
    CMimePartFile* html = Leaf(&mail, {{"Content-Type", "", "text/html"}}, "<p>");
    CMimePartFile* named =
        Leaf(&mail, {{"Content-Type", "", "application/pdf"},
                     {"Content-Type", "name", "fallback.pdf"},
                     {"Content-Disposition", "", "attachment"},
                     {"Content-Disposition", "filename", "=?utf-8?Q?r=C3=A9sum=C3=A9?=.pdf"}});
    CMimePartFile* message = Leaf(&mail, {{"Content-Type", "", "message/rfc822"}});
    for (CMimePart* p : {static_cast<CMimePart*>(text), static_cast<CMimePart*>(text2),
                         static_cast<CMimePart*>(html), static_cast<CMimePart*>(named),
                         static_cast<CMimePart*>(message)})
        ASSERT_TRUE(LinkChild(top, p, false));

    // 65001 is the Windows code page number of UTF-8. A part without a charset gives 0.
    EXPECT_EQ(text->GetCodePage(), 65001);
    EXPECT_EQ(html->GetCodePage(), 0);
    char name[64];
    EXPECT_TRUE(named->GetFileName(name, sizeof name));
    EXPECT_STREQ(name, "r\xC3\xA9sum\xC3\xA9.pdf"); // the filename wins over the name, decoded
    // A part without any name returns false and also empties the buffer, which still held the
    // previous name.
    EXPECT_FALSE(text->GetFileName(name, sizeof name));
    EXPECT_STREQ(name, "");
    // With no buffer the call just tells whether a name exists.
    EXPECT_TRUE(named->GetFileName(nullptr, 0));

    EXPECT_EQ(mail.FindTextBody(false), text);
    EXPECT_EQ(mail.FindTextBody(true), html);

    // Two plain leaves without names: the second counts as an attachment.
    u32 parts = 0, attachments = 0, kinds = 0;
    mail.GetPartStats(&parts, &attachments, &kinds);
    // The multipart itself is counted too: one container and five leaves.
    EXPECT_EQ(parts, 6u);
    EXPECT_EQ(attachments, 3u);
    // A bit mask with one bit per kind found. The PDF leaf adds no further bit.
    EXPECT_EQ(kinds, kMimeKindMultipart | kMimeKindPlain | kMimeKindHtml | kMimeKindMessage);
    mail.GetPartStats(nullptr, nullptr, nullptr);

    CMyList found;
    // The list only borrows the parts, which stay linked under top, so RemoveAll must not delete
    // them.
    found.ownsData = false;
    // Matches text, text2 and html; the type "TEXT/PLAIN" fits the mask in spite of its case. A
    // null mask, as in the next calls, puts no condition on that property.
    EXPECT_EQ(mail.CollectParts(&found, "text/*", nullptr), 3u);
    EXPECT_EQ(found.head->data, html); // added at the head
    found.RemoveAll();
    EXPECT_EQ(mail.CollectParts(&found, nullptr, "*.PDF"), 1u);
    EXPECT_EQ(found.head->data, named);
    // The mask is applied to the decoded name: the raw header text starts with "=?", which "r*"
    // would not match.
    EXPECT_EQ(mail.FindPartByFileName("r*"), named);
    EXPECT_EQ(mail.FindPartByFileName("*.exe"), nullptr);

    // Walk order: pre-order, siblings in order.
    std::string walk;
    // Takes the first letter of each type as stored, so the capital T tells text2 from text, and m
    // stands at both ends for multipart and message.
    for (CMimePart* p = mail.topPart; p; p = CMimeMail::GetNextPart(p, true))
        walk += p->GetType()[0];
    EXPECT_EQ(walk, "mtTtam");
    // With false the walk does not go down into children, and top has no sibling to go on to.
    EXPECT_EQ(CMimeMail::GetNextPart(top, false), nullptr);
}

TEST(CMimeMail, SMimeTypes) {
    struct Case {
        const char* name;
        bool multipart;
        const char* topType;
        // For a leaf this reaches GetSMimeType only through the smime-type parameter. The "plain"
        // case shows that the parameter counts for nothing unless the content type is a pkcs7-mime
        // one.
        const char* secondType; // multipart: type of the second child; leaf: smime-type
        int children;
        int expect;
    };
    const Case cases[] = {
        {"signed", true, "multipart/signed", "application/pkcs7-signature", 2, kSMimeSigned},
        {"signed, x- type", true, "multipart/signed", "application/x-pkcs7-signature", 2,
         kSMimeSigned},
        {"signed, other letter case", true, "Multipart/Signed", "Application/PKCS7-Signature", 2,
         kSMimeSigned},
        {"signed with three children", true, "multipart/signed", "application/pkcs7-signature", 3,
         kSMimeNone},
        {"signed with another signature type", true, "multipart/signed",
         "application/pgp-signature", 2, kSMimeNone},
        {"enveloped", false, "application/pkcs7-mime", "enveloped-data", 0, kSMimeEnveloped},
        {"signed data", false, "application/x-pkcs7-mime", "signed-data", 0, kSMimeSignedData},
        {"receipt", false, "application/pkcs7-mime", "signed-receipt", 0, kSMimeSignedData},
        {"certs only", false, "application/pkcs7-mime", "certs-only", 0, kSMimeNone},
        {"encrypted", false, "Application/PKCS7-MIME", "Encrypted-Data", 0, kSMimeEnveloped},
        {"plain", false, "text/plain", "enveloped-data", 0, kSMimeNone},
    };
    for (const Case& c : cases) {
        // A new mail for each case, so no tree carries over to the next.
        CMimeMail mail;
        if (c.multipart) {
            CMimePartMulti* top = Multi(c.topType, true);
            mail.topPart = top;
            LinkChild(top, Leaf(&mail, {{"Content-Type", "", "text/plain"}}), false);
            // Starts at 1 because the text leaf is already the first child; three children
            // therefore means two signature leaves.
            for (int i = 1; i < c.children; i++)
                LinkChild(top, Leaf(&mail, {{"Content-Type", "", c.secondType}}), false);
        } else {
            mail.topPart = Leaf(&mail, {{"Content-Type", "", c.topType},
                                        {"Content-Type", "smime-type", c.secondType}});
        }
        EXPECT_EQ(mail.GetSMimeType(), c.expect) << c.name;
    }
    // A mail without a top part must be answered too, with no S/MIME type.
    CMimeMail empty;
    EXPECT_EQ(empty.GetSMimeType(), kSMimeNone);
}

TEST(CMimeMail, BoundariesAndPartStreams) {
    char a[kMimeBoundarySize], b[kMimeBoundarySize];
    MakeMimeBoundary(a);
    MakeMimeBoundary(b);
    // rfind limited to position 0 is a prefix test.
    EXPECT_EQ(std::string(a).rfind("----=_NextPart_", 0), 0u);
    EXPECT_STRNE(a, b);
    EXPECT_LT(strlen(a), sizeof a);

    CMimeMail mail;
    // The caller owns the stream and deletes it, here and below.
    CMyStream* memory = mail.CreatePartStream();
    EXPECT_NE(dynamic_cast<CMyStreamBuf*>(memory), nullptr);
    delete memory;
    // ":MEM" is a setting of its own that keeps parts in memory, like having no spill directory. A
    // path such as ":/tmp" gives the mixed stream instead.
    mail.SetSpillDir(":MEM");
    memory = mail.CreatePartStream();
    EXPECT_NE(dynamic_cast<CMyStreamBuf*>(memory), nullptr);
    delete memory;
    mail.SetSpillDir(":/tmp");
    CMyStream* mixed = mail.CreatePartStream();
    ASSERT_NE(dynamic_cast<CMyStreamMixed*>(mixed), nullptr);
    // 524288 bytes is 512 KiB.
    EXPECT_EQ(static_cast<CMyStreamMixed*>(mixed)->m_memoryLimit, 524288u);
    delete mixed;

    // Clear keeps the spill directory.
    mail.AddHeader("Subject", "x", false);
    // The header added just before gives Clear something to drop and makes the count and flag
    // checks meaningful.
    mail.Clear();
    EXPECT_EQ(mail.headers.count, 0);
    EXPECT_FALSE(mail.modified);
    EXPECT_STREQ(mail.spillDir, ":/tmp");
}
