// The SMTP client dialogue of the sender item: greeting, EHLO (HELO when
// refused), STARTTLS (opportunistic, or required with a verified certificate
// when the route says so), MAIL FROM, one RCPT TO per recipient,
// DATA with the dot-stuffed message, QUIT. Where the server offers
// PIPELINING (RFC 2920), the RSET of a reused connection, MAIL FROM, the
// RCPT TOs and DATA go out in one write and their replies are read in order
// after it: one round trip instead of one per command. Replies come from the
// next hop: untrusted, read with the connection's capped reply reader.

#include <arpa/inet.h>
#include <openssl/err.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/ConfigSnapshot.h"
#include "core/containers/BlockPool.h"
#include "net/socket/AddressScope.h"
#include "net/tls/SslContexts.h"
#include "service/log/FZvLogD.h"
#include "smtp/relay/CSmtpSenderItem.h"
#include "smtp/relay/SenderConnectionPool.h"
#include "smtp/relay/SmtpDataEncoder.h"
#include "smtp/settings/SmtpRoute.h"
#include "smtp/spool/MailHeaderBlock.h"
#include "smtp/spool/SpoolHeader.h"

namespace {

constexpr u32 kHostMin = 2;
constexpr u32 kHostMax = 255;
// The spool is read in blocks of this size for the DATA phase.
constexpr u32 kBodyBlock = 65536;
// Recipients up to which the envelope is pipelined: their replies always
// fit the socket buffers while the client is still writing (RFC 5321 asks
// servers to take 100 recipients).
constexpr u64 kPipelinedRecipientsMax = 100;

// The body blocks of the senders running at once stay allocated between
// mails: a freed block this large goes back to the system, and every mail
// would map it again and fault its pages in.
constexpr u32 kIdleBodyBlocks = 32;
constexpr u32 kBodyBlockBytes = static_cast<u32>(kBodyBlock + SmtpDataEncoder::MaxEncoded(kBodyBlock));

BlockPool& BodyBlocks() {
    // Never destroyed: a sender may still give its block back while the
    // process exits.
    static BlockPool* pool = new BlockPool(kIdleBodyBlocks);
    return *pool;
}

bool Is2xx(i32 code) { return code >= 200 && code <= 299; }

// True when the EHLO reply lists the extension keyword (a word of its own).
bool Offers(const CMyStringListT& keywords, const char* keyword) {
    const size_t length = strlen(keyword);
    for (const CMyStringListT::Node* node = keywords.head; node != nullptr; node = node->next)
        if (strncasecmp(node->Text(), keyword, length) == 0 &&
            (node->Text()[length] == '\0' || node->Text()[length] == ' '))
            return true;
    return false;
}

bool OffersStartTls(const CMyStringListT& keywords) { return Offers(keywords, "STARTTLS"); }

// The name the next hop's certificate must carry: the host without its port.
void PeerName(const char* host, char* out, u32 size) {
    const size_t length = strcspn(host, ":");
    const size_t n = length < size - 1 ? length : size - 1;
    memcpy(out, host, n);
    out[n] = '\0';
}

// A verifying client context that trusts only the certificates of caFile.
SSL_CTX* CreateContextTrusting(const char* caFile) {
    SSL_CTX* context = CreateSslClientContext(false);
    if (context == nullptr) return nullptr;
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(context, caFile, nullptr) != 1) {
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

}  // namespace

bool CSmtpSenderItem::StartRouteTls(const char* host) {
    if (m_route == nullptr || m_route->requireTls == 0) {
        // Opportunistic TLS: any certificate will do; without TLS the mail
        // would travel in the clear anyway.
        m_connection->SetPeerCheck(nullptr, false);
        return m_connection->StartTls(true, nullptr, false);
    }
    char peer[kHostMax + 1];
    PeerName(host, peer, sizeof peer);
    m_connection->SetPeerCheck(peer, true);
    const char* caFile = SnapshotText(m_route->tlsCaFile);
    SSL_CTX* context = nullptr;
    if (*caFile != '\0') {
        context = CreateContextTrusting(caFile);
        if (context == nullptr) {
            ERR_clear_error();
            m_error.Format("TLS required, CA file %s cannot be read", caFile);
            return false;
        }
    }
    const bool started = m_connection->StartTls(true, context, false);
    if (context != nullptr) SSL_CTX_free(context);
    if (started) return true;
    const unsigned long cause = ERR_peek_last_error();
    char reason[256];
    ERR_error_string_n(cause, reason, sizeof reason);
    ERR_clear_error();
    m_error.Format("TLS required, handshake with %s failed: %s", peer, cause != 0 ? reason : "connection lost");
    return false;
}

void CSmtpSenderItem::ConnectionKey(const char* host, FString& key) const {
    const bool requireTls = m_route != nullptr && m_route->requireTls != 0;
    // A connection opened for a host the administrator named may lead into
    // this host; the same name given by a recipient's MX must not reuse it,
    // as its own connect would be checked and refused.
    const bool mx = m_route != nullptr && m_route->kind == SmtpRoute::kMx;
    key.Format("%s %s tls=%d %s", mx ? "mx" : "route", host, requireTls ? 1 : 0,
               requireTls ? SnapshotText(m_route->tlsCaFile) : "");
}

bool CSmtpSenderItem::ReuseIdleConnection(const char* key) {
    CSslConnection* idle = TakeIdleSenderConnection(key, &m_pipelining);
    if (idle == nullptr) return false;
    delete m_connection;
    m_connection = idle;
    m_connection->SetStopEvent(GetStopEvent());
    Touch();
    m_resetPending = true;
    return true;
}

bool CSmtpSenderItem::ConnectTo(const char* host) {
    u32 address = 0;
    u16 port = 0;
    const bool mx = m_route != nullptr && m_route->kind == SmtpRoute::kMx;
    // The recipient's domain names the hosts of an MX route: a name from
    // the DNS says no port (the mail port is 25), and it must not lead the
    // relay into this host: loopback, link-local or any of its addresses,
    // whoever listens there (a local mail server trusts loopback). The
    // address checked is the one connected to.
    if (mx && strchr(host, ':') != nullptr) {
        m_error.Format("mail host '%s' of the recipient's domain names a port: not connected", host);
        LogPrintf(LOGT_WARN, "%s", m_error.CStr());
        return false;
    }
    if (m_resolver.ResolveHostPort(host, htons(25), &address, &port) != 1) return false;
    FSockAddr target;
    target.SetIPv4(ntohl(address), ntohs(port));
    if (mx && IsGatewayLocalAddress(target)) {
        FString_G where = target.ToString();
        m_error.Format("mail host %s of the recipient's domain leads to %s:%u on this host: not connected", host,
                       where.CStr(), static_cast<unsigned>(ntohs(port)));
        LogPrintf(LOGT_WARN, "%s", m_error.CStr());
        return false;
    }
    return m_connection->ConnectIPv4(address, port, 0, 0);
}

i32 CSmtpSenderItem::QueueCommandV(const char* format, va_list args) {
    char text[4097];
    const int n = vsnprintf(text, 4095, format, args);
    u32 length = n < 0 ? 0 : (n > 4094 ? 4094 : static_cast<u32>(n));
    text[length++] = '\r';
    text[length++] = '\n';
    return m_connection->Write(text, length) == length ? 0 : -1;
}

i32 CSmtpSenderItem::QueueCommand(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const i32 rc = QueueCommandV(format, args);
    va_end(args);
    return rc;
}

i32 CSmtpSenderItem::Command(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const i32 rc = QueueCommandV(format, args);
    va_end(args);
    return rc < 0 || m_connection->FlushWriteBuffer() < 0 ? -1 : 0;
}

void CSmtpSenderItem::TakeRecipientReply(i32 code, const char* recipient, FString& result, u32* accepted) {
    m_replyCode = static_cast<u32>(code);
    switch (code / 100) {
        case 2: ++*accepted; break;
        case 4: m_temporary.AddTail(recipient); break;
        case 5: m_permanent.AddTail(recipient); break;
        default:
            if (result.Length() != 0) result.AppendChar(',');
            result.AppendFormat("To=\"%s\",invalid-status=%d", recipient, code);
            break;
    }
}

i32 CSmtpSenderItem::ReadReply(CMyStringListT* keywords) {
    m_line[0] = '\0';
    const i32 code = m_connection->ReadSmtpReply(m_line, false, sizeof m_line, keywords);
    if (code >= 0) m_error.AssignCStr(m_line);
    return code;
}

bool CSmtpSenderItem::SendMessageBody() {
    // A read that fails looks like the file's end: the bytes sent are
    // counted against the file's size, so that a failing read never ends
    // the message with its final dot (the next hop would take a cut mail).
    const u64 size = m_file.GetSize();
    if (size == CMyStream::kSeekFailed || size < m_messageOffset) return false;
    if (m_file.Seek(static_cast<i64>(m_messageOffset), 0) != m_messageOffset) return false;
    // The spool is read in blocks: a message of a megabyte is a few dozen
    // reads and socket writes, not one call per byte.
    u8* block = BodyBlocks().Take(kBodyBlockBytes);
    if (block == nullptr) return false;
    u8* out = block + kBodyBlock;
    SmtpDataEncoder encoder(kMessageLineMax);
    bool ok = true;
    u64 read = 0;
    for (;;) {
        const u32 got = m_file.Read(block, kBodyBlock);
        if (got == 0) break;
        read += got;
        Touch();
        const u32 n = encoder.Encode(block, got, out);
        if (m_connection->Write(out, n) != n) {
            ok = false;
            break;
        }
    }
    if (read != size - m_messageOffset) ok = false;
    if (ok) {
        const u32 n = encoder.Finish(out);
        ok = m_connection->Write(out, n) == n && m_connection->FlushWriteBuffer() >= 0;
    }
    BodyBlocks().Give(block, kBodyBlockBytes);
    return ok;
}

u32 CSmtpSenderItem::SmtpDialogue(FString& result, const char* host) {
    const size_t hostLength = strlen(host);
    if (hostLength < kHostMin || hostLength > kHostMax) return kNoConnection;
    m_connection->Close();
    const char* heloName = m_snapshot != nullptr ? SnapshotText(m_snapshot->hostName) : "localhost";
    if (*heloName == '\0') heloName = "localhost";
    bool tlsFailed = false;
    // Under a route that requires TLS nothing goes out in the clear: the
    // host counts as unreachable, so the next one is tried and the mail is
    // retried later.
    const bool requireTls = m_route != nullptr && m_route->requireTls != 0;
    u32 outcome = kDelivered;
    i32 code = 0;
    FString_G key;
    ConnectionKey(host, key);
    if (ReuseIdleConnection(key.CStr())) goto mail;

reconnect:
    m_error.Empty();
    if (!ConnectTo(host)) {
        // A refused target keeps its own reason.
        if (m_error.Length() == 0) m_error.AssignCStr("error connect to server");
        return kNoConnection;
    }
    Touch();
    outcome = kDelivered;
    m_pipelining = false;
    m_resetPending = false;
    code = ReadReply(nullptr);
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
        m_pipelining = !helo && Offers(keywords, "PIPELINING");
        if (requireTls && (helo || !OffersStartTls(keywords))) {
            m_error.Format("TLS required, %s offers no STARTTLS", host);
            Command("QUIT");
            m_connection->Close();
            goto refuse;
        }
        if (!helo && !tlsFailed && OffersStartTls(keywords)) {
            if (Command("STARTTLS") < 0) goto abort;
            code = ReadReply(nullptr);
            if (code < 0) goto abort;
            if (requireTls && !Is2xx(code)) {
                m_error.Format("TLS required, %s refused STARTTLS: %s", host, m_line);
                Command("QUIT");
                m_connection->Close();
                goto refuse;
            }
            if (Is2xx(code)) {
                if (!StartRouteTls(host)) {
                    m_connection->EndSsl();
                    m_connection->Close();
                    if (requireTls) goto refuse;
                    // The connection is unusable after a failed handshake:
                    // start again without TLS.
                    LogPrintf(LOGT_INFO, "STARTTLS with %s failed, sending without TLS", host);
                    tlsFailed = true;
                    goto reconnect;
                }
                // The extensions offered inside TLS are those that count.
                keywords.RemoveAll();
                if (Command("EHLO %s", heloName) < 0) goto abort;
                code = ReadReply(&keywords);
                if (code < 0) goto abort;
                helo = !Is2xx(code);
                m_pipelining = !helo && Offers(keywords, "PIPELINING");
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

mail:
    {
        const bool pipelined = m_pipelining && m_recipients.count <= kPipelinedRecipientsMax;
        const bool reset = m_resetPending;
        m_resetPending = false;
        const char* sender = m_mailFrom.CStr();
        FString_G address;
        // RSET clears whatever the next hop still holds of the last mail;
        // without pipelining its reply comes before MAIL FROM is sent.
        bool written = !reset || QueueCommand("RSET") == 0;
        if (reset && !pipelined) written = written && m_connection->FlushWriteBuffer() >= 0 && ReadReply(nullptr) == 250;
        written = written && QueueCommand(sender[0] == '<' ? "MAIL FROM:%s" : "MAIL FROM:<%s>", sender) == 0;
        for (const CMyStringListT::Node* node = m_recipients.head; pipelined && node != nullptr; node = node->next) {
            TrimEnvelopeAddress(node->Text(), address);
            written = written && QueueCommand("RCPT TO:<%s>", address.CStr()) == 0;
        }
        written = written && (!pipelined || QueueCommand("DATA") == 0) && m_connection->FlushWriteBuffer() >= 0;
        if (reset && pipelined && written) written = ReadReply(nullptr) == 250;
        if (reset && !written) {
            // The next hop closed the idle connection: the mail goes out on a
            // new one.
            m_connection->EndSsl();
            m_connection->Close();
            goto reconnect;
        }
        if (!written) goto abort;
        code = ReadReply(nullptr);
        if (code < 0) goto abort;
        const i32 mailCode = code;
        // The reply that decides a refusal is the one its error names: MAIL
        // FROM's, else the last RCPT TO's (pipelined, later replies follow).
        FString_G decisive;
        decisive.AssignFString(m_error);
        u32 accepted = 0;
        for (const CMyStringListT::Node* node = m_recipients.head; node != nullptr; node = node->next) {
            Touch();
            if (!pipelined) {
                if (mailCode != 250) break;
                TrimEnvelopeAddress(node->Text(), address);
                if (Command("RCPT TO:<%s>", address.CStr()) < 0) goto abort;
            }
            code = ReadReply(nullptr);
            if (code < 0) goto abort;
            // After a refused MAIL FROM the RCPT replies say nothing of the
            // recipients.
            if (mailCode == 250) {
                TakeRecipientReply(code, node->Text(), result, &accepted);
                decisive.AssignFString(m_error);
            }
        }
        const bool dataSent = pipelined || (mailCode == 250 && accepted != 0);
        if (!pipelined && dataSent && Command("DATA") < 0) goto abort;
        if (dataSent) {
            code = ReadReply(nullptr);
            if (code < 0) goto abort;
        }
        const i32 dataCode = dataSent ? code : 0;
        if (dataCode == 354 && (mailCode != 250 || accepted == 0)) {
            // DATA was taken although nothing is to go: an empty message ends
            // it, which the server refuses for want of recipients.
            if (Command(".") < 0 || ReadReply(nullptr) < 0) goto abort;
        }
        if (mailCode != 250 || accepted == 0) m_error.AssignFString(decisive);
        if (mailCode != 250) {
            m_replyCode = static_cast<u32>(mailCode);
            outcome = kRejected;
            goto quit;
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
        if (dataCode != 354) {
            m_replyCode = static_cast<u32>(dataCode);
            outcome = kRejected;
            goto quit;
        }
    }
    if (!SendMessageBody()) goto abort;
    code = ReadReply(nullptr);
    if (code < 0) goto abort;
    m_replyCode = static_cast<u32>(code);
    outcome = code == 250 ? kDelivered : kRejected;
    if (outcome == kDelivered) {
        // The connection stays open for the next mail to this host.
        m_connection->SetStopEvent(nullptr);
        KeepIdleSenderConnection(key.CStr(), m_connection, m_pipelining);
        m_connection = new CSslConnection(CMyStream::kReadBuffer | CMyStream::kWriteBuffer);
        m_connection->SetStopEvent(GetStopEvent());
        return outcome;
    }

quit:
    if (Command("QUIT") < 0) goto abort;
    m_connection->EndSsl();
    m_connection->Close();
    return outcome;

refuse:
    LogPrintf(LOGT_INFO, "%s", m_error.CStr());
    return kNoConnection;

abort:
    m_error.AssignCStr(" ... session aborted");
    m_connection->EndSsl();
    m_connection->Close();
    return kAborted;
}
