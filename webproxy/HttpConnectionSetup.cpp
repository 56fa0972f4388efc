// The HTTP gateway's connection set-up: explicit, front-end or redirected
// connection, and for a redirected one the connect to its destination and
// the detection of its protocol.
//
// The first bytes of a redirected connection come from a client on the
// network: they are only looked at (at most the line reader's 16384 bytes),
// never consumed here, and then either served as HTTP or relayed unread.

#include <arpa/inet.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <memory>

#include "access/acl/AccessControlContext.h"
#include "config/ConfigSnapshot.h"
#include "core/winport/ThreadClock.h"
#include "net/client/ClientRecord.h"
#include "net/httpproto/HeaderEnd.h"
#include "net/httpproto/HttpTables.h"
#include "net/socket/AddressScope.h"
#include "net/socket/FNetwork.h"
#include "net/socket/FNetworkSet.h"
#include "net/socket/NetEnvironment.h"
#include "service/listen/AcceptedSession.h"
#include "service/log/FZvLogD.h"
#include "service/log/RefusalLog.h"
#include "service/stats/ConnectionStats.h"
#include "service/upstream/HTTPclient.h"
#include "webproxy/HTTPgw.h"
#include "webproxy/HttpConnectionSetup.h"
#include "webproxy/HttpTunnelTarget.h"

namespace {

std::atomic<u32> g_spoofingOffClient{0};

// Service number of the HTTP proxy in the connection statistics.
constexpr u32 kStatsServiceHttp = 80;

bool IsTextByte(u8 c) { return c >= 0x20 ? c != 0x7F : (c == '\t' || c == '\r'); }

}  // namespace

HTTPgw::FrontEndStartFn HTTPgw::frontEndStart = nullptr;

u32 HTTPgw::GetSpoofingOffClient() { return g_spoofingOffClient.load(std::memory_order_relaxed); }

void HTTPgw::SetSpoofingOffClient(u32 address) { g_spoofingOffClient.store(address, std::memory_order_relaxed); }

bool IsHttpRequestLine(const char* line, u32 length) {
    return length > 11 && strncasecmp(line + length - 8, "http/1.", 7) == 0;
}

bool FirstLineIsHttp(FReadBuffer& reader) {
    u32 checked = 0;
    for (;;) {
        const u8* bytes = reader.PeekBuffered();
        const u32 count = reader.GetBuffered();
        for (; checked < count; ++checked) {
            const u8 c = bytes[checked];
            if (c == '\n') {
                u32 length = checked;
                if (length != 0 && bytes[length - 1] == '\r') --length;
                return IsHttpRequestLine(reinterpret_cast<const char*>(bytes), length);
            }
            // A binary protocol (TLS, SSH key exchange ...) is known by its
            // first bytes; waiting for a line end would stall it.
            if (!IsTextByte(c)) return false;
        }
        if (count >= FReadBuffer::kCapacity) return false;
        reader.ReadMore();
    }
}

bool HttpRequestHeaderReady(const u8* bytes, u32 count) {
    const u8* lf = static_cast<const u8*>(memchr(bytes, '\n', count));
    for (const u8* p = bytes; p < (lf != nullptr ? lf : bytes + count); ++p)
        if (!IsTextByte(*p)) return true;
    if (lf == nullptr) return false;
    u32 length = static_cast<u32>(lf - bytes);
    if (length != 0 && bytes[length - 1] == '\r') --length;
    if (!IsHttpRequestLine(reinterpret_cast<const char*>(bytes), length)) return true;
    return FindHeaderEnd(bytes, count, 0) != nullptr;
}

bool HTTPgw::SetupConnection(FNetwork& server) {
    FNetwork* client = m_connection->clientSocket;
    FReadBuffer& reader = m_connection->reader;
    ConnectionInfo& info = m_connection->info;
    client->SetReceiveTimeout(m_timeouts[kProtocolDetect]);
    forwardedConnection = 0;
    if (requestLog.IsWebApi() != 0) {
        // The web API speaks HTTPS only, with the "webapi" identity of the
        // configuration's certificate store. A failed handshake throws.
        ConfigSnapshot* snapshot = Snapshot();
        CCertificateStore* store = snapshot != nullptr ? snapshot->certificates : nullptr;
        SSL_CTX* context = store != nullptr ? store->GetWebApiContext() : nullptr;
        if (context == nullptr) {
            Log("No web API certificate: connection closed");
            return false;
        }
        // The handshake as a whole has a short deadline of its own (the
        // request header's when that is shorter): a client that trickles
        // its bytes, or reads none, holds a handshake's place only briefly.
        const u32 limit = m_timeouts[kRequestHeader] < kWebApiHandshakeMs ? m_timeouts[kRequestHeader]
                                                                           : kWebApiHandshakeMs;
        const u64 deadline = GetTickCount64() + limit;
        client->SetReceiveDeadline(deadline);
        client->SetSendDeadline(deadline);
        try {
            client->SslAccept(context);
        } catch (...) {
            client->SetReceiveDeadline(0);
            client->SetSendDeadline(0);
            throw;
        }
        client->SetReceiveDeadline(0);
        client->SetSendDeadline(0);
        if (!m_connection->WebApiHandshakeDone()) {
            client->SetAbortiveClose();
            return false;
        }
    }
    ConnectionStats::Record(kStatsServiceHttp, htons(client->GetLocal().GetPort()));
    info.SetClientFromSocket(*client);

    const FSockAddr& destination = client->GetOriginalDestination();
    if (!destination.IsEmpty()) {
        info.SetServerAddress(destination);
        info.mode = kModeTransparent;
        info.modeName.SetCStr("tproxy_snat");
        if (TransparentModeFor(static_cast<u32>(GetTproxyVersion()), info.clientAddress.GetIPv4(),
                               GetSpoofingOffClient()) == kModeSpoofing) {
            info.mode = kModeSpoofing;
            info.modeName.SetCStr("tproxy");
        }
    }

    if (info.serverAddress.IsEmpty()) {
        // An explicit or a front-end connection: the first line tells.
        char* end = nullptr;
        const char* line = reader.ReadUntilChar('\n', &end);
        if (end - line >= 8 && strncasecmp(line, "$ISAINFO", 8) == 0 && frontEndStart != nullptr) {
            const i32 start = frontEndStart(*this, server);
            if (start == kFrontEndEnd) return false;
            if (start == kFrontEndRequests) return true;
        }
        if (info.serverAddress.IsEmpty()) {
            client->SetReceiveTimeout(m_timeouts[kSessionIdle]);
            return true;
        }
    }

    // A redirected connection (or a front end's) goes to its destination.
    Log("Redirecting transparent connect to %s:%d", info.serverAddress.ToString().CStr(),
        info.serverAddress.GetPort());
    const FSockAddr target = RedirectTarget();
    // A destination that is the gateway itself would loop back into the
    // proxy: refused before any connection opens.
    if (target.SameBytes(info.serverAddress) && IsProxyOwnAddress(target, client->GetLocal())) {
        Log("Transparent connection to the gateway's own address %s refused", target.ToString().CStr());
        client->SetAbortiveClose();
        closeAfterRequest = 1;
        return false;
    }

    // HTTP clients, and those of most other protocols, speak first: their
    // first line decides before any connection to the destination opens, so
    // that what the rules refuse never reaches it. A front end's connection
    // goes to the front end itself and is made at once.
    const bool plainRedirect = info.frontEndIPv4 == 0;
    bool clientFirst = false;
    if (plainRedirect) {
        // The listener may have waited that long for the client already.
        const AcceptedSession* holder = m_connection->holder;
        const u32 wait = holder != nullptr && holder->silenceWaited != 0 ? 0
                         : m_timeouts[kProtocolDetect] < kClientFirstMs ? m_timeouts[kProtocolDetect]
                                                                        : kClientFirstMs;
        clientFirst = reader.GetUnread() != 0 || client->WaitReady(wait, FNetwork::Direction::kRead) ==
                                                       FNetwork::kWaitReady;
    }
    // A destination on this host is not connected to for a silent client
    // unless its tunnel rule opens it: only what the client then sends can
    // open it, judged as a request or a tunnel.
    if (!clientFirst && plainRedirect && RedirectDestinationClosed() && !TunnelRuleOpensDestination()) {
        if (client->WaitReady(m_timeouts[kProtocolDetect], FNetwork::Direction::kRead) != FNetwork::kWaitReady)
            return false;
        clientFirst = true;
    }
    bool serverFirst = false;
    if (!clientFirst) {
        // A silent client may be waiting for a server that greets first.
        if (plainRedirect) {
            ConnectRedirected(server);
        } else {
            // The front end's return path: when it cannot be reached, the
            // front end is told so and the access log says why.
            try {
                ConnectRedirected(server);
            } catch (const FX_NetworkError&) {
                Log("Front-end return path %s:%d not reachable", RedirectTarget().ToString().CStr(),
                    RedirectTarget().GetPort());
                RefuseFrontEndLine("502 Bad Gateway", "The front end's return path cannot be reached");
                return false;
            }
        }
        if (reader.GetUnread() == 0 &&
            client->WaitReady(0, FNetwork::Direction::kRead) != FNetwork::kWaitReady) {
            FNetworkSet set;
            set.Add(client);
            set.Add(&server);
            const i32 state = set.Wait(m_timeouts[kProtocolDetect]);
            set.Remove(&server);
            set.Remove(client);
            // Nothing from either side: the connection ends without a word.
            if (state == FNetwork::kWaitTimeout || state == FNetwork::kWaitError) return false;
            serverFirst = client->WaitReady(0, FNetwork::Direction::kRead) != FNetwork::kWaitReady;
        }
    }
    if (!serverFirst && FirstLineIsHttp(reader)) {
        client->SetReceiveTimeout(m_timeouts[kSessionIdle]);
        if (!plainRedirect) {
            ownUpstreamWanted = true;
            return true;
        }
        // The requests are decided first; the connection of their own is
        // made when one is forwarded. One made for a client that was slow
        // to speak has carried nothing and is dropped.
        server.Close();
        connectOnRequest = true;
        return true;
    }

    // Any other protocol is relayed as a tunnel when the rules let the
    // client through.
    const i32 verdict = EvaluateRedirectTunnel();
    const bool refused = verdict == kAskLockPage || verdict == kVerdictDeny;
    if (refused || !OpensRedirectDestination(FindTunnelTargetPermission(m_accessControl, request))) {
        Log("Transparent connection to %s:%d refused (%d)", info.serverAddress.ToString().CStr(),
            info.serverAddress.GetPort(), verdict);
        if (!refused) LogRedirectRefusal();
        client->SetAbortiveClose();
        closeAfterRequest = 1;
        return false;
    }
    // A client that spoke first reaches the destination only now.
    if (!server.IsOpen()) ConnectRedirected(server);
    requestLog.clientProtocol = kLogProtoTcpTunnel;
    requestLog.hostName.AssignFString(request.host);
    SwitchCounter(m_counters[2]);
    RelayTunnel(server);
    return false;
}

FSockAddr HTTPgw::RedirectTarget() {
    const ConnectionInfo& info = m_connection->info;
    FSockAddr target = info.serverAddress;
    if (info.mode == kModeSpoofing && info.frontEndIPv4 != 0) {
        target = m_connection->clientSocket->GetPeer();
        target.SetPort(info.frontEndPort);
    }
    return target;
}

i32 HTTPgw::EvaluateRedirectTunnel() {
    const ConnectionInfo& info = m_connection->info;
    request.protocol = kProtoTcpTunnel;
    request.host.AssignFString(info.serverAddress.ToString());
    request.port = info.serverAddress.GetPort();
    m_accessControl.request = &request;
    if (ClientRecord* record = m_connection->GetClientRecord()) LockPageSession::Check(record->lockPage, m_accessControl);
    return m_accessControl.Evaluate();
}

bool HTTPgw::TunnelRuleOpensDestination() {
    AccessControlContext::LookAhead keep(m_accessControl);
    EvaluateRedirectTunnel();
    return OpensRedirectDestination(FindTunnelTargetPermission(m_accessControl, request));
}

bool HTTPgw::RedirectDestinationClosed() const {
    // A listed front end names the destination of its own clients and is
    // connected on its return path, not at that destination.
    const ConnectionInfo& info = m_connection->info;
    return info.frontEndIPv4 == 0 && !redirectDestinationOpened && IsGatewayLocalAddress(info.serverAddress);
}

bool HTTPgw::OpensRedirectDestination(const TunnelTargetPermission& permission) {
    // Each request is judged by its own rule: an earlier request's opening
    // does not carry over.
    const ConnectionInfo& info = m_connection->info;
    const bool opens =
        permission.privateTarget || info.frontEndIPv4 != 0 || !IsGatewayLocalAddress(info.serverAddress);
    if (opens) redirectDestinationOpened = true;
    return opens;
}

void HTTPgw::LogRedirectRefusal() {
    const ConnectionInfo& info = m_connection->info;
    FString_G client = info.clientAddress.ToString();
    FString_G destination = info.serverAddress.ToString();
    LogTargetRefusal(g_zvlogProxy, "HTTP proxy: %s refused transparent destination %s:%u: %s", client.CStr(),
                     destination.CStr(), static_cast<unsigned>(info.serverAddress.GetPort()), kLocalTargetRefusal);
}

void HTTPgw::ConnectRedirected(FNetwork& server) {
    const ConnectionInfo& info = m_connection->info;
    const FSockAddr target = RedirectTarget();
    // The client's choice of destination never reaches this host on its own.
    if (RedirectDestinationClosed()) {
        LogRedirectRefusal();
        throw FX_NetworkError(this, "access denied to private/local network");
    }
    // Only the spoofing mode connects from the client's address; the
    // address translation mode connects from the proxy's own.
    const FSockAddr* source = info.mode == kModeSpoofing ? &info.clientAddress : nullptr;
    if (target.IsIPv6())
        server.ConnectAddress6(target, source, false);
    else
        server.ConnectAddress(target, source, false);
}

HTTPclient* HTTPgw::OpenOwnUpstream() {
    if (upstreamClient != nullptr || !connectOnRequest) return upstreamClient;
    // On the heap, as the socket object is large; the client takes it over.
    std::unique_ptr<FNetwork> server(new FNetwork());
    ConnectRedirected(*server);
    upstreamClient = new HTTPclient(kProtoHttp, request, &m_connection->info, *server);
    return upstreamClient;
}
