// The FTP proxy's session: its entry, the gateway object, the greeting and
// the USER and PASS steps of the dialogue.

#include "webproxy/FTPgw.h"
#include "service/upstream/GatewaySessionRun.h"

#include <arpa/inet.h>
#include <stdarg.h>
#include <string.h>

#include "net/httpproto/HttpText.h"
#include "net/socket/NetEnvironment.h"
#include "scan/pipeline/Cache.h"
#include "service/listen/AcceptedSession.h"
#include "service/listen/SessionDescriptors.h"
#include "service/stats/ConnectionStats.h"
#include "service/upstream/FTPclient.h"
#include "service/upstream/ProtoClientMgr.h"
#include "webproxy/FTPgwText.h"
#include "webproxy/HTTPgw.h"

namespace {

// The service number of FTP sessions in the connection statistics.
constexpr u32 kFtpStatsService = 21;

// The pool the download pipeline takes its clients from, so that a login
// made here is reused by the transfers.
ProtoClientMgr* ClientPool() {
    Cache* cache = GetServiceCache();
    // Null while there is no cache; TakeClient turns that into a network error.
    return cache != nullptr ? cache->GetClientPool() : nullptr;
}

}  // namespace

// --- Session entry ---

void FTPgw::Session(AcceptedSession* session) {
    RunGatewaySession<connection, FTPgw>(session, [](connection* client, FTPgw** gateway) {
        // The gateway's wait set and its upstream client's are charged to
        // the client before they are made.
        if (!TakeSessionDescriptors(client->holder, kFtpSessionPlaces)) {
            static const char kRefused[] = "421 Too many connections, try again later.\r\n";
            // No gateway exists yet, so the refusal goes straight to the socket; the -1 keeps the
            // string's terminating NUL off the wire.
            client->clientSocket->Write(reinterpret_cast<const u8*>(kRefused), sizeof kRefused - 1);
            return;
        }
        *gateway = new FTPgw(client, &ConnectionStats::Counters().ftpActive);
        (*gateway)->RunSession();
    });
}

// The base is constructed before info and reader, so what it gets here is only the address of an
// object that does not live yet.
FTPgw::connection::connection(AcceptedSession* holder)
    : ProtoGW::connection(holder, &info, "ftp"), reader(&holder->socket) {}

// --- Gateway object ---

FTPgw::FTPgw(connection* session, u32* counter) : ProtoGW(session), activeCounter(counter), m_connection(session) {
    waitSet.Add(session->clientSocket);
    ResetData();
    m_accessControl.connection = session->connectionInfo;
    accessControl = &m_accessControl;
}

// heldCounter is non-null only while an increment is outstanding. RunSession clears it on its
// normal way out, so the count drops here only when that was not reached, and never twice.
FTPgw::~FTPgw() {
    delete upstream;
    upstream = nullptr;
    if (heldCounter != nullptr) {
        ConnectionStats::Decrement(*heldCounter);
        heldCounter = nullptr;
    }
    ResetData();
    if (waitSet.Contains(m_connection->clientSocket)) waitSet.Remove(m_connection->clientSocket);
}

bool FTPgw::InModeTwo() const { return m_connection->info.mode == kModeSpoofing; }

void FTPgw::Log(const char* fmt, ...) {
    if (!m_log.IsEnabled()) return;
    va_list args;
    va_start(args, fmt);
    m_log.LogV(fmt, args);
    va_end(args);
}

void FTPgw::SplitCommand(const char* line, FString& command, FString& argument) {
    // The masked copy is for the log alone; the split below works on the raw line, since PASS
    // needs the real password.
    if (m_log.IsEnabled()) {
        FString_G safe;
        FTPgwLogSafeLine(line, safe);
        Log("<< '%s'", safe.CStr());
    }
    FTPgwSplitCommand(line, command, argument);
}

void FTPgw::Reply(u32 code, const char* text) {
    FString_G lines;
    FTPgwFormatReply(code, text, lines);
    if (lines.Length() == 0) return;
    if (m_log.IsEnabled()) {
        // One log line per reply line, without its CR LF.
        const char* pos = reinterpret_cast<const char*>(lines.CStr());
        // Relies on each formatted line ending in CR LF, so that strstr finds an end. For "220
        // Hi\r\n" the end is at offset 6: six characters are logged and pos moves to 8, the NUL
        // that stops the loop.
        while (*pos != '\0') {
            const char* end = strstr(pos, "\r\n");
            FString_G one;
            one.Assign(pos, static_cast<u32>(end - pos));
            Log(">> '%s'", one.CStr());
            pos = end + 2;
        }
    }
    FNetwork* client = m_connection->clientSocket;
    // A failed write becomes an exception, so the steps of the dialogue need no check after each
    // reply; RunSession catches it.
    if (!client->Write(lines.Data(), lines.Length())) throw FX_NetworkError(client, "Connection closed on send");
}

char* FTPgw::ReadLine() { return m_connection->reader.ReadUntilChar('\n'); }

// --- The dialogue ---

void FTPgw::RunSession() {
    request.protocol = 1;
    if (activeCounter != nullptr) {
        ConnectionStats::Increment(*activeCounter);
        heldCounter = activeCounter;
    }
    FNetwork* client = m_connection->clientSocket;
    Log("Thread started");
    ConnectionStats::Record(kFtpStatsService, htons(client->GetLocal().GetPort()));
    try {
        Reply(220, "ZORVEK Kestrane FTP-Gateway ready.");
        // The && chain is the order of the login: PASS is read only after an accepted USER, and
        // commands only after both. A "quit" in either step returns false and skips the rest.
        if (UserStep() && PassStep()) CommandLoop();
    } catch (const FX_NetworkError&) {
        Log("Connection error.");
    }
    // Reached after a quit and after a network error alike. The rename is ended while the upstream
    // client still exists; the destructor deletes that client later.
    EndRename();
    ResetData();
    Log("Thread exited");
    if (heldCounter != nullptr) {
        ConnectionStats::Decrement(*heldCounter);
        heldCounter = nullptr;
    }
}

bool FTPgw::UserStep() {
    ConnectionInfo& info = m_connection->info;
    FNetwork* client = m_connection->clientSocket;
    FString_G command, argument;
    // A non-empty request.user means an accepted login name, so each path that refuses one has to
    // empty it again before the next round.
    while (request.user.IsEmpty()) {
        char* line = ReadLine();
        // Runs for each line until the server address is known. Once a front end or a redirection
        // has supplied it, later lines skip this block, and a "$" line is then an ordinary
        // command.
        if (info.serverAddress.IsEmpty()) {
            if (line[0] == '$') {
                if (!TakeFrontEndLine(line)) {
                    Log("Front-end line from an unlisted address refused");
                    Reply(530, "Invalid USER-command or parameter.");
                    continue;
                }
                // The "$" line only describes the connection; the client's first command is the
                // line after it.
                line = ReadLine();
            } else if (!client->GetOriginalDestination().IsEmpty()) {
                info.SetServerAddress(client->GetOriginalDestination());
                info.mode = kModeTransparent;
            }
            // An address supplied by the front end is kept. This has to come before the mode is
            // chosen, which compares the client's address.
            if (info.clientAddress.IsEmpty()) info.SetClientFromSocket(*client);
            // Transparent is only provisional here: it stays for facility version 0 or the
            // spoofing-off client, and any other client gets kModeSpoofing, which gives the
            // session its own upstream client in PassStep.
            if (info.mode == kModeTransparent)
                info.mode = TransparentModeFor(static_cast<u32>(GetTproxyVersion()), info.clientAddress.GetIPv4(),
                                               HTTPgw::GetSpoofingOffClient());
        }
        SplitCommand(line, command, argument);
        if (command.Equals("quit")) {
            Reply(221, "ZORVEK Kestrane FTP-Gateway closing connection.");
            return false;
        }
        if (command.Equals("user") && argument.Length() != 0) {
            // With a known server the whole argument is the user name, even if it contains "@".
            // Otherwise "bob@host:2121" is split into user "bob", host "host" and port 2121.
            if (!info.serverAddress.IsEmpty()) {
                request.user.AssignFString(argument);
                request.host.AssignFString(info.serverAddress.ToString());
                request.port = info.serverAddress.GetPort();
            } else {
                // A password inside the user name is not used: only PASS
                // supplies one.
                FString_G source;
                source.AssignFString(argument);
                // The target is matched and reached in its normalised form;
                // a port or host that cannot be read is no target.
                if (!SplitUserInfoHostPort(source, request.user, request.password, request.host, request.port) ||
                    !NormalizeUrlHost(request.host))
                    request.host.Empty();
            }
            // PassStep loops only while the password is empty, so one left here would skip the
            // PASS command altogether.
            request.password.Empty();
            if (request.port == 0) request.port = 21;
            if (request.user.Length() != 0 && request.host.Length() != 0) {
                FString_G refusal;
                if (CheckAccess(refusal)) {
                    Reply(331, "USER accepted, enter Site-Password:");
                    // Leaves the loop directly, past the 530 reply at its end.
                    break;
                }
                // Without this the loop condition would take the refused name for an accepted one
                // and go on to the password.
                request.user.Empty();
                request.host.Empty();
                Reply(530, refusal.CStr());
                continue;
            }
            request.user.Empty();
            request.host.Empty();
        }
        Reply(530, "Invalid USER-command or parameter.");
    }
    return true;
}

bool FTPgw::PassStep() {
    FString_G command, argument;
    while (request.password.IsEmpty()) {
        char* line = ReadLine();
        SplitCommand(line, command, argument);
        if (command.Equals("quit")) {
            Reply(221, "ZORVEK Kestrane FTP-Gateway closing connection.");
            return false;
        }
        // An empty password is refused too, since the loop could not tell it from a missing one.
        if (!command.Equals("pass") || argument.Length() == 0) {
            Reply(530, "Invalid PASS-command or parameter.");
            continue;
        }
        request.password.AssignFString(argument);
        // A failed connection or login upstream is thrown: it ends the
        // session like any network error.
        if (InModeTwo()) {
            // This client is kept for the whole session: TakeClient returns it from now on, and
            // the destructor deletes it.
            upstream = new FTPclient(0, request, m_connection->connectionInfo);
            workingDirectory.AssignFString(upstream->GetHomeDirectory());
        } else {
            FTPclient* client = TakeClient();
            workingDirectory.AssignFString(client->GetHomeDirectory());
            // The home directory is copied before this call because the client belongs to the pool
            // again afterwards.
            GiveBack(client, false);
        }
        homeDirectory.AssignFString(workingDirectory);
        Reply(230, "Password accepted, logged in.");
    }
    return true;
}

FTPclient* FTPgw::TakeClient() {
    // Callers need not know the mode: the session's own client comes first, and GiveBack ignores
    // it.
    if (upstream != nullptr) return upstream;
    ProtoClientMgr* pool = ClientPool();
    if (pool == nullptr) throw FX_NetworkError(m_connection->clientSocket, "No upstream client pool");
    ProtoClient* client = pool->getClient(request, m_connection->connectionInfo, true);
    if (!client->IsFtp()) {
        // Returned as invalid before the throw, since no caller would get the pointer to release
        // it. The type check also has to precede the static_cast below.
        pool->releaseClient(client, true);
        throw FX_NetworkError(m_connection->clientSocket, "No FTP client for the request");
    }
    return static_cast<FTPclient*>(client);
}

void FTPgw::GiveBack(FTPclient* client, bool invalid) {
    // Null and the session's own client are accepted and left alone, so a caller can pair this
    // with TakeClient in either mode.
    if (client == nullptr || client == upstream) return;
    ClientPool()->releaseClient(client, invalid);
}
