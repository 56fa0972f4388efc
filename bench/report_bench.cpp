// HTML report queries and event ingest on a store of 30 days of requests.
//
// Set-up (once): the writer folds VX_REPORT_BENCH_EVENTS HTTP requests
// (default 10 million; VX_REPORT_BENCH_PRODUCERS threads, default 1; 300 domains, 50 clients, the
// nine states, spread evenly over the 30 days before now) into
// reportstore.sqlite3. It prints the ingest rate (events until the last one
// is stored) and the producers' latency per event (p50, p99, max of
// PostHttp, sampled every 16th call).
//
// Then, side by side on the same file: the factory report HTTP_Overview
// through ReportStore::RunFilter (its own read connection, the network-group
// refresh, the data lines), and the same counts per state by a plain SQLite
// query. The ratio at the end is the plain query's time over ours (the goal
// is at least 0.5: within 2x).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "BenchRatio.h"
#include "config/ConfigSnapshot.h"
#include "config/DefaultConfig.h"
#include "reports/ReportFilter.h"
#include "reports/ReportStore.h"
#include "service/config/GlobalSettings.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamStaticBuffer.h"

namespace {

struct Store {
    std::string dir;
    ReportStore* store = nullptr;
    i64 now = 0;
    bool ready = false;

    Store() {
        char pattern[] = "/tmp/vxreportbench_XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        dir = pattern;
        ConfigSnapshot* snapshot = new ConfigSnapshot();
        CMyStreamStaticBuffer text(g_defaultConfigText, g_defaultConfigLength);
        snapshot->LoadFromStream(&text);
        snapshot->dirs.store.SetCStr((dir + "/").c_str());
        snapshot->TerminateTexts();
        ConfigSnapshot::SetCurrent(snapshot);
        g_globalSettings.reportsEnabled = 1;
        g_globalSettings.reportsMaxSize = 64ll << 30;
        store = new ReportStore();
        store->StartThread();
        now = time(nullptr);
        Fill();
    }
    ~Store() {
        if (store != nullptr) store->Shutdown();
        delete store;
        // VX_REPORT_BENCH_KEEP=1 keeps the database for a look with sqlite3.
        if (!dir.empty() && getenv("VX_REPORT_BENCH_KEEP") == nullptr) std::filesystem::remove_all(dir);
        else if (!dir.empty()) std::printf("kept %s/reportstore.sqlite3\n", dir.c_str());
    }

    void Fill() {
        const char* env = getenv("VX_REPORT_BENCH_EVENTS");
        const u64 events = env != nullptr ? strtoull(env, nullptr, 10) : 10000000ull;
        std::vector<std::string> hosts;
        char text[96];
        for (int i = 0; i < 300; ++i) {
            snprintf(text, sizeof text, "www.site%d.example.com", i);
            hosts.push_back(text);
        }
        const char* states[] = {"OK",          "OK",          "OK",        "OK",       "BLOCKED_URLCATS",
                                "BLOCKED_URL", "BLOCKED_INFECTED", "BLOCKED_COUNTRIES", "BLOCKED_CONTENTTYPE",
                                "BLOCKED_CONTINENTS", "BLOCKED_PERMISSIONSET", "BLOCKED_TRANSFERLIMIT"};
        // More than one producer can overrun records of the ring that are
        // published out of order once the backlog is a whole lap (see the
        // README); one producer keeps reservation and publishing in order.
        const char* producersEnv = getenv("VX_REPORT_BENCH_PRODUCERS");
        const int kProducers = producersEnv != nullptr ? std::max(1, atoi(producersEnv)) : 1;
        const i64 span = 30 * 86400 - 3600;
        std::vector<std::vector<double>> latencies(kProducers);
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < kProducers; ++t) {
            threads.emplace_back([&, t] {
                for (u64 i = static_cast<u64>(t); i < events; i += kProducers) {
                    const i64 when = now - span + static_cast<i64>(i * static_cast<u64>(span) / events);
                    const u32 n = static_cast<u32>(i);
                    const bool sample = n % 16 == 0;
                    const auto before = sample ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
                    store->PostHttp(when, 0x0100000a + ((n % 50) << 24), 0x0200000a, 500 + n % 20000,
                                    n % 3 ? "staff" : "guests", hosts[(n * 7919u) % hosts.size()].c_str(),
                                    states[n % 12]);
                    if (sample)
                        latencies[t].push_back(
                            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - before).count());
                }
            });
        }
        for (auto& th : threads) th.join();
        const double posted = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        while (store->StoredEvents() < events) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const double stored = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::vector<double> all;
        for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
        std::sort(all.begin(), all.end());
        auto at = [&](double q) { return all.empty() ? 0.0 : all[static_cast<size_t>(q * (all.size() - 1))]; };
        sqlite3* db = nullptr;
        long long rows = 0;
        if (sqlite3_open_v2((dir + "/reportstore.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* s = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT count(*) FROM HTTP", -1, &s, nullptr) == SQLITE_OK &&
                sqlite3_step(s) == SQLITE_ROW)
                rows = sqlite3_column_int64(s, 0);
            sqlite3_finalize(s);
        }
        sqlite3_close(db);
        std::printf("ingest: %llu events by %d producers, published in %.1f s, stored in %.1f s: %.0f events/s; "
                    "%lld aggregate rows\n",
                    static_cast<unsigned long long>(events), kProducers, posted, stored, events / stored, rows);
        std::printf("producer latency per event: p50 %.2f us, p99 %.2f us, p99.9 %.2f us, max %.0f us\n", at(0.5),
                    at(0.99), at(0.999), all.empty() ? 0.0 : all.back());
        ready = true;
    }
};

Store& Shared() {
    static Store store;
    return store;
}

void BM_Vx_ReportOverview(benchmark::State& state) {
    Store& s = Shared();
    Report::Filter* filter = Report::Filter::Create("HTTP_Overview");
    if (!s.ready || filter == nullptr || filter->IsInvalid()) {
        state.SkipWithError("no store or no report");
        delete filter;
        return;
    }
    for (auto _ : state) {
        CMyStreamBuf data(65536, CMyStreamBuf::kUnlimited, 0, 0, 0);
        FString_G error;
        if (!s.store->RunFilter(&data, *filter, error)) state.SkipWithError(error.CStr());
        benchmark::DoNotOptimize(data.GetSize());
    }
    delete filter;
}
BENCHMARK(BM_Vx_ReportOverview)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sqlite_ReportOverview(benchmark::State& state) {
    Store& s = Shared();
    if (!s.ready) {
        state.SkipWithError("no store");
        return;
    }
    i64 start = 0, end = 0;
    Report::Filter* filter = Report::Filter::Create("HTTP_Overview");
    if (filter != nullptr) filter->GetTimeRange(start, end);
    delete filter;
    for (auto _ : state) {
        sqlite3* db = nullptr;
        sqlite3_open_v2((s.dir + "/reportstore.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT e.value, SUM(h.num) FROM HTTP h JOIN enum_HTTPState e ON h.HTTPState=e.id "
                           "WHERE h.timestamp BETWEEN ?1 AND ?2 GROUP BY e.value",
                           -1, &q, nullptr);
        sqlite3_bind_int64(q, 1, start);
        sqlite3_bind_int64(q, 2, end);
        long long total = 0;
        while (sqlite3_step(q) == SQLITE_ROW) total += sqlite3_column_int64(q, 1);
        benchmark::DoNotOptimize(total);
        sqlite3_finalize(q);
        sqlite3_close(db);
    }
}
BENCHMARK(BM_Sqlite_ReportOverview)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    Shared();
    return vxbench::RunWithRatios(argc, argv, {{"BM_Vx_ReportOverview", "BM_Sqlite_ReportOverview"}});
}
