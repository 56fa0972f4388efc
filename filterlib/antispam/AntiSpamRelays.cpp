// Relay analysis, first hop and relay addresses, local lists and URL
// categories. Addresses are u32 in network byte order as the mail reader
// keeps them; the engine's lists take them as numbers (a << 24 | ...).

#include "filterlib/antispam/AntiSpamRelays.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "codecs/mime/CMimeMail.h"
#include "codecs/regex/RegexPattern.h"
#include "core/strings/AsciiCase.h"
#include "core/text/Ipv4Text.h"
#include "filterlib/antispam/AntiSpamScanContext.h"
#include "filterlib/antispam/FilterSpfCheck.h"
#include "filterlib/frame/FiltraApi.h"
#include "filterlib/geo/GeoLocatorApi.h"
#include "net/dns/CDnsResolver.h"

namespace {

// Sixteen Received addresses leave four of the kMaxAddresses slots free, one for each of the three
// address headers and one for X-PHP-Script in FindRelayAddresses.
constexpr u32 kMaxReceivedAddresses = 16;
constexpr u32 kMaxAddresses = 20;
constexpr u32 kRuleBlacklistedAddress = 66;
constexpr u32 kCategoryBuffer = 512;
constexpr u32 kMaxCategories = 127;

// The "by" parts written by the relays of two telecom customers (relay
// mode 3 chosen from the header block).
const char* const kProviderExpressions[2] = {
    R"(/by\s.*\.mx\.provider-one\.example/i)",
    R"(/by\s.*\.relay\.provider-two\.example/i)",
};

const u8* Octets(const u32* address) { return reinterpret_cast<const u8*>(address); }

u32 HostOrder(u32 address) {
    const u8* a = Octets(&address);
    return u32(a[0]) << 24 | u32(a[1]) << 16 | u32(a[2]) << 8 | a[3];
}

bool HasPrefix(const char* line, const char* prefix) { return strncasecmp(line, prefix, std::strlen(prefix)) == 0; }

const CMyPair* Pair(CMyList::Node* node) { return static_cast<const CMyPair*>(node->data); }

bool IsReceived(CMyList::Node* node) { return strcasecmp(Pair(node)->name, "Received") == 0; }

// The edge header of the mode, or null.
CMyList::Node* FindEdge(AntiSpamScanContext* ctx, u32 mode, const char* expression) {
    // Mode 2 takes the top header, mode 3 the first Received line that matches the expression, and
    // mode 4 the first Received line with a public address. Any other mode, such as 1, gives null,
    // and RunRelayAnalysis then drops nothing. A missing or uncompilable expression in mode 3 has
    // the same effect.
    CMyList& headers = ctx->mail->headers;
    if (mode == 2)
        return headers.head;
    if (mode == 3) {
        if (expression == nullptr || expression[0] == '\0')
            return nullptr;
        RegexPattern pattern;
        if (RegexInitCompile(&pattern, expression, -1, REGEX_SYNTAX_PERL, 0) != 0)
            return nullptr;
        CMyList::Node* found = nullptr;
        for (CMyList::Node* n = headers.head; n != nullptr && found == nullptr; n = n->next) {
            const char* value = Pair(n)->value;
            int length = static_cast<int>(std::strlen(value));
            if (IsReceived(n) && RegexSearch(&pattern, &ctx->regexScratch, value, length, 0, length, nullptr) >= 0)
                found = n;
        }
        // The loop ends through found instead of returning, so the compiled pattern is freed
        // whether or not a line matched.
        RegexFree(&pattern);
        return found;
    }
    if (mode == 4) {
        for (CMyList::Node* n = headers.head; n != nullptr; n = n->next) {
            u32 address;
            if (IsReceived(n) && FindReceivedFromIp(Pair(n)->value, &address) && !IsPrivateAddress(address))
                return n;
        }
    }
    return nullptr;
}

void AddRelay(AntiSpamScanContext* ctx, u32* list, u32* count, const char* header, const char* value) {
    if (*count >= kMaxAddresses || value == nullptr)
        return;
    while (*value == ' ' || *value == '\t' || *value == '[')
        ++value;
    u32 address;
    if (!ReadIpv4Address(&value, &address))
        return;
    list[(*count)++] = address;
    const u8* a = Octets(&address);
    ctx->engine->Log(kAntiSpamLogScan, "found %s %u.%u.%u.%u", header, a[0], a[1], a[2], a[3]);
}

void StartQuery(AntiSpamScanContext* ctx, const DnsZone* zone, const char* name, const char* text, u32 value) {
    if (ctx->resolver == nullptr)
        return;
    // The text is copied because callers pass buffers they reuse, such as the local one for relay
    // addresses. The zone is kept as a pointer into the engine's zone list, which therefore must
    // not change until EvaluateDnsAnswers has run.
    DnsListQuery q{strdup(text), value, zone, nullptr};
    if (q.text == nullptr)
        return;
    // The lookup runs before Append so that the stored record carries its query handle. Once
    // appended, the record owns the text; if either step fails, the text is freed here.
    if (ctx->resolver->StartLookupA(name, &q.query) < 0 || !ctx->dnsQueries.Append(q))
        std::free(q.text);
}

// Formats a query name into buffer; false when it does not fit (such a
// name is never queried cut short).
bool QueryName(char* buffer, u32 size, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool QueryName(char* buffer, u32 size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    // vsnprintf returns the length the full name needs without its terminator, so a result equal
    // to size already means that the name was cut.
    return n > 0 && static_cast<u32>(n) < size;
}

int CompareText(const char* const& a, const char* const& b) { return std::strcmp(a, b); }

} // namespace

// A query not collected stays on the resolver's list, which frees it.
void DnsListQueryTraits::Release(DnsListQuery& q) {
    std::free(q.text);
    q = DnsListQuery{};
}

void DnsListQueryTraits::Construct(DnsListQuery* q) { *q = DnsListQuery{}; }

bool IsPrivateAddress(u32 address) {
    u32 a = HostOrder(address);
    return (a >> 24) == 10 || (a >> 20) == (172u << 4 | 1) || (a >> 16) == (192u << 8 | 168) || (a >> 24) == 127;
}

// Removes the headers above the Received line at which the mail entered from outside. It has to
// run before ReadMail, which rebuilds the client data if lines were dropped here. Mode 0 derives
// the mode from marker lines in the header block; other modes are used as requested.
void RunRelayAnalysis(AntiSpamScanContext* ctx) {
    u32 mode = ctx->request.relayMode;
    u32 trusted = ctx->request.trustedHops;
    const char* expression = ctx->request.trustedExpression;
    if (mode == 0) {
        bool ubr = false, customer = false, flags = false, mailId = false;
        for (auto* node = ctx->mail->headerBlock.head; node != nullptr; node = node->next) {
            const char* line = node->Text();
            ubr = ubr || HasPrefix(line, "UBR-COSTUMERID:");
            customer = customer || HasPrefix(line, "COSTUMERID:");
            flags = flags || HasPrefix(line, "FLAGS:");
            mailId = mailId || HasPrefix(line, "MAIL-ID:");
        }
        // The customer markers outrank FLAGS, and FLAGS outranks MAIL-ID. Modes 3 and 2 chosen
        // here ignore the requested hop count, while mode 4 keeps it.
        if (ubr || customer) {
            mode = 3;
            expression = kProviderExpressions[ubr ? 0 : 1];
            trusted = 0;
        } else if (flags) {
            mode = 2;
            trusted = 0;
        } else {
            mode = mailId ? 4 : 1;
        }
    }
    CMyList::Node* edge = FindEdge(ctx, mode, expression);
    CMyList::Node* last = nullptr;
    // Starting at the edge, trusted Received lines are stepped over and the next one becomes last.
    // With one trusted hop and the edge at the second Received line, the third is chosen. If the
    // lines run out first, last stays null and no header is removed.
    for (CMyList::Node* n = edge; n != nullptr && last == nullptr; n = n->next) {
        if (!IsReceived(n))
            continue;
        if (trusted > 0)
            --trusted;
        else
            last = n;
    }
    if (last == nullptr)
        return;
    CMyList& headers = ctx->mail->headers;
    // The chosen line itself stays and becomes the new head, which is where RebuildClientData
    // reads the address. Other headers above it go as well and are counted; if the line is already
    // the head, the count stays 0 and no rebuild follows.
    while (headers.head != nullptr && headers.head != last) {
        std::free(headers.RemoveHead());
        ++ctx->droppedHeaderLines;
    }
}

// Replaces the client address, name and SPF result of the header block with values for the relay
// named in the first remaining header. If that header yields no address, the old values stay as
// they are.
void RebuildClientData(AntiSpamScanContext* ctx) {
    CMyList::Node* first = ctx->mail->headers.head;
    u32 address;
    if (first == nullptr || !FindReceivedFromIp(Pair(first)->value, &address))
        return;
    ctx->clientAddress = address;
    const u8* a = Octets(&address);
    std::snprintf(ctx->clientAddressText, sizeof ctx->clientAddressText, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    // The old name and SPF result belong to another host, so they are cleared before the lookups.
    // Without a resolver they stay empty and 0 instead of being paired with the new address.
    ctx->clientName[0] = '\0';
    ctx->spfResult = 0;
    if (ctx->resolver != nullptr) {
        DnsQuery* query = nullptr;
        // Any outcome of GetPtrName other than 1 empties the name again, so that a partly filled
        // buffer is not taken for the host name by the SPF check below.
        if (ctx->resolver->StartReverseQuery(address, &query) >= 0 &&
            ctx->resolver->GetPtrName(ctx->clientName, sizeof ctx->clientName, query) != 1)
            ctx->clientName[0] = '\0';
        if (ctx->envelopeSender.valid && ctx->envelopeSender.address[0] != '\0') {
            FilterSpfCheck check;
            check.Init(ctx->resolver, address, ctx->envelopeSender.address, ctx->clientName, false, false);
            i32 status = check.Evaluate(nullptr, nullptr);
            ctx->spfResult = status > 0 ? static_cast<u32>(status) : 0;
        }
    }
    ctx->engine->Log(kAntiSpamLogTrace, "rebuildappheader: ip: %s, fqdn: %s, spfstatus %d", ctx->clientAddressText,
                     ctx->clientName, static_cast<int>(ctx->spfResult));
}

// Received addresses come first and those of the extra headers after them, so the last entry, and
// with it the first hop, is from an extra header if one held an address. Received lines giving A
// and B plus an X-Originating-IP of C make C the first hop.
void FindRelayAddresses(AntiSpamScanContext* ctx) {
    u32 list[kMaxAddresses];
    u32 count = ctx->mail->CollectReceivedIps(list, kMaxReceivedAddresses, 0);
    static const char* const kHeaders[] = {"X-Originating-IP", "X-Original-IP", "X-AOL-IP"};
    for (const char* name : kHeaders)
        AddRelay(ctx, list, &count, name, ctx->mail->GetHeader(name, nullptr));
    const char* script = ctx->mail->GetHeader("X-PHP-Script", nullptr);
    const char* forPart = script != nullptr ? std::strstr(script, " for ") : nullptr;
    if (forPart != nullptr)
        AddRelay(ctx, list, &count, script, forPart + 5);
    // A single address is the direct sender and gets no first-hop exemption, so firstHop stays 0.
    // The choice is made before the filter below and may therefore fall on a private or
    // whitelisted address.
    ctx->firstHop = count >= 2 ? list[count - 1] : 0;
    const u8* h = Octets(&ctx->firstHop);
    ctx->engine->Log(kAntiSpamLogScan, "first hop is %u.%u.%u.%u", h[0], h[1], h[2], h[3]);
    for (u32 i = 0; i < count; ++i) {
        const u8* a = Octets(&list[i]);
        if (IsPrivateAddress(list[i]))
            ctx->engine->Log(kAntiSpamLogScan, "ignore ip(private) %u.%u.%u.%u", a[0], a[1], a[2], a[3]);
        else if (ctx->engine->Whitelist(HostOrder(list[i])) != nullptr)
            ctx->engine->Log(kAntiSpamLogScan, "ignore ip(whitelist) %u.%u.%u.%u", a[0], a[1], a[2], a[3]);
        else
            ctx->relayAddresses.Append(list[i]);
    }
}

// Starts the lookups for one kind of zone and returns without reading answers; EvaluateDnsAnswers
// collects them later from dnsQueries. Zones of other kinds are skipped, so a call is needed for
// each kind wanted.
void StartDnsLists(AntiSpamScanContext* ctx, u32 kind) {
    const auto& zones = ctx->engine->Zones();
    char name[512];
    if (kind == kZoneDigest) {
        for (u64 z = 0; z < zones.Count(); ++z) {
            if (zones[z].kind != kind)
                continue;
            // The slot number travels as the query's value and appears again as the "#" number in
            // the hit text.
            for (u32 slot = 0; slot < kDigestSlots; ++slot)
                if (ctx->digests[slot].present &&
                    QueryName(name, 256, "%s.%s", ctx->digests[slot].hex, zones[z].name))
                    StartQuery(ctx, &zones[z], name, ctx->digests[slot].hex, slot);
        }
        return;
    }
    // The items of the kind, with the text and value of their records.
    GrowArray<u32> seen;
    GrowArray<const char*> domains;
    auto eachZone = [&](const char* text, u32 value, const char* format, const char* item) {
        for (u64 z = 0; z < zones.Count(); ++z) {
            if (zones[z].kind != kind)
                continue;
            bool fits;
            if (format == nullptr) {
                const u8* a = Octets(&value);
                fits = QueryName(name, 256, "%u.%u.%u.%u.%s", a[3], a[2], a[1], a[0], zones[z].name);
            } else {
                fits = QueryName(name, kind == kZoneSenderDomain ? 512 : 256, format, item, zones[z].name);
            }
            if (fits)
                StartQuery(ctx, &zones[z], name, text, value);
        }
    };
    char text[32];
    switch (kind) {
    case kZoneRelay:
        for (u64 i = 0; i < ctx->relayAddresses.Count(); ++i) {
            u32 address = ctx->relayAddresses[i];
            const u8* a = Octets(&address);
            std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
            eachZone(text, address, nullptr, nullptr);
        }
        break;
    case kZoneUrlAddress:
        for (u64 i = 0; i < ctx->urls.Count(); ++i) {
            // Address 0 marks a URL without one. An address shared by several URLs is queried once
            // per zone, and a later hit names the text of the first such URL.
            u32 address = ctx->urls[i].address;
            if (address == 0 || seen.BinarySearch(address, CompareUnsigned<u32>) >= 0)
                continue;
            seen.SortedInsert(address, GrowInsert::Refuse, CompareUnsigned<u32>);
            eachZone(ctx->urls[i].text, address, nullptr, nullptr);
        }
        break;
    case kZoneUrlDomain:
        for (u64 i = 0; i < ctx->urlDomains.Count(); ++i)
            eachZone(ctx->urlDomains[i], 0, "%s.%s", ctx->urlDomains[i]);
        break;
    case kZoneSenderDomain: {
        // The sorted insert refuses equal texts, so a mail whose envelope sender and From share a
        // domain costs one query per zone, not two. The array holds pointers into the context and
        // copies no text.
        const char* candidates[] = {ctx->envelopeSender.domain, ctx->fromAddress.domain, ctx->replyTo.domain};
        for (const char* d : candidates)
            if (d[0] != '\0')
                domains.SortedInsert(d, GrowInsert::Refuse, CompareText);
        for (u64 i = 0; i < domains.Count(); ++i)
            eachZone(domains[i], 0, "%s.%s", domains[i]);
        break;
    }
    default:
        break;
    }
}

void CheckLocalLists(AntiSpamScanContext* ctx) {
    AntiSpamEngine* engine = ctx->engine;
    u64 geo = ctx->request.geoLocator;
    for (u64 i = 0; i < ctx->relayAddresses.Count(); ++i) {
        u32 address = ctx->relayAddresses[i];
        const u8* a = Octets(&address);
        // A manual entry supplies its own rule number in value and also applies to the first hop,
        // unlike the blacklist test below, which exempts that address.
        if (const NetworkRange* range = engine->ManualBlacklist(HostOrder(address)))
            ctx->hits.HitFormatted(ctx->FullTexts(), range->value, "%u.%u.%u.%u is manuell blacklisted ", a[0], a[1],
                                   a[2], a[3]);
        if (engine->IsBlacklistedAddress(HostOrder(address))) {
            if (address == ctx->firstHop)
                engine->Log(kAntiSpamLogTrace, "zorvek-rbl: ignore %u.%u.%u.%u (ip is first hop)", a[0], a[1], a[2],
                            a[3]);
            else
                ctx->hits.HitFormatted(ctx->FullTexts(), kRuleBlacklistedAddress,
                                       "%u.%u.%u.%u listed in zorvek-blacklist", a[0], a[1], a[2], a[3]);
        }
        // The location is looked up for the log line alone, hence the Logging test. Handles of 0
        // and all ones are both treated as no locator. The precisions in the format cap what is
        // read from the record's texts.
        if (geo != 0 && geo != ~0ull && engine->Logging()) {
            GeoRecord record{};
            bool found = GeoLocator_FindIp4(reinterpret_cast<void*>(geo), address, &record) == kGeoOk;
            engine->Log(kAntiSpamLogTrace, "geo-ip: %u.%u.%u.%u %.2s:%.2s:%.60s", a[0], a[1], a[2], a[3],
                        found ? record.continentCode : "", found ? record.countryCode : "",
                        found ? record.locationName : "");
        }
    }
    for (u64 i = 0; i < ctx->urls.Count(); ++i)
        if (u32 rule = engine->BlacklistedDomainRule(ctx->urls[i].text))
            ctx->hits.Hit(rule, ctx->FullTexts() ? ctx->urls[i].text : nullptr);
}

void CheckUrlCategories(AntiSpamScanContext* ctx) {
    void* handle = reinterpret_cast<void*>(ctx->request.urlFilter);
    // The first answer is cut to 511 characters, so the comma sits at index 511 at the latest and
    // the second answer starts at 512 at the latest. Its 512 bytes then end within the 1026 of the
    // array.
    char categories[2 * kCategoryBuffer + 2];
    for (u64 i = 0; i < ctx->urls.Count(); ++i) {
        const ScanUrl& url = ctx->urls[i];
        categories[0] = '\0';
        UrlFilter_Scan(handle, url.text, categories, kCategoryBuffer);
        categories[kCategoryBuffer - 1] = '\0';
        // A URL with an address is looked up a second time under its dotted form, and both answers
        // are joined into one list: after "a,b" the comma goes to index 3 and the second answer
        // starts at 4.
        if (url.address != 0) {
            char text[32];
            const u8* a = Octets(&url.address);
            std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
            size_t used = std::strlen(categories);
            categories[used] = ',';
            char* more = categories + used + 1;
            more[0] = '\0';
            UrlFilter_Scan(handle, text, more, kCategoryBuffer);
            more[kCategoryBuffer - 1] = '\0';
        }
        // The list has to be logged before the loop below, which overwrites its commas with
        // terminators and changes its case.
        ctx->engine->Log(kAntiSpamLogTrace, "urlcheck %s -> %s", url.text, categories);
        u32 pieces = 0;
        for (char* p = categories; *p != '\0' && pieces < kMaxCategories;) {
            char* comma = std::strchr(p, ',');
            if (comma != nullptr)
                *comma = '\0';
            // Empty pieces, such as the one before the joining comma when the first answer was
            // empty, are skipped and do not count towards the limit.
            if (*p != '\0') {
                ++pieces;
                for (char* c = p; *c != '\0'; ++c)
                    *c = static_cast<char>(AsciiToLower(static_cast<u8>(*c)));
                // Rule 0 stands for a category without a rule and hits nothing. The comparison is
                // exact, which is why the piece was lowercased first.
                u32 rule = 0;
                if (std::strcmp(p, "porn") == 0)
                    rule = 70;
                else if (std::strcmp(p, "malware") == 0 || std::strcmp(p, "spyware") == 0)
                    rule = 71;
                else if (std::strcmp(p, "aggressive") == 0 || std::strcmp(p, "drugs") == 0 ||
                         std::strcmp(p, "violence") == 0 || std::strcmp(p, "warez") == 0 ||
                         std::strcmp(p, "dangerous_material") == 0)
                    rule = 72;
                if (rule != 0)
                    ctx->hits.HitFormatted(ctx->FullTexts(), rule, "%s -> %s", url.text, p);
            }
            if (comma == nullptr)
                break;
            p = comma + 1;
        }
    }
}

// Collects the answers of the lookups that StartDnsLists began and turns them into hits. The
// resolver is used without a null test because StartQuery adds a query only when there is one.
void EvaluateDnsAnswers(AntiSpamScanContext* ctx) {
    AntiSpamEngine* engine = ctx->engine;
    for (u64 i = 0; i < ctx->dnsQueries.Count(); ++i) {
        DnsListQuery& q = ctx->dnsQueries[i];
        u32 answers[32];
        i32 count = ctx->resolver->GetAddresses(answers, 32, q.query);
        q.query = nullptr;  // taken by GetAddresses
        // A negative count is a failed lookup and ends the work on this query; -3 is the one
        // failure that is not logged.
        if (count < 0) {
            if (count != -3)
                engine->Log(kAntiSpamLogTrace, "dnsblcheck: result %d from %s for %s", count, q.zone->name, q.text);
            continue;
        }
        for (i32 k = 0; k < count; ++k) {
            const u8* r = Octets(&answers[k]);
            // The loop does not stop at a match, so one returned address can hit several rules of
            // the zone. Mask and value have to be in the byte order of the answers, and an entry
            // with both at 0 matches any answer.
            for (u32 j = 0; j < q.zone->answerCount; ++j) {
                const ZoneAnswer& answer = q.zone->answers[j];
                if ((answers[k] & answer.mask) != answer.value)
                    continue;
                const u8* v = Octets(&q.value);
                switch (q.zone->kind) {
                case kZoneRelay:
                    // Flag bit 1 exempts the first hop from this rule. The rule definition is
                    // fetched merely for the log line, and the break leaves the switch, so the
                    // zone's remaining entries are still tested.
                    if ((answer.flags & 1) != 0 && q.value == ctx->firstHop) {
                        if (engine->Logging()) {
                            RuleDefinition rule = engine->Rule(answer.rule);
                            const u8* h = Octets(&ctx->firstHop);
                            engine->Log(kAntiSpamLogTrace, "rbl-result: ignore %s %u.%u.%u.%u %u.%u.%u.%u %s %d",
                                        rule.name, h[0], h[1], h[2], h[3], r[0], r[1], r[2], r[3], q.zone->name,
                                        rule.points);
                        }
                        break;
                    }
                    ctx->hits.HitFormatted(ctx->FullTexts(), answer.rule, "%s listed in %s", q.text, q.zone->name);
                    break;
                case kZoneUrlAddress:
                    ctx->hits.HitFormatted(ctx->FullTexts(), answer.rule, "%s(%u.%u.%u.%u) listed in %s", q.text, v[0],
                                           v[1], v[2], v[3], q.zone->name);
                    break;
                case kZoneDigest:
                    ctx->hits.HitFormatted(ctx->FullTexts(), answer.rule, "#%u %s listed in %s", q.value, q.text,
                                           q.zone->name);
                    break;
                default:
                    ctx->hits.HitFormatted(ctx->FullTexts(), answer.rule, "%s listed in %s", q.text, q.zone->name);
                    break;
                }
            }
        }
    }
}
