#pragma once
// NNTPgw: one session of the news proxy. The server is the redirected
// destination or NNTP_SERVER; the dialogue is relayed one command at a time
// (a command is forwarded once the one before is answered, so that every
// answer is read as the answer of its own command), ARTICLE answers are
// held, scanned and sent as the server's "220" line, the article and ".";
// posted articles (POST, IHAVE) pass unscanned (the proxy only follows
// them so that their lines are not taken for commands). BODY is refused
// while virus scanning is on: a body without its header cannot be scanned
// as the mail it belongs to. STARTTLS and COMPRESS are refused and not offered: TLS or
// compression with the server would carry articles past the scan. Commands
// are read as servers read them (blanks before and between the words, any
// case), and an article, header or body answer to a command the proxy did
// not ask it for is withheld: the client gets a 503 instead.

#include "mailproxy/frame/MailSessionGW.h"

class NNTPgw : public MailSessionGW {
public:
    // Posting: the server accepted POST and the reader sends the article.
    static constexpr int kPosting = 3;

    static void SessionEntry(AcceptedSession* accepted);

    explicit NNTPgw(connection* session);

    void Serve() override;
    bool OnServerPiece(MailLinePiece& piece) override;
    bool OnClientPiece(MailLinePiece& piece) override;
    bool HoldClient() const override {
        return (captureState != kRelay && captureState != kPosting) || awaitedAnswer != kAnswerNone;
    }

    bool StatusAccepts(const char* line) const override;
    void FinalStatus(u64 size, FString& out) const override;
    const char* FirstKeepAlive() override { return acceptedStatus.CStr(); }
    const char* NoFileLine() const override { return "503 Proxy cannot hold the article now, try again later"; }
    const char* ScanFailedLine() const override { return "503 Proxy cannot scan the article now, try again later"; }

private:
    bool ScanningOn() const;
    // The refusal of the client command that piece starts, or null when it
    // may pass.
    const char* Refusal(const MailLinePiece& piece) const;

    // Tells the client that an answer with an article, its header or its
    // body came to a command the proxy did not ask it for, and drops the
    // answer up to its ".". Takes the answer's first piece.
    bool WithholdAnswer(MailLinePiece& piece);

    // The command of the client line being read (kNntp... of NNTPgw.cpp).
    int m_command = 0;
    // The server answered an AUTHINFO SASL step with 383: the client's next
    // line is its response, not a command (and secret).
    bool m_saslResponse = false;
    // The server asked for the article of POST or IHAVE.
    bool m_articleWanted = false;
};

// True for the answer codes whose answer goes on in a dot-ended block
// (211 only as the answer to LISTGROUP).
bool NntpBlockAnswer(u32 code, bool listGroup);

// The command of a client line (length bytes) as news servers read it: its
// first word after any blanks, in any case; 0 for a command the proxy does
// not follow.
int NntpCommand(const char* text, u32 length);

// Whether an answer code may reach the client as the answer to command
// (NntpCommand's value): with scanning on, 220 (an article) only through
// the retrieval that scans it, 221 (a header) only to HEAD and XHDR, 222
// (a body) never.
bool NntpArticleAnswerArmed(int command, u32 code, bool scanning);

// The leading decimal number of line (0 when it has none).
u32 LeadingNumber(const char* line);
