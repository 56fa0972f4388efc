// libFuzzer target: the input (after a first byte of flags) is what a client
// sends to the web proxy on one connection, read over a socketpair that the
// client then shuts: request lines in every form (origin, absolute, CONNECT,
// CHECKURL), header blocks with Host, credentials and forwarding headers,
// bodies by Content-Length or chunked, pipelined requests, the gateway's own
// pages on its reserved host (the TAN form, the toggle, the confirmation).
// Each request runs through the request decision as the request loop runs
// it. The configuration holds no access rules, so every request that is not
// for the gateway's own host is refused: nothing is forwarded and no tunnel
// opens. It names a trusted forwarding front end at 127.0.0.1.
//
// Flags: bit 0 makes the connection a transparent one with a destination
// (CHECKURL, requests without Host), bit 1 gives the client a record of the
// listener's client table (TAN grants, cached credentials), bit 2 makes the
// client the trusted front end (its forwarding headers count).
//
// Checks: a decided request has a path that begins with "/" and a CONNECT
// target of a host and a port; only the trusted front end's connection is
// marked forwarded; everything the client receives is a sequence of
// well-formed HTTP responses, each body as long as its framing says, and no
// more of them than requests.

#include <ctype.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>

#include "config/ConfigSnapshot.h"
#include "core/errors/FX_NetworkError.h"
#include "fuzz/HttpAnswerCheck.h"
#include "fuzz/SocketPairFeed.h"
#include "net/client/ClientRecord.h"
#include "net/httpproto/HTTPexception.h"
#include "net/httpproto/HttpTables.h"
#include "service/listen/AcceptedSession.h"
#include "webproxy/HTTPgw.h"
#include "webproxy/HttpRequestStages.h"

namespace {

// Bounds one write into the socketpair, and the answers, so that neither
// side ever waits on the other.
constexpr size_t kMaxInput = 32768;
constexpr int kSocketRoom = 1 << 20;
constexpr u32 kMaxRequests = 16;

constexpr u32 kFrontEnd = 0x7F000001;  // 127.0.0.1

// Installs, once, a configuration without access rules whose forwarding
// front end is kFrontEnd. Without rules the decision denies every request.
void InstallConfiguration() {
    static const bool installed = [] {
        ConfigSnapshot* snapshot = new ConfigSnapshot();
        snapshot->scip.enabled = 1;
        snapshot->scip.auth = 1;
        snapshot->scip.inboundIp = kFrontEnd;
        snapshot->hostName.AssignCStr("gw.test");
        snapshot->TerminateTexts();
        ConfigSnapshot::SetCurrent(snapshot);
        return true;
    }();
    (void)installed;
}

void CheckRequest(const HTTPgw& gateway, bool fromFrontEnd) {
    if (gateway.forwardedConnection != 0 && !fromFrontEnd) abort();
    const GatewayRequestInfo& request = gateway.request;
    if (request.host.IsEmpty()) return;
    if (request.path.Length() == 0 || request.path.Data()[0] != '/') abort();
    if (request.protocol == kProtoUnknown) abort();
    if (request.method == kHttpConnect && (request.protocol != kProtoTcpTunnel || request.port == 0)) abort();
}

// Serves the requests of the connection as the request loop does (the
// decision stage, the 502 of an allowed request without forwarding, the
// body dropped after an answer); stops where the loop would end the
// connection. The number of requests served.
u32 Serve(HTTPgw& gateway, HTTPgw::connection& connection, bool fromFrontEnd) {
    u32 served = 0;
    try {
        while (served < kMaxRequests) {
            gateway.requestLog.Reset();
            gateway.doneMarks = 0;
            gateway.clientQuirks = 0;
            gateway.request.headers.Clear();
            gateway.categoryNames.Empty();
            gateway.signatureName.Empty();
            char* line = connection.reader.ReadUntilChar('\n');
            ++served;
            i32 result = HTTPgw::DecideStage(gateway, line);
            CheckRequest(gateway, fromFrontEnd);
            if (result == kRequestAllowed) {
                gateway.WriteSimpleAnswer("502 Bad Gateway", "This proxy has no forwarding.", true);
                result = kRequestAnsweredClose;
            }
            if (result != kRequestAnsweredClose) gateway.DiscardRequestEntity();
            if (result == kRequestAnsweredClose || gateway.closeAfterRequest != 0) break;
        }
    } catch (const HTTPexception&) {
        // The loop answers 400 or 431 and ends the connection.
    } catch (const FX_NetworkError&) {
        // The client shut its side.
    }
    return served;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > kMaxInput) return 0;
    InstallConfiguration();
    const u8 flags = data[0];
    data++;
    size--;
    int sv[2];
    if (!FeedSocketPair(data, size, kSocketRoom, sv)) return 0;

    ClientRecord record;
    AcceptedSession* session = new AcceptedSession;
    session->socket.AdoptDescriptor(sv[0]);
    if ((flags & 2) != 0) session->clientRecord = &record;
    HTTPgw::connection* connection = new HTTPgw::connection(session);
    if ((flags & 1) != 0) {
        connection->info.mode = kModeTransparent;
        connection->info.serverAddress.SetIPv4(0xC0000201, 80);  // 192.0.2.1, never connected
    }
    const bool fromFrontEnd = (flags & 4) != 0;
    if (fromFrontEnd) connection->info.clientAddress.SetIPv4(kFrontEnd, 40000);
    HTTPgw* gateway = new HTTPgw(connection, false);
    const u32 served = Serve(*gateway, *connection, fromFrontEnd);
    delete gateway;
    // The record is this run's own, not the listener's.
    connection->holder->clientRecord = nullptr;
    delete connection;  // closes sv[0]

    std::string received;
    char buffer[16384];
    for (ssize_t n; (n = read(sv[1], buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<size_t>(n));
    close(sv[1]);
    httpcheck::CheckAnswers(received, served);
    return 0;
}
