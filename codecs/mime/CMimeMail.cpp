/*
 * Looks up and changes the mail-level header records, searches the tree of MIME parts and supplies
 * the streams that hold part bodies. Header lookups go through FindHeader, and the node it returns
 * is passed back as the cursor to reach the next record of the same name. The tree searches start
 * at topPart and step with GetNextPart, so they see parts in pre-order. Successful header changes
 * set modified, which lookups and searches leave alone. Values and parts handed out belong to the
 * mail and are gone after Clear.
 */
#include "codecs/mime/CMimeMail.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "core/containers/HeapCString.h"
#include "core/containers/WildcardMatch.h"
#include "core/sync/Interlocked.h"
#include "core/text/Ipv4Text.h"
#include "core/text/MimeWords.h"
#include "core/winport/ThreadClock.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamMixed.h"

MimeHeaderConverter g_MimeHeaderConverter = nullptr;

namespace {

// Shared by all mails of the process, hence raised atomically. It keeps boundaries apart that are
// made within the same millisecond tick.
volatile i32 g_boundaryCounter = 0;

constexpr u64 kPartBlockSize = 32768;
// Applies to each stream, not to the whole mail: ten bodies just below it hold about 5 MiB in
// memory together.
constexpr u64 kPartMemoryLimit = 524288;
constexpr u32 kPartBuffer = 8192;
constexpr u32 kEncodedHeaderSize = 16384;
constexpr u32 kFileNameSize = 260;

// One sign is enough: the disposition itself, a name on it, or a file name. A text/plain leaf that
// has a file name is therefore an attachment, and FindTextBody passes over it.
bool IsAttachment(const CMimePart* part) {
    // The "" default gives strcasecmp a valid string when the header is absent.
    if (strcasecmp(part->GetHeaderParam("Content-Disposition", nullptr, ""), "attachment") == 0)
        return true;
    if (part->GetHeaderParam("Content-Disposition", "name", nullptr) != nullptr) return true;
    return part->GetFileName(nullptr, 0);
}

} // namespace

char* MakeMimeBoundary(char* buffer) {
    u32 seconds = static_cast<u32>(time32(nullptr));
    u32 tick = GetTickMs();
    u32 count = static_cast<u32>(InterlockedIncrement(&g_boundaryCounter));
    // The longest result fills the buffer exactly: 15 characters of prefix, three numbers of up to
    // 8 hex digits and two underscores make 41, and the closing zero makes 42.
    snprintf(buffer, kMimeBoundarySize, "----=_NextPart_%X_%X_%X", seconds, tick, count);
    return buffer;
}

// spillDir starts at the shared empty text, so it must be replaced and released through the heap
// string helpers, not with a plain free.
CMimeMail::CMimeMail() : spillDir(g_SharedEmptyString) {}

CMimeMail::~CMimeMail() {
    Clear();
    FreeHeapString(&spillDir);
}

void CMimeMail::SetSpillDir(const char* dir) {
    AssignCStringCopy(&spillDir, dir);
}

CMyStream* CMimeMail::CreatePartStream() {
    const char* dir = spillDir ? spillDir : "";
    // The ":mem" test must come before the colon is dropped. "" and ":MEM" keep the body in
    // memory, ":/var/tmp" spills to "/var/tmp", and ":memory" is taken as the directory "memory".
    if (*dir != 0 && strcasecmp(dir, ":mem") != 0) {
        if (*dir == ':') dir++;
        // A mail may carry thousands of parts: a body in memory has no
        // buffer of its own (the parser writes it in large pieces), and one
        // that moves to a file gets a small one.
        return new (std::nothrow)
            CMyStreamMixed(dir, kPartMemoryLimit, CMyStreamMixed::kNoCap, kPartBuffer);
    }
    CMyStreamBuf* stream = new (std::nothrow) CMyStreamBuf(kPartBlockSize, CMyStreamBuf::kUnlimited, 0, 0, 0);
    // Most part bodies are small: their first block grows with them.
    if (stream != nullptr) stream->SetGrowingStart();
    return stream;
}

void CMimeMail::Clear() {
    delete topPart;
    // Cleared so that the mail can be filled again and the destructor's own Clear finds no tree to
    // delete.
    topPart = nullptr;
    modified = false;
    headerBlock.RemoveAll();
    headers.RemoveAll();
}

CMimeMail::Cursor CMimeMail::FindHeader(const char* name, const char** value, Cursor after) const {
    Cursor node = name ? headers.FindPair(name, after) : nullptr;
    // Set on a miss too, so callers may use it without testing the node. On a hit it points into
    // the record and lasts only as long as the record keeps that value.
    if (value != nullptr) *value = node ? static_cast<CMyPair*>(node->data)->value : "";
    return node;
}

// def stands for an absent header only. A header that is present with an empty value gives that
// empty value.
const char* CMimeMail::GetHeader(const char* name, const char* def) const {
    const char* value = nullptr;
    return FindHeader(name, &value, nullptr) ? value : def;
}

CMimeMail::Cursor CMimeMail::GetHeaderDecoded(const char* name, char* buffer, u32 size,
                                              Cursor after, char* charset) const {
    if (charset != nullptr) *charset = 0;
    const char* value = nullptr;
    Cursor node = FindHeader(name, &value, after);
    // Without a buffer the call only finds the record; charset has been cleared by then but is not
    // filled.
    if (buffer == nullptr || size == 0) return node;
    buffer[0] = 0;
    if (node == nullptr) return nullptr;
    CopyDecodedHeaderText(buffer, size, value, charset);
    return node;
}

CMimeMail::Cursor CMimeMail::GetHeaderDecodedAlloc(const char* name, char** out, Cursor after,
                                                   char* charset) const {
    if (charset != nullptr) *charset = 0;
    const char* value = nullptr;
    Cursor node = FindHeader(name, &value, after);
    if (node == nullptr) {
        AssignCStringCopy(out, nullptr);
        return nullptr;
    }
    AssignCStringCopy(out, value);
    // Decoding works in place, so the text must belong to *out alone. The shared empty text is
    // used elsewhere and must not be written to.
    if (*out != nullptr && !IsSharedEmptyString(*out)) DecodeMimeWords(*out, charset);
    return node;
}

CMimeMail::Cursor CMimeMail::GetHeaderConverted(const char* name, char** out, Cursor after) const {
    const char* value = nullptr;
    Cursor node = FindHeader(name, &value, after);
    if (node == nullptr || g_MimeHeaderConverter == nullptr) {
        AssignCStringCopy(out, nullptr);
        return nullptr;
    }
    g_MimeHeaderConverter(value, out, 65534);
    return node;
}

// Records of the same name stay, as "Received" and others may occur many times. SetHeader is the
// call that leaves a single record.
bool CMimeMail::AddHeader(const char* name, const char* value, bool atHead) {
    Cursor node = atHead ? headers.AddHeadPair(name, value) : headers.AddTailPair(name, value);
    if (node == nullptr) return false;
    modified = true;
    return true;
}

bool CMimeMail::SetHeader(const char* name, const char* value) {
    if (headers.SetPair(name, value) == nullptr) return false;
    // Set even when the new value equals the old one.
    modified = true;
    return true;
}

bool CMimeMail::SetHeaderEncoded(const char* name, const char* text, const char* charset) {
    char* encoded = static_cast<char*>(malloc(kEncodedHeaderSize));
    // The header keeps its old value in this case, as SetHeader has not run yet.
    if (encoded == nullptr) return false;
    EncodeMimeWord(encoded, text, kEncodedHeaderSize, charset);
    bool ok = SetHeader(name, encoded);
    free(encoded);
    return ok;
}

i32 CMimeMail::RemoveHeader(const char* name, Cursor after) {
    i32 n = headers.RemovePairs(name, after);
    if (n > 0) modified = true;
    return n;
}

// These lines are kept apart from headers, so FindHeader and the calls built on it do not see
// them.
bool CMimeMail::AddHeaderBlockLine(const char* line, bool atHead) {
    CMyStringListT::Node* node =
        atHead ? headerBlock.InsertBefore(headerBlock.head, line) : headerBlock.AddTail(line);
    if (node == nullptr) return false;
    modified = true;
    return true;
}

u32 CMimeMail::CollectReceivedIps(u32* addresses, u32 maximum, u32 skip) const {
    u32 count = 0;
    const char* value = nullptr;
    // Testing count before each round keeps the writes within maximum entries; with a maximum of 0
    // nothing is written.
    for (Cursor node = FindHeader("Received", &value, nullptr); node != nullptr && count < maximum;
         node = FindHeader("Received", &value, node)) {
        // Skipping counts headers, whether or not they hold an address, and does not remember what
        // it passed. With addresses A, B, A, C and skip 1 the result is B, A, C.
        if (skip > 0) {
            skip--;
            continue;
        }
        u32 addr = 0;
        if (!FindReceivedFromIp(value, &addr)) continue;
        bool seen = false;
        for (u32 i = 0; i < count && !seen; i++)
            seen = addresses[i] == addr;
        if (!seen) addresses[count++] = addr;
    }
    return count;
}

// For a top part M with children A (holding A1 and A2) and B the walk gives M, A, A1, A2, B.
// Without descend the step from A goes straight to B. A walk started inside the tree does not stop
// at the end of its first part's subtree but goes on to the parts after it.
CMimePart* CMimeMail::GetNextPart(CMimePart* part, bool descend) {
    if (part == nullptr) return nullptr;
    if (descend && part->IsMultipart()) {
        CMyList::Node* first = static_cast<CMimePartMulti*>(part)->children.head;
        // A multipart without children falls through to the search for a sibling, as a leaf does.
        if (first != nullptr) return static_cast<CMimePart*>(first->data);
    }
    // Climbs until some ancestor has a next sibling: from A2, the last child of A, the step goes
    // up to A and on to B. The top part has no parent, which ends the walk.
    for (CMimePart* p = part; p->parent != nullptr; p = p->parent) {
        CMyList::Node* node = p->siblingNode;
        if (node == nullptr || node->data != p) {
            // Linked by hand rather than through LinkChild: search for it.
            node = p->parent->children.head;
            while (node != nullptr && node->data != p)
                node = node->next;
        }
        if (node != nullptr && node->next != nullptr)
            return static_cast<CMimePart*>(node->next->data);
    }
    return nullptr;
}

CMimePartFile* CMimeMail::FindTextBody(bool html) const {
    for (CMimePart* p = topPart; p != nullptr; p = GetNextPart(p, true)) {
        if (p->IsMultipart() || IsAttachment(p)) continue;
        const char* type = p->GetHeaderParam("Content-Type", nullptr, nullptr);
        // A missing Content-Type counts as plain text, the MIME default, but never as HTML.
        bool match = html ? (type != nullptr && strcasecmp(type, "text/html") == 0)
                          : (type == nullptr || strcasecmp(type, "text/plain") == 0);
        // The cast relies on every part that is not a multipart being a CMimePartFile.
        if (match) return static_cast<CMimePartFile*>(p);
    }
    return nullptr;
}

void CMimeMail::GetPartStats(u32* partCount, u32* attachmentCount, u32* kinds) const {
    u32 parts = 0, attachments = 0, bits = 0;
    for (CMimePart* p = topPart; p != nullptr; p = GetNextPart(p, true)) {
        parts++;
        if (p->IsMultipart()) {
            bits |= kMimeKindMultipart;
            if (p->HasType("multipart/alternative")) bits |= kMimeKindAlternative;
            continue;
        }
        // The first unnamed HTML leaf and the first unnamed plain leaf are the bodies; every other
        // leaf is an attachment. A multipart/mixed of an alternative (plain, HTML), a second plain
        // text and a named PDF gives 6 parts, 2 attachments and the kinds 0x17.
        if (!p->GetFileName(nullptr, 0)) {
            if (p->HasType("text/html") && !(bits & kMimeKindHtml)) {
                bits |= kMimeKindHtml;
                continue;
            }
            if (p->HasType("text/plain") && !(bits & kMimeKindPlain)) {
                bits |= kMimeKindPlain;
                continue;
            }
        }
        attachments++;
        // Compares only the 14 characters of the name, so a type that goes on after them matches
        // too.
        if (strncasecmp(p->GetType(), "message/rfc822", 14) == 0) bits |= kMimeKindMessage;
    }
    if (partCount) *partCount = parts;
    if (attachmentCount) *attachmentCount = attachments;
    if (kinds) *kinds = bits;
}

int CMimeMail::GetSMimeType() const {
    if (topPart == nullptr) return kSMimeNone;
    // Types compare without regard to case: a signed mail that went
    // unrecognised would be rewritten and its signature broken.
    if (topPart->IsMultipart()) {
        if (!topPart->HasType("multipart/signed") || !topPart->IsSMime()) return kSMimeNone;
        const CMyList& children = static_cast<CMimePartMulti*>(topPart)->children;
        // A detached signature needs exactly two children, the signed content first and the
        // signature last, which is why only the tail is examined.
        if (children.count != 2) return kSMimeNone;
        const CMimePart* second = static_cast<CMimePart*>(children.tail->data);
        if (second->IsMultipart()) return kSMimeNone;
        return second->HasType("application/x-pkcs7-signature") ||
                       second->HasType("application/pkcs7-signature")
                   ? kSMimeSigned
                   : kSMimeNone;
    }
    if (!topPart->HasType("application/x-pkcs7-mime") &&
        !topPart->HasType("application/pkcs7-mime"))
        return kSMimeNone;
    // Without the parameter kind is "", which matches none of the names below, so the mail counts
    // as having no S/MIME type.
    const char* kind = topPart->GetHeaderParam("Content-Type", "smime-type", "");
    if (strcasecmp(kind, "enveloped-data") == 0) return kSMimeEnveloped;
    if (strcasecmp(kind, "signed-data") == 0 || strcasecmp(kind, "signed-receipt") == 0)
        return kSMimeSignedData;
    if (strcasecmp(kind, "encrypted-data") == 0) return kSMimeEnveloped;
    return kSMimeNone;
}

u32 CMimeMail::CollectParts(CMyList* list, const char* typePattern, const char* namePattern) const {
    u32 added = 0;
    char name[kFileNameSize];
    for (CMimePart* p = topPart; p != nullptr; p = GetNextPart(p, true)) {
        if (typePattern != nullptr && !WildcardMatchNoCase(typePattern, p->GetType())) continue;
        if (namePattern != nullptr) {
            // Multiparts are left out only when a name is asked for; with a type pattern alone
            // they can be collected.
            if (p->IsMultipart()) continue;
            p->GetFileName(name, sizeof name);
            if (!WildcardMatchNoCase(namePattern, name)) continue;
        }
        // Adding at the head makes the list run in reverse walk order. A failed insertion is not
        // counted, and the walk goes on.
        if (list->AddHead(p) != nullptr) added++;
    }
    return added;
}

CMimePartFile* CMimeMail::FindPartByFileName(const char* pattern) const {
    char name[kFileNameSize];
    for (CMimePart* p = topPart; p != nullptr; p = GetNextPart(p, true)) {
        if (p->IsMultipart()) continue;
        p->GetFileName(name, sizeof name);
        // A null pattern takes the first leaf, whether it has a file name or not.
        if (pattern == nullptr || WildcardMatchNoCase(pattern, name))
            return static_cast<CMimePartFile*>(p);
    }
    return nullptr;
}
