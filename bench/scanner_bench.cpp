// Scans per second of clean 1 KiB and 1 MiB buffers through the scanner
// module (queue, scan thread, completion event, evaluation) against calling
// the engine's scan entry directly on the caller's thread: the module's
// overhead. One caller, and four callers at once. The engine is the
// stand-in engine with a database of 1000 pattern signatures (Q7_ENGINE in
// the environment names another build of it, for before/after figures).
// The engine's cost per byte: objects of random bytes (what the proxy
// mostly carries: compressed and encrypted content), 100 KiB and 10 MiB
// from memory and 10 MiB from a file, beside memchr over the same bytes, the
// speed a skip over bytes that begin no pattern can at best approach; the
// ratios at the end are memchr's time over the engine's per size (0.5: the
// engine takes twice memchr's time).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/BenchRatio.h"
#include "config/ConfigSnapshot.h"
#include "platform/zorvekq7/Q7SigList.h"
#include "scan/scanner/Scanner.h"
#include "unpack/vdb/VdbDatabase.h"

namespace {

// An installation directory with the engine and its database, and a
// scanner on it whose engine has loaded; made once for all benchmarks.
struct Fixture {
    std::string install;
    Scanner* scanner = nullptr;

    Fixture() {
        char pattern[] = "/tmp/scanbench-XXXXXX";
        install = std::string(mkdtemp(pattern)) + "/";
        mkdir((install + "zorvekq7").c_str(), 0700);
        const char* engine = getenv("Q7_ENGINE");
        if (symlink(engine ? engine : Q7_ENGINE_FULL, (install + "zorvekq7/libQ7_l64.so").c_str()) != 0) abort();
        std::string list = "version 1\n";
        char line[128];
        for (int i = 0; i < 1000; i++) {
            snprintf(line, sizeof line, "pattern %d Bench.Sig.%d * 4245%04x4e4348%04x\n", 1000000 + i, i, i, i * 7);
            list += line;
        }
        VdbDatabase db;
        char error[256];
        if (!Q7BuildFromList(&db, list.c_str(), error, sizeof error) ||
            db.SaveToFile((install + "zorvekq7/Q7Sigs.vdb").c_str(), false) != kVdbOk)
            abort();
        auto* snapshot = new ConfigSnapshot();
        snapshot->dirs.tmp.SetCStr((install).c_str());
        snapshot->TerminateTexts();
        ConfigSnapshot::SetCurrent(snapshot);
        scanner = new Scanner(install.c_str());
        scanner->SetThreadCount(4);
        scanner->ApplyConfiguration();
        if (scanner->GetEngineReadyEvent().Wait(60000) != 1) abort();
    }
};

Fixture& Shared() {
    static Fixture* fixture = new Fixture();
    return *fixture;
}

std::string CleanBuffer(size_t size) {
    std::string bytes(size, 0);
    for (size_t i = 0; i < size; i++) bytes[i] = static_cast<char>("abcdefghijklmnopqrstuvwxyz \n"[i % 28]);
    return bytes;
}

std::string RandomBuffer(size_t size) {
    std::string bytes(size, 0);
    u64 x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < size; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        bytes[i] = static_cast<char>(x >> 24);
    }
    return bytes;
}

Q8Options BenchOptions() {
    Q8Options options{};
    options.size = sizeof options;
    options.version = 1;
    options.flagsA = 0xFF02;
    options.flagsB = 0x10;
    options.sixty = 60;
    options.hundredTwenty = 120;
    options.limit = 0x20000000;
    options.scanDir = "";
    options.three = 3;
    return options;
}

// Scans one object through the engine entry on the caller's thread: false
// unless clean.
bool ScanClean(ScanEngine& engine, u32 kind, u64 data, u64 length) {
    Q8Options options = BenchOptions();
    Q8ObjectBlock object{};
    object.size = sizeof object;
    object.version = 1;
    object.kind = kind;
    object.data = data;
    object.length = length;
    Q8ResultBlock result{};
    result.size = sizeof result;
    result.version = 1;
    return engine.Scan(&options, &object, &result) == kQ8Ok && !result.found;
}

// Scans a memory object of state.range(0) bytes made by makeBuffer, through
// the engine entry on the caller's thread.
void ScanMemoryRows(benchmark::State& state, std::string (*makeBuffer)(size_t)) {
    Fixture& f = Shared();
    const std::string bytes = makeBuffer(static_cast<size_t>(state.range(0)));
    ScanEngine& engine = f.scanner->GetEngine();
    for (auto _ : state)
        if (!ScanClean(engine, kQ8ObjectMemory, reinterpret_cast<u64>(bytes.data()), bytes.size()))
            state.SkipWithError("not clean");
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * state.range(0));
}

void BM_EngineDirect(benchmark::State& state) { ScanMemoryRows(state, CleanBuffer); }

constexpr size_t kLarge = 10 << 20;

void BM_EngineRandomMemory(benchmark::State& state) { ScanMemoryRows(state, RandomBuffer); }

void BM_EngineRandomFile(benchmark::State& state) {
    Fixture& f = Shared();
    const std::string bytes = RandomBuffer(kLarge);
    const std::string path = f.install + "random.bin";
    FILE* out = fopen(path.c_str(), "wb");
    if (!out || fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || fclose(out) != 0) abort();
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) abort();
    ScanEngine& engine = f.scanner->GetEngine();
    for (auto _ : state)
        if (!ScanClean(engine, kQ8ObjectFile, static_cast<u64>(fd), bytes.size())) state.SkipWithError("not clean");
    close(fd);
    unlink(path.c_str());
    state.SetBytesProcessed(static_cast<i64>(state.iterations() * kLarge));
}

// memchr over the same random bytes, the one value it looks for taken out.
void BM_MemchrReference(benchmark::State& state) {
    std::string bytes = RandomBuffer(static_cast<size_t>(state.range(0)));
    for (char& c : bytes)
        if (c == 0) c = 1;
    for (auto _ : state) benchmark::DoNotOptimize(memchr(bytes.data(), 0, bytes.size()));
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * state.range(0));
}

void BM_ScannerModule(benchmark::State& state) {
    Fixture& f = Shared();
    const std::string bytes = CleanBuffer(static_cast<size_t>(state.range(0)));
    ScanSettings settings;
    ScanJob job;
    job.settings = &settings;
    job.resourceName.SetCStr("bench");
    for (auto _ : state) {
        job.data = bytes.data();
        job.length = static_cast<u32>(bytes.size());
        f.scanner->ScanMemory(&job);
        if (job.result.verdict != ScanVerdict::Clean) state.SkipWithError("not clean");
    }
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_EngineDirect)->Arg(1024)->Arg(1 << 20)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_ScannerModule)->Arg(1024)->Arg(1 << 20)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_EngineRandomMemory)->Arg(100 << 10)->Arg(kLarge)->UseRealTime();
BENCHMARK(BM_EngineRandomFile)->UseRealTime();
BENCHMARK(BM_MemchrReference)->Arg(100 << 10)->Arg(kLarge)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return vxbench::RunWithRatios(argc, argv, {{"BM_EngineRandomMemory", "BM_MemchrReference"}});
}
