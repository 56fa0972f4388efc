// MB/s of a 100 MB clean download from an origin on 127.0.0.1: through the
// download pipeline with scanning on (Cache::Session spooling to a
// temporary directory on tmpfs, /dev/shm, with the stand-in engine scanning
// the whole file and the last 64 KiB held until its verdict; a database
// without pattern signatures), against the
// same download read straight from the upstream HTTP client. Printed side
// by side with the ratio of the two speeds.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "BenchRatio.h"
#include "config/ConfigSnapshot.h"
#include "platform/zorvekq7/Q7SigList.h"
#include "scan/pipeline/Cache.h"
#include "scan/pipeline/CacheSession.h"
#include "scan/scanner/Scanner.h"
#include "service/upstream/ProtoClientMgr.h"
#include "service/upstream/ProtoGW.h"
#include "unpack/vdb/VdbDatabase.h"

namespace {

constexpr size_t kBodySize = 100u * 1000 * 1000;

// A keep-alive origin that answers every request with the same body.
class Origin {
public:
    explicit Origin(const std::string& body) {
        m_reply = "HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body;
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(0x7F000001);
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(m_listen, 16) != 0) abort();
        socklen_t length = sizeof sin;
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&sin), &length);
        port = ntohs(sin.sin_port);
        std::thread([this] {
            for (;;) {
                const int fd = accept(m_listen, nullptr, nullptr);
                if (fd < 0) return;
                std::thread([this, fd] { Serve(fd); }).detach();
            }
        }).detach();
    }
    u16 port = 0;

private:
    void Serve(int fd) {
        std::string request;
        char piece[4096];
        for (;;) {
            const ssize_t got = recv(fd, piece, sizeof piece, 0);
            if (got <= 0) break;
            request.append(piece, static_cast<size_t>(got));
            while (request.find("\r\n\r\n") != std::string::npos) {
                request.erase(0, request.find("\r\n\r\n") + 4);
                for (size_t sent = 0; sent < m_reply.size();) {
                    const ssize_t n = send(fd, m_reply.data() + sent, m_reply.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) {
                        close(fd);
                        return;
                    }
                    sent += static_cast<size_t>(n);
                }
            }
        }
        close(fd);
    }

    std::string m_reply;
    int m_listen = -1;
};

struct Fixture {
    std::string install;
    std::string tmp;
    Scanner* scanner = nullptr;
    ProtoClientMgr pool;
    Cache* cache = nullptr;
    Origin* origin = nullptr;

    Fixture() {
        char pattern[] = "/tmp/pipelinebench-XXXXXX";
        install = std::string(mkdtemp(pattern)) + "/";
        char shm[] = "/dev/shm/pipelinebench-XXXXXX";
        tmp = std::string(mkdtemp(shm)) + "/";
        mkdir((install + "zorvekq7").c_str(), 0700);
        if (symlink(Q7_ENGINE_FULL, (install + "zorvekq7/libQ7_l64.so").c_str()) != 0) abort();
        // No pattern signatures: the engine's one pass (checksum and the
        // built-in test string) without the stand-in's naive pattern search,
        // which alone runs at about 8 MB/s with 1000 signatures and would
        // hide the pipeline's own cost.
        const std::string list = "version 1\n";
        VdbDatabase db;
        char error[256];
        if (!Q7BuildFromList(&db, list.c_str(), error, sizeof error) ||
            db.SaveToFile((install + "zorvekq7/Q7Sigs.vdb").c_str(), false) != kVdbOk)
            abort();
        auto* snapshot = new ConfigSnapshot();
        snapshot->dirs.tmp.SetCStr(tmp.c_str());
        snapshot->TerminateTexts();
        ConfigSnapshot::SetCurrent(snapshot);
        scanner = new Scanner(install.c_str());
        scanner->SetThreadCount(2);
        scanner->ApplyConfiguration();
        if (scanner->GetEngineReadyEvent().Wait(60000) != 1) abort();
        cache = new Cache(&pool, scanner);
        cache->SetTempDirectory(tmp.c_str());
        std::string body = "%PDF-1.4\n";
        body.reserve(kBodySize);
        while (body.size() < kBodySize) body += "0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ\n";
        body.resize(kBodySize);
        origin = new Origin(body);
    }
    ~Fixture() {
        rmdir((tmp + "scan").c_str());
        rmdir(tmp.c_str());
        unlink((install + "zorvekq7/libQ7_l64.so").c_str());
        unlink((install + "zorvekq7/Q7Sigs.vdb").c_str());
        rmdir((install + "zorvekq7").c_str());
        rmdir(install.c_str());
    }

    void Prepare(GatewayRequestInfo& request) {
        request.method = kHttpGet;
        request.protocol = kProtoHttp;
        request.host.SetCStr("127.0.0.1");
        request.port = origin->port;
        request.path.SetCStr("/file.pdf");
    }
};

Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

// CPU seconds of the whole process (every thread: the origin's sending, the
// session, the scan threads).
double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Per-iteration figures as counters: the process's CPU time per download,
// which a loaded machine distorts less than the wall-clock time.
void SetProcessCpu(benchmark::State& state, double cpuAtStart) {
    if (state.iterations() == 0) return;
    state.counters["process_cpu_ms"] =
        (ProcessCpuSeconds() - cpuAtStart) * 1e3 / static_cast<double>(state.iterations());
}

void BM_PipelineScanned(benchmark::State& state) {
    Fixture& f = Shared();
    // Where the time goes: until the last byte of the body has arrived and
    // the scan is posted, then the wait for its verdict (the engine reading
    // the whole spool file).
    double bodySeconds = 0, verdictSeconds = 0;
    const double cpuAtStart = ProcessCpuSeconds();
    for (auto _ : state) {
        ProtoGW gateway;
        f.Prepare(gateway.request);
        ConnectionInfo connection;
        Cache::Session session(f.cache, &gateway, &gateway.request, nullptr, gateway.buffer, ProtoGW::kBufferSize, 9);
        if (session.openResource(&connection, false, &gateway, 0) != kOpenBody) abort();
        u64 total = 0;
        const u8* data;
        const auto start = std::chrono::steady_clock::now();
        auto posted = start;
        for (i32 n; (n = session.Read(&data)) > 0;) {
            total += static_cast<u64>(n);
            if (posted == start && session.scanState == kScanStateRunning) posted = std::chrono::steady_clock::now();
        }
        const auto end = std::chrono::steady_clock::now();
        bodySeconds += std::chrono::duration<double>(posted - start).count();
        verdictSeconds += std::chrono::duration<double>(end - posted).count();
        if (total != kBodySize || session.scanState != kScanStateDone) {
            state.SkipWithError("download incomplete or not scanned");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
    if (state.iterations() > 0) {
        const double n = static_cast<double>(state.iterations());
        state.counters["body_ms"] = bodySeconds * 1e3 / n;
        state.counters["verdict_ms"] = verdictSeconds * 1e3 / n;
    }
    SetProcessCpu(state, cpuAtStart);
}
BENCHMARK(BM_PipelineScanned)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(1)->MinTime(2);

void BM_DirectDownload(benchmark::State& state) {
    Fixture& f = Shared();
    static u8 buffer[ProtoGW::kBufferSize];
    const double cpuAtStart = ProcessCpuSeconds();
    for (auto _ : state) {
        ProtoGW gateway;
        f.Prepare(gateway.request);
        ProtoClient* client = f.pool.getClient(gateway.request, nullptr, false);
        client->SendRequest(gateway.request, gateway);
        u64 total = 0;
        for (u32 n; (n = client->ReadEntity(buffer, sizeof buffer)) != 0;) total += n;
        f.pool.releaseClient(client, false);
        if (total != kBodySize) {
            state.SkipWithError("download incomplete");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
    SetProcessCpu(state, cpuAtStart);
}
BENCHMARK(BM_DirectDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(1)->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
    return vxbench::RunWithRatios(argc, argv, {{"BM_PipelineScanned", "BM_DirectDownload"}});
}
