// libFuzzer target: the input is a mail from outside. It is parsed as a
// spooled mail, as a mail from a client and as one MIME entity, and put
// through what the mail path does with a parsed mail:
// - the part tree walked and queried (file names, charsets, decoded
//   headers, the lookups the filters make, the summary);
// - every header read by the header helpers (encoded words, addresses,
//   dates, Received hosts, parameters) and every leaf by the body paths
//   (file-type detection, charset conversion to UTF-8, HTML to text, TNEF
//   and BinHex attachments) and the body fingerprints of the whole mail;
// - the mail written back and parsed again: the second parse must give the
//   same tree (part count, kinds, content types, decoded body bytes), and
//   so must a mail after the edits of a scan (subject tag, alternatives
//   flattened, notice texts inserted, blocked attachments replaced by a
//   text part, boundaries renumbered).
// A difference aborts: the writer and the parser disagree about a mail.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <wchar.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "codecs/mime/CMailParserEx.h"
#include "codecs/mime/CMimeMail.h"
#include "codecs/mime/FileType.h"
#include "codecs/text/BinHex.h"
#include "codecs/text/BodyFingerprints.h"
#include "core/containers/CMyList.h"
#include "core/containers/HeapCString.h"
#include "core/text/AddressListEntry.h"
#include "core/text/Charset.h"
#include "core/text/HeaderTokens.h"
#include "core/text/HtmlEntities.h"
#include "core/text/HtmlToText.h"
#include "core/text/Ipv4Text.h"
#include "core/text/MailAddress.h"
#include "core/text/MailDate.h"
#include "core/text/MailHeaderLine.h"
#include "core/text/MimeTypes.h"
#include "core/text/MimeWords.h"
#include "core/text/ParamValue.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamStaticBuffer.h"
#include "unpack/tnef/CUnpackTnef.h"

namespace {

// The text paths look at no more of a body than this.
constexpr u64 kTextLimit = 1 << 16;

// Up to limit bytes of a body from its start.
std::string ReadBody(CMyStream* body, u64 limit) {
    std::string out;
    if (body == nullptr) return out;
    u64 size = body->GetSize();
    if (size == CMyStream::kSeekFailed || body->Seek(0, 0) != 0) return out;
    out.resize(size < limit ? size : limit);
    if (!out.empty() && !body->ReadExact(&out[0], static_cast<u32>(out.size()))) abort();
    return out;
}

// ---- What a second parse must give again ----

struct PartShape {
    bool multipart;
    std::string type; // "Content-Type" value, lower case
    std::string body; // decoded bytes of a leaf
};

void TakeShape(CMimeMail* mail, std::vector<PartShape>* shape) {
    shape->clear();
    for (CMimePart* p = mail->topPart; p != nullptr; p = CMimeMail::GetNextPart(p, true)) {
        PartShape s;
        s.multipart = p->IsMultipart();
        s.type = p->GetType();
        for (char& c : s.type)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (!s.multipart) s.body = ReadBody(static_cast<CMimePartFile*>(p)->body, ~0ull);
        shape->push_back(std::move(s));
    }
}

// A multipart/signed part is written with its first child's bytes as they
// came, not from the tree, so a tree holding one need not come back alike.
bool HasSignedPart(CMimeMail* mail) {
    for (CMimePart* p = mail->topPart; p != nullptr; p = CMimeMail::GetNextPart(p, true))
        if (p->IsSMime()) return true;
    return false;
}

// Writes mail, parses what was written with the options the mail was
// parsed with and compares the trees.
void CheckRoundTrip(CMailParserEx* parser, CMimeMail* mail, u32 options) {
    CMyStreamBuf written(4096, CMyStreamBuf::kUnlimited,
                         CMyStream::kReadBuffer | CMyStream::kSharedBuffer, 4096, 0);
    if (!mail->Write(&written)) abort();
    if (written.GetSize() == 0) return;
    written.Seek(0, 0);
    CMimeMail again;
    // The writer always puts headers first, so what it wrote parses.
    if (!parser->Parse(&written, &again, options)) abort();
    if (HasSignedPart(mail)) return;
    std::vector<PartShape> before, after;
    TakeShape(mail, &before);
    TakeShape(&again, &after);
    if (before.size() != after.size()) abort();
    for (size_t i = 0; i < before.size(); i++) {
        if (before[i].multipart != after[i].multipart) abort();
        if (before[i].type != after[i].type) abort();
        // A top-level leaf ends the written mail, and the parser ends the
        // last line of its input with a line break.
        if (i == 0 && !before[i].multipart && after[i].body == before[i].body + "\r\n") continue;
        if (before[i].body != after[i].body) abort();
    }
}

// ---- Headers ----

void CheckAddressList(const char* value) {
    char address[kAddressPartSize], name[kAddressPartSize];
    char domain[kAddressPartSize], local[kAddressPartSize];
    const char* next = value;
    for (int i = 0; next != nullptr && i < 16; i++) {
        const char* entry = next;
        if (ParseAddressListEntry(entry, &next, address, name, domain, local)) {
            IsValidMailbox(address);
            const char* end = nullptr;
            if (ParseHostName(domain, &end) && (end < domain || end > domain + strlen(domain)))
                abort();
        }
        if (next != nullptr && next <= entry) abort();
    }
}

void CheckHeaders(CMimeMail* mail) {
    std::string copy;
    char charset[kMimeCharsetSize];
    for (CMyList::Node* n = mail->headers.head; n != nullptr; n = n->next) {
        const CMyPair* pair = static_cast<const CMyPair*>(n->data);
        const char* name = pair->name;
        const char* value = pair->value;
        copy = value;
        size_t length = copy.size();
        DecodeMimeWords(&copy[0], charset);
        if (strlen(copy.c_str()) > length) abort();
        if (strcasecmp(name, "From") == 0 || strcasecmp(name, "To") == 0 ||
            strcasecmp(name, "Cc") == 0 || strcasecmp(name, "Reply-To") == 0 ||
            strcasecmp(name, "Sender") == 0) {
            CheckAddressList(value);
            CheckAddressList(copy.c_str());
        } else if (strcasecmp(name, "Date") == 0) {
            SYSTEMTIME st;
            if (ParseRfc822Date(value, &st) && (st.wMonth < 1 || st.wMonth > 12)) abort();
            ParseDateString(value, &st);
        } else if (strcasecmp(name, "Received") == 0) {
            u32 address = 0;
            FindReceivedFromIp(value, &address);
        }
        copy = value;
        FindParamValue("boundary", &copy[0]);
    }
    char* decoded = nullptr;
    mail->GetHeaderDecodedAlloc("Subject", &decoded, nullptr, charset);
    mail->GetHeaderConverted("Subject", &decoded, nullptr);
    FreeHeapString(&decoded);
}

// ---- Leaves ----

// The text of a leaf as UTF-8, by its charset (as far as the mail path
// converts: UTF-8 checked, UTF-16 and ISO 8859-1 converted).
void CheckCharset(const char* charset, const std::string& text) {
    if (strncasecmp(charset, "utf-16", 6) == 0) {
        if (text.size() < 2) return;
        std::vector<wchar_t> wide(text.size() / 2 + 1, 0);
        Utf16ToWcs(wide.data(), text.data(), text.size() & ~size_t(1));
        for (wchar_t& c : wide)
            if (c == 0) c = L' ';
        wide.back() = 0;
        std::vector<char> utf8(WcsUtf8Length(wide.data()) + 1);
        WcsToUtf8(utf8.data(), wide.data());
        if (strlen(utf8.data()) + 1 != utf8.size()) abort();
        return;
    }
    const char* in = text.c_str();
    if (strcasecmp(charset, "utf-8") == 0) {
        std::vector<wchar_t> wide(Utf8CharCount(in) + 1);
        Utf8ToWcs(wide.data(), in);
        std::vector<char> utf8(WcsUtf8Length(wide.data()) + 1);
        WcsToUtf8(utf8.data(), wide.data());
        if (strlen(utf8.data()) + 1 != utf8.size()) abort();
    } else {
        std::vector<char> utf8(Latin1Utf8Length(in) + 1);
        Latin1ToUtf8(utf8.data(), in);
        if (strlen(utf8.data()) + 1 != utf8.size()) abort();
    }
}

void CheckHtml(const std::string& html) {
    std::vector<char> out(html.size() + 1);
    HtmlToText(out.data(), html.c_str());
    if (strlen(out.data()) > strlen(html.c_str())) abort();
    DecodeHtmlEntities(out.data(), html.c_str());
}

// A TNEF attachment's file, as the scanner unpacks it.
void CheckTnef(CMyStream* body) {
    body->Seek(0, 0);
    CUnpackTnef tnef(body);
    tnef.m_userValue = 1 << 20;
    u64 count = 0;
    tnef.Open(&count);
    for (u64 i = 0; i < count && i < 4; i++) {
        CMyStreamBuf out(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
        out.SetGrowingStart();
        u32 crc = 0, kind = 0;
        tnef.Extract(i, &out, &crc, &kind);
        if (out.GetSize() > (1u << 20)) abort();
        DetectStreamFileType(&out, kFileTypeClassifyText);
    }
}

void CheckLeaf(CMimePartFile* leaf) {
    if (leaf->body == nullptr) return;
    const char* type = leaf->GetType();
    std::string head = ReadBody(leaf->body, kTextLimit);
    DetectFileType(head.data(), head.size(), leaf->body, kFileTypeClassifyText);
    if (strncasecmp(type, "text/", 5) == 0) {
        CheckCharset(leaf->GetHeaderParam("Content-Type", "charset", "us-ascii"), head);
        if (strcasecmp(type, "text/html") == 0) CheckHtml(head);
    }
    char name[64];
    leaf->GetFileName(name, sizeof name);
    if (strcasecmp(type, "application/ms-tnef") == 0 || strcasecmp(name, "winmail.dat") == 0)
        CheckTnef(leaf->body);
    if (IsBinHexHeaderLine(head.c_str())) {
        // Decoded from a copy: a decoded file replaces its source.
        CMyStreamStaticBuffer source(head.data(), head.size());
        CMyStreamBuf copy(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
        copy.SetGrowingStart();
        source.CopyTo(&copy, ~0ull);
        copy.Seek(0, 0);
        char fileName[kBinHexNameSize];
        if (DecodeBinHex(&copy, nullptr, fileName)) DetectStreamFileType(&copy, 0);
    }
}

// ---- The mail ----

void Exercise(CMimeMail* mail) {
    u32 parts = 0, attachments = 0, kinds = 0;
    mail->GetPartStats(&parts, &attachments, &kinds);
    u32 walked = 0;
    char name[64];
    for (CMimePart* p = mail->topPart; p != nullptr; p = CMimeMail::GetNextPart(p, true)) {
        walked++;
        if (p->GetFileName(name, sizeof name)) GetMimeTypeByExtension(FindFileNamePart(name));
        p->GetTransferEncoding();
        p->GetCodePage();
        p->GetHeaderParam("Content-Disposition", "filename", nullptr);
        if (!p->IsMultipart()) CheckLeaf(static_cast<CMimePartFile*>(p));
    }
    if (walked != parts) abort();
    mail->GetSMimeType();
    mail->FindTextBody(true);
    mail->FindTextBody(false);
    mail->FindPartByFileName("*.ex?");
    CMyList found;
    found.ownsData = false;
    mail->CollectParts(&found, "application/*", "*.zip");
    mail->CollectParts(&found, "text/*", nullptr);
    char decoded[256];
    char charset[kMimeCharsetSize];
    for (const char* header : {"Subject", "From", "To", "Received"}) {
        CMimeMail::Cursor at = nullptr;
        for (int i = 0; i < 4; i++) {
            at = mail->GetHeaderDecoded(header, decoded, sizeof decoded, at, charset);
            if (at == nullptr) break;
        }
    }
    for (CMyList::Node* n = mail->headers.head; n != nullptr; n = n->next)
        mail->GetHeaderDecoded(static_cast<const CMyPair*>(n->data)->name, decoded, sizeof decoded,
                               nullptr, charset);
    CheckHeaders(mail);
    u32 ips[4];
    mail->CollectReceivedIps(ips, 4, 0);
    CMyStreamBuf summary(4096, CMyStreamBuf::kUnlimited, 0, 0, 0);
    if (!mail->WriteSummary(&summary)) abort();
}

// What a scan does to a mail it passes on: tags the subject, flattens the
// alternatives, inserts notices into the text bodies and renumbers the
// boundaries.
void Edit(CMimeMail* mail) {
    char* subject = nullptr;
    char charset[kMimeCharsetSize];
    mail->GetHeaderDecodedAlloc("Subject", &subject, nullptr, charset);
    std::string tagged = std::string("[scanned] ") + (subject ? subject : "");
    FreeHeapString(&subject);
    if (tagged.size() > 200) tagged.resize(200);
    mail->SetHeaderEncoded("Subject", tagged.c_str(), charset[0] ? charset : nullptr);
    CMimePartFile* plain = nullptr;
    CMimePartFile* html = nullptr;
    mail->FindTextBodies(&plain, &html);
    mail->FlattenAlternatives();
    mail->InsertBodyText("<b>notice</b>", true);
    CMyStreamBuf notice(4096, CMyStreamBuf::kUnlimited, 0, 0, 0);
    notice.Write("scanned <ok> & clean\r\n", 22);
    notice.Seek(0, 0);
    mail->InsertBodyTextFromStream(&notice, false, "<hr>", "<br>", false);
    // Attachments a scan blocks are removed and a text part tells of them.
    CMyList blocked;
    blocked.ownsData = false;
    mail->CollectParts(&blocked, "application/*", "*.ex?");
    mail->CollectParts(&blocked, "*", "*.zip");
    u32 removed = 0;
    for (CMyList::Node* n = blocked.head; n != nullptr && removed < 4; n = n->next) {
        CMimePart* part = static_cast<CMimePart*>(n->data);
        // A part may be listed twice; only the first removal succeeds.
        bool listedBefore = false;
        for (CMyList::Node* m = blocked.head; m != n; m = m->next)
            listedBefore = listedBefore || m->data == n->data;
        if (listedBefore) continue;
        if (!mail->RemovePart(part, true)) abort();
        removed++;
    }
    if (removed > 0) {
        CMimePartFile* text = mail->CreateTextPart(nullptr);
        if (text == nullptr) abort();
        text->body->Write("An attachment was removed.\r\n", 28);
        if (!mail->AddPart(text, false)) abort();
    }
    mail->RenumberBoundaries(7);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    CMyStreamBuf input(4096, CMyStreamBuf::kUnlimited,
                       CMyStream::kReadBuffer | CMyStream::kSharedBuffer, 4096, 0);
    input.Write(data, static_cast<u32>(size));
    CMailParserEx parser;
    // The input as one MIME entity (as a decrypted S/MIME body is parsed),
    // the check for a header-block marker and the body fingerprints.
    {
        CMimeMail entity;
        if (parser.ParseEntity(&input, &entity)) Exercise(&entity);
        input.Seek(0, 0);
        CMailParserEx::HasHeaderBlockMarker(&input);
        input.Seek(0, 0);
        char shape[kFingerprintSize], punctuation[kFingerprintSize], symbols[kFingerprintSize];
        BodyFingerprints(&input, shape, punctuation, symbols);
    }
    // As a spooled mail, as a mail from a client and with leading lines as
    // the header block. Without an end marker the first two parse alike,
    // and so do the first and the last when the input starts with a header
    // line: those repeats are left out.
    const u8* lineEnd = static_cast<const u8*>(memchr(data, '\n', size));
    std::string firstLine(reinterpret_cast<const char*>(data),
                          lineEnd ? static_cast<size_t>(lineEnd - data) : size);
    const bool leadingLines = !IsHeaderLine(firstLine.c_str());
    bool blockFound = false;
    for (u32 options :
         {0u, CMailParserEx::PARSE_NO_HEADER_BLOCK, CMailParserEx::PARSE_LEADING_BLOCK}) {
        if (options == CMailParserEx::PARSE_NO_HEADER_BLOCK && !blockFound) continue;
        if (options == CMailParserEx::PARSE_LEADING_BLOCK && (blockFound || !leadingLines))
            continue;
        CMimeMail mail;
        bool parsed = parser.Parse(&input, &mail, options);
        if (options == 0) blockFound = mail.headerBlock.head != nullptr;
        if (!parsed) continue;
        Exercise(&mail);
        CheckRoundTrip(&parser, &mail, options);
        Edit(&mail);
        CheckRoundTrip(&parser, &mail, options);
    }
    return 0;
}
