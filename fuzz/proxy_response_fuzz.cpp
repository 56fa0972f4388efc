// libFuzzer target: a malicious origin server's answer relayed by the web
// proxy. The input (after a first byte of flags) is what the origin sends
// on the proxy's upstream connection, a socketpair that it then shuts:
// status lines (100 Continue included), header blocks, bodies by length,
// chunked or up to the close. The request runs through the forwarding path
// as a redirected connection with its own server connection: the download
// pipeline (a pipeline of this run, without virus scanner) reads the
// answer, and the response sender relays it to the client's socketpair,
// passed through or re-chunked.
//
// Flags: bit 0 asks with HEAD instead of GET; bit 1 makes the client an
// HTTP/1.0 client.
//
// Checks: what the client receives is one HTTP response (a status line,
// header lines, the origin's unknown ones as it sent them, and a body no
// longer than its framing says; it may break off where the origin's did),
// after any 100 Continue.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "config/ConfigSnapshot.h"
#include "core/errors/FX_NetworkError.h"
#include "fuzz/HttpAnswerCheck.h"
#include "fuzz/ScratchFiles.h"
#include "fuzz/SocketPairFeed.h"
#include "net/httpproto/HTTPexception.h"
#include "net/httpproto/HttpTables.h"
#include "net/socket/FNetwork.h"
#include "scan/pipeline/Cache.h"
#include "service/listen/AcceptedSession.h"
#include "service/upstream/HTTPclient.h"
#include "webproxy/HTTPgw.h"

namespace {

constexpr size_t kMaxInput = 65536;
constexpr int kSocketRoom = 1 << 21;

void Setup() {
    static const bool ready = [] {
        ConfigSnapshot* snapshot = new ConfigSnapshot();
        snapshot->hostName.AssignCStr("gw.test");
        snapshot->TerminateTexts();
        ConfigSnapshot::SetCurrent(snapshot);
        Cache* cache = new Cache(nullptr, nullptr);
        cache->SetTempDirectory(ScratchFolder().c_str());
        SetServiceCache(cache);
        return true;
    }();
    (void)ready;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > kMaxInput) return 0;
    Setup();
    const u8 flags = data[0];
    ++data;
    --size;
    int origin[2], client[2];
    if (!FeedSocketPair(data, size, kSocketRoom, origin)) return 0;
    if (!FeedSocketPair(nullptr, 0, kSocketRoom, client)) {
        close(origin[0]);
        close(origin[1]);
        return 0;
    }

    AcceptedSession* session = new AcceptedSession;
    session->socket.AdoptDescriptor(client[0]);
    HTTPgw::connection* connection = new HTTPgw::connection(session);
    connection->info.mode = kModeSpoofing;
    connection->info.serverAddress.SetIPv4(0x7F000001, 80);
    HTTPgw* gateway = new HTTPgw(connection, false);
    GatewayRequestInfo& request = gateway->request;
    request.method = (flags & 1) != 0 ? kHttpHead : kHttpGet;
    request.protocol = kProtoHttp;
    request.host.SetCStr("origin.test");
    request.port = 80;
    request.path.SetCStr("/fuzz/file.bin");
    gateway->httpVersion = (flags & 2) != 0 ? 0x100 : 0x101;
    FNetwork* server = new FNetwork();
    server->AdoptDescriptor(origin[0]);
    gateway->upstreamClient = new HTTPclient(kProtoHttp, request, &connection->info, *server);
    try {
        gateway->ForwardAndScan();
    } catch (const FX_NetworkError&) {
    } catch (const HTTPexception&) {
    }
    delete gateway;  // and its upstream client
    delete server;   // closes origin[0]
    delete connection;  // closes client[0]
    close(origin[1]);

    std::string received;
    char buffer[16384];
    for (ssize_t n; (n = read(client[1], buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<size_t>(n));
    close(client[1]);
    httpcheck::AnswerRules rules;
    rules.headRequest = (flags & 1) != 0;
    rules.mayEndEarly = true;
    rules.verbatimLines = true;
    httpcheck::CheckAnswers(received, 1, rules);
    return 0;
}
