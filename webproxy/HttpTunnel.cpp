// CONNECT tunnels: the connect to the target, directly or through the
// upstream HTTPS proxy, the answer to the client and the hand-over to the
// relay.
//
// The target comes from a client and the upstream proxy's answer from the
// network: both untrusted. The target's port and address are limited
// (HttpTunnelTarget.h); the proxy's status line is capped by the line
// reader (16384 bytes).

#include <string.h>

#include <memory>

#include "access/acl/AccessControlContext.h"
#include "access/build/ResponseTextSet.h"
#include "access/urlfilter/CURLfilter.h"
#include "net/httpproto/HTTPexception.h"
#include "net/httpproto/HttpText.h"
#include "net/socket/AddressScope.h"
#include "net/socket/FNetwork.h"
#include "net/socket/FReadBuffer.h"
#include "service/upstream/UpstreamProxyHook.h"
#include "webproxy/HTTPgw.h"
#include "webproxy/HTTPresponse.h"
#include "webproxy/HttpDecision.h"
#include "webproxy/HttpRequestStages.h"
#include "webproxy/HttpTunnelTarget.h"

namespace {

[[noreturn]] void ThrowOwned(const void* source, const char* text) {
    FString* owned = new FString();
    owned->SetCStr(text);
    throw FX_NetworkError(source, owned);
}

// Reads the upstream proxy's answer to our CONNECT. Status 200: its header
// lines are dropped and whatever the proxy sent after them is appended to
// early (it belongs to the tunnel). Any other status throws.
void ReadProxyAnswer(FNetwork& proxy, FString& early, FLogInterface& log) {
    std::unique_ptr<FReadBuffer> reader(new FReadBuffer(&proxy));
    FString line;
    line.SetCStr(reader->ReadUntilChar('\n'));
    const u32 space = line.FindChar(0, ' ');
    FString version;
    version.Assign(line.Data(), space == FString::kNotFound ? line.Length() : space);
    version.MakeLower();
    try {
        ParseHttpVersion(version);
    } catch (const HTTPexception& e) {
        ThrowOwned(&proxy, e.GetText());
    }
    FString rest;
    if (space != FString::kNotFound) rest.Assign(line.Data() + space + 1, line.Length() - space - 1);
    rest.TrimLeft(' ');
    const u32 codeEnd = rest.FindChar(0, ' ');
    FString code;
    code.Assign(rest.Data(), codeEnd == FString::kNotFound ? rest.Length() : codeEnd);
    FString text;
    if (codeEnd != FString::kNotFound) text.Assign(rest.Data() + codeEnd + 1, rest.Length() - codeEnd - 1);
    text.Trim(' ');
    if (text.IsEmpty()) text.SetCStr("No Status-Message");
    log.Log("HTTPS-Proxy answered %s %s", code.CStr(), text.CStr());
    if (!(code.Length() == 3 && memcmp(code.Data(), "200", 3) == 0))
        throw FX_NetworkError(&proxy, "Connecting via upstream proxy failed");
    // The header lines up to the empty line.
    for (;;) {
        const char* header = reader->ReadUntilChar('\n');
        if (header[0] == '\0') break;
    }
    const u32 pending = reader->GetBuffered();
    if (pending != 0) early.Append(reader->Require(pending), pending);
}

// A decision that waits for the server's address (verdict -1014), and then
// perhaps for its country or continent, gets them now that the tunnel is
// connected. The block page found then, or null.
HTTPresponse* FilterTunnelServer(HTTPgw& gateway, FNetwork& server) {
    AccessControlContext& context = *gateway.accessControl;
    HTTPresponse* page = nullptr;
    if (context.verdict == kAskServerAddress) {
        gateway.SetServerAddress(server.GetPeer());
        page = gateway.FilterRequest();
    }
    if (page == nullptr && (context.verdict == kAskCountry || context.verdict == kAskContinent)) {
        gateway.SetServerAddress(server.GetPeer());
        GetCurrentUrlFilter()->Geolocate(context.countries, context.continents, server.GetPeer().GetIPv4(), 0);
        page = gateway.FilterRequest();
    }
    return page;
}

// Tells refusals of the target apart from connect failures.
bool IsTargetRefusal(const char* text) {
    static const char* const kRefusals[] = {"Connecting to this port not permitted",
                                            "Connecting to localhost not permitted",
                                            "access denied to private/local network"};
    if (text == nullptr) return false;
    for (const char* refusal : kRefusals)
        if (strcmp(text, refusal) == 0) return true;
    return false;
}

}  // namespace

i32 HTTPgw::OpenTunnel() {
    FNetwork* client = m_connection->clientSocket;
    FString_G host(request.host);
    const u16 port = request.port;
    Log("TCP-Tunnel: connecting to %s:%d...", host.CStr(), port);
    const TunnelTargetPermission permission = FindTargetPermission();
    std::unique_ptr<FNetwork> server(new FNetwork());
    // Bytes that an upstream proxy sent after its answer: the first bytes
    // of the tunnel, for the client before anything else.
    FString early;
    HTTPresponse* blockPage = nullptr;
    try {
        if (port != kTunnelDefaultPort && !permission.anyPort)
            throw FX_NetworkError(server.get(), "Connecting to this port not permitted");
        UpstreamProxyEntry proxy;
        if (LookupUpstreamProxy("https", request.host, &proxy)) {
            Log("Use HTTPS-Proxy at %s:%u", proxy.host.CStr(), static_cast<unsigned>(proxy.port));
            server->ConnectHost(proxy.host.CStr(), proxy.port);
            FString connect;
            connect.Format("CONNECT %s:%d HTTP/1.0\r\n\r\n", host.CStr(), port);
            if (!server->Write(connect.Data(), connect.Length()))
                throw FX_NetworkError(server.get(), "Connection closed on send");
            ReadProxyAnswer(*server, early, *this);
        } else {
            server->ConnectHost(host.CStr(), port, permission.privateTarget);
            if (IsProxyOwnAddress(server->GetPeer(), client->GetLocal()) ||
                server->GetLocal().SameBytes(server->GetPeer())) {
                server->Close();
                throw FX_NetworkError(server.get(), "Connecting to localhost not permitted");
            }
            blockPage = FilterTunnelServer(*this, *server);
        }
    } catch (const FX_NetworkError& e) {
        Log("TCP-Tunnel: connect failed (%s)", e.GetText());
        if (!IsTargetRefusal(e.GetText())) {
            SendTunnelFailure(e.GetText());
            throw;
        }
        // A refused target is a block: the block page with its 403, logged
        // as denied.
        HttpDecision::RecordBlock(*this, e.GetText(), "BLOCKED_URL", "Network-Filter:target-not-permitted",
                                  "target-not-permitted");
        blockPage = TemplatePage(kRespGeneric);
    }
    if (blockPage != nullptr) {
        server->Close();
        closeAfterRequest = 1;
        SendResponse(blockPage);
        delete blockPage;
        return kRequestAnsweredClose;
    }
    m_connection->info.SetServerAddress(server->GetPeer());
    Log("TCP-Tunnel: connection established");
    FString answer;
    answer.Format(
        "HTTP/%i.%i 200 Connection established\r\nPragma: no-cache\r\nContent-Type: application/octet-stream\r\n"
        "Connection: Close\r\nProxy-Connection: Close\r\n\r\n",
        httpVersion >> 8, httpVersion & 0xFF);
    WriteToClient(answer.Data(), answer.Length());
    if (!early.IsEmpty()) WriteToClient(early.Data(), early.Length());
    SwitchCounter(m_counters[2]);
    RelayTunnel(*server);
    return kRequestAnsweredClose;
}

void HTTPgw::SendTunnelFailure(const char* text) {
    FString answer;
    answer.Format(
        "HTTP/%i.%i 503 Connect to remote host failed\r\nPragma: no-cache\r\nContent-Type: text/html\r\n"
        "Connection: Close\r\nProxy-Connection: Close\r\n\r\nConnect to remote host failed: %s<BR>\n",
        httpVersion >> 8, httpVersion & 0xFF, text);
    requestLog.statusLine.SetCStr("503 Connect to remote host failed");
    // A tunnel that did not open is no allowed request.
    requestLog.SetDenyReason("Misc:Connect-failed");
    closeAfterRequest = 1;
    WriteToClient(answer.Data(), answer.Length());
}
