#include "mailproxy/nntp/NNTPgw.h"

#include <strings.h>

#include <cstring>

#include "core/text/TextMatch.h"
#include "service/stats/ConnectionStats.h"
#include "smtp/settings/MailScanSettings.h"

namespace {

constexpr u16 kNntpPort = 119;

// Client commands the relay follows.
enum : int {
    kNntpOther,
    kNntpArticle,
    kNntpPost,
    kNntpIhave,
    kNntpQuit,
    kNntpBody,
    kNntpStartTls,
    kNntpCompress,
    kNntpListGroup,
    kNntpCapabilities,
    kNntpAuthInfo,
    kNntpHead,
    kNntpXhdr,
    kNntpSaslResponse,
};

}  // namespace

int NntpCommand(const char* text, u32 length) {
    // The first word, after any blanks, in any case: servers read " body 1"
    // and "BODY\t1" as BODY.
    char word[16];
    MailCommandWord(text, length, word, sizeof word);
    static const char* const kCommands[] = {"ARTICLE",  "POST",      "IHAVE",    "QUIT",         "BODY",
                                            "STARTTLS", "COMPRESS",  "LISTGROUP", "CAPABILITIES", "AUTHINFO",
                                            "HEAD",     "XHDR",      nullptr};
    for (int i = 0; kCommands[i] != nullptr; i++) {
        if (strcasecmp(word, kCommands[i]) == 0) return i + 1;
    }
    return kNntpOther;
}

bool NntpArticleAnswerArmed(int command, u32 code, bool scanning) {
    if (!scanning) return true;
    switch (code) {
        case 220: return false;  // ARTICLE answers are taken by the retrieval
        case 221: return command == kNntpHead || command == kNntpXhdr;
        case 222: return false;  // BODY is refused while scanning is on
        default: return true;
    }
}

namespace {

// A line of a CAPABILITIES list that offers what the proxy does not pass
// on: only the capabilities whose commands it reads stay (an allow-list);
// TLS, compression, streaming feeds and anything it does not know go.
bool IsHiddenCapability(const char* line) {
    if (strcmp(line, ".") == 0) return false;
    static const char* const kKnown[] = {"VERSION", "READER", "MODE-READER", "POST", "IHAVE", "LIST", "OVER", "HDR",
                                         "NEWNEWS", "AUTHINFO", "SASL", "IMPLEMENTATION"};
    const size_t length = strcspn(line, " \t");
    for (const char* known : kKnown)
        if (length == strlen(known) && strncasecmp(line, known, length) == 0) return false;
    return true;
}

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

// The reader gets the server's own status line, with the article's number
// and message-id that readers take from it.
void NNTPgw::FinalStatus(u64 size, FString& out) const {
    (void)size;
    out.AssignFString(acceptedStatus);
}

bool NNTPgw::ScanningOn() const { return scanSettings == nullptr || scanSettings->virusFilter != 0; }

bool NntpBlockAnswer(u32 code, bool listGroup) {
    switch (code) {
        case 100:  // HELP
        case 101:  // CAPABILITIES
        case 215:  // LIST
        case 220:  // ARTICLE
        case 221:  // HEAD, XHDR
        case 222:  // BODY
        case 224:  // OVER, XOVER
        case 225:  // HDR
        case 230:  // NEWNEWS
        case 231:  // NEWGROUPS
        case 282:  // XGTITLE
            return true;
        case 211: return listGroup;
        default: return false;
    }
}

void NNTPgw::Serve() {
    StartSession("nntp_proxy", 119);
    if (!ConnectRedirectedOrConfigured("NNTP", kNntpPort)) return;
    AwaitAnswer(kAnswerLine);  // the greeting
    RelayLoop();
}

namespace {

// The commands the relay knows the answers of (RFC 3977, 4643, the common
// extensions of 2980 it reads); any other one is refused.
bool NntpVerbKnown(const char* text, u32 length) {
    static const char* const kVerbs[] = {"ARTICLE", "BODY",     "HEAD",     "STAT",         "GROUP",    "LISTGROUP",
                                         "LAST",    "NEXT",     "POST",     "IHAVE",        "QUIT",     "CAPABILITIES",
                                         "MODE",    "LIST",     "NEWGROUPS", "NEWNEWS",     "OVER",     "XOVER",
                                         "HDR",     "XHDR",     "DATE",     "HELP",         "AUTHINFO", "STARTTLS",
                                         "COMPRESS", "XGTITLE", nullptr};
    return MailVerbKnown(text, length, kVerbs);
}

}  // namespace

const char* NNTPgw::Refusal(const MailLinePiece& piece) const {
    if (m_command != kNntpSaslResponse && !NntpVerbKnown(piece.text, piece.length)) return "500 Unknown command";
    switch (m_command) {
        case kNntpBody:
            return ScanningOn() ? "503 BODY is not available through the scanning proxy, use ARTICLE" : nullptr;
        case kNntpStartTls: return "502 STARTTLS not available through the proxy";
        case kNntpCompress: return "502 COMPRESS not available through the proxy";
        default: return nullptr;
    }
}

bool NNTPgw::OnServerPiece(MailLinePiece& piece) {
    // While the reader posts, the server has nothing to say until its
    // answer to the article.
    if (captureState == kPosting) return true;
    if (captureState == kAwaitStatus && piece.atStart && !StatusAccepts(piece.text) &&
        !NntpArticleAnswerArmed(kNntpArticle, LeadingNumber(piece.text), ScanningOn())) {
        // ARTICLE answered with a header or a body alone: not the article
        // the retrieval scans.
        return WithholdAnswer(piece);
    }
    if (captureState != kRelay) return RetrievalServerPiece(piece);
    if (awaitedAnswer == kAnswerNone) {
        // A news server speaks only to answer: lines after a finished
        // answer (an article behind a status line, the block of an answer
        // that carries none) would reach the client unscanned.
        if (piece.atStart) {
            Log("fr srv '%.*s' (dropped: no answer awaited)", piece.length > 80 ? 80 : static_cast<int>(piece.length),
                piece.text);
        }
        return true;
    }
    switch (awaitedAnswer) {
        case kAnswerLine:
            if (piece.atStart) {
                const u32 code = LeadingNumber(piece.text);
                if (!NntpArticleAnswerArmed(m_command, code, ScanningOn())) return WithholdAnswer(piece);
                m_saslResponse =
                    (m_command == kNntpAuthInfo || m_command == kNntpSaslResponse) && piece.complete && code == 383;
                m_articleWanted = (m_command == kNntpPost && code == 340) || (m_command == kNntpIhave && code == 335);
                FirstLinePiece(piece, NntpBlockAnswer(code, m_command == kNntpListGroup));
            } else {
                FirstLinePiece(piece, false);
            }
            if (m_articleWanted && piece.complete) {
                // The reader sends the article now.
                Log("sending mail");
                captureState = kPosting;
            }
            break;
        case kAnswerBlock:
            BlockPiece(piece);
            if (m_command == kNntpCapabilities && piece.atStart && piece.complete && IsHiddenCapability(piece.text)) {
                Log("fr srv '%s' (hidden)", piece.text);
                return true;
            }
            break;
        default: break;
    }
    SendPieceTo(*mailSession->clientSocket, piece, "to clt");
    return true;
}

bool NNTPgw::WithholdAnswer(MailLinePiece& piece) {
    Log("fr srv '%.*s' (withheld: an article answer the proxy did not ask for)",
        piece.length > 80 ? 80 : static_cast<int>(piece.length), piece.text);
    awaitedAnswer = kAnswerNone;
    SendToClient("503 Article answer of an unrecognised command withheld by the scanning proxy");
    // Its lines are dropped up to its ".".
    captureState = kDiscarding;
    return true;
}

bool NNTPgw::OnClientPiece(MailLinePiece& piece) {
    if (captureState == kPosting) {
        SendPieceTo(server, piece, "to srv");
        if (piece.Is(".")) {
            captureState = kRelay;
            AwaitAnswer(kAnswerLine);  // the server's answer to the article
        }
        return true;
    }
    if (piece.atStart) {
        m_command = m_saslResponse ? kNntpSaslResponse : NntpCommand(piece.text, piece.length);
        m_saslResponse = false;
    }
    if (RefusePiece(piece, piece.atStart ? Refusal(piece) : nullptr)) return true;
    SendPieceTo(server, piece, "to srv", m_command == kNntpSaslResponse);
    // The answer comes once the whole line is out.
    if (!piece.complete) return true;
    switch (m_command) {
        case kNntpArticle: StartRetrieval(); break;
        case kNntpQuit: SendToClient(ReadServerLine()); return false;
        default: AwaitAnswer(kAnswerLine); break;
    }
    return true;
}
