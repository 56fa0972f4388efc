#pragma once
// SMTPgw: one session of the transparent SMTP proxy. The server is the
// redirected destination or SMTP_SERVER; the dialogue is relayed while the
// envelope (MAIL FROM, RCPT TO) is followed, the message after DATA is
// held until its ".", scanned outbound and then sent to the server as the
// scan left it. The server's offers that would let a message or the
// session pass by the scan (STARTTLS, TLS, CHUNKING, BINARYMIME) and
// PIPELINING are taken out of its EHLO answer, the last line included;
// STARTTLS and BDAT are refused. A command is forwarded once the one before
// is answered, so that every reply is read as the reply of its own command
// (the DATA reply included), also when the client sends several at once.
// A lone CR or LF in the message data ends the session with 554 (a server
// that ends lines there would read a second, unscanned mail out of it); a
// command line holding a CR is refused.

#include "mailproxy/frame/MailSessionGW.h"

class SMTPgw : public MailSessionGW {
public:
    static void SessionEntry(AcceptedSession* accepted);

    explicit SMTPgw(connection* session);

    void Serve() override;
    bool OnServerPiece(MailLinePiece& piece) override;
    bool OnClientPiece(MailLinePiece& piece) override;
    bool HoldClient() const override { return captureState == kAwaitStatus || awaitedAnswer != kAnswerNone; }

    const char* NoFileLine() const override { return "451 4.3.0 Proxy cannot hold the message now, try again later"; }
    const char* ScanFailedLine() const override {
        return "451 4.3.0 Proxy cannot scan the message now, try again later";
    }

private:
    bool ClientCommand(MailLinePiece& piece);
    bool EndOfData();
    // One line of the EHLO answer: hidden offers dropped, the line before
    // a hidden last line sent as the last one.
    void EhloAnswerLine(const char* line);
    void FlushHeldEhloLine(bool last);

    // The reply line being read: its code, and whether it ends the reply.
    u32 m_replyCode = 0;
    bool m_replyEnds = true;
    bool m_ehloAnswer = false;
    bool m_ehloFirstLine = false;  // the next line of the EHLO answer is its first
    bool m_authExchange = false;
    FString_G m_heldEhloLine;
};

// True for a "250-WORD..." or "250 WORD..." line (after the first line of
// an EHLO answer) whose word is none of the offers the proxy passes on.
bool IsHiddenEhloOffer(const char* line);
