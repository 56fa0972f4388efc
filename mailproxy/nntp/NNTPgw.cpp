#include "mailproxy/nntp/NNTPgw.h"

#include <cstring>

#include "core/text/TextMatch.h"
#include "service/stats/ConnectionStats.h"
#include "smtp/settings/MailScanSettings.h"

namespace {

constexpr u16 kNntpPort = 119;

}  // namespace

u32 LeadingNumber(const char* line) {
    u32 value = 0;
    for (const char* p = line; *p >= '0' && *p <= '9' && value < 100000; p++) value = value * 10 + static_cast<u32>(*p - '0');
    return value;
}

void NNTPgw::SessionEntry(AcceptedSession* accepted) { RunMailSession<NNTPgw>(accepted, "nntp"); }

NNTPgw::NNTPgw(connection* session)
    : MailSessionGW(session, kMailProtoNntp, "NNTPgw", &ConnectionStats::Counters().nntpActive) {}

bool NNTPgw::StatusAccepts(const char* line) const { return LeadingNumber(line) == 220; }

void NNTPgw::FinalStatus(u64 size, FString& out) const {
    (void)size;
    out.AssignCStr("220");
}

bool NNTPgw::ScanningOn() const { return scanSettings == nullptr || scanSettings->virusFilter != 0; }

void NNTPgw::Serve() {
    StartSession("nntp_proxy", 119);
    if (ConnectRedirectedOrConfigured("NNTP", kNntpPort)) RelayLoop();
}

bool NNTPgw::OnServerPiece(MailLinePiece& piece) {
    // While the reader posts, the server has nothing to say until its
    // answer to the article.
    if (captureState == kPosting) return true;
    return RetrievalServerPiece(piece);
}

bool NNTPgw::OnClientPiece(MailLinePiece& piece) {
    if (captureState == kPosting) {
        SendPieceTo(server, piece, "to srv");
        if (piece.Is(".")) captureState = kRelay;
        return true;
    }
    char start[12] = {};
    if (piece.atStart) memcpy(start, piece.text, piece.length < 11 ? piece.length : 11);
    static const char* const kCommands[] = {"ARTICLE", "POST", "QUIT", "BODY", nullptr};
    const int command = piece.atStart ? IndexOfKeywordPrefix(start, kCommands) : -1;
    if (command == 3 && ScanningOn()) {
        Log("BODY refused while scanning is on");
        SendToClient("503 BODY is not available through the scanning proxy, use ARTICLE");
        return true;
    }
    SendPieceTo(server, piece, "to srv");
    switch (command) {
        case 0: StartRetrieval(); break;
        case 1: {
            const char* answer = ReadServerLine();
            SendToClient(answer);
            if (LeadingNumber(answer) == 340) {
                Log("sending mail");
                captureState = kPosting;
            }
            break;
        }
        case 2: SendToClient(ReadServerLine()); return false;
        default: break;
    }
    return true;
}
