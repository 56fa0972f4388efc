#include "mailproxy/pop3/POP3gw.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/text/TextMatch.h"
#include "net/httpproto/HttpText.h"
#include "mailproxy/gateway/MailServerList.h"
#include "service/stats/ConnectionStats.h"

namespace {

constexpr u16 kPop3Port = 110;

// Client commands the relay follows.
enum : int { kPop3Other, kPop3Retrieve, kPop3Quit, kPop3Capa, kPop3Listing, kPop3Stls, kPop3Auth, kPop3SaslResponse };

// The command of a client line (its start: at least the command word). The
// first word is read past any blanks, in any case, as servers read it: a
// server takes " RETR 1" for RETR, so the proxy must too.
int Pop3Command(const char* text, u32 length) {
    char word[8];
    const u32 end = MailCommandWord(text, length, word, sizeof word);
    static const char* const kCommands[] = {"RETR", "TOP", "QUIT", "CAPA", "LIST", "UIDL", "LANG", "STLS", "AUTH", nullptr};
    static const int kKinds[] = {kPop3Retrieve, kPop3Retrieve, kPop3Quit, kPop3Capa, kPop3Listing,
                                 kPop3Listing,  kPop3Listing,  kPop3Stls, kPop3Auth};
    int index = 0;
    while (kCommands[index] != nullptr && strcasecmp(word, kCommands[index]) != 0) index++;
    if (kCommands[index] == nullptr) return kPop3Other;
    bool argument = false;
    for (u32 i = end; i < length && !argument; i++) argument = !MailCommandBlank(text[i]);
    // LIST, UIDL and LANG answer with a listing only without an argument;
    // AUTH without one lists the server's mechanisms.
    if (kKinds[index] == kPop3Listing && argument) return kPop3Other;
    if (kKinds[index] == kPop3Auth && !argument) return kPop3Listing;
    return kKinds[index];
}

// A challenge of the server in a SASL exchange: "+" alone or "+ " and text.
// A line of a CAPA answer that offers what the proxy does not pass on:
// only the capabilities whose commands it reads stay (an allow-list).
bool IsHiddenCapaLine(const char* line) {
    if (strcmp(line, ".") == 0) return false;
    static const char* const kKnown[] = {"TOP",      "USER",           "SASL",           "RESP-CODES", "LOGIN-DELAY",
                                         "EXPIRE",   "UIDL",           "IMPLEMENTATION", "AUTH-RESP-CODE", "UTF8",
                                         "LANG"};
    const size_t length = strcspn(line, " \t");
    for (const char* known : kKnown)
        if (length == strlen(known) && strncasecmp(line, known, length) == 0) return false;
    return true;
}

// The commands the relay knows the answers of (RFC 1939 and its
// extensions whose capabilities pass); any other one is refused.
bool Pop3VerbKnown(const char* text, u32 length) {
    static const char* const kVerbs[] = {"USER", "PASS", "APOP", "AUTH", "STAT", "LIST", "RETR", "DELE", "NOOP", "RSET",
                                         "QUIT", "TOP",  "UIDL", "CAPA", "STLS", "UTF8", "LANG", nullptr};
    return MailVerbKnown(text, length, kVerbs);
}

bool IsChallenge(const char* line) { return line[0] == '+' && (line[1] == '\0' || line[1] == ' '); }

// The rest of line after its first four characters and any blanks or tabs.
const char* Argument(const char* line) {
    const char* rest = line + 4;
    while (*rest == ' ' || *rest == '\t') rest++;
    return rest;
}

}  // namespace

void POP3gw::SessionEntry(AcceptedSession* accepted) { RunMailSession<POP3gw>(accepted, "pop3"); }

POP3gw::POP3gw(connection* session)
    : MailSessionGW(session, kMailProtoPop3, "POP3gw", &ConnectionStats::Counters().pop3Active) {}

void POP3gw::FinalStatus(u64 size, FString& out) const {
    out.Format("+OK %llu octets", static_cast<unsigned long long>(size));
}

void POP3gw::Serve() {
    StartSession("pop3_proxy", 110);
    if (TakeRedirectedDestination()) {
        if (!ConnectToServer()) {
            SendToClient("-ERR Can't connect to server.");
            return;
        }
    } else if (!Login()) {
        return;
    }
    // The greeting (transparent) or the answer to "user" comes first.
    AwaitAnswer(kAnswerLine);
    RelayLoop();
}

bool POP3gw::Login() {
    SendToClient("+OK ZORVEK Kestrane POP3-Proxy ready.");
    for (;;) {
        MailLinePiece piece = ReadMailPiece(mailSession->reader, &clientMidLine);
        if (!piece.complete) {
            // No command is this long: read to its end and answer.
            while (!piece.complete) piece = ReadMailPiece(mailSession->reader, &clientMidLine);
            SendToClient("-ERR Line too long.");
            continue;
        }
        const char* line = piece.text;
        if (strncasecmp(line, "quit", 4) == 0) return false;
        if (strncasecmp(line, "user", 4) != 0) {
            SendToClient("-ERR Unknown command");
            continue;
        }
        FString_G form;
        form.AssignCStr(Argument(line));
        SplitUserHashServer(form, request.user, request.host, request.port);
        bool configured = false;
        if (request.host.IsEmpty()) {
            request.host.AssignCStr(proxySection->GetString("POP3_SERVER", ""));
            request.port = static_cast<u16>(proxySection->GetInt("POP3_SERVER_PORT", 0));
            configured = true;
        }
        if (request.host.IsEmpty()) {
            SendToClient("-ERR No target POP3 server.");
            Log("POP3 target server not defined in username or default setting.");
            return false;
        }
        if (request.port == 0) request.port = kPop3Port;
        return ConnectLoginServer(configured);
    }
}

bool POP3gw::ConnectLoginServer(bool configured) {
    FString_G host;
    host.AssignFString(request.host);
    const char* allowed = proxySection->GetString("ALLOWED_SERVERS", "");
    const MailServerListing listing = FindMailServerListing(allowed, host.CStr(), request.port, kPop3Port);
    if (!configured && allowed[0] != '\0' && listing == MailServerListing::kNotListed) {
        Log("POP3 target server '%s:%u' is not allowed", host.CStr(), static_cast<unsigned>(request.port));
        SendToClient("-ERR Target server not allowed.");
        return false;
    }
    serverScope = MailServerScope(configured, listing, host.CStr());
    if (!ConnectToServer()) {
        Log("connect to '%s:%u' failed: %s", host.CStr(), static_cast<unsigned>(request.port), connectError.CStr());
        SendToClient("-ERR Can't connect to target server.");
        return false;
    }
    Log("fr srv '%s'", ReadServerLine());
    FString_G user;
    user.Format("user %s", request.user.CStr());
    SendToServer(user.CStr());
    return true;
}

bool POP3gw::OnServerPiece(MailLinePiece& piece) {
    if (captureState != kRelay) return RetrievalServerPiece(piece);
    if (awaitedAnswer == kAnswerNone) {
        // A POP3 server speaks only to answer: lines after a finished
        // answer (a message behind a one-line status) would reach the
        // client unscanned.
        if (piece.atStart) {
            Log("fr srv '%.*s' (dropped: no answer awaited)", piece.length > 80 ? 80 : static_cast<int>(piece.length),
                piece.text);
        }
        return true;
    }
    const bool wholeLine = piece.atStart && piece.complete;
    switch (awaitedAnswer) {
        case kAnswerLine:
        case kAnswerBlockIfOk:
            if (piece.atStart) {
                m_saslResponse = (m_command == kPop3Auth || m_command == kPop3SaslResponse) && piece.complete &&
                                 IsChallenge(piece.text);
            }
            FirstLinePiece(piece, awaitedAnswer == kAnswerBlockIfOk && piece.length > 0 && piece.text[0] == '+');
            break;
        case kAnswerBlock:
            BlockPiece(piece);
            // Only what the proxy reads is offered to the client: not
            // commands sent ahead of their answers, TLS with the server or
            // extensions it does not know.
            if (m_capaAnswer && wholeLine && IsHiddenCapaLine(piece.text)) {
                Log("fr srv '%s' (hidden)", piece.text);
                return true;
            }
            break;
        default: break;
    }
    if (awaitedAnswer == kAnswerNone) m_capaAnswer = false;
    SendPieceTo(*mailSession->clientSocket, piece, "to clt");
    return true;
}

bool POP3gw::OnClientPiece(MailLinePiece& piece) {
    if (piece.atStart) {
        m_command = m_saslResponse ? kPop3SaslResponse : Pop3Command(piece.text, piece.length);
        m_saslResponse = false;
    }
    const char* refusal = nullptr;
    if (m_command == kPop3Stls) {
        refusal = "-ERR STLS not available through the proxy.";
    } else if (piece.atStart && m_command != kPop3SaslResponse && !Pop3VerbKnown(piece.text, piece.length)) {
        refusal = "-ERR Unknown command";
    }
    if (RefusePiece(piece, refusal)) return true;
    SendPieceTo(server, piece, "to srv", m_command == kPop3SaslResponse);
    // The answer comes once the whole line is out.
    if (!piece.complete) return true;
    switch (m_command) {
        case kPop3Retrieve: StartRetrieval(); break;
        case kPop3Quit: SendToClient(ReadServerLine()); return false;
        case kPop3Capa:
            m_capaAnswer = true;
            AwaitAnswer(kAnswerBlockIfOk);
            break;
        case kPop3Listing: AwaitAnswer(kAnswerBlockIfOk); break;
        default: AwaitAnswer(kAnswerLine); break;
    }
    return true;
}
