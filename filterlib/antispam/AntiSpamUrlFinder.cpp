#include "filterlib/antispam/AntiSpamUrlFinder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/containers/CMyHashTable.h"
#include "core/strings/AsciiCase.h"
#include "core/text/Ipv4Text.h"
#include "core/text/MailAddress.h"
#include "codecs/mime/CMimeMail.h"
#include "codecs/mime/CMimePart.h"
#include "filterlib/antispam/AntiSpamMailReader.h"
#include "filterlib/antispam/AntiSpamScanContext.h"
#include "filterlib/antispam/PartFileTypeName.h"
#include "filterlib/antispam/SpamCheckStream.h"
#include "net/dns/CDnsResolver.h"

namespace {

constexpr u64 kHostBuckets = 1024;
constexpr u32 kHostLimit = 32;
constexpr u32 kMaxHost = 192;
constexpr u32 kShortBody = 100;
constexpr u32 kShortBodyTaken = 255;
// Most bytes of a PDF or RTF attachment read for links.
constexpr u32 kMaxDocumentText = 32767;

// Hosts that bare-name scanning finds in ordinary text by accident.
const char* const kBareNameExceptions[] = {"r.l.et", "co.kg", "fax.nr", "art.nr"};

bool IsLabelChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

class HostSet {
public:
    HostSet() { m_table.Init(kHostBuckets, 1, ~0ull, -1); }
    // Adds a host; true when the set is full afterwards (the step ends).
    bool Add(const char* host) {
        if (host[0] != '\0' && m_table.Find(host) == nullptr)
            m_table.Set(host, nullptr, 0);
        return Full();
    }
    bool Full() const { return m_table.GetCount() >= kHostLimit; }
    const CMyHashTable& Table() const { return m_table; }

private:
    CMyHashTable m_table;
};

// Cuts host (lower-cased in place) behind its last known top-level label;
// false when no label is a known top-level domain.
bool CutToKnownTld(char* host) {
    for (;;) {
        char* dot = std::strrchr(host, '.');
        if (dot == nullptr)
            return false;
        if (IsKnownTld(dot + 1))
            return true;
        *dot = '\0';
    }
}

// A host name at text (shorter than kMaxHost) copied lower-case into out
// and cut to a known top-level domain. *end behind the name as read.
bool TakeHostName(const char* text, char* out, const char** end) {
    const char* stop;
    if (!ParseHostName(text, &stop))
        return false;
    size_t n = static_cast<size_t>(stop - text);
    *end = stop;
    if (n >= kMaxHost)
        return false;
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<char>(AsciiToLower(static_cast<u8>(text[i])));
    out[n] = '\0';
    return CutToKnownTld(out);
}

// A dotted IPv4 address or a host name at text, as added to the set.
bool TakeLinkHost(const char* text, char* out, const char** end) {
    const char* cursor = text;
    u32 address;
    if (ReadIpv4Address(&cursor, &address)) {
        const u8* b = reinterpret_cast<const u8*>(&address);
        std::snprintf(out, kMaxHost, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        *end = cursor;
        return true;
    }
    return TakeHostName(text, out, end);
}

void ScanLinks(const char* text, HostSet* set) {
    char host[kMaxHost];
    for (const char* p = text; *p != '\0'; ++p) {
        if (strncasecmp(p, "http", 4) != 0)
            continue;
        const char* q = p + 4;
        if (*q == 's' || *q == 'S')
            ++q;
        if (std::strncmp(q, "://", 3) != 0)
            continue;
        const char* end = q + 3;
        if (TakeLinkHost(q + 3, host, &end) && set->Add(host))
            return;
        p = end - 1;
    }
}

void ScanHrefs(const char* text, HostSet* set) {
    char host[kMaxHost];
    for (const char* p = text; *p != '\0'; ++p) {
        if (strncasecmp(p, "HREF=\"", 6) != 0)
            continue;
        const char* end = p + 6;
        if (TakeHostName(p + 6, host, &end) && set->Add(host))
            return;
        p = end - 1;
    }
}

void ScanBareNames(const char* text, HostSet* set) {
    char host[kMaxHost];
    for (const char* p = text; *p != '\0'; ++p) {
        if (!IsLabelChar(*p) || (p > text && IsLabelChar(p[-1])))
            continue;
        const char* end = p;
        if (p > text && p[-1] == '@') {
            continue;
        }
        if (!TakeHostName(p, host, &end)) {
            continue;
        }
        bool excepted = false;
        for (const char* e : kBareNameExceptions)
            excepted = excepted || std::strcmp(host, e) == 0;
        if (!excepted && set->Add(host))
            return;
        p = end - 1;
    }
}

// A body shorter than 100 characters holding " . ": its first 255
// characters without blanks and line breaks, as an address or host.
void ScanSpacedDots(const char* text, u32 length, HostSet* set) {
    if (length >= kShortBody || std::strstr(text, " . ") == nullptr)
        return;
    char joined[kShortBodyTaken + 1];
    u32 o = 0;
    for (u32 i = 0; i < kShortBodyTaken && text[i] != '\0'; ++i)
        if (text[i] != ' ' && text[i] != '\t' && text[i] != '\r' && text[i] != '\n')
            joined[o++] = text[i];
    joined[o] = '\0';
    char host[kMaxHost];
    const char* end;
    if (TakeLinkHost(joined, host, &end))
        set->Add(host);
}

// A mail without a text part: the links of its first part with a file
// name, when that part is a PDF or an RTF text.
void ScanLinkDocument(AntiSpamScanContext* ctx, HostSet* set) {
    if (ctx->textPart != nullptr || ctx->mail == nullptr)
        return;
    for (CMimePart* part = ctx->mail->topPart; part != nullptr; part = CMimeMail::GetNextPart(part, true)) {
        if (part->IsMultipart() || !part->GetFileName(nullptr, 0))
            continue;
        auto* file = static_cast<CMimePartFile*>(part);
        if (!IsLinkDocument(file))
            return;
        u32 length = 0;
        char* text = ReadPartText(file, kMaxDocumentText, &length);
        if (text != nullptr)
            ScanLinks(text, set);
        std::free(text);
        return;
    }
}

// One line per leaf part: name, type, size, transfer encoding, Content-Type
// and the CRC of its body.
void LogParts(AntiSpamScanContext* ctx) {
    if (!ctx->engine->Logging() || ctx->mail == nullptr)
        return;
    for (CMimePart* part = ctx->mail->topPart; part != nullptr; part = CMimeMail::GetNextPart(part, true)) {
        if (part->IsMultipart())
            continue;
        auto* file = static_cast<CMimePartFile*>(part);
        char name[256];
        part->GetFileName(name, sizeof name);
        char type[kPartTypeNameSize];
        const auto* checked = dynamic_cast<const CMyStreamSpamCheck*>(file->body);
        ctx->engine->Log(kAntiSpamLogScan,
                         "att: name = %s, type = %s, size = %llu, encoding = %d,content-type = %s , crc  = %.8X ",
                         name, PartFileTypeName(file, type),
                         static_cast<unsigned long long>(checked != nullptr ? checked->Written() : 0),
                         part->GetTransferEncoding(), part->GetType(), checked != nullptr ? checked->Crc() : 0u);
    }
}

} // namespace

void CollectUrls(AntiSpamScanContext* ctx) {
    HostSet set;
    const char* body = ctx->bodyText != nullptr ? ctx->bodyText : "";
    ScanLinkDocument(ctx, &set);
    if (body[0] != '\0')
        ScanLinks(body, &set);
    if (ctx->htmlPart != nullptr)
        ScanHrefs(body, &set);
    ScanBareNames(ctx->htmlPart != nullptr && ctx->renderedText != nullptr ? ctx->renderedText : body, &set);
    ScanSpacedDots(body, ctx->bodyLength, &set);

    // Host names are resolved: every query is started before the first
    // answer is awaited.
    GrowArray<DnsQuery*> queries;
    const CMyHashTable& hosts = set.Table();
    for (CMyHashTable::Entry* e = hosts.GetFirst(); e != nullptr;) {
        const char* host = e->Key();
        if (ctx->engine->IsIgnoredDomain(host)) {
            ctx->engine->Log(kAntiSpamLogScan, "mailparser: ignore domain %s", host);
        } else {
            u32 address = 0;
            DnsQuery* query = nullptr;
            if (!ParseIpv4Address(host, &address)) {
                address = 0;
                if (ctx->resolver != nullptr && ctx->resolver->StartLookupA(host, &query) < 0)
                    query = nullptr;
            }
            char* text = strdup(host);
            if (text != nullptr && ctx->urls.Append(ScanUrl{text, address}))
                queries.Append(query);
            else
                std::free(text);
        }
        if (!hosts.GetNext(e))
            break;
    }
    LogParts(ctx);
    for (u64 i = 0; i < ctx->urls.Count(); ++i) {
        ScanUrl& url = ctx->urls[i];
        if (i < queries.Count() && queries[i] != nullptr) {
            u32 address = 0;
            if (ctx->resolver->GetAddresses(&address, 1, queries[i]) > 0)
                url.address = address;
        }
        char domain[kMaxHost];
        if (ctx->engine->RegisteredDomain(url.text, domain, sizeof domain)) {
            bool known = false;
            for (u64 d = 0; d < ctx->urlDomains.Count() && !known; ++d)
                known = std::strcmp(ctx->urlDomains[d], domain) == 0;
            char* copy = known ? nullptr : strdup(domain);
            if (copy != nullptr && !ctx->urlDomains.Append(copy))
                std::free(copy);
        }
        const u8* b = reinterpret_cast<const u8*>(&url.address);
        ctx->engine->Log(kAntiSpamLogScan, "mailparser: url %s tld:%s %u.%u.%u.%u", url.text, domain, b[0], b[1],
                         b[2], b[3]);
    }
    ctx->urls.Sort([](const ScanUrl& a, const ScanUrl& b) { return std::strcmp(a.text, b.text); });
    ctx->urlDomains.Sort([](char* const& a, char* const& b) { return std::strcmp(a, b); });
}
