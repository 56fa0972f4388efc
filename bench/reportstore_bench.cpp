// Events per second into the report store: one producer publishes HTTP and
// SMTP events with a realistic spread of keys (a few hundred hosts, clients
// and mailboxes, the current hour), and the one writer thread folds them
// into reportstore.sqlite3 (WAL, up to 100000 events a transaction). An
// iteration ends when the writer has stored every event of its batch.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/ConfigSnapshot.h"
#include "reports/ReportStore.h"
#include "service/config/GlobalSettings.h"

namespace {

void BM_ReportStoreEvents(benchmark::State& state) {
    char pattern[] = "/tmp/vxreportbench_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string dir = pattern;
    ConfigSnapshot* snapshot = new ConfigSnapshot();
    snapshot->dirs.store.SetCStr((dir + "/").c_str());
    snapshot->TerminateTexts();
    ConfigSnapshot::SetCurrent(snapshot);
    g_globalSettings.reportsEnabled = 1;

    std::vector<std::string> hosts, mailboxes;
    char text[96];
    for (int i = 0; i < 300; ++i) {
        snprintf(text, sizeof text, "www.site%d.example.com", i);
        hosts.push_back(text);
        snprintf(text, sizeof text, "user%d@example.com", i);
        mailboxes.push_back(text);
    }
    const char* states[] = {"OK", "OK", "OK", "BLOCKED_URLCATS", "BLOCKED_INFECTED"};
    const char* ratings[] = {"HAM", "SPAM", "PSPAM"};
    const i64 batch = state.range(0);
    const i64 now = time(nullptr);

    {
        ReportStore store;
        store.StartThread();
        u64 expected = 0;
        u32 n = 0;
        for (auto _ : state) {
            for (i64 i = 0; i < batch; ++i, ++n) {
                if (n % 4 != 3)
                    store.PostHttp(now, 0x0100000a + ((n % 200) << 24), 0x0200000a, 1000 + n % 5000,
                                   n % 2 ? "staff" : "guests", hosts[n % hosts.size()].c_str(), states[n % 5]);
                else
                    store.PostSmtp(now, 20000 + n % 1000, false, n % 50 == 0, false,
                                   mailboxes[n % mailboxes.size()].c_str(), ratings[n % 3], "INBOUND");
            }
            expected += static_cast<u64>(batch);
            while (store.StoredEvents() < expected) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        store.Shutdown();
    }
    state.SetItemsProcessed(state.iterations() * batch);
    ConfigSnapshot::SetCurrent(nullptr);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReportStoreEvents)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
