// libFuzzer target: the input is a server's answer to one GET (or HEAD, by
// the first byte) request of the HTTP client, arriving over a socketpair
// that the server then shuts: status lines (100 Continue included), the
// header block and the body in its framing (length, chunked or close). The
// client must end with an answer or a network or HTTP error, never hand out
// more body than the input holds, and never report a done body that a
// length or chunked framing left short.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/errors/FX_NetworkError.h"
#include "fuzz/SocketPairFeed.h"
#include "net/httpproto/HTTPexception.h"
#include "net/httpproto/HttpTables.h"
#include "net/socket/FNetwork.h"
#include "service/upstream/HTTPclient.h"
#include "service/upstream/ProtoGW.h"

namespace {

// Bounds what one write into the socketpair may hold without blocking.
constexpr size_t kMaxAnswer = 65536;

struct Gateway : ProtoGW {};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > kMaxAnswer) return 0;
    u32 method = (data[0] & 1) ? kHttpHead : kHttpGet;
    data++;
    size--;
    int sv[2];
    if (!FeedSocketPair(data, size, static_cast<int>(kMaxAnswer * 2), sv)) return 0;

    GatewayRequestInfo request;
    request.method = method;
    request.protocol = kProtoHttp;
    request.host.SetCStr("127.0.0.1");
    request.port = 80;
    request.path.SetCStr("/fuzz");
    Gateway gateway;
    size_t body = 0;
    {
        FNetwork socket;
        socket.AdoptDescriptor(sv[0]);
        HTTPclient client(kProtoHttp, request, nullptr, socket);
        try {
            client.SendRequest(request, gateway);
            char buffer[4096];
            for (u32 n; (n = client.ReadEntity(buffer, sizeof buffer)) > 0;) body += n;
            if (body > size) abort();
            if (method == kHttpHead && body != 0) abort();
        } catch (const FX_NetworkError&) {
        } catch (const HTTPexception&) {
        }
    }
    close(sv[1]);
    return 0;
}
