#include "mailproxy/tsmtp/SMTPgw.h"

#include <cstring>
#include <strings.h>

#include "core/text/TextMatch.h"
#include "mailproxy/nntp/NNTPgw.h"
#include "mailproxy/tsmtp/MailAddressText.h"
#include "service/stats/ConnectionStats.h"

namespace {

constexpr u16 kSmtpPort = 25;
constexpr u32 kCommandCopy = 1024;
constexpr char kBareDataLineEnd[] = "554 5.6.11 Bare CR or LF in message data not allowed";
constexpr char kBareCommandCr[] = "500 5.5.2 Bare CR in command line not allowed";
constexpr char kUnexpectedData[] = "421 4.3.0 Server began message data outside DATA, closing";

}  // namespace

bool IsHiddenEhloOffer(const char* line) {
    if (strncmp(line, "250", 3) != 0 || (line[3] != '-' && line[3] != ' ')) return false;
    // Only the offers whose commands the proxy reads pass (an allow-list):
    // TLS, BDAT, pipelining, BURL (a message fetched by the server from
    // elsewhere) and any extension it does not know would pass by the scan.
    static const char* const kKnown[] = {"SIZE", "8BITMIME", "SMTPUTF8", "ENHANCEDSTATUSCODES", "AUTH", "DSN",
                                         "HELP", "VRFY", "EXPN", "ETRN", "DELIVERBY", "MT-PRIORITY", "NO-SOLICITING",
                                         "RRVS"};
    const char* word = line + 4;
    size_t length = strcspn(word, " \t=");
    for (const char* known : kKnown)
        if (length == strlen(known) && strncasecmp(word, known, length) == 0) return false;
    return true;
}

void SMTPgw::SessionEntry(AcceptedSession* accepted) { RunMailSession<SMTPgw>(accepted, "smtp"); }

SMTPgw::SMTPgw(connection* session)
    : MailSessionGW(session, kMailProtoSmtp, "SMTPgw", &ConnectionStats::Counters().smtpTransparentActive) {}

void SMTPgw::Serve() {
    StartSession("smtp_proxy", 25);
    if (!ConnectRedirectedOrConfigured("SMTP", kSmtpPort)) return;
    AwaitAnswer(kAnswerLine);  // the greeting
    RelayLoop();
}

bool SMTPgw::OnServerPiece(MailLinePiece& piece) {
    if (piece.atStart) {
        // The last line of a reply is "NNN text" or "NNN"; continuation
        // lines are "NNN-text".
        m_replyCode = LeadingNumber(piece.text);
        m_replyEnds = piece.length < 4 || piece.text[3] != '-';
    }
    if (piece.complete && m_replyEnds) {
        if (captureState == kAwaitStatus) {
            if (m_replyCode == 354) {
                captureState = kCapturing;
                ResetKeepAlive();
            } else {
                captureState = kRelay;
                DropCapture();
            }
        } else if (m_replyCode == 354 && captureState != kCapturing) {
            // The server takes message data after a command the proxy did
            // not read as DATA: what the client sends next would reach it
            // unscanned. Closing the connection makes the server drop it.
            Log("fr srv '354' after a command other than DATA (session ended)");
            SendToClient(kUnexpectedData);
            return false;
        }
        if (awaitedAnswer == kAnswerLine) awaitedAnswer = kAnswerNone;
    }
    if (!piece.atStart || !piece.complete) {
        SendPieceTo(*mailSession->clientSocket, piece, "to clt");
        return true;
    }
    const char* line = piece.text;
    if (m_authExchange && m_replyCode != 334) m_authExchange = false;
    if (m_ehloAnswer) {
        EhloAnswerLine(line);
        return true;
    }
    SendToClient(line);
    return true;
}

void SMTPgw::FlushHeldEhloLine(bool last) {
    if (m_heldEhloLine.IsEmpty()) return;
    if (last) m_heldEhloLine.Data()[3] = ' ';
    SendToClient(m_heldEhloLine.CStr());
    m_heldEhloLine.Empty();
}

void SMTPgw::EhloAnswerLine(const char* line) {
    const bool more = strncmp(line, "250-", 4) == 0;
    // The first line greets; a refusal is no list of offers.
    const bool first = m_ehloFirstLine;
    m_ehloFirstLine = false;
    if (!first && IsHiddenEhloOffer(line)) {
        Log("fr srv '%s' (hidden)", line);
        if (!more) {
            // The answer must end with a last line: the one before, or a
            // plain one when every line was hidden.
            if (m_heldEhloLine.IsEmpty()) m_heldEhloLine.AssignCStr("250 OK");
            FlushHeldEhloLine(true);
            m_ehloAnswer = false;
        }
        return;
    }
    FlushHeldEhloLine(false);
    if (more) {
        m_heldEhloLine.AssignCStr(line);
        return;
    }
    SendToClient(line);
    m_ehloAnswer = false;
}

bool SMTPgw::OnClientPiece(MailLinePiece& piece) {
    if (captureState != kCapturing) return ClientCommand(piece);
    if (piece.HasBareLineEnd()) {
        // A server that ends lines at a lone CR or LF would read the end of
        // the data (and commands after it) where the scan read message
        // lines: neither this message nor the rest of the session goes on.
        // Closing the server connection makes it drop the half message.
        Log("fr clt: bare CR or LF in message data (refused)");
        DropCapture();
        SendToClient(kBareDataLineEnd);
        return false;
    }
    if (piece.Is(".")) return EndOfData();
    if (KeepAliveDue()) {
        FString_G line;
        line.Format("X-to%u:", keepAliveCount);
        SendToServer(line.CStr());
    }
    StorePiece(piece);
    return true;
}

bool SMTPgw::EndOfData() {
    captureState = kRelay;
    mailBuffer.Flush();
    if (!scan_mail(1)) {
        // The server holds a half message: closing the connection makes it
        // drop it; the client keeps its message and tries again.
        DropCapture();
        SendToClient(ScanFailedLine());
        return false;
    }
    SendMailBuffer(server);
    SendToServer(".");
    DropCapture();
    AwaitAnswer(kAnswerLine);  // the reply to the message
    return true;
}

namespace {

// The commands the relay knows the answers of; any other one (BURL, ATRN,
// TURN, extensions it does not know) is refused.
bool SmtpVerbKnown(const char* text, u32 length) {
    static const char* const kVerbs[] = {"HELO", "EHLO", "MAIL", "RCPT", "DATA", "RSET",     "NOOP", "QUIT",
                                         "VRFY", "EXPN", "HELP", "AUTH", "ETRN", "STARTTLS", "BDAT", nullptr};
    return MailVerbKnown(text, length, kVerbs);
}

}  // namespace

bool SMTPgw::ClientCommand(MailLinePiece& piece) {
    if (memchr(piece.text, '\r', piece.length) != nullptr) {
        // The server may take the lone CR for a line end and read a second
        // command (DATA) that the proxy never saw. A whole line is refused;
        // of a long line, pieces already went to the server: the session
        // ends.
        Log("fr clt '%.80s' (refused: bare CR)", piece.atStart ? piece.text : "");
        SendToClient(kBareCommandCr);
        return piece.atStart && piece.complete;
    }
    const bool unknown = piece.atStart && !m_authExchange && !SmtpVerbKnown(piece.text, piece.length);
    if (RefusePiece(piece, unknown ? "502 5.5.1 Command not available through the proxy" : nullptr)) return true;
    if (!piece.atStart || !piece.complete) {
        // A long line: every command is answered once it is whole.
        SendPieceTo(server, piece, "to srv", m_authExchange);
        if (piece.complete) AwaitAnswer(kAnswerLine);
        return true;
    }
    // Servers read the command word past leading blanks; so does the proxy,
    // and the server gets the command as it was read.
    const char* line = piece.text;
    while (*line == ' ' || *line == '\t')
        line++;
    static const char* const kCommands[] = {"DATA", "QUIT", "RSET", "HELO", "EHLO", "MAIL FROM:", "RCPT TO:",
                                            "STARTTLS", "AUTH", "BDAT", nullptr};
    const int command = m_authExchange ? -1 : IndexOfKeywordPrefix(line, kCommands);
    if (command == 7) {
        // The offer was hidden; a client that asks anyway is refused rather
        // than let the session pass into TLS unscanned.
        Log("fr clt '%s' (refused)", line);
        SendToClient("454 4.7.0 TLS not available");
        return true;
    }
    if (command == 9) {
        // Chunks would reach the server as they come, past the scan.
        Log("fr clt '%.80s' (refused)", line);
        SendToClient("502 5.5.1 BDAT not available through the proxy");
        return true;
    }
    if (command == 0 && !BeginCapture()) {
        SendToClient(NoFileLine());
        return true;
    }
    SendToServer(line, m_authExchange);
    switch (command) {
        case 0:
            Log("retrieving mail");
            captureState = kAwaitStatus;
            break;
        case 1: SendToClient(ReadServerLine()); return false;
        case 2:
        case 3:
        case 4:
            envelope.mailFrom.Empty();
            envelope.recipients.RemoveAll();
            m_ehloAnswer = command == 4;
            m_ehloFirstLine = m_ehloAnswer;
            break;
        case 5:
        case 6: {
            char copy[kCommandCopy];
            const char* rest = line + (command == 5 ? 10 : 8);
            strncpy(copy, rest, sizeof copy - 1);
            copy[sizeof copy - 1] = '\0';
            const char* address = ExtractMailAddress(copy);
            if (command == 5) {
                envelope.mailFrom.SetCStr(address != nullptr ? address : "");
            } else if (address != nullptr) {
                envelope.recipients.AddTail(address);
            }
            break;
        }
        case 8: m_authExchange = true; break;
        default: break;
    }
    if (command != 0) AwaitAnswer(kAnswerLine);
    return true;
}
