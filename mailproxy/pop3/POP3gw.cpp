#include "mailproxy/pop3/POP3gw.h"

#include <cstdlib>
#include <cstring>

#include "core/text/TextMatch.h"
#include "net/httpproto/HttpText.h"
#include "service/stats/ConnectionStats.h"

namespace {

constexpr u16 kPop3Port = 110;

// The rest of line after its first four characters and any blanks or tabs.
const char* Argument(const char* line) {
    const char* rest = line + 4;
    while (*rest == ' ' || *rest == '\t') rest++;
    return rest;
}

}  // namespace

bool MailServerListed(const char* list, const char* host, u16 port) {
    if (list == nullptr || host == nullptr || host[0] == '\0') return false;
    const size_t hostLength = strlen(host);
    const char* p = list;
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t' || *p == ',') p++;
        const char* end = p;
        while (*end != '\0' && *end != ' ' && *end != '\t' && *end != ',') end++;
        const size_t length = static_cast<size_t>(end - p);
        if (length >= hostLength && strncasecmp(p, host, hostLength) == 0) {
            if (length == hostLength) return true;
            if (p[hostLength] == ':' && static_cast<u32>(atoi(p + hostLength + 1)) == port) return true;
        }
        p = end;
    }
    return false;
}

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
    RelayLoop();
}

bool POP3gw::Login() {
    SendToClient("+OK ZORVEK Kestrane POP3-Proxy ready.");
    for (;;) {
        const char* line = mailSession->reader.ReadUntilChar('\n');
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
    const bool listed = MailServerListed(allowed, host.CStr(), request.port);
    if (!configured && allowed[0] != '\0' && !listed) {
        Log("POP3 target server '%s:%u' is not allowed", host.CStr(), static_cast<unsigned>(request.port));
        SendToClient("-ERR Target server not allowed.");
        return false;
    }
    allowPrivateServer = configured || listed;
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
    if (piece.atStart && piece.complete) {
        // Commands sent ahead of their answers would upset the retrieval
        // capture: the offer of pipelining is not passed on.
        if (m_capaAnswer && strcasecmp(piece.text, "PIPELINING") == 0) {
            Log("fr srv '%s' (hidden)", piece.text);
            return true;
        }
        if (piece.Is(".")) m_capaAnswer = false;
    }
    SendPieceTo(*mailSession->clientSocket, piece, "to clt");
    return true;
}

bool POP3gw::OnClientPiece(MailLinePiece& piece) {
    SendPieceTo(server, piece, "to srv");
    if (!piece.atStart) return true;
    static const char* const kCommands[] = {"RETR", "TOP", "QUIT", "CAPA", nullptr};
    char start[8] = {};
    memcpy(start, piece.text, piece.length < 7 ? piece.length : 7);
    switch (IndexOfKeywordPrefix(start, kCommands)) {
        case 0:
        case 1: StartRetrieval(); break;
        case 2: SendToClient(ReadServerLine()); return false;
        case 3: m_capaAnswer = true; break;
        default: break;
    }
    return true;
}
