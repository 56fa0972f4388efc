// Reads mails from the spool and from the network: untrusted input. Every
// text taken over is bounded (addresses 255, body text 32764 bytes).

#include "filterlib/antispam/AntiSpamMailReader.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "codecs/mime/CMimeMail.h"
#include "core/containers/HeapCString.h"
#include "core/strings/AsciiCase.h"
#include "core/text/AddressListEntry.h"
#include "core/text/HtmlToText.h"
#include "core/text/Ipv4Text.h"
#include "core/text/MailDate.h"
#include "core/winport/TimeRecords.h"
#include "filterlib/antispam/AntiSpamExpressions.h"
#include "filterlib/antispam/AntiSpamScanContext.h"
#include "filterlib/antispam/AntiSpamUrlFinder.h"
#include "streams/stream/CMyStream.h"

namespace {

// Rules that a mail with a "Precedence" header can no longer hit.
const u32 kPrecedenceRules[] = {8, 9, 74, 43, 44, 45, 918, 908, 907, 906, 905};

void Lower(char* text) {
    for (; *text != '\0'; ++text)
        *text = static_cast<char>(AsciiToLower(static_cast<u8>(*text)));
}

// Parses the first address of text into record; "<>" is a valid empty
// address. A text without an address leaves the record empty.
void ParseAddress(const char* text, ScanAddress* record, char* displayName) {
    *record = ScanAddress{};
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    // The empty address "<>" ends here with valid set and the text fields blank, so users of a
    // record test both: RebuildClientData runs SPF only for a valid sender whose address is not
    // empty. displayName is not written on this path.
    if (std::strncmp(p, "<>", 2) == 0) {
        record->valid = true;
        return;
    }
    char name[kAddressPartSize] = "";
    if (ParseAddressListEntry(p, nullptr, record->address, name, record->domain, record->localPart)) {
        record->valid = true;
        // Lowercase domains let StartDnsLists drop duplicates among the sender, From and Reply-To
        // domains with a plain strcmp.
        Lower(record->address);
        Lower(record->domain);
        Lower(record->localPart);
    } else {
        *record = ScanAddress{};
    }
    if (displayName != nullptr)
        std::memcpy(displayName, name, sizeof name);
}

// The value of line after prefix (ASCII letters in any case), or null.
const char* AfterPrefix(const char* line, const char* prefix) {
    size_t n = std::strlen(prefix);
    // A line shorter than the prefix already differs at its terminator, so the returned pointer
    // cannot pass the end of the line; at most it points to an empty text.
    return strncasecmp(line, prefix, n) == 0 ? line + n : nullptr;
}

// A repeated MAIL-FROM, FROM-HOST-IP, FROM-HOST-NAME or SPF-QUERY line overwrites what an earlier
// one stored, while RCPT-TO lines are ignored once one recipient has parsed.
void ReadHeaderBlock(AntiSpamScanContext* ctx) {
    bool haveRecipient = false;
    for (auto* node = ctx->mail->headerBlock.head; node != nullptr; node = node->next) {
        const char* line = node->Text();
        const char* value;
        if ((value = AfterPrefix(line, "MAIL-FROM:")) != nullptr) {
            ParseAddress(value, &ctx->envelopeSender, nullptr);
        } else if ((value = AfterPrefix(line, "RCPT-TO:")) != nullptr) {
            if (!haveRecipient) {
                ParseAddress(value, &ctx->envelopeRecipient, nullptr);
                haveRecipient = ctx->envelopeRecipient.valid;
            }
        } else if ((value = AfterPrefix(line, "FROM-HOST-IP:")) != nullptr) {
            std::snprintf(ctx->clientAddressText, sizeof ctx->clientAddressText, "%s", value);
            const char* start = value;
            while (*start == ' ' || *start == '\t')
                ++start;
            // Text that is no IPv4 address leaves the number at 0, while clientAddressText keeps
            // the value as written, leading blanks included, cut to its buffer.
            u32 address = 0;
            ctx->clientAddress = ParseIpv4Address(start, &address) ? address : 0;
        } else if ((value = AfterPrefix(line, "FROM-HOST-NAME:")) != nullptr) {
            std::snprintf(ctx->clientName, sizeof ctx->clientName, "%s", value);
        } else if ((value = AfterPrefix(line, "SPF-QUERY:")) != nullptr) {
            ctx->spfResult = static_cast<u32>(std::strtoul(value, nullptr, 10));
        }
    }
}

// The decoded value of a header in a heap text ("" when absent).
char* DecodedHeader(const CMimeMail* mail, const char* name) {
    // The decoder's text has to go back through FreeHeapString, whereas the context's texts are
    // released with free, hence the copy instead of handing decoded on.
    char* decoded = nullptr;
    mail->GetHeaderDecodedAlloc(name, &decoded, nullptr, nullptr);
    // The context owns plain heap texts.
    char* value = strdup(decoded != nullptr ? decoded : "");
    FreeHeapString(&decoded);
    return value;
}

u32 Length(const char* text) { return text != nullptr ? static_cast<u32>(std::strlen(text)) : 0; }

// Keeps the part from "<" to the first ">" and drops what follows: " <a@b> (x)" has the brackets
// at 0 and 4 after the blank, so n is 5 and the result "<a@b>". Without a bracket pair the whole
// rest of the value is kept. The caller frees the copy.
char* ReadMessageId(const CMimeMail* mail) {
    const char* value = mail->GetHeader("Message-Id", "");
    while (*value == ' ' || *value == '\t')
        ++value;
    size_t n = std::strlen(value);
    if (*value == '<') {
        const char* close = std::strchr(value, '>');
        if (close != nullptr)
            n = static_cast<size_t>(close - value) + 1;
    }
    return strndup(value, n);
}

// Returns the time as a FILETIME number, with 0 standing for a missing text, an unreadable date or
// a failed conversion alike.
u64 TimeOf(const char* text, bool rfc822) {
    SYSTEMTIME st{};
    if (text == nullptr || text[0] == '\0')
        return 0;
    if (!(rfc822 ? ParseRfc822Date(text, &st) : ParseDateString(text, &st)))
        return 0;
    FILETIME ft{};
    return SystemTimeToFileTime(&st, &ft) ? FileTimeToU64(ft) : 0;
}

// receivedTime comes from the first Received line alone; the loop then starts at that same line
// and goes on through the others. The two flags stay set once a line has matched.
void ReadReceived(AntiSpamScanContext* ctx) {
    const char* value = nullptr;
    CMimeMail::Cursor cursor = ctx->mail->FindHeader("Received", &value, nullptr);
    // ParseDateString reads the date from the first digit at which one can
    // be read.
    ctx->receivedTime = cursor != nullptr ? TimeOf(value, false) : 0;
    for (; cursor != nullptr; cursor = ctx->mail->FindHeader("Received", &value, cursor)) {
        // Group 0 is the whole match, so group 2 needs at least three registers, and a negative
        // start means that the group took no part in the match.
        if (SearchBuiltin(ctx, kBuiltinHelo, value) >= 0 && ctx->regexRegisters.count >= 3 &&
            ctx->regexRegisters.start[2] >= 0) {
            char* helo = nullptr;
            if (RegexGetGroup(&ctx->regexRegisters, value, 2, &helo)) {
                // heloNames owns the copy once Append succeeds; if it fails, the copy is freed
                // here.
                char* copy = strdup(helo);
                if (copy != nullptr && !ctx->heloNames.Append(copy))
                    std::free(copy);
                else if (copy != nullptr)
                    ctx->engine->Log(kAntiSpamLogScan, "helo=%s", copy);
            }
            FreeHeapString(&helo);
        }
        if (std::strstr(value, "with Microsoft Exchange Server") != nullptr)
            ctx->exchangeServer = true;
        if (std::strstr(value, "with HTTP") != nullptr)
            ctx->httpReceived = true;
    }
}

void ReadMailer(AntiSpamScanContext* ctx) {
    const char* mailer = ctx->mail->GetHeader("X-Mailer", nullptr);
    if (mailer != nullptr) {
        ctx->hasMailer = true;
        const char* rest;
        if ((rest = AfterPrefix(mailer, "Microsoft Outlook Express ")) != nullptr) {
            ctx->outlookExpress = true;
            ctx->mailerVersion = DottedVersionNumber(rest);
        } else if ((rest = AfterPrefix(mailer, "Microsoft Office Outlook, Build ")) != nullptr) {
            ctx->officeOutlook = true;
            ctx->mailerVersion = DottedVersionNumber(rest);
        }
    }
    const char* mimeOle = ctx->mail->GetHeader("X-MimeOLE", "");
    if (const char* rest = AfterPrefix(mimeOle, "Produced By Microsoft MimeOLE V"))
        ctx->mimeOleVersion = DottedVersionNumber(rest);
}

} // namespace

char* ReadPartText(CMimePartFile* part, u32 limit, u32* length) {
    *length = 0;
    // The extra byte holds the terminator when the body fills the limit. A missing part, a missing
    // body or a failed seek still gives an allocated empty text, so null means lack of memory
    // alone.
    char* text = static_cast<char*>(std::malloc(limit + 1));
    if (text == nullptr)
        return nullptr;
    u32 got = 0;
    if (part != nullptr && part->body != nullptr && part->body->Seek(0, 0) == 0)
        got = part->body->Read(text, limit);
    text[got] = '\0';
    // Zero bytes inside would cut every later text check short.
    for (u32 i = 0; i < got; ++i)
        if (text[i] == '\0')
            text[i] = ' ';
    *length = got;
    return text;
}

// For "6.00.2900.5512" value runs 6, 60000, 600002900, 6000029005512. Numbers compare as versions
// as long as both texts have the same count of groups and each group stays below 10000; a larger
// group would carry into the one before it.
unsigned long long DottedVersionNumber(const char* text) {
    while (*text == ' ' || *text == '\t')
        ++text;
    unsigned long long value = 0;
    while (*text >= '0' && *text <= '9') {
        unsigned long long group = 0;
        while (*text >= '0' && *text <= '9')
            group = group * 10 + static_cast<unsigned>(*text++ - '0');
        value = value * 10000 + group;
        if (*text != '.')
            break;
        ++text;
    }
    return value;
}

// RunRelayAnalysis has to come first, because it trims the header list and sets
// droppedHeaderLines. The header block is read before RebuildClientData, which needs the envelope
// sender for SPF and overwrites the client values the block supplied. ReadReceived later sees just
// the Received lines that are left.
void ReadMail(AntiSpamScanContext* ctx) {
    CMimeMail* mail = ctx->mail;
    ReadHeaderBlock(ctx);
    if (ctx->droppedHeaderLines != 0)
        RebuildClientData(ctx);
    if (mail->GetHeader("Precedence", nullptr) != nullptr)
        for (u32 rule : kPrecedenceRules)
            ctx->hits.Suppress(rule);

    ctx->subject = DecodedHeader(mail, "Subject");
    ctx->to = DecodedHeader(mail, "To");
    ParseAddress(ctx->to, &ctx->toAddress, nullptr);
    ctx->from = DecodedHeader(mail, "From");
    ParseAddress(ctx->from, &ctx->fromAddress, ctx->fromName);
    char* replyTo = DecodedHeader(mail, "Reply-To");
    ParseAddress(replyTo, &ctx->replyTo, nullptr);
    std::free(replyTo);
    if (ctx->engine->Logging())
        ctx->engine->Log(kAntiSpamLogTrace, "from: %s, reply-to: %s, to1: %s,envfrom %s, envto1: %s",
                         ctx->fromAddress.address, ctx->replyTo.address, ctx->toAddress.address,
                         ctx->envelopeSender.address, ctx->envelopeRecipient.address);
    ctx->messageId = ReadMessageId(mail);

    ctx->htmlPart = mail->FindTextBody(true);
    ctx->textPart = mail->FindTextBody(false);
    // HTML wins over plain text, so bodyText holds markup whenever an HTML part exists, and the
    // readable form goes to renderedText below.
    ctx->bodyPart = ctx->htmlPart != nullptr ? ctx->htmlPart : ctx->textPart;
    ctx->bodyText = ReadPartText(ctx->bodyPart, kMaxBodyText, &ctx->bodyLength);

    ctx->subjectLength = Length(ctx->subject);
    ctx->toLength = Length(ctx->to);
    ctx->fromLength = Length(ctx->from);
    ctx->dateTime = TimeOf(mail->GetHeader("Date", nullptr), true);
    ReadReceived(ctx);

    if (ctx->htmlPart != nullptr && ctx->bodyText != nullptr) {
        // The conversion writes over its own input, so it works on a copy to keep the markup in
        // bodyText, and the length is measured afterwards.
        ctx->renderedText = strdup(ctx->bodyText);
        if (ctx->renderedText != nullptr) {
            HtmlToText(ctx->renderedText, ctx->renderedText);
            ctx->renderedLength = Length(ctx->renderedText);
        }
    }
    CollectUrls(ctx);
    ReadMailer(ctx);
}
