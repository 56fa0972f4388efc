#include "mailproxy/imap/IMAPgw.h"

#include <strings.h>

#include <cstring>

#include "config/ConfigSnapshot.h"
#include "core/errors/FX_NetworkError.h"
#include "core/winport/ThreadClock.h"
#include "mailproxy/gateway/CWriteStreamFNetwork.h"
#include "mailproxy/gateway/MailServerList.h"
#include "mailproxy/imap/ImapText.h"
#include "mailproxy/pop3/POP3gw.h"
#include "net/httpproto/HttpText.h"
#include "service/stats/ConnectionStats.h"
#include "smtp/settings/MailScanSettings.h"

namespace {

constexpr u16 kImapPort = 143;
constexpr u32 kTail = 64;  // bytes of a long line held back for its literal
constexpr u32 kMaxProbeHeader = 65536;
const char kProbeTag[] = "qwemimeqwe";

const char* const kStatusWords[] = {"OK", "NO", "BAD", "BYE"};

// Appends text as an IMAP quoted string.
void AppendQuoted(FString& out, const FString& text) {
    out.AppendChar('"');
    for (u32 i = 0; i < text.Length(); i++) {
        const u8 c = text.Data()[i];
        if (c == '"' || c == '\\') out.AppendChar('\\');
        out.AppendChar(c);
    }
    out.AppendChar('"');
}

// Reads an astring (atom or quoted string with escapes) from text at *pos;
// false when there is none.
bool ReadAString(const char* text, u32* pos, FString& out) {
    out.Empty();
    u32 i = *pos;
    while (text[i] == ' ') i++;
    if (text[i] == '\0') return false;
    if (text[i] == '"') {
        for (i++; text[i] != '"'; i++) {
            if (text[i] == '\0') return false;
            if (text[i] == '\\' && text[i + 1] != '\0') i++;
            out.AppendChar(static_cast<u8>(text[i]));
        }
        i++;
    } else {
        const u32 start = i;
        while (text[i] != ' ' && text[i] != '\0') i++;
        out.Assign(text + start, i - start);
    }
    *pos = i;
    return true;
}

bool WordIs(const char* text, u32 length, const FString& word) {
    return word.Length() > 0 && length > word.Length() && text[word.Length()] == ' ' &&
           memcmp(text, word.Data(), word.Length()) == 0;
}

}  // namespace

void IMAPgw::SessionEntry(AcceptedSession* accepted) { RunMailSession<IMAPgw>(accepted, "imap"); }

IMAPgw::IMAPgw(connection* session)
    : MailSessionGW(session, kMailProtoImap, "IMAPgw", &ConnectionStats::Counters().imapActive) {}

IMAPgw::~IMAPgw() = default;

void IMAPgw::Serve() {
    StartSession("imap_proxy", kImapPort);
    if (Login()) RelayLoop();
}

bool IMAPgw::ScanningOn() const {
    return scanSettings == nullptr || scanSettings->virusFilter != 0 || scanSettings->attachmentFilter != 0;
}

bool IMAPgw::HideCapabilities(const char* line, u32 length, FString& out) const {
    // While the proxy scans only what it can scan is offered.
    return ScanningOn() ? ImapScanningCapabilities(line, length, out) : ImapHideCapabilities(line, length, out);
}

// --- Protocol lines of the proxy's own ---

void IMAPgw::SendTagged(const FString& tag, const char* text) {
    FString_G line;
    if (tag.IsEmpty()) {
        line.AssignCStr("*");
    } else {
        line.Assign(tag.Data(), tag.Length());
    }
    if (text[0] != '\0') {
        line.AppendChar(' ');
        line.AppendCString(text);
    }
    SendToClient(line.CStr());
}

void IMAPgw::SendStatus(int kind, const FString& tag, const char* text) {
    FString_G line;
    line.Format("%s %s", kStatusWords[kind], text);
    SendTagged(tag, line.CStr());
}

bool IMAPgw::ReadClientLine(FString& line) {
    MailLinePiece piece = ReadMailPiece(mailSession->reader, &clientMidLine);
    if (piece.complete) {
        line.Assign(piece.text, piece.length);
        return true;
    }
    // Too long for any command before login: its start (the tag) is kept,
    // the rest read and dropped.
    line.Assign(piece.text, piece.length < 64 ? piece.length : 64);
    while (!piece.complete) piece = ReadMailPiece(mailSession->reader, &clientMidLine);
    return false;
}

// --- Before login ---

bool IMAPgw::Login() {
    if (TakeRedirectedDestination()) {
        if (!ConnectToServer()) return false;
        // The client waits for the server's greeting, which must come
        // within the response time-out.
        AwaitAnswer(kAnswerLine);
        return true;
    }
    const FString_G none;
    SendStatus(0, none, "ZORVEK Kestrane IMAP-Proxy ready.");
    for (;;) {
        FString_G text;
        const bool whole = ReadClientLine(text);
        const char* line = text.CStr();
        ImapCommand command;
        ImapSplitCommand(line, command);
        FString_G safe;
        MaskSecretLine(line, safe);
        Log("cmd '%s'", safe.CStr());
        if (!whole) {
            SendStatus(2, command.tag, "Unknown command");
            continue;
        }
        if (command.command.Equals("LOGOUT")) {
            SendStatus(3, none, "proxy logging out");
            SendStatus(0, command.tag, "LOGOUT completed");
            return false;
        }
        if (command.command.Equals("CAPABILITY")) {
            SendTagged(none, "CAPABILITY IMAP4rev1 AUTH=PLAIN");
            SendStatus(0, command.tag, "CAPABILITY completed");
            continue;
        }
        if (command.command.Equals("NOOP")) {
            SendStatus(0, command.tag, "NOOP completed");
            continue;
        }
        const bool login = command.command.Equals("LOGIN");
        if ((!login && !command.command.Equals("AUTHENTICATE")) || command.arguments.IsEmpty()) {
            SendStatus(2, command.tag, "Unknown command");
            continue;
        }
        FString user;  // SplitUserHashServer gives its parts from the session's pool
        FString_G password;
        if (login) {
            u32 pos = 0;
            const char* arguments = command.arguments.CStr();
            if (!ReadAString(arguments, &pos, user) || !ReadAString(arguments, &pos, password)) {
                SendStatus(2, command.tag, "Unknown command");
                continue;
            }
        } else {
            FString_G mechanism = ImapGetWord(command.arguments.CStr(), 0);
            mechanism.MakeUpper();
            if (!mechanism.Equals("PLAIN")) {
                SendStatus(1, command.tag, "Authentication method not supported.");
                continue;
            }
            SendToClient("+");
            FString_G decoded;
            const bool whole = ReadClientLine(decoded);
            Log("cmd '****'");
            const bool base64 = whole && decoded.DecodeBase64();
            const u32 nul1 = base64 ? decoded.FindChar(0, 0) : FString::kNotFound;
            const u32 nul2 = nul1 != FString::kNotFound ? decoded.FindChar(nul1 + 1, 0) : FString::kNotFound;
            if (nul2 == FString::kNotFound) {
                SendStatus(2, command.tag, "Invalid authentication argument.");
                continue;
            }
            user.Assign(decoded.Data() + nul1 + 1, nul2 - nul1 - 1);
            password.Assign(decoded.Data() + nul2 + 1, decoded.Length() - nul2 - 1);
        }
        return LoginUpstream(command, user, password);
    }
}

bool IMAPgw::LoginUpstream(const ImapCommand& command, FString& login, FString& password) {
    SplitUserHashServer(login, request.user, request.host, request.port);
    const bool configured = request.host.IsEmpty();
    if (configured) {
        request.host.AssignCStr(proxySection->GetString("IMAP_SERVER", ""));
        request.port = static_cast<u16>(proxySection->GetInt("IMAP_SERVER_PORT", 0));
    }
    if (request.host.IsEmpty()) {
        SendStatus(2, command.tag, "No target IMAP server.");
        Log("IMAP target server not defined in username or default setting.");
        return false;
    }
    if (request.port == 0) request.port = kImapPort;
    FString_G host;
    host.AssignFString(request.host);
    const u16 port = request.port;
    FString_G user;
    user.AssignFString(request.user);
    // A server the client names must be on the allowed list when there is
    // one; where it may lead, MailServerScope says.
    const char* allowed = proxySection->GetString("ALLOWED_SERVERS", "");
    const MailServerListing listing = FindMailServerListing(allowed, host.CStr(), port, kImapPort);
    if (!configured && allowed[0] != '\0' && listing == MailServerListing::kNotListed) {
        Log("IMAP target server '%s:%u' is not allowed", host.CStr(), static_cast<unsigned>(port));
        SendStatus(1, command.tag, "Target server not allowed.");
        return false;
    }
    serverScope = MailServerScope(configured, listing, host.CStr());
    if (!ConnectToServer()) {
        Log("connect to '%s:%u' failed: %s", host.CStr(), static_cast<unsigned>(port), connectError.CStr());
        SendStatus(1, command.tag, "Can't connect to target server.");
        return false;
    }
    // Greeting and login answer together get one response time-out: a
    // silent or dribbling server cannot keep the client waiting longer.
    server.SetReceiveDeadline(GetTickCount64() + server.GetReceiveTimeout());
    ReadServerLine();  // the server's greeting: not the client's business
    // Quoted, so that a password with blanks or quotes stays one argument.
    FString_G line;
    line.Assign(command.tag.Data(), command.tag.Length());
    line.AppendCString(" LOGIN ");
    AppendQuoted(line, user);
    line.AppendChar(' ');
    AppendQuoted(line, password);
    SendToServer(line.CStr(), true);
    // Untagged lines before the answer, then the answer, go to the client.
    for (;;) {
        char* answer = ReadServerLine();
        FString_G shown;
        SendToClient(HideCapabilities(answer, static_cast<u32>(strlen(answer)), shown) ? shown.CStr() : answer);
        if (WordIs(answer, static_cast<u32>(strlen(answer)), command.tag)) {
            server.SetReceiveDeadline(0);
            return true;
        }
    }
}

// --- Client side of the relay ---

bool IMAPgw::OnClientPiece(MailLinePiece& piece) {
    if (piece.atStart) {
        clientLine.Empty();
        clientStreaming = false;
    }
    if (clientDiscarding) {
        // The rest of a refused command: only its end is looked at, for
        // another literal.
        clientLine.Append(piece.text, piece.length);
        if (clientLine.Length() > kTail) clientLine.CutLeft(clientLine.Length() - kTail);
        if (piece.complete) DropRefusedRest(clientLine.CStr(), clientLine.Length());
        return true;
    }
    if (clientStreaming) {
        // The held-back end of a long line goes with the next piece.
        clientLine.Append(piece.text, piece.length);
        if (!piece.complete) {
            const u32 send = clientLine.Length() - kTail;
            server.Write(clientLine.Data(), send);
            clientLine.CutLeft(send);
            return true;
        }
        return ClientLine(clientLine.CStr(), clientLine.Length(), true);
    }
    clientLine.Append(piece.text, piece.length);
    if (piece.complete) return ClientLine(clientLine.CStr(), clientLine.Length(), false);
    // A long line: a FETCH is held whole (its items come last), anything
    // else streams once its command is known.
    ImapCommand command;
    FString_G head;
    head.Assign(clientLine.Data(), clientLine.Length() < 64 ? clientLine.Length() : 64);
    ImapSplitCommand(head.CStr(), command);
    const bool fetch = !clientContinues && (command.command.Equals("FETCH") || command.command.Equals("UID"));
    if (fetch && clientLine.Length() <= kMaxFetchLine) return true;
    if (fetch) {
        while (!piece.complete) piece = ReadMailPiece(mailSession->reader, &clientMidLine);
        SendStatus(2, command.tag, "Command line too long.");
        return true;
    }
    if (!clientContinues && saslTag.IsEmpty() && RefuseUnknown(command)) {
        // The rest of the line is read and dropped; its end may announce
        // a literal sent at once.
        clientDiscarding = true;
        return true;
    }
    Log("cmd '%.64s...' (long line)", head.CStr());
    if (!clientContinues) literalTag.Assign(command.tag.Data(), command.tag.Length());
    clientStreaming = true;
    const u32 send = clientLine.Length() - kTail;
    server.Write(clientLine.Data(), send);
    clientLine.CutLeft(send);
    return true;
}

bool IMAPgw::ClientLine(const char* text, u32 length, bool headSent) {
    if (headSent || clientContinues) {
        // The rest of a command after a literal or a long line.
        clientContinues = false;
        if (!headSent) Log("cmd (continued)");
        FString_G copy;
        u32 sent = length;
        const char* form = ServerForm(text, &sent, copy);
        server.Write(form, sent);
        server.Write("\r\n", 2);
        ClientLiteral(text, length, literalTag);
        return true;
    }
    if (!saslTag.IsEmpty()) {
        // An answer of an AUTHENTICATE dialogue (transparent mode).
        Log("cmd '****'");
        server.Write(text, length);
        server.Write("\r\n", 2);
        return true;
    }
    if (!idleTag.IsEmpty() && length == 4 && strncasecmp(text, "DONE", 4) == 0) {
        // The end of an IDLE: no command of its own.
        Log("cmd '%s'", text);
        SendToServer(text);
        return true;
    }
    ImapCommand command;
    ImapSplitCommand(text, command);
    FString_G safe;
    MaskSecretLine(text, safe);
    Log("cmd '%s'", safe.CStr());
    if (RefuseUnknown(command)) {
        DropRefusedRest(text, length);
        return true;
    }
    // UID FETCH: the word is matched in any case.
    bool fetch = command.command.Equals("FETCH");
    if (command.command.Equals("UID")) {
        FString_G word = ImapGetWord(command.arguments.CStr(), 0);
        word.MakeUpper();
        fetch = word.Equals("FETCH");
    }
    if (fetch) {
        ClientFetch(command, text);
        return true;
    }
    // TLS or compression with the server would hide the mail from the
    // scanner: the proxy refuses them itself (and hides them in the
    // server's capability lists).
    if (command.command.Equals("STARTTLS") || command.command.Equals("COMPRESS")) {
        FString_G refusal;
        refusal.Format("%s not available through the proxy.", command.command.CStr());
        SendStatus(2, command.tag, refusal.CStr());
        return true;
    }
    if (command.command.Equals("LOGOUT")) {
        relayState = kLoggingOut;
        logoutTag.Assign(command.tag.Data(), command.tag.Length());
    } else if (command.command.Equals("AUTHENTICATE")) {
        saslTag.Assign(command.tag.Data(), command.tag.Length());
    } else if (command.command.Equals("IDLE")) {
        idleTag.Assign(command.tag.Data(), command.tag.Length());
    } else if (command.command.Equals("APPEND")) {
        Log("retrieving mail");
    }
    FString_G copy;
    u32 sent = length;
    const char* form = ServerForm(text, &sent, copy);
    SendToServer(form, false, sent);
    ClientLiteral(text, length, command.tag);
    return true;
}

void IMAPgw::ClientFetch(ImapCommand& command, const char* line) {
    savedTag.Assign(command.tag.Data(), command.tag.Length());
    ImapFetchItems items;
    ImapParseFetchItems(command.arguments.CStr(), items);
    if (items.partial) {
        SendStatus(1, command.tag, "Mail chunk downloading not allowed.");
        return;
    }
    if (items.unscannable && ScanningOn()) {
        SendStatus(1, command.tag, "Fetching message text without its header not allowed.");
        DropRefusedRest(line, static_cast<u32>(strlen(line)));
        return;
    }
    // Parts of a FETCH still under way keep what their probe found.
    if (relayState == kPlain) {
        probeParts.RemoveAll();
        deliveredBodies.RemoveAll();
        fetchFailed = false;
    }
    relayState = kFetching;
    if (items.sectionCount == 0) {
        SendToServer(line);
        ClientLiteral(line, static_cast<u32>(strlen(line)), command.tag);
        return;
    }
    // Ask for the parts' MIME headers first; the client's FETCH follows
    // when they are in.
    const bool uid = command.command.Equals("UID");
    FString_G set = ImapGetWord(command.arguments.CStr(), uid ? 1 : 0);
    FString_G probe;
    probe.Format("%s %sFETCH %s (", kProbeTag, uid ? "UID " : "", set.CStr());
    const char* sections = fetchSections.AssignFString(items.sections).CStr();
    u32 pos = 0;
    FString_G section;
    while (ReadAString(sections, &pos, section)) {
        if (probe.Data()[probe.Length() - 1] != '(') probe.AppendChar(' ');
        probe.AppendFormat("BODY.PEEK[%s.MIME]", section.CStr());
    }
    probe.AppendChar(')');
    clientFetchLine.AssignCStr(line);
    relayState = kProbing;
    SendToServer(probe.CStr());
}

void IMAPgw::ClientLiteral(const char* text, u32 length, const FString& tag) {
    u64 size;
    u32 tokenStart;
    if (!ImapTrailingLiteral(text, length, &size, &tokenStart)) return;
    literalTag.Assign(tag.Data(), tag.Length());
    clientContinues = true;
    literalAtOnce = text[length - 2] == '+';
    if (literalAtOnce && !ScanningOn()) {
        // LITERAL+: the bytes follow at once.
        RelayLiteral(mailSession->reader, server, size);
        return;
    }
    clientLiteral = size;
    waitContinuation = true;
}

const char* IMAPgw::ServerForm(const char* line, u32* length, FString& copy) const {
    u64 size;
    u32 tokenStart;
    if (!ScanningOn() || !ImapTrailingLiteral(line, *length, &size, &tokenStart) || line[*length - 2] != '+')
        return line;
    copy.Assign(line, *length - 2);
    copy.AppendChar('}');
    *length = copy.Length();
    return copy.CStr();
}

void IMAPgw::RelayLiteral(FReadBuffer& reader, FNetwork& socket, u64 count) {
    u8 block[65536];
    while (count > 0) {
        const u32 want = count < sizeof block ? static_cast<u32>(count) : static_cast<u32>(sizeof block);
        const u32 got = reader.Read(block, want);
        if (got == 0) throw FX_NetworkError(&socket, "Connection closed inside a literal");
        socket.Write(block, got);
        count -= got;
    }
}

bool IMAPgw::RefuseUnknown(const ImapCommand& command) {
    if (!ScanningOn() || ImapCommandKnown(command)) return false;
    Log("command refused: the proxy does not know its answers");
    SendStatus(2, command.tag, "Unknown command");
    return true;
}

// --- Server side of the relay ---

bool IMAPgw::OnServerPiece(MailLinePiece& piece) {
    if (piece.complete && awaitedAnswer == kAnswerLine) awaitedAnswer = kAnswerNone;  // the greeting
    if (piece.atStart) {
        // After a withheld literal the server's text joins its line.
        if (!serverJoining) serverLine.Empty();
        serverJoining = false;
        serverStreaming = false;
    }
    serverLine.Append(piece.text, piece.length);
    if (piece.complete) {
        return ServerLine(const_cast<char*>(serverLine.CStr()), serverLine.Length(), serverStreaming);
    }
    if (!serverStreaming) {
        if (serverLine.Length() < kMaxFetchLine) return true;
        // Too long to hold: it streams, its end held back for a literal.
        serverStreaming = true;
        if (!serverContinues) responseSeq = ImapFetchSequence(serverLine.CStr(), serverLine.Length());
        // A FETCH response would stream out before the content in it (a
        // quoted string) could be checked: the session cannot go on.
        if (responseSeq != 0 && !dropResponse && ScanningOn()) {
            throw FX_NetworkError(&server, "FETCH response line too long to check");
        }
        serverContinues = true;  // its start is out: no new response
        Log("to clt (long line)");
    }
    const u32 send = serverLine.Length() - kTail;
    if (!dropResponse) mailSession->clientSocket->Write(serverLine.Data(), send);
    serverLine.CutLeft(send);
    return true;
}

bool IMAPgw::ServerLine(char* text, u32 length, bool headSent) {
    const bool newResponse = !serverContinues && !headSent;
    u64 size;
    u32 tokenStart;
    // A response whose grammar has no literal (a tagged or untagged status,
    // a continuation request) carries no content past the scan: a literal a
    // server sends in one is withheld, NIL stands in its place, and the
    // server's text after it joins the line, which is then read as one.
    if (newResponse && ScanningOn() && ImapStatusResponse(text, length) &&
        ImapTrailingLiteral(text, length, &size, &tokenStart)) {
        Log("literal in a status response withheld");
        DiscardLiteral(serverReader, server, size);
        if (tokenStart > 0 && text[tokenStart - 1] == '~') tokenStart--;
        serverLine.CutRight(serverLine.Length() - tokenStart);
        serverLine.AppendCString("NIL");
        serverJoining = true;
        return true;
    }
    serverContinues = false;
    if (newResponse) {
        FString_G shown;
        if (HideCapabilities(text, length, shown)) {
            serverLine.AssignFString(shown);
            text = const_cast<char*>(serverLine.CStr());
            length = serverLine.Length();
        }
        dropResponse = false;
        responseSeq = ImapFetchSequence(text, length);
        if (relayState == kProbing) {
            if (length > sizeof kProbeTag && memcmp(text, kProbeTag, sizeof kProbeTag - 1) == 0 &&
                text[sizeof kProbeTag - 1] == ' ') {
                Log("probe done");
                relayState = kFetching;
                SendToServer(clientFetchLine.CStr());
                ClientLiteral(clientFetchLine.CStr(), clientFetchLine.Length(), savedTag);
                return true;
            }
            // The probe's own answers never reach the client.
            dropResponse = responseSeq != 0 && strstr(text, ".MIME]") != nullptr;
        }
        if (WordIs(text, length, saslTag)) saslTag.Empty();
        if (WordIs(text, length, idleTag)) idleTag.Empty();
        if (waitContinuation && text[0] == '+') {
            // The client that sent its literal at once asked for nothing.
            if (!literalAtOnce) SendToClient(text);
            waitContinuation = false;
            RelayLiteral(mailSession->reader, server, clientLiteral);
            clientLiteral = 0;
            return true;
        }
        if (waitContinuation && WordIs(text, length, literalTag)) {
            // The server refused the literal: the client sends none, or
            // sent it at once; then it is dropped with the rest of its
            // command, which the server never got.
            waitContinuation = false;
            clientContinues = false;
            if (literalAtOnce) {
                Log("literal of a refused command dropped");
                DiscardLiteral(mailSession->reader, *mailSession->clientSocket, clientLiteral);
                clientDiscarding = true;
                clientLine.Empty();
            }
            clientLiteral = 0;
        }
        if (relayState == kFetching && WordIs(text, length, savedTag)) {
            relayState = kPlain;
            if (fetchFailed) {
                fetchFailed = false;
                SendStatus(1, savedTag, "[UNAVAILABLE] The mail could not be checked; it stays on the server.");
                return true;
            }
        }
        if (relayState == kLoggingOut && WordIs(text, length, logoutTag)) {
            SendToClient(text);
            return false;
        }
    }
    // Content sent as a quoted string instead of a literal is not held
    // and scanned: it is withheld like a body that could not be checked.
    FString_G withheld;
    if (responseSeq != 0 && !dropResponse && ScanningOn() && ImapWithholdQuotedBodies(text, length, withheld)) {
        Log("quoted body content withheld");
        fetchFailed = true;
        text = const_cast<char*>(withheld.CStr());
        length = withheld.Length();
    }
    const bool literal = ImapTrailingLiteral(text, length, &size, &tokenStart);
    if (dropResponse) {
        if (literal) {
            StoreProbeAnswer(text, tokenStart, size);
            serverContinues = true;
        }
        return true;
    }
    if (!literal) {
        if (headSent) {
            mailSession->clientSocket->Write(text, length);
            mailSession->clientSocket->Write("\r\n", 2);
        } else {
            SendToClient(text);
        }
        return true;
    }
    serverContinues = true;
    FString_G section;
    const u32 item = ImapLiteralItem(text, tokenStart, section);
    if (item != kImapItemOther && (item != kImapItemUnscannable || ScanningOn())) {
        CaptureBody(text, tokenStart, size, item, section);
        return true;
    }
    if (headSent) {
        mailSession->clientSocket->Write(text, length);
        mailSession->clientSocket->Write("\r\n", 2);
    } else {
        SendToClient(text);
    }
    RelayLiteral(serverReader, *mailSession->clientSocket, size);
    return true;
}

void IMAPgw::DiscardLiteral(FReadBuffer& reader, FNetwork& socket, u64 size) {
    u8 block[65536];
    while (size > 0) {
        const u32 got = reader.Read(block, size < sizeof block ? static_cast<u32>(size) : sizeof block);
        if (got == 0) throw FX_NetworkError(&socket, "Connection closed inside a literal");
        size -= got;
    }
}

void IMAPgw::DropRefusedRest(const char* text, u32 length) {
    u64 size;
    u32 tokenStart;
    clientDiscarding = ImapTrailingLiteral(text, length, &size, &tokenStart) && text[length - 2] == '+';
    if (!clientDiscarding) return;
    Log("literal of a refused command dropped");
    DiscardLiteral(mailSession->reader, *mailSession->clientSocket, size);
}

void IMAPgw::StoreProbeAnswer(const char* text, u32 tokenStart, u64 size) {
    FString_G header;
    u8 block[4096];
    u64 left = size;
    while (left > 0) {
        const u32 got = serverReader.Read(block, left < sizeof block ? static_cast<u32>(left) : sizeof block);
        if (got == 0) throw FX_NetworkError(&server, "Connection closed inside a literal");
        if (header.Length() < kMaxProbeHeader) header.Append(block, got);
        left -= got;
    }
    // "BODY[1.2.MIME] {n}": the part is the text between '[' and ".MIME]".
    FString_G line;
    line.Assign(text, tokenStart);
    const u32 open = line.ReverseFindChar(line.Length() - 1, '[');
    const u32 close = line.ReverseFind(line.Length() - 1, ".MIME]", 6);
    if (open == FString::kNotFound || close == FString::kNotFound || close <= open) return;
    // The lines that say how the part is read; a header too long to hold
    // whole cannot say it, and the part is then withheld.
    FString_G reading;
    const bool typed = ImapContentHeaders(reinterpret_cast<const char*>(header.Data()), header.Length(), reading);
    FString_G entry;
    entry.Format("%u ", responseSeq);
    entry.Append(line.Data() + open + 1, close - open - 1);
    entry.AppendChar('\t');
    if (size > kMaxProbeHeader) {
        entry.AppendChar(kPartUnreadable);
    } else {
        entry.AppendChar(typed ? kPartTyped : kPartUntyped);
        entry.Append(reading.Data(), reading.Length());
    }
    probeParts.AddTail(entry.Data(), entry.Length());
    Log("part %.*s", static_cast<int>(entry.FindChar(0, '\t')), entry.CStr());
}

char IMAPgw::LookUpPart(const FString& section, FString& header) const {
    header.Empty();
    FString_G key;
    key.Format("%u ", responseSeq);
    key.Append(section.Data(), section.Length());
    key.AppendChar('\t');
    for (const CMyStringListT::Node* node = probeParts.head; node != nullptr; node = node->next) {
        const char* entry = node->Text();
        if (strncmp(entry, reinterpret_cast<const char*>(key.Data()), key.Length()) != 0) continue;
        const char* value = entry + key.Length();
        if (*value == '\0') return kPartUnreadable;
        header.AssignCStr(value + 1);
        return *value;
    }
    // No header came for it (the server named the part otherwise than the
    // probe did): nothing says how it is to be read.
    return kPartUnreadable;
}

bool IMAPgw::FirstDelivery(u32 item, const FString& section) {
    FString_G key;
    key.Format("%u %u ", responseSeq, item);
    key.Append(section.Data(), section.Length());
    for (const CMyStringListT::Node* node = deliveredBodies.head; node != nullptr; node = node->next) {
        if (strcmp(node->Text(), key.CStr()) == 0) {
            Log("a second piece of body %s withheld", key.CStr());
            return false;
        }
    }
    deliveredBodies.AddTail(key.Data(), key.Length());
    return true;
}

void IMAPgw::CaptureBody(const char* text, u32 tokenStart, u64 size, u32 item, const FString& section) {
    FString_G header;
    // Content without the header that says how to read it, decoded by the
    // server or cut to a byte range cannot be scanned: it is withheld.
    char kind = item == kImapItemSection       ? LookUpPart(section, header)
                : item == kImapItemUnscannable ? kPartUnreadable
                                               : kPartTyped;
    // A server may send the content of one item in pieces over several
    // responses of the message, which readers join: only the first is
    // scanned and goes out, later ones are withheld.
    if (kind != kPartUnreadable && !FirstDelivery(item, section)) kind = kPartUnreadable;
    Log("retrieving mail");
    bool held = kind != kPartUnreadable && BeginCapture();
    // A part is held behind its reading header lines, so that it is opened
    // as the mail it belongs to opens it. A part without a Content-Type is
    // text/plain, or message/rfc822 in a digest: it is read as a message,
    // which scans it as text too when it is none.
    u64 headerLength = 0;
    if (held && item == kImapItemSection) {
        FString_G lead;
        lead.AssignCStr("MIME-Version: 1.0\r\n");
        lead.Append(header.Data(), header.Length());
        if (kind == kPartUntyped) lead.AppendCString("Content-Type: message/rfc822\r\n");
        lead.AppendCString("\r\n");
        headerLength = lead.Length();
        held = mailBuffer.Write(lead.Data(), lead.Length()) == lead.Length();
    }
    u8 block[65536];
    u64 left = size;
    while (left > 0) {
        const u32 got = serverReader.Read(block, left < sizeof block ? static_cast<u32>(left) : sizeof block);
        if (got == 0) throw FX_NetworkError(&server, "Connection closed inside a literal");
        if (held && mailBuffer.Write(block, got) != got) held = false;
        left -= got;
    }
    if (held) held = mailBuffer.Flush() >= 0;
    u64 offset = 0;
    u64 length = 0;
    if (held) {
        if (item == kImapItemMessage) {
            held = scan_mail(0);
            length = mailBuffer.GetSize();
        } else {
            held = ScanHeldPart(headerLength, &offset, &length);
        }
    }
    FString_G line;
    line.Assign(text, tokenStart);
    if (!held) {
        // Nothing unchecked reaches the client: the body is withheld and
        // the FETCH ends in NO; the mail stays on the server.
        Log("mail not checked: body withheld");
        fetchFailed = true;
        DropCapture();
        // The rest of the server's line follows on the same line (a
        // literal8 loses its "~").
        if (tokenStart > 0 && text[tokenStart - 1] == '~') line.Assign(text, tokenStart - 1);
        line.AppendCString("NIL");
        Log("to clt '%s'", line.CStr());
        mailSession->clientSocket->Write(line.Data(), line.Length());
        return;
    }
    line.AppendFormat("{%llu}", static_cast<unsigned long long>(length));
    SendToClient(line.CStr());
    SendHeldBody(offset, length);
    DropCapture();
}

void IMAPgw::SendHeldBody(u64 offset, u64 size) {
    if (mailBuffer.Seek(offset, 0) != offset) throw FX_NetworkError(mailSession->clientSocket, "Held mail unreadable");
    CWriteStreamFNetwork out(mailSession->clientSocket, 65536);
    u8 block[65536];
    u64 left = size;
    while (left > 0) {
        const u32 got = mailBuffer.Read(block, left < sizeof block ? static_cast<u32>(left) : sizeof block);
        // A short file would leave the client counting bytes that never
        // come: the session cannot go on.
        if (got == 0 || got == 0xFFFFFFFFu) throw FX_NetworkError(mailSession->clientSocket, "Held mail unreadable");
        out.Write(block, got);
        left -= got;
    }
    out.Flush();
}
