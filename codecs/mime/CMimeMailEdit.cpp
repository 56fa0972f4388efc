// Changes to a mail: building and removing parts, replacing alternatives,
// inserting a text into the bodies, and the plain-text summary.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "codecs/mime/CMimeMail.h"
#include "codecs/mime/MimeOutput.h"
#include "core/text/HtmlEscape.h"
#include "core/text/HtmlToText.h"
#include "core/text/MimeTypes.h"
#include "streams/stream/CMyStreamBuf.h"

namespace {

// One byte less than 8 MiB and compared with <=, so InsertBodyText leaves a body of 8 MiB or more
// as it is.
constexpr u64 kInsertLimit = 8388607;
// Exactly 8 MiB; InsertBodyTextFromStream applies it to the plain body.
constexpr u64 kInsertStreamLimit = 8388608;
constexpr u64 kRebuildBlock = 32768;
// With the closing zero the block is 16 KiB.
constexpr u32 kSummaryBodyBytes = 16383;
constexpr u32 kSummaryMaxBreaks = 100;

// Drops the headers the part had, so a builder starts from an empty table. After a failure the
// part has no table.
bool AttachTable(CMimePart* part) {
    FreeHeaderTable(part->headerTable);
    part->headerTable = NewHeaderTable();
    return part->headerTable != nullptr;
}

// First position of pattern in data[0, length), letters compared without
// regard to case; length when absent.
u64 FindNoCase(const char* data, u64 length, const char* pattern) {
    u64 n = strlen(pattern);
    // The test of n against length comes first because the subtraction is unsigned: with 3 bytes
    // of data and a pattern of 6, length - n would wrap to a huge number and the loop would read
    // past the data.
    for (u64 i = 0; n <= length && i <= length - n; i++)
        if (strncasecmp(data + i, pattern, n) == 0) return i;
    return length;
}

// Reads the whole body into a malloc block ended by a zero; null when the
// heap fails. *length receives the size.
char* ReadWhole(CMyStream* body, u64* length) {
    u64 size = body->GetSize();
    // Must be tested before the allocation, as the failure code is no usable size.
    if (size == CMyStream::kSeekFailed) return nullptr;
    char* data = static_cast<char*>(malloc(size + 1));
    if (data == nullptr) return nullptr;
    body->Seek(0, 0);
    // An empty body skips the read and gives an empty string. A short read gives null like a
    // failed allocation, so no caller rebuilds a body from a fragment. *length is set on success
    // only.
    if (size > 0 && !body->ReadExact(data, static_cast<u32>(size))) {
        free(data);
        return nullptr;
    }
    data[size] = 0;
    *length = size;
    return data;
}

// Copies the rebuilt content over body from its start and cuts it there.
void ReplaceBody(CMyStream* body, CMyStreamBuf* rebuilt) {
    // The content is written into the existing stream, so the part keeps its body object. Both
    // streams are rewound because rebuilt stands at its end after being filled.
    body->Seek(0, 0);
    rebuilt->Seek(0, 0);
    rebuilt->CopyTo(body, ~0ull);
    // Cuts at the position the copy reached. Were 60 bytes copied over a body of 100, the last 40
    // old bytes would stay behind without this.
    body->Truncate();
}

// Writes text with every LF as CR LF and every CR dropped.
void PutLines(CMyStream* out, const char* text, u64 length) {
    // Each byte is handled without regard to its neighbours, so a CR LF pair split between two
    // calls still comes out right. "a\r\nb\n" becomes "a\r\nb\r\n", and a CR standing alone
    // disappears.
    for (u64 i = 0; i < length; i++) {
        if (text[i] == '\r') continue;
        if (text[i] == '\n')
            out->Write("\r\n", 2);
        else
            out->Write(text + i, 1);
    }
}

// Where a text goes into an HTML body: after the opening <BODY> (else
// <HTML>, else the start), or before the closing </BODY> (else </HTML>,
// else the end).
u64 HtmlCut(const char* html, u64 length, bool atStart) {
    // In "<html><BODY>Hi</BODY></html>" the opening tag starts at 6, so a text for the start goes
    // in at 12, just before "Hi". A text for the end goes in at 14, where the closing tag begins.
    if (atStart) {
        u64 at = FindNoCase(html, length, "<BODY>");
        if (at < length) return at + 6;
        at = FindNoCase(html, length, "<HTML>");
        return at < length ? at + 6 : 0;
    }
    u64 at = FindNoCase(html, length, "</BODY>");
    if (at < length) return at;
    // FindNoCase returns length when nothing matches, which is the end of the body and so the last
    // fallback.
    return FindNoCase(html, length, "</HTML>");
}

// Rebuilds an HTML body with a text put in at the start or the end (see
// HtmlCut); putText writes the text.
template <class PutText> void InsertIntoHtml(CMyStream* body, bool atStart, PutText&& putText) {
    // The new body is put together in memory, and the old stream is overwritten only once that is
    // complete. When the body cannot be read it stays as it was.
    u64 length = 0;
    char* old = ReadWhole(body, &length);
    if (old == nullptr) return;
    u64 cut = HtmlCut(old, length, atStart);
    CMyStreamBuf rebuilt(kRebuildBlock, CMyStreamBuf::kUnlimited, 0, 0, 0);
    rebuilt.SetGrowingStart(); // text bodies are mostly small
    rebuilt.Write(old, static_cast<u32>(cut));
    // The <br> goes on the side that faces the old content, so the new text gets a line of its
    // own. Putting X into "<body>Hi</body>" gives "<body>\r\nX<br>\r\nHi</body>" at the start and
    // "<body>Hi<br>\r\nX\r\n</body>" at the end. The counts 2 and 6 are the lengths of the two
    // strings and must change with them.
    rebuilt.Write(atStart ? "\r\n" : "<br>\r\n", atStart ? 2 : 6);
    putText(&rebuilt);
    rebuilt.Write(atStart ? "<br>\r\n" : "\r\n", atStart ? 6 : 2);
    rebuilt.Write(old + cut, static_cast<u32>(length - cut));
    ReplaceBody(body, &rebuilt);
    free(old);
}

void PutUtf8(CMyStream* out, u32 c) {
    u8 b[4];
    u32 n;
    if (c < 0x80) {
        b[0] = static_cast<u8>(c);
        n = 1;
    } else if (c < 0x800) {
        b[0] = static_cast<u8>(0xC0 | (c >> 6));
        b[1] = static_cast<u8>(0x80 | (c & 0x3F));
        n = 2;
    } else if (c < 0x10000) {
        // Three bytes carry 4, 6 and 6 bits. U+20AC gives E2 82 AC.
        b[0] = static_cast<u8>(0xE0 | (c >> 12));
        b[1] = static_cast<u8>(0x80 | ((c >> 6) & 0x3F));
        b[2] = static_cast<u8>(0x80 | (c & 0x3F));
        n = 3;
    } else {
        if (c > 0x10FFFF) c = 0xFFFD;
        b[0] = static_cast<u8>(0xF0 | (c >> 18));
        b[1] = static_cast<u8>(0x80 | ((c >> 12) & 0x3F));
        b[2] = static_cast<u8>(0x80 | ((c >> 6) & 0x3F));
        b[3] = static_cast<u8>(0x80 | (c & 0x3F));
        n = 4;
    }
    out->Write(b, n);
}

// The text stream as plain lines (LF as CR LF, CR dropped). 32-bit
// characters are written as UTF-8, so the text body gets no zero bytes.
void PutStreamLines(CMyStream* out, CMyStream* text, bool wide) {
    // The same text is read once for the plain body and once for the HTML body, so each pass has
    // to rewind it.
    text->Seek(0, 0);
    if (wide) {
        u32 c;
        // Fewer than four bytes at the end make no whole character; they end the loop and are not
        // written.
        while (text->Read(&c, 4) == 4) {
            if (c == '\r') continue;
            if (c == '\n')
                out->Write("\r\n", 2);
            else
                PutUtf8(out, c);
        }
        return;
    }
    char piece[1024];
    // The piece has no closing zero, so its length goes along with it.
    for (u32 n; (n = text->Read(piece, sizeof piece)) > 0;)
        PutLines(out, piece, n);
}

// The text stream HTML-escaped, 100 characters at a time.
void PutStreamEscaped(CMyStream* out, CMyStream* text, bool wide) {
    // Leaves room for ten output bytes for each of the 100 characters in a piece. A larger piece
    // needs a larger buffer here.
    char escaped[1024];
    text->Seek(0, 0);
    if (wide) {
        // The extra element holds the zero that the encoder needs to find the end of the piece.
        wchar_t chars[101];
        for (;;) {
            u32 n = text->Read(chars, 100 * sizeof(wchar_t));
            if (n == 0 || n % sizeof(wchar_t) != 0) break;
            chars[n / sizeof(wchar_t)] = 0;
            EncodeHtmlEntitiesW(escaped, chars, sizeof escaped);
            out->Write(escaped, static_cast<u32>(strlen(escaped)));
        }
        return;
    }
    char bytes[101];
    for (u32 n; (n = text->Read(bytes, 100)) > 0;) {
        bytes[n] = 0;
        EncodeHtmlEntities(escaped, bytes, sizeof escaped);
        out->Write(escaped, static_cast<u32>(strlen(escaped)));
    }
}

} // namespace

// Only notes the parent; adding part to the parent's child list is left to the caller. A null
// child gives an empty multipart. After false the headers may be half set, so the part should be
// thrown away.
bool InitMultipart(CMimePartMulti* part, CMimePartMulti* parent, CMimePart* child) {
    char boundary[kMimeBoundarySize];
    if (!AttachTable(part) || !part->SetHeaderParam("Content-Type", nullptr, "multipart/mixed") ||
        !part->SetHeaderParam("Content-Type", "boundary", MakeMimeBoundary(boundary)))
        return false;
    part->parent = parent;
    return child == nullptr || LinkChild(part, child, false);
}

// Takes only the signed content. The signature has to be linked after it, because GetSMimeType
// expects two children with the signature last.
bool InitSignedMultipart(CMimePartSMime* part, CMimePart* child) {
    char boundary[kMimeBoundarySize];
    if (!AttachTable(part) || !part->SetHeaderParam("Content-Type", nullptr, "multipart/signed") ||
        !part->SetHeaderParam("Content-Type", "protocol", "application/x-pkcs7-signature") ||
        !part->SetHeaderParam("Content-Type", "micalg", "sha1") ||
        !part->SetHeaderParam("Content-Type", "boundary", MakeMimeBoundary(boundary)))
        return false;
    part->parent = nullptr;
    return child == nullptr || LinkChild(part, child, false);
}

bool InitAttachmentPart(CMimePartFile* part, CMimePartMulti* parent, CMyStream* body,
                        const char* name, const char* type) {
    if (!AttachTable(part)) return false;
    part->parent = parent;
    // The old body goes only if the part owned it. From here on the part merely refers to the
    // caller's stream, which must outlive the part's use of it.
    if (part->ownsBody) delete part->body;
    part->body = body;
    part->ownsBody = false;
    if (name == nullptr || *name == 0) name = "unnamed";
    // Has to follow the choice of the name, since the type may be derived from the name's
    // extension.
    if (type == nullptr || *type == 0) type = GetMimeTypeByExtension(name);
    // The name is stored twice, on Content-Type and on Content-Disposition, so a reader that looks
    // at only one of them still finds it.
    return part->SetHeaderParam("Content-Type", nullptr, type) &&
           part->SetHeaderParam("Content-Type", "name", name) &&
           part->SetHeaderParam("Content-Transfer-Encoding", nullptr, "base64") &&
           part->SetHeaderParam("Content-Disposition", nullptr, "attachment") &&
           part->SetHeaderParam("Content-Disposition", "filename", name);
}

void CMimeMail::RenumberBoundaries(u32 number) {
    u32 count = 1;
    char boundary[64];
    for (CMimePart* p = topPart; p != nullptr; p = GetNextPart(p, true)) {
        if (!p->IsMultipart()) continue;
        // The same number gives the same boundaries on every run, and the count keeps them
        // distinct within the mail. Both are in hex: for number 26 the first ends in "_1A_1" and
        // the tenth in "_1A_A".
        snprintf(boundary, sizeof boundary, "----=_NextPart_%X_%X", number, count++);
        p->SetHeaderParam("Content-Type", "boundary", boundary);
        // Set inside the loop, so a mail without multiparts is not marked as changed.
        modified = true;
    }
}

// On success the part belongs to the mail. On failure it stays with the caller, which is why
// FindTextBodies deletes its new part in that case.
bool CMimeMail::AddPart(CMimePart* part, bool atHead) {
    if (part == nullptr) return false;
    if (topPart == nullptr) {
        // The first part becomes the root of the tree, and a root must have no parent: GetNextPart
        // and RemovePart stop climbing there.
        part->parent = nullptr;
        topPart = part;
        modified = true;
        return true;
    }
    if (!topPart->IsMultipart()) {
        CMimePartMulti* wrapper = new (std::nothrow) CMimePartMulti;
        if (wrapper == nullptr) return false;
        if (!InitMultipart(wrapper, nullptr, topPart)) {
            // Deleting a multipart takes its children along. Emptying the list first keeps the
            // mail's top part alive when only the wrapper is to go.
            wrapper->children.RemoveAll();
            delete wrapper;
            return false;
        }
        // Done only after the wrapper is fully built, so a failure above leaves the mail with its
        // old top part.
        topPart = wrapper;
    }
    if (!LinkChild(static_cast<CMimePartMulti*>(topPart), part, atHead)) return false;
    modified = true;
    return true;
}

bool CMimeMail::RemovePart(CMimePart* part, bool del) {
    if (part == nullptr) return false;
    // Climbs to the root to learn whether the part belongs to this mail; a part of another tree,
    // or a detached one, ends at a different root.
    CMimePart* root = part;
    while (root->parent != nullptr)
        root = root->parent;
    if (root != topPart) return false;
    // Has to run before the part is unlinked, as it finds the signed multiparts by following the
    // parent pointers.
    PartChanged(part);
    if (part == topPart) {
        topPart = nullptr;
    } else {
        CMimePartMulti* parent = part->parent;
        if (!UnlinkChild(part)) return false;
        // Parents left without children go too, up the tree.
        while (parent != nullptr && parent->children.count == 0) {
            // Read before the parent is deleted. In a mixed that holds only an alternative with
            // one plain text, removing the text deletes the alternative, then the mixed, and
            // leaves topPart null.
            CMimePartMulti* up = parent->parent;
            if (parent == topPart)
                topPart = nullptr;
            else
                UnlinkChild(parent);
            delete parent;
            parent = up;
        }
    }
    modified = true;
    // Without del the detached part now belongs to the caller.
    if (del) delete part;
    return true;
}

void CMimeMail::PartChanged(CMimePart* part) {
    // The signed bytes of a multipart/signed above it no longer match the
    // tree: the tree is written instead.
    for (CMimePartMulti* up = part->parent; up != nullptr; up = up->parent) {
        // The climb goes on past the first signed multipart because signed parts can be nested,
        // and each outer signature covers the inner content too. It starts at the parent, so a
        // signed multipart passed in as part keeps its own bytes.
        if (!up->IsSMime()) continue;
        CMimePartSMime* smime = static_cast<CMimePartSMime*>(up);
        delete smime->signedContent;
        // Reset so that a later change under the same multipart does not delete the bytes twice.
        smime->signedContent = nullptr;
    }
    modified = true;
}

CMimePartFile* CMimeMail::CreateTextPart(CMimePartMulti* parent) {
    CMimePartFile* part = new (std::nothrow) CMimePartFile;
    if (part == nullptr) return nullptr;
    part->body = CreatePartStream();
    if (part->body == nullptr || !AttachTable(part) ||
        !part->SetHeaderParam("Content-Type", nullptr, "text/plain") ||
        !part->SetHeaderParam("Content-Type", "charset", "iso-8859-1") ||
        !part->SetHeaderParam("Content-Transfer-Encoding", nullptr, "quoted-printable")) {
        delete part;
        return nullptr;
    }
    // The parent is noted, but a tree walk does not reach the part until it is linked into the
    // parent's children.
    part->parent = parent;
    return part;
}

namespace {

// Builds both kinds of S/MIME leaf with an empty body for the caller to fill. The chain of
// conditions stops at the first failure, so one cleanup serves every step. A null smimeType leaves
// the parameter out, as the signature leaf wants it.
CMimePartFile* CreateSMimeLeaf(CMimeMail* mail, const char* type, const char* name,
                               const char* smimeType) {
    CMimePartFile* part = new (std::nothrow) CMimePartFile;
    if (part == nullptr) return nullptr;
    part->body = mail->CreatePartStream();
    bool ok =
        part->body != nullptr && AttachTable(part) &&
        part->SetHeaderParam("Content-Type", nullptr, type) &&
        part->SetHeaderParam("Content-Type", "name", name) &&
        (smimeType == nullptr || part->SetHeaderParam("Content-Type", "smime-type", smimeType)) &&
        part->SetHeaderParam("Content-Transfer-Encoding", nullptr, "base64") &&
        part->SetHeaderParam("Content-Disposition", nullptr, "attachment") &&
        part->SetHeaderParam("Content-Disposition", "filename", name);
    if (!ok) {
        delete part;
        return nullptr;
    }
    return part;
}

} // namespace

CMimePartFile* CMimeMail::CreateSMimeSignaturePart() {
    return CreateSMimeLeaf(this, "application/x-pkcs7-signature", "smime.p7s", nullptr);
}

// Turns a null type into "", so the smime-type step is taken for every envelope. GetSMimeType
// reads this parameter to tell enveloped from signed data.
CMimePartFile* CMimeMail::CreateSMimeEnvelopePart(const char* smimeType) {
    return CreateSMimeLeaf(this, "application/x-pkcs7-mime", "smime.p7m",
                           smimeType ? smimeType : "");
}

void CMimeMail::FindTextBodies(CMimePartFile** plain, CMimePartFile** html) {
    CMimePartFile* p = FindTextBody(false);
    CMimePartFile* h = FindTextBody(true);
    // A new part is made only when both bodies are missing. A mail with just an HTML body gives a
    // null plain, so callers must test each output.
    if (p == nullptr && h == nullptr) {
        p = CreateTextPart(nullptr);
        // At the head, so that the text comes before the attachments. A mail that is a single PDF
        // becomes a multipart/mixed of the new text and the PDF.
        if (p != nullptr && !AddPart(p, true)) {
            delete p;
            p = nullptr;
        }
    }
    if (plain) *plain = p;
    if (html) *html = h;
}

bool CMimeMail::FlattenAlternatives() {
    bool replaced = false;
    // Every round removes one alternative and then searches again from the top, because the
    // removal can delete parents and leave older part pointers dangling.
    for (;;) {
        CMimePart* alt = topPart;
        while (alt != nullptr && !(alt->IsMultipart() && alt->HasType("multipart/alternative")))
            alt = GetNextPart(alt, true);
        if (alt == nullptr) break;
        replaced = true;
        CMimePartMulti* multi = static_cast<CMimePartMulti*>(alt);
        CMimePart* plain = nullptr;
        CMimePart* html = nullptr;
        CMimePart* other = nullptr;
        // The children are taken out first, since deleting the alternative would delete those
        // still in its list, the chosen one among them.
        while (multi->children.head != nullptr) {
            CMimePart* child = static_cast<CMimePart*>(multi->children.RemoveHead());
            // Both links still refer to the alternative, which is about to be deleted.
            child->parent = nullptr;
            child->siblingNode = nullptr;
            // The first plain, the first HTML and the first other child are kept as candidates;
            // later ones of the same kind are deleted at once. A nested multipart counts as other.
            CMimePart** slot = &other;
            if (!child->IsMultipart() && child->HasType("text/plain"))
                slot = &plain;
            else if (!child->IsMultipart() && child->HasType("text/html"))
                slot = &html;
            if (*slot == nullptr)
                *slot = child;
            else
                delete child;
        }
        // Plain text wins over HTML, and HTML over everything else: an alternative of plain and
        // HTML leaves the plain text. The two losers are deleted below, where a null slot does no
        // harm.
        CMimePart* chosen = plain ? plain : html ? html : other;
        if (plain != chosen) delete plain;
        if (html != chosen) delete html;
        if (other != chosen) delete other;
        // May also delete parents that this leaves empty, up to and including the top part, which
        // is why topPart is looked at again afterwards.
        RemovePart(alt, true);
        // An alternative without children is simply removed and still counts as a replacement.
        if (chosen == nullptr) continue;
        if (topPart == nullptr) {
            topPart = chosen;
        } else if (topPart->IsMultipart()) {
            // The chosen part goes to the end of the top multipart: a mixed of an alternative
            // (plain, HTML) and a PDF becomes a mixed of the PDF and the plain text.
            if (!LinkChild(static_cast<CMimePartMulti*>(topPart), chosen, false)) delete chosen;
        } else {
            CMimePartMulti* mixed = new (std::nothrow) CMimePartMulti;
            if (mixed == nullptr || !InitMultipart(mixed, nullptr, chosen) ||
                !LinkChild(mixed, topPart, false)) {
                if (mixed != nullptr) {
                    mixed->children.RemoveAll();
                    delete mixed;
                }
                delete chosen;
                continue;
            }
            topPart = mixed;
        }
    }
    if (replaced) modified = true;
    return replaced;
}

bool CMimeMail::InsertBodyText(const char* text, bool atStart) {
    if (text == nullptr) text = "";
    CMimePartFile* plain = nullptr;
    CMimePartFile* html = nullptr;
    // Gives the mail a plain body if it has none of either kind, so there is a place for the text.
    FindTextBodies(&plain, &html);
    u64 textLength = strlen(text);
    if (plain != nullptr && plain->body != nullptr && plain->body->GetSize() <= kInsertLimit) {
        // Sized by the HTML source, which relies on HtmlToText never producing more characters
        // than it reads. WriteSummary relies on the same when it converts in place.
        char* converted = static_cast<char*>(malloc(textLength + 1));
        u64 oldLength = 0;
        char* old = ReadWhole(plain->body, &oldLength);
        // Both blocks are tested together, and free accepts null, so the cleanup below fits every
        // outcome. If either is missing the plain body stays unchanged.
        if (converted != nullptr && old != nullptr) {
            HtmlToText(converted, text);
            CMyStreamBuf rebuilt(kRebuildBlock, CMyStreamBuf::kUnlimited, 0, 0, 0);
            rebuilt.SetGrowingStart(); // text bodies are mostly small
            u32 convertedLength = static_cast<u32>(strlen(converted));
            if (atStart) {
                rebuilt.Write(converted, convertedLength);
                rebuilt.Write("\r\n", 2);
                rebuilt.Write(old, static_cast<u32>(oldLength));
            } else {
                rebuilt.Write(old, static_cast<u32>(oldLength));
                rebuilt.Write("\r\n", 2);
                rebuilt.Write(converted, convertedLength);
            }
            ReplaceBody(plain->body, &rebuilt);
        }
        free(converted);
        free(old);
    }
    if (html != nullptr && html->body != nullptr && html->body->GetSize() <= kInsertLimit)
        InsertIntoHtml(html->body, atStart,
                       [&](CMyStream* out) { PutLines(out, text, textLength); });
    modified = true;
    return true;
}

bool CMimeMail::InsertBodyTextFromStream(CMyStream* text, bool atStart, const char* htmlPrefix,
                                         const char* htmlSuffix, bool wide) {
    CMimePartFile* plain = nullptr;
    CMimePartFile* html = nullptr;
    FindTextBodies(&plain, &html);
    // Comes after FindTextBodies, so even a call without a text can give a mail that lacks both
    // bodies an empty plain one.
    if (text == nullptr) return true;
    if (plain != nullptr && plain->body != nullptr &&
        plain->body->GetSize() <= kInsertStreamLimit) {
        CMyStreamBuf rebuilt(kRebuildBlock, CMyStreamBuf::kUnlimited, 0, 0, 0);
        rebuilt.SetGrowingStart(); // text bodies are mostly small
        if (atStart) {
            PutStreamLines(&rebuilt, text, wide);
            rebuilt.Write("\r\n", 2);
            // The copy starts at the current position, so the old body must be rewound first.
            plain->body->Seek(0, 0);
            plain->body->CopyTo(&rebuilt, ~0ull);
        } else {
            plain->body->Seek(0, 0);
            plain->body->CopyTo(&rebuilt, ~0ull);
            rebuilt.Write("\r\n", 2);
            PutStreamLines(&rebuilt, text, wide);
        }
        ReplaceBody(plain->body, &rebuilt);
    }
    if (html != nullptr && html->body != nullptr) {
        InsertIntoHtml(html->body, atStart, [&](CMyStream* out) {
            // Prefix and suffix are markup and go out as they are, while the text between them is
            // escaped. Either may be null.
            if (htmlPrefix) out->Write(htmlPrefix, static_cast<u32>(strlen(htmlPrefix)));
            PutStreamEscaped(out, text, wide);
            if (htmlSuffix) out->Write(htmlSuffix, static_cast<u32>(strlen(htmlSuffix)));
        });
    }
    modified = true;
    return true;
}

bool CMimeMail::WriteSummary(CMyStream* stream) {
    // The single writes are not checked here; the result comes from the Flush at the end.
    MimeOutput out(stream);
    struct Field {
        const char* name;
        u32 size;
    };
    static const Field kFields[] = {
        {"Subject", 1024}, {"From", 1024}, {"To", 4096}, {"Cc", 4096}, {"Date", 4096}};
    // Must be at least as large as the largest size in kFields, since that size is passed on as
    // the room available.
    char value[4096];
    for (const Field& f : kFields) {
        // Looks at the first record of each name only. An absent header leaves no line, and a long
        // subject is cut to 1023 bytes.
        if (GetHeaderDecoded(f.name, value, f.size, nullptr, nullptr) == nullptr) continue;
        out.Put(f.name);
        out.Put(": ", 2);
        out.Put(value);
        out.Put("\r\n", 2);
    }
    out.Put("\r\n", 2);

    // If this fails only the body text is left out; the headers and the attachment list are still
    // written.
    char* text = static_cast<char*>(malloc(kSummaryBodyBytes + 1));
    if (text != nullptr) {
        u32 length = 0;
        CMimePartFile* body = FindTextBody(false);
        // HTML is used only when there is no plain body. It is also true when neither exists, and
        // the text is then just empty.
        bool html = body == nullptr;
        if (html) body = FindTextBody(true);
        if (body != nullptr && body->body != nullptr && body->body->Seek(0, 0) == 0) {
            while (length < kSummaryBodyBytes) {
                // One read may return less than asked for, so reading goes on until the block is
                // full or the stream ends.
                u32 n = body->body->Read(text + length, kSummaryBodyBytes - length);
                if (n == 0) break;
                length += n;
            }
        }
        text[length] = 0;
        if (html) HtmlToText(text, text);
        // Measured again because the conversion shortens the text. A zero byte inside the body
        // also ends it here.
        length = static_cast<u32>(strlen(text));
        u32 breaks = 0;
        bool pendingBreak = false;
        for (u32 i = 0; i < length && breaks <= kSummaryMaxBreaks; i++) {
            char c = text[i];
            if (c == '\r') continue;
            if (c == '\n') {
                // A break is only remembered and is written when another character follows. Blank
                // lines thus shrink to one break and breaks at the end vanish: "a\r\n\r\nb\n"
                // gives "a\r\nb".
                pendingBreak = true;
                continue;
            }
            if (pendingBreak) {
                // Stops before the 101st break is written, so the digest has at most 101 lines of
                // body text.
                if (++breaks > kSummaryMaxBreaks) break;
                out.Put("\r\n", 2);
                pendingBreak = false;
            }
            if (c == ' ' || c == '\t') {
                out.PutChar(' ');
                // Leaves i on the last blank of the run, and the loop's own step moves past it.
                while (i + 1 < length && (text[i + 1] == ' ' || text[i + 1] == '\t'))
                    i++;
                continue;
            }
            out.PutChar(c);
        }
        free(text);
    }
    out.Put("\r\n", 2);

    u32 number = 1;
    char name[256];
    // Room enough for the longest entry: a name of 255 characters, a number of 10 digits, a size
    // of 17 and the fixed text stay below 300.
    char line[400];
    for (CMimePart* p = topPart; p != nullptr; p = GetNextPart(p, true)) {
        // Leaves without a file name are neither listed nor numbered, so the numbers run on
        // without gaps.
        if (p->IsMultipart() || !p->GetFileName(name, sizeof name)) continue;
        CMyStream* body = static_cast<CMimePartFile*>(p)->body;
        u64 size = body ? body->GetSize() : 0;
        // Replaced before the division, so that a body whose size is unknown shows as 0 and not as
        // a huge number.
        if (size == CMyStream::kSeekFailed) size = 0;
        // The size is rounded down: 2500 bytes show as 2 Kb, and anything below 1024 as 0 Kb.
        snprintf(line, sizeof line, "\r\n%u: \"%s\" %llu Kb", number++, name,
                 static_cast<unsigned long long>(size / 1024));
        out.Put(line);
    }
    return out.Flush();
}
