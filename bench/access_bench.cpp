// Access-control verdicts per second: a configuration of 10,000 rules
// (1,000 network rules, nine permission sets of 1,000 URL rules each)
// evaluated for 100,000 (client, URL) pairs. The counter allocs_per_verdict
// counts heap allocations (operator new and string buffers) during the
// evaluation: it must stay 0.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "access/acl/AccessControlContext.h"
#include "access/build/AccessControl.h"
#include "access/build/ResponseTextSet.h"
#include "config/ConfigSnapshot.h"
#include "net/httpproto/ConnectionInfo.h"
#include "net/httpproto/GatewayRequestInfo.h"
#include "streams/stream/CMyStreamHandle.h"

namespace {

// Times access-control decisions against a large generated configuration. Fixture writes the rules
// and response texts to a temporary directory, loads them into a ConfigSnapshot, makes that
// snapshot current and prepares repeatable clients and requests. BM_Verdicts then walks the pairs
// with one AccessControlContext, in the order connection, Begin, request, Evaluate. The replaced
// operator new feeds g_news; its growth across the loop, together with that of FString's own
// count, gives the allocation figure.
std::atomic<u64> g_news{0};

}  // namespace

// Counts every operator new of the program; the pairs below keep new and
// delete on malloc and free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
    g_news.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like exhausted memory here, so a request for 0
    // bytes asks for 1.
    if (void* p = malloc(size != 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
// Forwards to the single-object form, so an array allocation is counted there, once.
void* operator new[](size_t size) { return operator new(size); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
#pragma GCC diagnostic pop

namespace {

constexpr int kNetworkRules = 1000;
constexpr int kSets = 9;
constexpr int kUrlRulesPerSet = 1000;
constexpr int kPairs = 100000;

struct Fixture {
    ConfigSnapshot* snapshot = nullptr;
    std::vector<ConnectionInfo> clients;
    // 100,000 clients, each paired with one of 9,973 requests (a prime, so
    // the pairs do not repeat within a round).
    static constexpr int kRequests = 9973;
    std::unique_ptr<GatewayRequestInfo[]> requests{new GatewayRequestInfo[kRequests]};

    Fixture() {
        char pattern[] = "/tmp/vxaclbench_XXXXXX";
        const std::string dir = mkdtemp(pattern);
        std::filesystem::create_directories(dir + "/messages");
        for (const char* kind : kResponseKindNames)
            std::ofstream(dir + "/messages/" + kind + ".html") << "HTTP/1.1 403 Forbidden\r\n\r\nno\n";
        std::ofstream(dir + "/messages/strings.ini") << "VSCAN_FOUND found\n";
        AccessControl::SetMessageDirectories((dir + "/brands").c_str(), (dir + "/messages").c_str());

        std::string text = "<ACCESS>\n<PERMISSIONS>\n";
        for (int s = 0; s < kSets; ++s) {
            text += "<s" + std::to_string(s) + ">\n<URLS>\n";
            for (int r = 0; r < kUrlRulesPerSet; ++r) {
                char name[16];
                snprintf(name, sizeof name, "%04d", r);
                // Rule 7 of set 2 reads "0007 deny url host7.site2.example/path": the site number
                // ties each host to one set.
                text += std::string(name) + " deny url host" + std::to_string(r) + ".site" + std::to_string(s) +
                        ".example/path\n";
            }
            text += "</URLS>\n</s" + std::to_string(s) + ">\n";
        }
        text += "</PERMISSIONS>\n<NETWORKS>\n";
        for (int n = 0; n < kNetworkRules; ++n) {
            char name[16];
            snprintf(name, sizeof name, "%04d", n);
            // Rule 999 gets 3 and 231 as its middle octets (999 = 3 * 256 + 231) and selects set
            // s0, as 999 % 9 is 0.
            text += std::string(name) + " 10." + std::to_string(n / 256) + "." + std::to_string(n % 256) +
                    ".0/24 allow set s" + std::to_string(n % kSets) + "\n";
        }
        text += "</NETWORKS>\n</ACCESS>\n";
        const std::string file = dir + "/vigilox.conf";
        // The temporary stream closes at the end of this statement, which flushes the text before
        // the file is opened for reading below.
        std::ofstream(file) << text;

        snapshot = new ConfigSnapshot();
        CMyStreamHandle stream(INVALID_HANDLE_VALUE, 0);
        if (!stream.OpenSequentialRead(file.c_str()) || !snapshot->LoadFromStream(&stream))
            abort();
        auto* part = new AccessControl();
        snapshot->accessControl = part;
        FString_G error;
        if (!part->Init(snapshot, error, nullptr, nullptr, false)) {
            fprintf(stderr, "%s\n", error.CStr());
            abort();
        }
        ConfigSnapshot::SetCurrent(snapshot);
        std::filesystem::remove_all(dir);

        // The fixed seed gives the same clients and requests in each run, so figures from
        // different runs compare the same work.
        std::mt19937 random(7);
        clients.resize(kPairs);
        for (int i = 0; i < kPairs; ++i) {
            // net runs from 0 to 1099 and fills the two middle octets as in the rules: 1000
            // becomes 3 and 232, one past the last rule's network.
            const u32 net = static_cast<u32>(random() % (kNetworkRules + 100));  // some match no rule
            clients[i].clientAddress.SetIPv4((10u << 24) | (net << 8) | (random() % 250 + 1), 40000);
        }
        for (int i = 0; i < kRequests; ++i) {
            const int r = static_cast<int>(random() % (kUrlRulesPerSet * 2));  // half match no rule
            // The site number names the only set that lists this host. A client whose network
            // selects a different set finds no rule naming it, even when r is below 1000.
            requests[i].host.SetCStr(("host" + std::to_string(r) + ".site" + std::to_string(i % kSets) + ".example")
                                         .c_str());
            requests[i].path.SetCStr("/path/index.html");
            requests[i].protocol = 0;
        }
    }
};

// Built on the first call and kept, so repeated runs of the benchmark function share one
// configuration.
Fixture& GetFixture() {
    static Fixture fixture;
    return fixture;
}

void BM_Verdicts(benchmark::State& state) {
    Fixture& f = GetFixture();
    AccessControlContext context;
    context.Reset();
    size_t i = 0;
    u64 allowed = 0;
    // Both baselines are read after the fixture and the context are ready, which keeps their
    // allocations out of the result.
    const u64 newsBefore = g_news.load();
    const u64 stringsBefore = FString::AllocCount();
    for (auto _ : state) {
        context.connection = &f.clients[i];
        context.Begin();  // a new client: the network rules decide again
        // i restarts at 0 with the clients, so client i meets the same request in each round:
        // client 99999 gets request 269 (99999 - 10 * 9973).
        context.request = &f.requests[i % Fixture::kRequests];
        const i32 verdict = context.Evaluate();
        allowed += verdict == 1;
        benchmark::DoNotOptimize(verdict);
        if (++i == f.clients.size())
            i = 0;
    }
    // Computed before the counters below are stored, since adding entries to state.counters
    // allocates too.
    const double allocations = static_cast<double>(g_news.load() - newsBefore + FString::AllocCount() - stringsBefore);
    state.counters["verdicts_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                               benchmark::Counter::kIsRate);
    state.counters["allocs_per_verdict"] = allocations / static_cast<double>(state.iterations());
    state.counters["allowed_share"] = static_cast<double>(allowed) / static_cast<double>(state.iterations());
    context.ReleaseSnapshot();
}
BENCHMARK(BM_Verdicts);

}  // namespace
