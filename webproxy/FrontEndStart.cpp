// The start of a connection from a firewall front end: its first "$ISAINFO"
// line announces the client, the server and the front end's return path, or
// offers the connection as the upstream connection of another one.

#include <string.h>

#include "net/httpproto/LogSafeText.h"
#include "net/socket/FNetwork.h"
#include "webproxy/FrontEndAddresses.h"
#include "webproxy/FrontEndPairing.h"
#include "webproxy/FrontEndWords.h"
#include "webproxy/HTTPgw.h"

namespace {

// How long a secondary connection is offered, and how long a primary waits
// for it.
constexpr u32 kPairingTimeoutMs = 30000;

// The connection set-up hands "$ISAINFO" connections to StartFrontEnd.
struct Registration {
    Registration() {
        HTTPgw::frontEndStart = [](HTTPgw& gateway, FNetwork& server) { return gateway.StartFrontEnd(server); };
    }
};

Registration g_registration;

}  // namespace

bool HTTPgw::FromListedFrontEnd() const {
    return SettingListsPeer(Snapshot(), kFrontEndAddressesKey, m_connection->clientSocket->GetPeer());
}

void HTTPgw::RefuseFrontEndLine(const char* status, const char* reason) {
    FNetwork* client = m_connection->clientSocket;
    requestLog.clientProtocol = kLogProtoHttp;
    requestLog.SetResultText(reason);
    FString_G text;
    text.Format("%s.", reason);
    try {
        WriteSimpleAnswer(status, text.CStr(), true);
    } catch (const FX_NetworkError&) {
        // The front end is gone; the access-log line follows all the same.
    }
    requestLog.ClientCountersAtEnd(client->GetBytesReceived() - m_connection->reader.GetUnread(),
                                   client->GetBytesSent());
    requestLog.WriteAccessLogLine();
}

i32 HTTPgw::StartFrontEnd(FNetwork& serverSocket) {
    FNetwork* client = m_connection->clientSocket;
    ConnectionInfo& info = m_connection->info;
    // A NUL byte would cut the line short and drop the words behind it
    // unseen: such a line is refused whole.
    char* end = nullptr;
    char* line = m_connection->reader.ReadUntilChar('\n', &end);
    const bool holdsNul = memchr(line, 0, static_cast<size_t>(end - line)) != nullptr;
    line = m_connection->reader.ReadUntilChar('\n');
    requestLog.requestLine.AssignCStr(line);

    if (!FromListedFrontEnd()) {
        // Only a listed front end may announce clients, servers and policy
        // names: from anyone else the line is a malformed request.
        FString_G peer = client->GetPeer().ToString();
        Log("In-band line from %s refused: not a listed front end", peer.CStr());
        RefuseFrontEndLine("400 Bad Request", "In-band line from an address that is not a front end");
        return kFrontEndEnd;
    }
    if (holdsNul) {
        Log("In-band line refused: it holds a NUL byte");
        RefuseFrontEndLine("400 Bad Request", "In-band line with a NUL byte");
        return kFrontEndEnd;
    }

    ComputeTimeouts(kFrontEndTimeouts);
    if (IsEnabled()) {
        FString_G safe;
        AppendLogSafeCStr(safe, line);
        Log("%s", safe.CStr());
    }
    ParseFrontEndParameters(info, line);

    if (info.mode == kModeSecondary) {
        const u32 peer = client->GetPeer().GetIPv4();
        const u16 peerPort = client->GetPeer().GetPort();
        const u16 localPort = client->GetLocal().GetPort();
        if (!PushSecondaryConnection(FrontEndPairKey(peer, peerPort, localPort), kPairingTimeoutMs, *client))
            Log("vx.push %08x:%04x:%04x timed out", peer, peerPort, localPort);
        return kFrontEndEnd;
    }

    if (info.frontEndPort == 0) {
        info.mode = kModeTransparent;
        info.modeName.AssignCStr("isa-tproxy_snat");
        client->SetReceiveTimeout(GetTimeout(kSessionIdle));
        return kFrontEndRequests;
    }

    if (info.frontEndSecondPort != 0) {
        const u64 key = FrontEndPairKey(info.frontEndIPv4, info.frontEndPort, info.frontEndSecondPort);
        if (!FetchSecondaryConnection(key, kPairingTimeoutMs, serverSocket)) {
            Log("vx.fetch %08x:%04x:%04x timed out", info.frontEndIPv4, info.frontEndPort, info.frontEndSecondPort);
            return kFrontEndEnd;
        }
        info.mode = kModeSpoofing;
        info.modeName.AssignCStr("isa-tproxy");
        FString_G server = info.serverAddress.ToString();
        Log("Redirecting transparent connect to %s:%d", server.CStr(), info.serverAddress.GetPort());
        client->SetReceiveTimeout(GetTimeout(kSessionIdle));
        ownUpstreamWanted = true;
        return kFrontEndRequests;
    }

    info.mode = kModeSpoofing;
    info.modeName.AssignCStr("isa-tproxy");
    return kFrontEndConnect;
}
