/*
 * Tests the editing of a mail's part tree: adding and removing parts, reducing alternatives to one
 * body, inserting text, writing a summary and renumbering boundaries. A test builds or parses a
 * CMimeMail, edits it, and then checks the order of the part types, single headers and bodies, or
 * the mail as written back. Ownership matters throughout: a new part belongs to the caller until
 * AddPart takes it, and again once RemovePart has released it without deleting.
 */
#include <gtest/gtest.h>

#include <string>

#include "codecs/MimeTestSupport.h"
#include "codecs/mime/CMimeMail.h"

using namespace mimetest;

namespace {

// Two plain parts come before the HTML one, so a test can tell that the first plain part is chosen
// and not just some plain part.
const char kAlternative[] =
    "Subject: alt\r\nFrom: a@example.com\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/alternative; boundary=a\r\n\r\n"
    "--a\r\nContent-Type: text/plain\r\n\r\nplain text\r\n"
    "--a\r\nContent-Type: text/plain\r\n\r\nsecond plain\r\n"
    "--a\r\nContent-Type: text/html\r\n\r\n<html><body>html text</body></html>\r\n"
    "--a\r\nContent-Type: image/png\r\n\r\npng\r\n"
    "--a--\r\n";

// Lists the types with a container ahead of its children, each followed by a bar. One string
// comparison thus checks the number, the order and the kind of the parts.
std::string Types(const CMimeMail& mail) {
    std::string out;
    for (CMimePart* p : Parts(mail))
        out += std::string(p->GetType()) + "|";
    return out;
}

} // namespace

TEST(CMimeMailEdit, AddAndRemoveParts) {
    CMimeMail mail;
    CMimePartFile* text = mail.CreateTextPart(nullptr);
    ASSERT_TRUE(mail.AddPart(text, false));
    EXPECT_EQ(mail.topPart, text);
    EXPECT_TRUE(mail.modified);

    // A second part wraps the leaf top part in a multipart/mixed.
    CMimePartFile* sig = mail.CreateSMimeSignaturePart();
    ASSERT_TRUE(mail.AddPart(sig, false));
    ASSERT_TRUE(mail.topPart->IsMultipart());
    EXPECT_EQ(Types(mail), "multipart/mixed|text/plain|application/x-pkcs7-signature|");
    EXPECT_NE(Header(mail.topPart, "Content-Type", "boundary"), "<absent>");
    EXPECT_EQ(Header(sig, "Content-Disposition", "filename"), "smime.p7s");
    CMimePartFile* env = mail.CreateSMimeEnvelopePart("enveloped-data");
    // The second argument puts the part at the head, so the envelope lands before the text part
    // inside the multipart.
    ASSERT_TRUE(mail.AddPart(env, true));
    EXPECT_EQ(Types(mail),
              "multipart/mixed|application/x-pkcs7-mime|text/plain|application/x-pkcs7-signature|");
    EXPECT_EQ(Header(env, "Content-Type", "smime-type"), "enveloped-data");

    // A part of another mail, and a detached one, are refused.
    CMimeMail other;
    CMimePartFile* foreign = other.CreateTextPart(nullptr);
    other.AddPart(foreign, false);
    // The foreign part still belongs to the other mail, so a refused call must not delete it even
    // though deletion was asked for.
    EXPECT_FALSE(mail.RemovePart(foreign, true));
    EXPECT_FALSE(mail.RemovePart(nullptr, true));
    CMimePartFile* detached = mail.CreateTextPart(nullptr);
    EXPECT_FALSE(mail.RemovePart(detached, true));
    // The refused part never joined the tree, so the test has to free it.
    delete detached;

    // Cleared so that the check below shows RemovePart setting the flag itself, not a leftover
    // from AddPart.
    mail.modified = false;
    EXPECT_TRUE(mail.RemovePart(env, false));
    EXPECT_TRUE(mail.modified);
    EXPECT_EQ(env->parent, nullptr);
    delete env; // not deleted by RemovePart: the caller owns it now
    EXPECT_TRUE(mail.RemovePart(text, true));
    EXPECT_TRUE(mail.RemovePart(sig, true));
    // The multipart left without children went with its last child.
    EXPECT_EQ(mail.topPart, nullptr);
}

TEST(CMimeMailEdit, RemovingFromASignedMailDropsTheSignedBytes) {
    CMimeMail mail;
    ASSERT_TRUE(Parse("MIME-Version: 1.0\r\nContent-Type: multipart/signed; "
                      "boundary=s\r\n\r\n--s\r\n\r\nsigned\r\n"
                      "--s\r\nContent-Type: application/pkcs7-signature\r\n\r\nsig\r\n--s--\r\n",
                      &mail));
    // The cast relies on the parser creating this class for multipart/signed.
    CMimePartSMime* smime = static_cast<CMimePartSMime*>(mail.topPart);
    ASSERT_NE(smime->signedContent, nullptr);
    // Index 0 is the multipart, 1 the signed text and 2 the signature, so this removes the
    // signature.
    ASSERT_TRUE(mail.RemovePart(Parts(mail)[2], true));
    EXPECT_EQ(smime->signedContent, nullptr);
    // Without the captured bytes the first child is written from the tree.
    EXPECT_NE(Write(&mail).find("\r\n--s\r\nContent-Type: text/plain"), std::string::npos);
}

TEST(CMimeMailEdit, FlattenAlternatives) {
    CMimeMail mail;
    ASSERT_TRUE(Parse(kAlternative, &mail));
    EXPECT_TRUE(mail.FlattenAlternatives());
    EXPECT_TRUE(mail.modified);
    // A mail whose top part is an alternative becomes a single plain mail.
    EXPECT_EQ(Types(mail), "text/plain|");
    EXPECT_EQ(BodyOf(mail.topPart), "plain text");
    // After the first call no alternative is left, so the second one has nothing to change and
    // says so.
    EXPECT_FALSE(mail.FlattenAlternatives());

    // Nested: the chosen body goes to the tail of the top multipart.
    CMimeMail nested;
    ASSERT_TRUE(Parse("MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=m\r\n\r\n"
                      "--m\r\nContent-Type: multipart/alternative; boundary=a\r\n\r\n"
                      "--a\r\nContent-Type: text/html\r\n\r\n<p>h</p>\r\n--a--\r\n"
                      "--m\r\nContent-Type: application/pdf\r\n\r\npdf\r\n--m--\r\n",
                      &nested));
    EXPECT_TRUE(nested.FlattenAlternatives());
    // The alternative held just an HTML body, which is taken for want of a plain one. It moves
    // behind the PDF although the alternative stood before it.
    EXPECT_EQ(Types(nested), "multipart/mixed|application/pdf|text/html|");
    // Written back, every multipart still has its boundary.
    CMimeMail reread;
    ASSERT_TRUE(Parse(Write(&nested), &reread));
    EXPECT_EQ(Types(reread), "multipart/mixed|application/pdf|text/html|");
}

TEST(CMimeMailEdit, InsertBodyText) {
    CMimeMail mail;
    ASSERT_TRUE(
        Parse("MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=a\r\n\r\n"
              "--a\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
              "--a\r\nContent-Type: text/html\r\n\r\n<HTML><body>body</BODY></html>\r\n--a--\r\n",
              &mail));
    mail.modified = false;
    EXPECT_TRUE(mail.InsertBodyText("<b>Notice</b>\nline", true));
    EXPECT_TRUE(mail.modified);
    // The pointers are fetched once and used for the later inserts as well, since inserting
    // changes the bodies of existing parts and does not replace the parts.
    auto parts = Parts(mail);
    // In the plain body the tags and the newline come out as blanks, and the markup itself does
    // not appear.
    EXPECT_EQ(BodyOf(parts[1]), " Notice line\r\nbody");
    // The text goes right after the opening body tag, followed by a line break tag that keeps it
    // apart from the old content.
    EXPECT_EQ(BodyOf(parts[2]), "<HTML><body>\r\n<b>Notice</b>\r\nline<br>\r\nbody</BODY></html>");
    EXPECT_TRUE(mail.InsertBodyText("end", false));
    // Text for the end goes before the closing tag, which is found although it is written in
    // capitals here.
    EXPECT_EQ(BodyOf(parts[2]),
              "<HTML><body>\r\n<b>Notice</b>\r\nline<br>\r\nbody<br>\r\nend\r\n</BODY></html>");
    EXPECT_EQ(BodyOf(parts[1]).substr(BodyOf(parts[1]).size() - 5), "\r\nend");

    // From a stream of 32-bit characters: escaped in HTML, UTF-8 in the plain body.
    const wchar_t wide[] = L"a<b \u00e4\n";
    CMyStreamBuf text(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
    // Leaves out the terminator: six characters of 4 bytes each, 24 bytes in all.
    text.Write(wide, sizeof wide - sizeof(wchar_t));
    EXPECT_TRUE(mail.InsertBodyTextFromStream(&text, true, "<i>", "</i>", true));
    // Four ASCII bytes, two for the umlaut and two line ends make the 10 bytes compared. The
    // wrapper tags go into the HTML body only.
    EXPECT_EQ(BodyOf(parts[1]).substr(0, 10), "a<b \xC3\xA4\r\n\r\n");
    // U+00E4 is 228 in decimal, hence the numeric reference. The new text stands before the notice
    // inserted earlier.
    EXPECT_EQ(BodyOf(parts[2]).substr(0, 41), "<HTML><body>\r\n<i>a&lt;b &#228;\n</i><br>\r\n");

    // A mail without text bodies gets a plain one at the head.
    CMimeMail bare;
    ASSERT_TRUE(Parse("MIME-Version: 1.0\r\nContent-Type: application/pdf\r\n\r\npdf\r\n", &bare));
    // The flag chooses the place within a body, not the place of a new part: the created part goes
    // to the head although the text was meant for the end.
    EXPECT_TRUE(bare.InsertBodyText("added", false));
    EXPECT_EQ(Types(bare), "multipart/mixed|text/plain|application/pdf|");
    EXPECT_EQ(BodyOf(Parts(bare)[1]), "\r\nadded");
}

TEST(CMimeMailEdit, WriteSummary) {
    CMimeMail mail;
    std::string body;
    for (int i = 0; i < 150; i++)
        body += "line  \t " + std::to_string(i) + "\r\n\r\n";
    ASSERT_TRUE(
        Parse("Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe?=\r\nFrom: a@example.com\r\nDate: today\r\n"
              "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=m\r\n\r\n"
              "--m\r\nContent-Type: text/plain\r\n\r\n" +
                  body +
                  "--m\r\nContent-Type: application/pdf; name=a.pdf\r\nContent-Transfer-Encoding: "
                  "base64\r\n\r\n" +
                  std::string(4096, 'A') + "\r\n--m--\r\n",
              &mail));
    CMyStreamBuf out(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
    ASSERT_TRUE(mail.WriteSummary(&out));
    std::string summary = StreamText(&out);
    // The literal is split because 'e' is a hex digit and would otherwise be read as part of the
    // escape before it.
    std::string expected = "Subject: Gr\xC3\xBC\xC3\x9F"
                           "e\r\nFrom: a@example.com\r\nDate: today\r\n\r\n";
    for (int i = 0; i <= 100; i++)
        expected += "line " + std::to_string(i) + (i < 100 ? "\r\n" : "");
    // 4096 base64 characters decode to 4096 / 4 * 3 = 3072 bytes, which is 3 Kb.
    expected += "\r\n\r\n1: \"a.pdf\" 3 Kb";
    EXPECT_EQ(summary, expected);
}

TEST(CMimeMailEdit, BuildersAndBoundaries) {
    CMimeMail mail;
    CMimePartSMime* signedPart = new CMimePartSMime;
    CMimePartFile* content = mail.CreateTextPart(nullptr);
    ASSERT_TRUE(InitSignedMultipart(signedPart, content));
    EXPECT_EQ(content->parent, signedPart);
    EXPECT_EQ(Header(signedPart, "Content-Type", "protocol"), "application/x-pkcs7-signature");
    EXPECT_EQ(Header(signedPart, "Content-Type", "micalg"), "sha1");
    ASSERT_TRUE(mail.AddPart(signedPart, false));
    // The top part is already a multipart, so the signature becomes its second child and no new
    // wrapper is made.
    ASSERT_TRUE(mail.AddPart(mail.CreateSMimeSignaturePart(), false));
    EXPECT_EQ(mail.GetSMimeType(), kSMimeSigned);

    CMimePartMulti* inner = new CMimePartMulti;
    ASSERT_TRUE(InitMultipart(inner, nullptr, nullptr));
    ASSERT_TRUE(mail.AddPart(inner, false));
    // The number appears in hex, and the counter after it follows the tree order, so the outer
    // multipart gets 1 and the inner one 2.
    mail.RenumberBoundaries(0xAB);
    EXPECT_EQ(Header(signedPart, "Content-Type", "boundary"), "----=_NextPart_AB_1");
    EXPECT_EQ(Header(inner, "Content-Type", "boundary"), "----=_NextPart_AB_2");

    CMyStreamBuf external(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
    CMimePartFile* attachment = new CMimePartFile;
    // With no type given, it is taken from the .pdf ending. The body stays the caller's stream,
    // which therefore has to outlive the part.
    ASSERT_TRUE(InitAttachmentPart(attachment, nullptr, &external, "report.pdf", nullptr));
    EXPECT_EQ(Header(attachment, "Content-Type"), "application/pdf");
    EXPECT_FALSE(attachment->ownsBody);
    delete attachment; // leaves the caller's stream alone
    CMimePartFile* unnamed = new CMimePartFile;
    // Without a file name the part is called "unnamed", and a type passed in is used as it stands.
    ASSERT_TRUE(InitAttachmentPart(unnamed, nullptr, &external, nullptr, "text/x-own"));
    EXPECT_EQ(Header(unnamed, "Content-Disposition", "filename"), "unnamed");
    EXPECT_EQ(Header(unnamed, "Content-Type"), "text/x-own");
    delete unnamed;
    // Made after both parts are deleted, this write shows that neither of them closed or freed the
    // shared stream.
    EXPECT_EQ(external.Write("still usable", 12), 12u);
}
