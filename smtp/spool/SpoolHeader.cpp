/*
 * Reads the envelope block in front of a spooled message back into fields and answers whether an
 * address is among its recipients. Read takes lines until the end line; recipients are stored as
 * written, and the trimming happens only when IsRecipient compares them.
 */
#include "smtp/spool/SpoolHeader.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "core/text/Ipv4Text.h"
#include "core/text/TextMatch.h"
#include "smtp/spool/MailHeaderBlock.h"
#include "streams/stream/CMyStream.h"

namespace {

// The order must match the prefixes passed to IndexOfPrefixNoCase in Read, because its result is
// switched on as a Key. A new key goes to the same place in both lists.
enum Key { kMailFrom, kRcptTo, kMailId, kFromHostIp, kFromHostName, kSpfQuery, kMessageId, kEnd, kSmtpServer };

constexpr u32 kRecipientCompareMax = 249;

bool IsEnvelopeTrim(char c) { return c == '\t' || c == ' ' || c == '<' || c == '>'; }

}  // namespace

void TrimEnvelopeAddress(const char* text, FString& out) {
    u32 length = static_cast<u32>(strnlen(text, kRecipientCompareMax));
    u32 start = 0;
    while (start < length && IsEnvelopeTrim(text[start])) start++;
    while (length > start && IsEnvelopeTrim(text[length - 1])) length--;
    out.Assign(text + start, length - start);
}

bool SpoolHeader::Read(CMyStream* stream) {
    char line[kHeaderLineMax + 1];
    for (;;) {
        const i32 got = stream->ReadLine(line, true, false, sizeof line);
        // The stream ran out before the end line: the block is incomplete, though fields read so
        // far stay set.
        if (got == CMyStream::kLineNone) return false;
        const int key = IndexOfPrefixNoCase(line, kHeaderMailFrom, kHeaderRcptTo, "MAIL-ID:", kHeaderFromHostIp,
                                            kHeaderFromHostName, kHeaderSpfQuery, kHeaderMessageId, kHeaderEnd,
                                            kHeaderSmtpServer, nullptr);
        const char* value = line;
        switch (key) {
            case kMailFrom: mailFrom.SetCStr(value + strlen(kHeaderMailFrom)); break;
            case kRcptTo: recipients.AddTail(value + strlen(kHeaderRcptTo)); break;
            case kFromHostIp: {
                u32 address = 0;
                // The parser leaves the octets in network order.
                senderIp = ParseIpv4Address(value + strlen(kHeaderFromHostIp), &address) ? ntohl(address) : 0;
                break;
            }
            case kFromHostName: senderHost.SetCStr(value + strlen(kHeaderFromHostName)); break;
            case kMessageId: messageId.SetCStr(value + strlen(kHeaderMessageId)); break;
            case kSpfQuery: spfResult = static_cast<i32>(strtol(value + strlen(kHeaderSpfQuery), nullptr, 10)); break;
            case kEnd: return true;
            // The presence of the line is what counts; its value is not read.
            case kSmtpServer: systemMail = true; break;
            default: break;  // MAIL-ID: and unknown lines
        }
    }
}

// The caller passes address already trimmed, since only the stored side is trimmed here. Comparing
// lengths first keeps a mere prefix from matching.
bool SpoolHeader::IsRecipient(const char* address) const {
    FString_G trimmed;
    const u32 length = static_cast<u32>(strlen(address));
    for (const CMyStringListT::Node* node = recipients.head; node != nullptr; node = node->next) {
        TrimEnvelopeAddress(node->Text(), trimmed);
        if (trimmed.Length() == length && trimmed.CompareNoCase(address, length) == 0) return true;
    }
    return false;
}
