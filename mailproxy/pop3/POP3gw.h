#pragma once
// POP3gw: one session of the POP3 proxy. Explicit mode: the client logs in
// with "USER name#server[:port]" (or the configured POP3_SERVER); the
// proxy dials the server, drops its greeting and sends "user name".
// Transparent mode: the redirected destination is the server, its greeting
// reaches the client. Then the dialogue is relayed one command at a time
// (a command is forwarded once the one before is answered, so that every
// answer is read as the answer of its own command); RETR and TOP answers
// are held, scanned and sent as the scan left them. STLS is refused: TLS
// with the server would carry the mail past the scan.
//
// Servers named in the login are checked: when ALLOWED_SERVERS lists
// servers, only those pass; where they may lead, MailServerScope says.

#include "mailproxy/frame/MailSessionGW.h"

class POP3gw : public MailSessionGW {
public:
    // The listener's session entry.
    static void SessionEntry(AcceptedSession* accepted);

    explicit POP3gw(connection* session);

    void Serve() override;
    bool OnServerPiece(MailLinePiece& piece) override;
    bool OnClientPiece(MailLinePiece& piece) override;
    bool HoldClient() const override { return captureState != kRelay || awaitedAnswer != kAnswerNone; }

    bool StatusAccepts(const char* line) const override { return line[0] == '+'; }
    void FinalStatus(u64 size, FString& out) const override;
    const char* FirstKeepAlive() override { return "+OK"; }
    const char* NoFileLine() const override { return "-ERR Proxy cannot hold the message now, try again later."; }
    const char* ScanFailedLine() const override { return "-ERR Proxy cannot scan the message now, try again later."; }

private:
    // The login step of explicit mode; false when the session is over.
    bool Login();
    // Checks and dials the server of the login form; false (the client
    // told) when refused or unreachable.
    bool ConnectLoginServer(bool configured);
    // The command of the client line being read (kPop3... of POP3gw.cpp).
    int m_command = 0;
    // The multi-line CAPA answer under way: PIPELINING and STLS are taken
    // out of it.
    bool m_capaAnswer = false;
    // The server answered an AUTH step with a challenge: the client's next
    // line is its response, not a command (and secret).
    bool m_saslResponse = false;
};
