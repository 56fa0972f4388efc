// The walk of the virus scan over the parts of a mail, into the messages
// its parts hold: forwarded messages are opened and scanned part by part up
// to kMailMaxNesting levels; what cannot be opened is "not scanned".

#include <cstdlib>
#include <cstring>

#include "codecs/mime/CMailParserEx.h"
#include "codecs/mime/MailReadings.h"
#include "core/containers/CStringFormat.h"
#include "core/containers/HeapCString.h"
#include "core/text/TextMatch.h"
#include "service/log/FZvLogD.h"
#include "smtp/scanner/CSmtpScannerCore.h"
#include "streams/stream/CMyStream.h"

namespace {

enum HeldKind { kNoMessage, kWholeMessage, kFragment };

// A number parameter of message/partial: decimal digits only; 0 otherwise.
u32 PartialNumber(const CMimePart* part, const char* param) {
    const char* text = part->GetHeaderParam("Content-Type", param, "");
    if (*text == 0 || strspn(text, "0123456789") != strlen(text) || strlen(text) > 9) return 0;
    return static_cast<u32>(strtoul(text, nullptr, 10));
}

// Whether a leaf holds a message: message/rfc822 (and types beginning with
// it), message/global, message/news (a forwarded news article, which mail
// readers open as a message) and message/partial number 1 of 1 hold a whole
// one; any other message/partial holds a fragment that cannot be judged
// alone.
HeldKind HeldMessage(const CMimePart* part) {
    const char* type = part->GetType();
    if (IndexOfPrefixNoCase(type, "message/rfc822", nullptr) == 0 || part->HasType("message/global") ||
        part->HasType("message/news"))
        return kWholeMessage;
    if (!part->HasType("message/partial")) return kNoMessage;
    return PartialNumber(part, "number") == 1 && PartialNumber(part, "total") == 1 ? kWholeMessage : kFragment;
}

// Appends a part's verdict to the list and empties it.
void AddVerdict(char** list, FString& name, char** verdict) {
    if (**verdict != 0) {
        if (**list != 0) AppendHeapString(list, ",");
        AppendFormatCString(list, "filename=\"%s\",%s", name.CStr(), *verdict);
    }
    FreeHeapString(verdict);
    *verdict = g_SharedEmptyString;
}

}  // namespace

int CSmtpScannerCore::ScanHeldMessage(CMimePartFile* leaf, const char* name, u32 depth, char** list,
                                      char** verdict, bool* changed) {
    const SignedDataHint signedData = SignedDataPart(leaf);
    if (signedData != kNoSignedData) {
        if (depth >= kMailMaxNesting) return ScanUnopened(verdict, name, leaf->body, "nested too deep");
        bool handled = false;
        const int last = ScanSignedData(leaf, name, depth, list, verdict, signedData, &handled);
        if (handled) return last;
    }
    const HeldKind kind = HeldMessage(leaf);
    if (kind == kNoMessage) return kMailItemKeep;
    if (kind == kWholeMessage && depth < kMailMaxNesting)
        return ScanForwardedMessage(leaf, name, depth + 1, list, verdict, changed);
    const char* reason = kind == kFragment ? "message fragment" : "nested too deep";
    Log(LOGT_DBG, "%s: %s", name, reason);
    return ScanUnopened(verdict, name, leaf->body, reason);
}

int CSmtpScannerCore::ScanMessageParts(CMimeMail* message, u32 depth, char** list) {
    int last = kMailItemKeep;
    FString_G name;
    CMimePart* next = nullptr;
    for (CMimePart* part = message->topPart; part != nullptr; part = next) {
        next = CMimeMail::GetNextPart(part, true);
        if (part->IsMultipart()) continue;
        CMimePartFile* leaf = static_cast<CMimePartFile*>(part);
        GetPartCheckName(part, name);
        // A held message: its own parts first (an attachment in it reaches
        // the reader as well), then, below, the message as one item. Content
        // nested deeper than the parser takes apart is not scanned whole.
        bool changed = false;
        char* verdict = g_SharedEmptyString;
        // A yEnc piece of a larger file is scanned below as it is, but its
        // file cannot be judged from it: not scanned, like a message
        // fragment. So is a body in a transfer encoding the parser does not
        // know: its bytes are scanned as they came, but a reader may decode
        // them into something else.
        const bool unknownEncoding =
            IsUnknownTransferEncoding(leaf->GetHeaderParam("Content-Transfer-Encoding", nullptr, ""));
        last = leaf->tooDeep       ? ScanUnopened(&verdict, name.CStr(), leaf->body, "nested too deep")
               : leaf->fragment    ? ScanUnopened(&verdict, name.CStr(), leaf->body, "yEnc fragment")
               : unknownEncoding   ? ScanUnopened(&verdict, name.CStr(), leaf->body, "unknown transfer encoding")
                                   : ScanHeldMessage(leaf, name.CStr(), depth, list, &verdict, &changed);
        AddVerdict(list, name, &verdict);
        if (changed) message->PartChanged(part);
        if (temporaryFailure) break;
        if (last == kMailItemRemove) {
            message->RemovePart(part, true);
            message->modified = true;
            continue;
        }
        if (last == kMailItemStop && !m_cannotDrop) break;

        last = ScanPart(&verdict, name.CStr(), leaf->body);
        AddVerdict(list, name, &verdict);
        if (temporaryFailure) break;
        if (last == kMailItemRemove) {
            message->RemovePart(part, true);
            message->modified = true;
        } else if (last == kMailItemStop && !m_cannotDrop) {
            break;
        }
    }
    return last;
}

int CSmtpScannerCore::ScanOtherReadings(CMailParserEx& parser, CMyStream* body, CMimeMail* inner, u32 depth,
                                         char** list, int last, const char* name, char** verdict) {
    MailReadings readings(CMailParserEx::PARSE_NO_HEADER_BLOCK, &readingBudget);
    readings.Touched(parser.resultFlags);
    u32 options = 0;
    while (!inner->modified && !temporaryFailure && last != kMailItemStop && readings.Next(&options)) {
        const bool parsed = body->Seek(0, 0) == 0 && parser.Parse(body, inner, options);
        readings.Touched(parser.resultFlags);
        if (parsed) last = ScanMessageParts(inner, depth, list);
    }
    if (readings.Exceeded() && !inner->modified && !temporaryFailure && last != kMailItemStop) {
        Log(LOGT_DBG, "%s: %s", name, kReasonTooManyReadings);
        const int unopened = ScanUnopened(verdict, name, body, kReasonTooManyReadings);
        if (unopened != kMailItemKeep) last = unopened;
    }
    return last;
}

int CSmtpScannerCore::ScanForwardedMessage(CMimePartFile* leaf, const char* name, u32 depth, char** list,
                                           char** verdict, bool* changed) {
    if (leaf->body == nullptr || leaf->body->Seek(0, 0) != 0) return kMailItemKeep;
    CMimeMail inner;
    inner.SetSpillDir(mail.spillDir);
    CMailParserEx parser;
    // Not readable as a mail: the item scan below covers it.
    if (!parser.Parse(leaf->body, &inner, CMailParserEx::PARSE_NO_HEADER_BLOCK)) return kMailItemKeep;
    int last = ScanMessageParts(&inner, depth, list);
    last = ScanOtherReadings(parser, leaf->body, &inner, depth, list, last, name, verdict);
    if (temporaryFailure || (last == kMailItemStop && !m_cannotDrop)) return last;
    if (last == kMailItemRemove && !inner.modified) return kMailItemRemove;
    if (!inner.modified) return kMailItemKeep;
    // Nothing left of it: the forwarded message goes as a whole.
    if (inner.topPart == nullptr) return kMailItemRemove;
    CMyStream* body = mail.CreatePartStream();
    if (body == nullptr || !inner.Write(body) || body->Flush() < 0) {
        // What it held must not pass as it was.
        Log(LOGT_WARN, "writing a changed forwarded message failed: removed as a whole");
        delete body;
        return kMailItemRemove;
    }
    if (leaf->ownsBody) delete leaf->body;
    leaf->body = body;
    leaf->ownsBody = true;
    *changed = true;
    return kMailItemKeep;
}
