#pragma once
// NNTPgw: one session of the news proxy. The server is the redirected
// destination or NNTP_SERVER; the dialogue is relayed, ARTICLE answers are
// held, scanned and sent as "220", the article and "."; posted articles
// pass unscanned (the proxy only follows them so that their lines are not
// taken for commands). BODY is refused while virus scanning is on: a body
// without its header cannot be scanned as the mail it belongs to.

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
    bool HoldClient() const override { return captureState != kRelay && captureState != kPosting; }

    bool StatusAccepts(const char* line) const override;
    void FinalStatus(u64 size, FString& out) const override;
    const char* FirstKeepAlive() const override { return "220"; }
    const char* NoFileLine() const override { return "503 Proxy cannot hold the article now, try again later"; }
    const char* ScanFailedLine() const override { return "503 Proxy cannot scan the article now, try again later"; }

private:
    bool ScanningOn() const;
};

// The leading decimal number of line (0 when it has none).
u32 LeadingNumber(const char* line);
