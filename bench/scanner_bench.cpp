// Scans per second of clean 1 KiB and 1 MiB buffers through the scanner
// module (queue, scan thread, completion event, evaluation) against calling
// the engine's scan entry directly on the caller's thread: the module's
// overhead. One caller, and four callers at once. The engine is the
// stand-in engine with a database of 1000 pattern signatures.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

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
        if (symlink(Q7_ENGINE_FULL, (install + "zorvekq7/libQ7_l64.so").c_str()) != 0) abort();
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

void BM_EngineDirect(benchmark::State& state) {
    Fixture& f = Shared();
    const std::string bytes = CleanBuffer(static_cast<size_t>(state.range(0)));
    ScanEngine& engine = f.scanner->GetEngine();
    for (auto _ : state) {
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
        Q8ObjectBlock object{};
        object.size = sizeof object;
        object.version = 1;
        object.kind = kQ8ObjectMemory;
        object.data = reinterpret_cast<u64>(bytes.data());
        object.length = bytes.size();
        Q8ResultBlock result{};
        result.size = sizeof result;
        result.version = 1;
        if (engine.Scan(&options, &object, &result) != kQ8Ok || result.found) state.SkipWithError("not clean");
    }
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

}  // namespace
