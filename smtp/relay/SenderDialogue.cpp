// The SMTP client dialogue of the sender item: greeting, EHLO (HELO when
// refused), opportunistic STARTTLS, MAIL FROM, one RCPT TO per recipient,
// DATA with the dot-stuffed message, QUIT. Replies come from the next hop:
// untrusted, read with the connection's capped reply reader.

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "config/ConfigSnapshot.h"
#include "service/log/FZvLogD.h"
#include "smtp/relay/CSmtpSenderItem.h"
#include "smtp/spool/SpoolHeader.h"

namespace {

constexpr u32 kHostMin = 2;
constexpr u32 kHostMax = 255;
// Message lines longer than this go out as several lines.
constexpr u32 kBodyLineMax = 8187;

bool Is2xx(i32 code) { return code >= 200 && code <= 299; }

bool OffersStartTls(const CMyStringListT& keywords) {
    for (const CMyStringListT::Node* node = keywords.head; node != nullptr; node = node->next)
        if (strncasecmp(node->Text(), "STARTTLS", 8) == 0 && (node->Text()[8] == '\0' || node->Text()[8] == ' '))
            return true;
    return false;
}

}  // namespace

bool CSmtpSenderItem::ConnectTo(const char* host) {
    u32 address = 0;
    u16 port = 0;
    if (m_resolver.ResolveHostPort(host, htons(25), &address, &port) != 1) return false;
    return m_connection.ConnectIPv4(address, port, 0, 0);
}

i32 CSmtpSenderItem::Command(const char* format, ...) {
    char text[4097];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(text, 4095, format, args);
    va_end(args);
    u32 length = n < 0 ? 0 : (n > 4094 ? 4094 : static_cast<u32>(n));
    text[length++] = '\r';
    text[length++] = '\n';
    if (m_connection.Write(text, length) != length || m_connection.FlushWriteBuffer() < 0) return -1;
    return 0;
}

i32 CSmtpSenderItem::ReadReply(CMyStringListT* keywords) {
    m_line[0] = '\0';
    const i32 code = m_connection.ReadSmtpReply(m_line, false, sizeof m_line, keywords);
    if (code >= 0) m_error.AssignCStr(m_line);
    return code;
}

bool CSmtpSenderItem::SendMessageBody() {
    if (m_file.Seek(static_cast<i64>(m_messageOffset), 0) != m_messageOffset) return false;
    char* line = m_line + 1;
    for (;;) {
        i32 got = m_file.ReadLine(line, true, false, kBodyLineMax + 1);
        if (got == CMyStream::kLineNone) break;
        if (got == CMyStream::kLineTooLong) got = static_cast<i32>(kBodyLineMax);
        Touch();
        char* start = line;
        u32 length = static_cast<u32>(got);
        if (line[0] == '.') {
            // Dot-stuffing: the receiver takes the first dot away again.
            m_line[0] = '.';
            start = m_line;
            ++length;
        }
        start[length] = '\r';
        start[length + 1] = '\n';
        if (m_connection.Write(start, length + 2) != length + 2) return false;
    }
    return m_connection.Write(".\r\n", 3) == 3 && m_connection.FlushWriteBuffer() >= 0;
}

u32 CSmtpSenderItem::SmtpDialogue(FString& result, const char* host) {
    const size_t hostLength = strlen(host);
    if (hostLength < kHostMin || hostLength > kHostMax) return kNoConnection;
    m_connection.Close();
    const char* heloName = m_snapshot != nullptr ? SnapshotText(m_snapshot->hostName) : "localhost";
    if (*heloName == '\0') heloName = "localhost";
    bool tlsFailed = false;

reconnect:
    if (!ConnectTo(host)) {
        m_error.AssignCStr("error connect to server");
        return kNoConnection;
    }
    Touch();
    u32 outcome = kDelivered;
    i32 code = ReadReply(nullptr);
    if (code < 0) goto abort;
    if (code != 220) {
        m_replyCode = static_cast<u32>(code);
        outcome = kRejected;
        goto quit;
    }
    {
        CMyStringListT keywords;
        if (Command("EHLO %s", heloName) < 0) goto abort;
        code = ReadReply(&keywords);
        if (code < 0) goto abort;
        bool helo = !Is2xx(code);
        if (!helo && !tlsFailed && OffersStartTls(keywords)) {
            if (Command("STARTTLS") < 0) goto abort;
            code = ReadReply(nullptr);
            if (code < 0) goto abort;
            if (Is2xx(code)) {
                // Opportunistic TLS: any certificate will do; without TLS
                // the mail would travel in the clear anyway.
                m_connection.SetPeerCheck(nullptr, false);
                if (!m_connection.StartTls(true, nullptr, false)) {
                    // The connection is unusable after a failed handshake:
                    // start again without TLS.
                    LogPrintf(LOGT_INFO, "STARTTLS with %s failed, sending without TLS", host);
                    m_connection.EndSsl();
                    m_connection.Close();
                    tlsFailed = true;
                    goto reconnect;
                }
                if (Command("EHLO %s", heloName) < 0) goto abort;
                code = ReadReply(nullptr);
                if (code < 0) goto abort;
                helo = !Is2xx(code);
            }
        }
        if (helo) {
            if (Command("HELO %s", heloName) < 0) goto abort;
            code = ReadReply(nullptr);
            if (code < 0) goto abort;
            if (code != 250) {
                m_replyCode = static_cast<u32>(code);
                outcome = kRejected;
                goto quit;
            }
        }
    }

    {
        const char* sender = m_mailFrom.CStr();
        if (Command(sender[0] == '<' ? "MAIL FROM:%s" : "MAIL FROM:<%s>", sender) < 0) goto abort;
        code = ReadReply(nullptr);
        if (code < 0) goto abort;
        if (code != 250) {
            m_replyCode = static_cast<u32>(code);
            outcome = kRejected;
            goto quit;
        }
    }

    {
        u32 accepted = 0;
        FString_G address;
        for (const CMyStringListT::Node* node = m_recipients.head; node != nullptr; node = node->next) {
            Touch();
            TrimEnvelopeAddress(node->Text(), address);
            if (Command("RCPT TO:<%s>", address.CStr()) < 0) goto abort;
            code = ReadReply(nullptr);
            if (code < 0) goto abort;
            m_replyCode = static_cast<u32>(code);
            switch (code / 100) {
                case 2: ++accepted; break;
                case 4: m_temporary.AddTail(node->Text()); break;
                case 5: m_permanent.AddTail(node->Text()); break;
                default:
                    if (result.Length() != 0) result.AppendChar(',');
                    result.AppendFormat("To=\"%s\",invalid-status=%d", node->Text(), code);
                    break;
            }
        }
        if (accepted == 0) {
            if (m_temporary.count != 0 && m_permanent.count != 0) {
                outcome = kDelivered;
            } else {
                m_temporary.RemoveAll();
                m_permanent.RemoveAll();
                outcome = kRejected;
            }
            goto quit;
        }
    }

    if (Command("DATA") < 0) goto abort;
    code = ReadReply(nullptr);
    if (code < 0) goto abort;
    if (code != 354) {
        m_replyCode = static_cast<u32>(code);
        outcome = kRejected;
        goto quit;
    }
    if (!SendMessageBody()) goto abort;
    code = ReadReply(nullptr);
    if (code < 0) goto abort;
    m_replyCode = static_cast<u32>(code);
    outcome = code == 250 ? kDelivered : kRejected;

quit:
    if (Command("QUIT") < 0) goto abort;
    m_connection.EndSsl();
    m_connection.Close();
    return outcome;

abort:
    m_error.AssignCStr(" ... session aborted");
    m_connection.EndSsl();
    m_connection.Close();
    return kAborted;
}
