// ZIP extraction of a 50 MB archive (made by zip at its default level: ten
// 5 MB members of text with a share of random bytes) through the archive
// handle, against `7z x` on one thread extracting the same archive to a
// directory. Both read the archive from the page cache; ours writes into
// counting sinks, 7z into files, so 7z's time holds its file
// writes and its process start as well.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "streams/stream/CMyStreamHandle.h"
#include "streams/stream/CMyStreamNull.h"
#include "unpack/frame/CArchiveHandle.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kMember = 5u << 20;
constexpr int kMembers = 10;

struct Archive {
    std::string dir;
    std::string path;
    bool ok = false;
    // The 100 MB of input and archive go with the program.
    ~Archive() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

void Make(Archive* archive) {
        Archive& r = *archive;
        char tmpl[] = "/tmp/vxunzipbench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        r.dir = tmpl;
        static const char* words[] = {"proxy ", "mail ", "gateway ", "filter ", "scan\n", "virus ", "the ", "of "};
        std::mt19937 rng(7);
        for (int m = 0; m < kMembers; m++) {
            std::string data;
            data.reserve(kMember + 16);
            while (data.size() < kMember) {
                if (rng() % 100 < 20) data.push_back(char(rng()));
                data += words[rng() % 8];
            }
            fs::create_directories(r.dir + "/in");
            std::ofstream f(r.dir + "/in/member" + std::to_string(m) + ".txt", std::ios::binary);
            f.write(data.data(), std::streamsize(data.size()));
        }
        r.path = r.dir + "/a.zip";
        r.ok = std::system(("cd " + r.dir + "/in && zip -q ../a.zip *").c_str()) == 0;
}

const Archive& GetArchive() {
    static Archive a;
    static bool made = (Make(&a), true);
    (void)made;
    return a;
}

void BM_ArchiveHandleExtract(benchmark::State& state) {
    const Archive& a = GetArchive();
    if (!a.ok) {
        state.SkipWithError("could not make the archive with zip");
        return;
    }
    CMyStreamHandle file(INVALID_HANDLE_VALUE, 0);
    if (!file.OpenSequentialRead(a.path.c_str())) {
        state.SkipWithError("cannot open the archive");
        return;
    }
    for (auto _ : state) {
        CArchiveHandle handle;
        if (handle.Open(&file, nullptr, nullptr, nullptr) != 0) {
            state.SkipWithError("open failed");
            return;
        }
        for (bool more = handle.FindFirst(nullptr); more; more = handle.FindNext(nullptr)) {
            CMyStreamNull sink(true);
            if (handle.ExtractItem(&sink, nullptr, true) != 0) state.SkipWithError("extraction failed");
            benchmark::DoNotOptimize(sink.m_total);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kMember * kMembers);
}
BENCHMARK(BM_ArchiveHandleExtract)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SevenZipExtractOneThread(benchmark::State& state) {
    const Archive& a = GetArchive();
    if (!a.ok || std::system("7z >/dev/null 2>&1") != 0) {
        state.SkipWithError("zip or 7z missing");
        return;
    }
    std::string out = a.dir + "/out";
    std::string command = "7z x -mmt=1 -y -o" + out + " " + a.path + " >/dev/null 2>&1";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("7z failed");
        state.PauseTiming();
        fs::remove_all(out);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kMember * kMembers);
}
BENCHMARK(BM_SevenZipExtractOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

// 7z writing to standard output (-so) into /dev/null: no file writes.
void BM_SevenZipToNullOneThread(benchmark::State& state) {
    const Archive& a = GetArchive();
    if (!a.ok) {
        state.SkipWithError("zip missing");
        return;
    }
    std::string command = "7z x -mmt=1 -so " + a.path + " >/dev/null 2>&1";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("7z failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * kMember * kMembers);
}
BENCHMARK(BM_SevenZipToNullOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
