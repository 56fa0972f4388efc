// Requests per second through the upstream client and its pool against a
// keep-alive origin on 127.0.0.1, for 1 KiB and 1 MiB bodies.
#include <benchmark/benchmark.h>

#include <string>

#include "service/upstream/ProtoClientMgr.h"
#include "service/upstream/ProtoGW.h"
#include "tests/net/TestOrigin.h"

namespace {

// Times whole request cycles on one thread: take a client from the pool, send a GET, read the body
// to its end, hand the client back. The origin's reply text is built once per body size, before
// the timed loop. The pool, request and gateway object outlive the iterations, so a released
// client can serve the next one.
void BM_PooledRequests(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(size, 'x');
    nettest::TestOrigin origin([&](const std::string&, int) { return nettest::OriginReply{reply, false}; });
    ProtoClientMgr pool;
    GatewayRequestInfo req;
    req.method = kHttpGet;
    req.protocol = kProtoHttp;
    req.host.SetCStr("127.0.0.1");
    req.port = origin.Port();
    req.path.SetCStr("/");
    ProtoGW gw;
    static char buffer[16384];
    for (auto _ : state) {
        ProtoClient* c = pool.getClient(req, nullptr, false);
        c->SendRequest(req, gw);
        u64 total = 0;
        // A 1 MiB body needs at least 64 rounds through the 16 KiB buffer; only a return of 0 ends
        // the loop.
        for (u32 n; (n = c->ReadEntity(buffer, sizeof(buffer))) != 0;) total += n;
        benchmark::DoNotOptimize(total);
        pool.releaseClient(c, false);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_PooledRequests)->Arg(1024)->Arg(1024 * 1024)->UseRealTime();

}  // namespace
