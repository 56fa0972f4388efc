// The header heuristics. Every test reads what the mail reader stored in
// the scan context or the parsed mail; missing fields make a test skip.

#include "filterlib/antispam/AntiSpamHeuristics.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "codecs/mime/CMailParserEx.h"
#include "codecs/mime/CMimeMail.h"
#include "core/netbase/HostNameAddress.h"
#include "core/text/MailDate.h"
#include "core/winport/TimeRecords.h"
#include "filterlib/antispam/AntiSpamExpressions.h"
#include "filterlib/antispam/AntiSpamHeuristicLists.h"
#include "filterlib/antispam/AntiSpamMailReader.h"
#include "filterlib/antispam/AntiSpamScanContext.h"
#include "filterlib/antispam/FilterSpfCheck.h"
#include "filterlib/antispam/SpamCheckStream.h"
#include "filterlib/charset/CharsetRegistry.h"

namespace {

// A FILETIME counts units of 100 ns, so a minute is 60 * 10,000,000 = 600,000,000 of them. The
// hour is signed because DateChecks divides a difference that may be negative; an unsigned divisor
// would turn the quotient into a huge positive number.
constexpr u64 kTicksPerMinute = 600000000ull;
constexpr i64 kTicksPerHour = 36000000000ll;

// 48 pairs of mailer version and MIME-OLE version (rule 35).
struct VersionPair {
    const char* mailer;
    const char* mimeOle;
};
// Both members are dotted text that HeaderChecks turns into numbers with DottedVersionNumber at
// each comparison, so the order of the entries does not matter.
const VersionPair kVersionPairs[] = {
    {"11.0.5510", "6.0.2900.2905"}, {"11.0.6353", "6.0.2800.1437"}, {"4.72.3155.0", "4.72.3155.0"},
    {"6.0.2800.1081", "6.0.2800.1081"}, {"4.72.3338.1", "4.72.3338.1"}, {"6.0.2800.1158", "6.0.2800.1158"},
    {"11.0.6353", "5.50.4963.1700"}, {"9.0.2416", "9.0.2416"}, {"11.0.6353", "6.0.2800.1409"},
    {"5.0.2919.6700", "5.0.2919.6700"}, {"4.71.2244.8", "4.71.2244.8"}, {"10.0.3416", "6.0.2800.1506"},
    {"4.71.2730.2", "4.71.2730.2"}, {"11.0.5510", "5.50.4522.1200"}, {"11.0.5510", "5.50.4963.1700"},
    {"11.0.6353", "6.0.2800.1158"}, {"11.0.6353", "5.50.4133.2400"}, {"11.0.5510", "6.0.3790.1830"},
    {"6.0.2900.2180", "6.0.2900.2962"}, {"11.0.6353", "6.0.2900.2905"}, {"6.0.2800.1441", "6.0.2800.1441"},
    {"5.50.4963.1700", "5.50.4963.1700"}, {"11.0.6353", "5.50.4927.1200"}, {"4.72.3110.3", "4.72.3110.3"},
    {"6.0.2800.1437", "6.0.2800.1437"}, {"10.0.2616", "10.0.2616"}, {"5.50.4807.2300", "5.50.4807.2300"},
    {"11.0.5510", "5.50.4807.1700"}, {"5.50.4922.1500", "5.50.4922.1500"}, {"6.0.2800.1158", "6.0.2800.1441"},
    {"11.0.5510", "6.0.2800.1158"}, {"11.0.5510", "5.50.4807.2300"}, {"11.0.5510", "5.50.4133.2400"},
    {"6.0.2462.0", "6.0.2462.0"}, {"11.0.5510", "5.50.4927.1200"}, {"11.0.6353", "5.50.4807.1700"},
    {"6.0.2800.1478", "6.0.2900.2962"}, {"6.0.2800.1478", "6.0.2800.1807"}, {"4.71.1712.3", "4.71.1712.3"},
    {"11.0.6353", "5.50.4807.2300"}, {"6.0.2900.2180", "6.0.2900.2869"}, {"6.0.2800.1478", "6.0.2900.2180"},
    {"6.0.2900.2873", "6.0.2900.2873"}, {"11.0.5510", "6.0.2800.1437"}, {"11.0.6353", "6.0.2741.2600"},
    {"11.0.6353", "5.50.4522.1200"}, {"11.0.5510", "6.0.2741.2600"}, {"11.0.5510", "6.0.2800.1106"},
};
// Mailer versions of rule 34.
const char* const kMailerVersions[] = {"10.0.4115",      "4.72.2106.4",    "5.0.2919.6600",  "5.0.2919.6700",
                                       "5.50.4807.1700", "5.50.4807.2300", "5.50.4963.1700", "6.0.2800.1441"};

// Null text counts as no match, so callers can pass the result of Header() directly. The prefix
// itself must not be null.
bool StartsNoCase(const char* text, const char* prefix) {
    return text != nullptr && strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

bool ContainsNoCase(const char* text, const char* part) { return text != nullptr && strcasestr(text, part) != nullptr; }

const char* Header(const AntiSpamScanContext* ctx, const char* name) { return ctx->mail->GetHeader(name, nullptr); }

// Each search resumes from the cursor of the previous match; a null cursor starts at the top and a
// null result ends the walk.
u32 CountHeaders(const AntiSpamScanContext* ctx, const char* name) {
    u32 n = 0;
    for (CMimeMail::Cursor c = ctx->mail->FindHeader(name, nullptr, nullptr); c != nullptr;
         c = ctx->mail->FindHeader(name, nullptr, c))
        ++n;
    return n;
}

// The value of the n-th (from 0) header of name, or null.
const char* NthHeader(const AntiSpamScanContext* ctx, const char* name, u32 n) {
    // n is tested before it is decremented: with n = 1 the first header sees 1 and leaves 0, and
    // the second sees 0 and is returned. With too few headers the loop runs out and the result is
    // null.
    const char* value = nullptr;
    for (CMimeMail::Cursor c = ctx->mail->FindHeader(name, &value, nullptr); c != nullptr;
         c = ctx->mail->FindHeader(name, &value, c))
        if (n-- == 0)
            return value;
    return nullptr;
}

// Returns the date in FILETIME ticks, the unit of receivedTime. Missing or unparsable text gives
// 0, which can never be later than another time, so such headers drop out of the comparison in
// SenderChecks.
u64 DateOf(const char* text) {
    SYSTEMTIME st{};
    FILETIME ft{};
    if (text == nullptr || !ParseDateString(text, &st) || !SystemTimeToFileTime(&st, &ft))
        return 0;
    return FileTimeToU64(ft);
}

void Hit(AntiSpamScanContext* ctx, u32 rule) { ctx->hits.Hit(rule, nullptr); }

// The arguments are evaluated even when FullTexts() is false and no text is kept, so they must be
// valid either way. They end up in a printf-style call and must match the format.
template <typename... Args> void HitText(AntiSpamScanContext* ctx, u32 rule, const char* format, Args... args) {
    ctx->hits.HitFormatted(ctx->FullTexts(), rule, format, args...);
}

// The status of SPF for (client, sender, client name), evaluated with the
// scan's resolver; 0 without one.
i32 EvaluateSpf(AntiSpamScanContext* ctx, const char* sender) {
    if (ctx->resolver == nullptr)
        return kSpfNoSpf;
    FilterSpfCheck check;
    check.Init(ctx->resolver, ctx->clientAddress, sender, ctx->clientName, false, false);
    return check.Evaluate(nullptr, nullptr);
}

// Judges the envelope sender, the client address and the Received chain. The SPF status picks one
// row of the table, statuses 3 and 5 sharing rule 8, and the loop stops at that row. HeaderChecks
// may hit rules 8 to 10 again for the From address.
void SenderChecks(AntiSpamScanContext* ctx) {
    static const struct {
        u32 spf;
        u32 rule;
    } kSpfRules[] = {{1, 6}, {2, 7}, {3, 8}, {5, 8}, {6, 9}, {7, 10}, {4, 68}};
    for (const auto& r : kSpfRules) {
        if (ctx->spfResult != r.spf)
            continue;
        if (r.spf == kSpfPass)
            for (const char* domain : kSpfGuardedDomains)
                if (std::strcmp(ctx->envelopeSender.domain, domain) == 0)
                    HitText(ctx, 53, "domain:%s sender:%s", domain, ctx->clientAddressText);
        HitText(ctx, r.rule, "mailfrom:%s sender:%s", ctx->envelopeSender.address, ctx->clientAddressText);
        break;
    }

    const u8* a = reinterpret_cast<const u8*>(&ctx->clientAddress);
    u32 hostOrder = u32(a[0]) << 24 | u32(a[1]) << 16 | u32(a[2]) << 8 | a[3];
    // A whitelisted address skips rules 12, 13 and 14; the checks after this block still run for
    // it.
    if (ctx->clientAddress != 0 && ctx->engine->Whitelist(hostOrder) != nullptr) {
        ctx->engine->Log(kAntiSpamLogScan, "senderip %s is whitelisted", ctx->clientAddressText);
    } else {
        if (strcasecmp(ctx->clientName, "unknown") == 0)
            Hit(ctx, 12);
        else if (ctx->clientAddress != 0 && HostNameContainsAddress(ctx->clientName, ctx->clientAddress))
            HitText(ctx, 13, "%s -> %s", ctx->clientName, ctx->clientAddressText);
        // Index 1 is the second Received header from the top, so a mail with a single one skips
        // this test.
        const char* second = NthHeader(ctx, "Received", 1);
        if (second != nullptr && SearchBuiltin(ctx, kBuiltinIpv4, second) >= 0) {
            const RegexRegisters& r = ctx->regexRegisters;
            size_t n = static_cast<size_t>(r.end[0] - r.start[0]);
            if (n == std::strlen(ctx->clientAddressText) &&
                std::strncmp(second + r.start[0], ctx->clientAddressText, n) == 0)
                HitText(ctx, 14, "%s", ctx->clientAddressText);
        }
    }

    u32 received = CountHeaders(ctx, "Received");
    if (received == 1 && ctx->envelopeSender.address[0] != '\0' &&
        !StartsNoCase(Header(ctx, "X-MimeOLE"), "Produced By Microsoft Exchange"))
        Hit(ctx, 33);

    // A zero receivedTime means there is no reference time. Hops dated more than ten minutes after
    // it are counted, and one is tolerated: rule 60 needs at least two.
    if (ctx->receivedTime != 0) {
        u32 later = 0;
        const char* value = nullptr;
        for (CMimeMail::Cursor c = ctx->mail->FindHeader("Received", &value, nullptr); c != nullptr;
             c = ctx->mail->FindHeader("Received", &value, c))
            if (DateOf(value) > ctx->receivedTime + 10 * kTicksPerMinute)
                ++later;
        if (later > 1)
            Hit(ctx, 60);
    }

    if (ctx->heloNames.Count() > 0 && ctx->envelopeSender.domain[0] != '\0' &&
        strcasecmp(ctx->envelopeSender.domain, ctx->heloNames[0]) == 0)
        Hit(ctx, 61);

    // A body declared as 7bit must not hold bytes of 0x80 or above. The text is read as unsigned
    // because plain char may be signed, in which case such bytes would be negative and the test
    // would miss them.
    if (ctx->bodyPart != nullptr && ctx->bodyText != nullptr &&
        strcasecmp(ctx->bodyPart->GetHeaderParam("Content-Transfer-Encoding", nullptr, ""), "7bit") == 0)
        for (const u8* p = reinterpret_cast<const u8*>(ctx->bodyText); *p != 0; ++p)
            if (*p >= 0x80) {
                Hit(ctx, 62);
                break;
            }

    // Looks for text coloured like its background in the first closed style block:
    // "background-color:#fff;color:#fff" hits rule 63. A block without its end tag is ignored.
    if (ctx->htmlPart != nullptr && ctx->bodyText != nullptr) {
        const char* style = strcasestr(ctx->bodyText, "<STYLE");
        const char* end = style != nullptr ? strcasestr(style, "</STYLE>") : nullptr;
        if (end != nullptr) {
            char block[2049];
            // At most 2048 characters are copied, which leaves the last byte of the buffer for the
            // terminator.
            size_t n = static_cast<size_t>(end - style) < 2048 ? static_cast<size_t>(end - style) : 2048;
            std::memcpy(block, style, n);
            block[n] = '\0';
            const char* bg = std::strstr(block, "background-color:");
            // 17 is the length of "background-color:", so bg + 17 is the first character of the
            // value. A value without a closing semicolon, or an empty one, is skipped.
            const char* valueEnd = bg != nullptr ? std::strchr(bg + 17, ';') : nullptr;
            if (valueEnd != nullptr && valueEnd > bg + 17) {
                char wanted[128];
                int len = std::snprintf(wanted, sizeof wanted, "color:%.*s", static_cast<int>(valueEnd - bg - 17),
                                        bg + 17);
                // A value too long for the buffer is not searched, since its truncated form could
                // match something else. The search starts at the semicolon, so at[-1] still lies
                // inside the block; a '-' there means the match is the tail of a name such as
                // "background-color".
                const char* at = len > 0 && static_cast<size_t>(len) < sizeof wanted
                                     ? strcasestr(valueEnd, wanted)
                                     : nullptr;
                if (at != nullptr && at[-1] != '-')
                    Hit(ctx, 63);
            }
        }
    }
}

// Code units of the Subject by script (rules 78 to 80).
void SubjectScripts(AntiSpamScanContext* ctx) {
    // The raw header: the reader's Subject is already decoded.
    const char* raw = Header(ctx, "Subject");
    // Without "=?" the header holds no encoded word and there is nothing to decode, so the script
    // rules do not apply.
    if (raw == nullptr || std::strstr(raw, "=?") == nullptr)
        return;
    u16 units[1024];
    DecodeHeaderToUcs2(raw, units, sizeof units / sizeof units[0], 0xFFFD);
    u32 cjk = 0, cyrillic = 0, arabic = 0, illegal = 0, all = 0;
    for (const u16* u = units; *u != 0; ++u, ++all) {
        u16 c = *u;
        // Units up to 0x3FF, such as Latin and Greek, belong to none of the counted scripts but
        // still count in the total.
        if (c <= 0x3FF)
            continue;
        if ((c >= 0x400 && c <= 0x52F) || (c >= 0x2DE0 && c <= 0x2DFF) || (c >= 0xA640 && c <= 0xA69F))
            ++cyrillic;
        else if ((c >= 0x600 && c <= 0x6FF) || (c >= 0x750 && c <= 0x77F) || (c >= 0x8A0 && c <= 0x8FF) ||
                 (c >= 0xFB50 && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF))
            ++arabic;
        else if (c >= 0x4E00 && c <= 0x9FFF)
            ++cjk;
        else if (c == 0xFFFD)
            ++illegal;
    }
    // At most one script rule is hit, with CJK tested first, then Cyrillic, then Arabic. Each
    // needs two units, so a subject with two CJK and ten Cyrillic units hits rule 78. The illegal
    // and total counts go to the log alone.
    if (cjk >= 2)
        Hit(ctx, 78);
    else if (cyrillic > 1)
        Hit(ctx, 79);
    else if (arabic > 1)
        Hit(ctx, 80);
    ctx->engine->Log(kAntiSpamLogTrace,
                     "DecryptMimeHeaderAndCp cjk = %u, Cyrillic = %u, Arabic = %u, illegal = %u, all = %u", cjk,
                     cyrillic, arabic, illegal, all);
}

// A missing part, a part without a body and a failed size query all give 0; the raw failure value
// would otherwise be compared as if it were a real size.
u64 PartSize(CMimePartFile* part) {
    if (part == nullptr || part->body == nullptr)
        return 0;
    u64 size = part->body->GetSize();
    return size == CMyStream::kSeekFailed ? 0 : size;
}

// Compares the Date header with the time of receipt. A zero dateTime means no usable date: rule 17
// when the header is absent, 18 when it is present.
void DateChecks(AntiSpamScanContext* ctx) {
    const char* date = Header(ctx, "Date");
    if (ctx->dateTime == 0) {
        Hit(ctx, date != nullptr ? 18 : 17);
        return;
    }
    if (ctx->receivedTime == 0)
        return;
    // From here on date is read without a null test, so a non-zero dateTime must imply that the
    // Date header exists.
    const char* p = date;
    while (*p == ' ' || *p == '\t')
        ++p;
    // The date may begin with a digit, the weekday being optional; otherwise the weekday
    // expression has to match.
    if (!(*p >= '0' && *p <= '9') && SearchBuiltin(ctx, kBuiltinWeekday, date) < 0)
        Hit(ctx, 18);
    // Both times are cast to signed before subtracting so that an early date gives a negative
    // value. Division drops the fraction toward zero: 2 h 59 min ahead gives 2 and hits nothing,
    // while 3 h gives 3 and hits rule 20.
    i64 hours = (static_cast<i64>(ctx->dateTime) - static_cast<i64>(ctx->receivedTime)) / kTicksPerHour;
    ctx->engine->Log(kAntiSpamLogTrace, "date diff %d hours", static_cast<int>(hours));
    // Rows run from the largest limit down and the first match returns, so one rule is hit. 30
    // hours fails "above 71", passes "above 23" and hits rule 23; in ascending order it would stop
    // at rule 20.
    static const struct {
        i64 above;
        u32 rule;
    } kAhead[] = {{71, 24}, {23, 23}, {11, 22}, {5, 21}, {2, 20}};
    for (const auto& r : kAhead)
        if (hours > r.above) {
            Hit(ctx, r.rule);
            return;
        }
    // Mirror of the table above for dates before receipt, again with the most extreme limit first:
    // -30 hours passes "below -23" and hits rule 28.
    static const struct {
        i64 below;
        u32 rule;
    } kBehind[] = {{-71, 29}, {-23, 28}, {-11, 27}, {-5, 26}, {-2, 25}};
    for (const auto& r : kBehind)
        if (hours < r.below) {
            Hit(ctx, r.rule);
            return;
        }
}

void MessageIdChecks(AntiSpamScanContext* ctx) {
    const char* header = Header(ctx, "Message-Id");
    if (header != nullptr && ctx->messageId != nullptr) {
        if (SearchBuiltin(ctx, kBuiltinMessageId, ctx->messageId) < 0)
            Hit(ctx, 32);
        // An id in the client's format should come with that client's other headers: without a
        // mailer rule 38 is hit, without a MIME-OLE version rule 39. Mail marked as coming through
        // an Exchange server is exempt.
        if (!ctx->exchangeServer && SearchBuiltin(ctx, kBuiltinClientMessageId, ctx->messageId) >= 0) {
            if (!ctx->hasMailer)
                Hit(ctx, 38);
            if (ctx->mimeOleVersion == 0)
                Hit(ctx, 39);
        }
        if (ctx->mailerVersion != 0)
            for (const char* p = std::strchr(ctx->messageId, '$'); p != nullptr; p = std::strchr(p + 1, '$'))
                if (p - ctx->messageId != 9 && p - ctx->messageId != 13) {
                    Hit(ctx, 37);
                    break;
                }
    }
    if (ctx->mailerVersion != 0 && ctx->subject != nullptr && std::strncmp(ctx->subject, "FW:", 3) == 0)
        Hit(ctx, 52);
    // Mail marked as Outlook Express is expected to carry Message-Id, From and To and a usable
    // time of receipt; lacking one of them is enough for the rule.
    if (ctx->outlookExpress && (header == nullptr || Header(ctx, "From") == nullptr || Header(ctx, "To") == nullptr ||
                                ctx->receivedTime == 0))
        Hit(ctx, 37);
}

void HeaderChecks(AntiSpamScanContext* ctx) {
    CMimePartFile* html = ctx->htmlPart;
    CMimePartFile* text = ctx->textPart;
    if (html != nullptr && text != nullptr) {
        // Hits when the HTML is more than about ten times the plain text, after integer division:
        // 5000 bytes of HTML against 499 of text gives 500 > 499 and hits, against 500 it does
        // not.
        if (PartSize(html) / 10 > PartSize(text))
            Hit(ctx, 2);
    } else if (html != nullptr) {
        Hit(ctx, Header(ctx, "Mime-Version") != nullptr ? 30 : 1);
        // A multipart/alternative mail promises the same content in several forms, so one with
        // HTML but no plain text also hits rule 11.
        CMimePart* first = ctx->mail->topPart;
        if (first != nullptr && strcasecmp(first->GetType(), "multipart/alternative") == 0)
            Hit(ctx, 11);
    }
    if ((html != nullptr && html->GetTransferEncoding() == kMimeEncBase64) ||
        (text != nullptr && text->GetTransferEncoding() == kMimeEncBase64))
        Hit(ctx, 36);

    SubjectScripts(ctx);
    if (IsBlank(ctx->from))
        Hit(ctx, 15);
    if (IsBlank(ctx->to))
        Hit(ctx, 16);
    if (HasForeignCharacters(ctx->from))
        Hit(ctx, 49);
    if (HasForeignCharacters(ctx->subject))
        Hit(ctx, 50);

    const char* envDomain = ctx->envelopeSender.domain;
    const char* fromDomain = ctx->fromAddress.domain;
    // An empty envelope domain, as in bounces, has nothing to compare and is skipped. An empty
    // From domain counts as unrelated to a non-empty one.
    if (envDomain[0] != '\0' && !DomainsRelated(envDomain, fromDomain)) {
        if (ctx->clientAddress != 0) {
            // SenderChecks used the SPF result of the envelope sender; here the differing From
            // address is evaluated as well. Statuses map to rules 8 to 10 as in that table, and a
            // second hit replaces the text of the first. A pass or any other status adds no hit.
            i32 status = EvaluateSpf(ctx, ctx->fromAddress.address);
            u32 rule = status == 3 || status == 5 ? 8 : status == 6 ? 9 : status == 7 ? 10 : 0;
            if (rule != 0)
                HitText(ctx, rule, "mailfrom:%s sender:%s", ctx->fromAddress.address, ctx->clientAddressText);
        }
        // Rule 44 is for replies led to yet another domain. With no usable Reply-To, or one
        // related to the From domain, the plain mismatch of rule 43 applies.
        if (!ctx->replyTo.valid || ctx->replyTo.address[0] == '\0' ||
            DomainsRelated(ctx->replyTo.domain, fromDomain))
            HitText(ctx, 43, "envfrom:%s, from:%s", ctx->envelopeSender.address, ctx->fromAddress.address);
        else
            HitText(ctx, 44, "envfrom:%s, from:%s, reply-to:%s", ctx->envelopeSender.address,
                    ctx->fromAddress.address, ctx->replyTo.address);
    }
    // Stricter than DomainsRelated: mail.example.com against example.com already hits rule 45,
    // though letter case is ignored.
    if (ctx->fromAddress.valid && ctx->replyTo.valid && ctx->fromAddress.address[0] != '\0' &&
        ctx->replyTo.address[0] != '\0' && strcasecmp(fromDomain, ctx->replyTo.domain) != 0)
        HitText(ctx, 45, "from:%s, reply-to:%s", ctx->fromAddress.address, ctx->replyTo.address);

    bool freemailSender = IsFreemailDomain(envDomain);
    if (ctx->envelopeSender.address[0] != '\0' &&
        (ctx->httpReceived || Header(ctx, "X-Originating-IP") != nullptr || freemailSender)) {
        if (ctx->replyTo.valid && ctx->replyTo.address[0] != '\0') {
            // Unrelated people share a freemail domain, so there the full addresses are compared;
            // for other senders related domains are enough.
            bool differs = freemailSender ? strcasecmp(ctx->replyTo.address, ctx->fromAddress.address) != 0
                                          : !DomainsRelated(ctx->replyTo.domain, fromDomain);
            if (differs)
                HitText(ctx, 74, "from:%s, reply-to:%s", ctx->fromAddress.address, ctx->replyTo.address);
        }
        if (StartsNoCase(ctx->to, "undisclosed-recipients"))
            HitText(ctx, 76, "to:%s", ctx->to);
    }
    // The envelope domain takes precedence over the From domain. One Received header containing
    // the name, in any letter case, satisfies the check and ends the loop.
    const char* checked = strcasecmp(envDomain, kRelayCheckedFreemail) == 0    ? envDomain
                          : strcasecmp(fromDomain, kRelayCheckedFreemail) == 0 ? fromDomain
                                                                               : nullptr;
    if (checked != nullptr) {
        bool passed = false;
        const char* value = nullptr;
        for (CMimeMail::Cursor c = ctx->mail->FindHeader("Received", &value, nullptr); c != nullptr && !passed;
             c = ctx->mail->FindHeader("Received", &value, c))
            passed = ContainsNoCase(value, checked);
        if (!passed)
            Hit(ctx, 51);
    }
    if (Header(ctx, "Bcc") != nullptr)
        Hit(ctx, 42);
    if (ctx->bodyText == nullptr || ctx->bodyText[0] == '\0')
        Hit(ctx, 67);
    // The body test here also accepts white space, unlike rule 67, which needs a missing or empty
    // text. A mail with neither subject nor body therefore hits rules 67, 4 and 3.
    if (IsBlank(ctx->subject)) {
        Hit(ctx, 4);
        if (IsBlank(ctx->bodyText))
            Hit(ctx, 3);
    } else if (IsShouting(ctx->subject, 5, 10, true)) {
        Hit(ctx, 19);
    }
    if (IsShouting(ctx->fromName, 5, 20, false))
        Hit(ctx, 54);

    DateChecks(ctx);
    MessageIdChecks(ctx);

    // The parser's flags are independent bits, so one mail can hit several of these rules.
    static const struct {
        u32 bit;
        u32 rule;
    } kAnomalies[] = {{CMailParserEx::MIME_LONG_QP_LINE, 31},
                      {CMailParserEx::MIME_DUPLICATE_HEADER, 40},
                      {CMailParserEx::MIME_VERSION_ADDED, 64},
                      {CMailParserEx::MIME_LONG_LINE, 65}};
    for (const auto& a : kAnomalies)
        if ((ctx->parseFlags & a.bit) != 0)
            Hit(ctx, a.rule);

    if (ctx->mailerVersion != 0) {
        for (const char* v : kMailerVersions)
            if (DottedVersionNumber(v) == ctx->mailerVersion)
                Hit(ctx, 34);
    }
    ctx->engine->Log(kAntiSpamLogTrace, "xmailer/xmimeole: %llu / %llu",
                     static_cast<unsigned long long>(ctx->mailerVersion),
                     static_cast<unsigned long long>(ctx->mimeOleVersion));
    // Zero stands for an unknown version, so both must be known before a pair is looked up. Mailer
    // and MIME-OLE version have to match within the same entry.
    if (ctx->mailerVersion != 0 && ctx->mimeOleVersion != 0)
        for (const VersionPair& pair : kVersionPairs)
            if (DottedVersionNumber(pair.mailer) == ctx->mailerVersion &&
                DottedVersionNumber(pair.mimeOle) == ctx->mimeOleVersion)
                Hit(ctx, 35);

    // A rule keeps one hit, so with several suspicious names the text of rule 46 is that of the
    // last one.
    for (auto* node = ctx->mail->headers.head; node != nullptr; node = node->next) {
        const char* name = static_cast<const CMyPair*>(node->data)->name;
        if (SearchBuiltin(ctx, kBuiltinSuspiciousHeader, name) >= 0)
            HitText(ctx, 46, "%s", name);
    }
}

void PartChecks(AntiSpamScanContext* ctx) {
    for (CMimePart* part = ctx->mail->topPart; part != nullptr; part = CMimeMail::GetNextPart(part, true)) {
        // Multipart nodes are skipped before the cast, which is valid for leaf parts alone. The
        // dynamic_cast then gives null for a part with no body or with another kind of stream, and
        // such parts have no image data to test.
        if (part->IsMultipart())
            continue;
        auto* body = dynamic_cast<CMyStreamSpamCheck*>(static_cast<CMimePartFile*>(part)->body);
        if (body == nullptr)
            continue;
        // Both limits are inclusive and both dimensions must lie in the range: 200 x 550 hits, 199
        // x 300 does not.
        if (body->Width() >= 200 && body->Width() <= 550 && body->Height() >= 200 && body->Height() <= 550)
            Hit(ctx, 47);
        const char* id = part->GetHeaderParam("Content-ID", nullptr, nullptr);
        if (body->FileType() >= 1 && body->FileType() <= 5 && id != nullptr &&
            SearchBuiltin(ctx, kBuiltinImageContentId, id) >= 0)
            Hit(ctx, 48);
    }
}

} // namespace

// For mail.example.com (16) and example.com (11) the character at 16 - 11 - 1 = 4 is the dot and
// the tails agree. For badexample.com it is 'd', so the names are unrelated. Equal lengths need
// equal text, which makes two empty names related. Case matters, and neither argument may be null.
bool DomainsRelated(const char* a, const char* b) {
    size_t la = std::strlen(a), lb = std::strlen(b);
    if (la == lb)
        return std::strcmp(a, b) == 0;
    const char* longer = la > lb ? a : b;
    const char* shorter = la > lb ? b : a;
    size_t ll = la > lb ? la : lb, ls = la > lb ? lb : la;
    return ls > 0 && longer[ll - ls - 1] == '.' && std::strcmp(longer + ll - ls, shorter) == 0;
}

bool IsFreemailDomain(const char* domain) {
    if (domain == nullptr || domain[0] == '\0')
        return false;
    if (strcasecmp(domain, kFreemailDomain) == 0)
        return true;
    // What follows the prefix must be a single label, after an optional "co.": yahoo.co.uk leaves
    // "uk" and passes, while yahoo.example.com leaves "example.com", whose dot rejects it.
    for (const char* prefix : kFreemailPrefixes) {
        if (!StartsNoCase(domain, prefix))
            continue;
        const char* top = domain + std::strlen(prefix);
        if (StartsNoCase(top, "co."))
            top += 3;
        if (top[0] != '\0' && std::strchr(top, '.') == nullptr)
            return true;
    }
    return false;
}

bool HasForeignCharacters(const char* text) {
    if (text == nullptr)
        return false;
    // The count starts at 1 and falls below zero at the second foreign byte. Bytes are counted,
    // not characters, so one accented letter in UTF-8 is already enough.
    int count = 1;
    for (const u8* p = reinterpret_cast<const u8*>(text); *p != 0; ++p)
        if (!(*p == '\t' || *p == '\n' || *p == '\r' || (*p >= ' ' && *p <= '~')))
            --count;
    return count < 0;
}

bool IsShouting(const char* text, u32 limit, u32 span, bool skipPrefixes) {
    if (text == nullptr)
        return false;
    const char* p = text;
    while (skipPrefixes) {
        while (*p == ' ' || *p == '\t')
            ++p;
        // Any two characters before a colon pass as a reply prefix. Testing p[0] and p[1] first
        // keeps p[2] inside the string. The loop repeats, so "Re: Fw: [info] " is skipped whole.
        if (p[0] != '\0' && p[1] != '\0' && p[2] == ':') {
            p += 3;
            continue;
        }
        const char* close = *p == '[' ? std::strchr(p, ']') : nullptr;
        // A distance of 6 allows up to five characters between the brackets.
        if (close != nullptr && close - p <= 6) {
            p = close + 1;
            continue;
        }
        break;
    }
    u32 upper = 0;
    // Positions 0 to span are examined, span + 1 characters in total. With limit 5 and span 10,
    // "FREE MONEY NOW" is decided at position 10 with 9 capitals and is shouting. A lower-case
    // letter up to that position gives false; later ones are not seen.
    for (u32 i = 0; p[i] != '\0'; ++i) {
        char c = p[i];
        if (c >= 'a' && c <= 'z')
            return false;
        if (c >= 'A' && c <= 'Z')
            ++upper;
        if (i == span)
            return upper > limit;
    }
    return upper > limit;
}

bool IsBlank(const char* text) {
    if (text == nullptr)
        return true;
    for (; *text != '\0'; ++text)
        if (!(*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n'))
            return false;
    return true;
}

// Without a header block the sender checks are skipped, while the other two still run. The order
// matters for rules 8 to 10, where the text written by HeaderChecks replaces that of SenderChecks.
void RunHeaderHeuristics(AntiSpamScanContext* ctx) {
    if (ctx->mail->headerBlock.head != nullptr)
        SenderChecks(ctx);
    HeaderChecks(ctx);
    PartChecks(ctx);
}
