// Extraction of about 47 MB of files (40 members of text with a share of
// random bytes) packed as tar, tar.gz, CAB (MSZIP, by gcab), LHA (-lh5-, by
// jlha) and a solid NSIS installer (makensis, LZMA), and of a tar of 10,000
// files of 108,000 bytes (1.08 GB, from the page cache), through the archive
// handle into counting sinks, side by side with bsdtar (libarchive) and 7z
// on one thread, both writing every member to standard output into
// /dev/null. Ours runs in process, reading the archive file as the service
// reads files; the tools' times hold their process start. The ratio lines
// compare ours with each tool per format. VX_BENCH_TAR_FILES sets the number
// of files of the large tar (0 leaves it out).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "BenchRatio.h"
#include "streams/stream/CMyStreamHandle.h"
#include "streams/stream/CMyStreamNull.h"
#include "unpack/frame/CArchiveHandle.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kMember = 1200000;
constexpr int kMembers = 40;
constexpr size_t kManyMember = 108000;
constexpr int kManyMembers = 10000;

struct Inputs {
    std::string dir;
    std::map<std::string, std::string> archives;  // format -> path
    ~Inputs() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

void Make(Inputs* in) {
    char tmpl[] = "/tmp/vxarcbench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    in->dir = tmpl;
    static const char* words[] = {"proxy ", "mail ", "gateway ", "filter ", "scan\n", "virus ", "the ", "of "};
    std::mt19937 rng(11);
    fs::create_directories(in->dir + "/in");
    std::string nsis = "SetCompressor /SOLID lzma\nOutFile ../setup.exe\nSection\nSetOutPath $INSTDIR\n";
    for (int m = 0; m < kMembers; m++) {
        std::string data;
        data.reserve(kMember + 16);
        while (data.size() < kMember) {
            if (rng() % 100 < 20) data.push_back(char(rng()));
            data += words[rng() % 8];
        }
        std::string name = "member" + std::to_string(m) + ".txt";
        std::ofstream(in->dir + "/in/" + name, std::ios::binary).write(data.data(), std::streamsize(data.size()));
        nsis += "File " + name + "\n";
    }
    nsis += "SectionEnd\n";
    std::ofstream(in->dir + "/in/setup.nsi") << nsis;
    const std::string cd = "cd " + in->dir + "/in && ";
    struct Maker {
        const char* format;
        const char* file;
        std::string command;
    } makers[] = {
        {"tar", "a.tar", "tar cf ../a.tar member*.txt"},
        {"tar.gz", "a.tar.gz", "tar czf ../a.tar.gz member*.txt"},
        {"cab", "a.cab", "gcab -c -z ../a.cab member*.txt"},
        {"lha", "a.lzh", "jlha aq ../a.lzh member*.txt"},
        {"nsis", "setup.exe", "makensis -V1 setup.nsi"},
    };
    for (const Maker& m : makers)
        if (std::system((cd + m.command + " >/dev/null 2>&1").c_str()) == 0)
            in->archives[m.format] = in->dir + "/" + m.file;

    // The large tar: slices of one block of text and random bytes, each
    // file from another offset; the files go once the tar is made.
    const char* wanted = std::getenv("VX_BENCH_TAR_FILES");
    const int files = wanted != nullptr ? std::atoi(wanted) : kManyMembers;
    if (files <= 0) return;
    std::string block;
    while (block.size() < 2 * kManyMember) {
        if (rng() % 100 < 20) block.push_back(char(rng()));
        block += words[rng() % 8];
    }
    fs::create_directories(in->dir + "/many");
    for (int f = 0; f < files; f++) {
        const size_t at = rng() % kManyMember;
        std::ofstream(in->dir + "/many/file" + std::to_string(f) + ".txt", std::ios::binary)
            .write(block.data() + at, std::streamsize(kManyMember));
    }
    if (std::system(("cd " + in->dir + "/many && tar cf ../many.tar . >/dev/null 2>&1").c_str()) == 0)
        in->archives["tar, 10,000 files"] = in->dir + "/many.tar";
    fs::remove_all(in->dir + "/many");
    // Warm: the rows read the tar from the page cache.
    std::system(("cat " + in->dir + "/many.tar >/dev/null").c_str());
}

const Inputs& GetInputs() {
    static Inputs in;
    static bool made = (Make(&in), true);
    (void)made;
    return in;
}

const char* const kFormats[] = {"tar", "tar.gz", "cab", "lha", "nsis", "tar, 10,000 files"};

void BM_Ours(benchmark::State& state) {
    const Inputs& in = GetInputs();
    auto it = in.archives.find(kFormats[state.range(0)]);
    if (it == in.archives.end()) {
        state.SkipWithError("the archive could not be made");
        return;
    }
    u64 total = 0;
    for (auto _ : state) {
        CMyStreamHandle file(INVALID_HANDLE_VALUE, 0);
        if (!file.OpenSequentialRead(it->second.c_str())) {
            state.SkipWithError("cannot open the archive");
            return;
        }
        CArchiveHandle handle;
        if (handle.Open(&file, nullptr, nullptr, nullptr) != 0) {
            state.SkipWithError("open failed");
            return;
        }
        total = 0;
        for (bool more = handle.FindFirst(nullptr); more; more = handle.FindNext(nullptr)) {
            CMyStreamNull sink(true);
            if (handle.ExtractItem(&sink, nullptr, true) != 0) state.SkipWithError("extraction failed");
            total += sink.m_total;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
    state.SetLabel(kFormats[state.range(0)]);
}

void RunTool(benchmark::State& state, const std::string& command) {
    const Inputs& in = GetInputs();
    auto it = in.archives.find(kFormats[state.range(0)]);
    if (it == in.archives.end()) {
        state.SkipWithError("the archive could not be made");
        return;
    }
    std::string line = command + " " + it->second + " >/dev/null 2>&1";
    for (auto _ : state)
        if (std::system(line.c_str()) != 0) state.SkipWithError(("failed: " + line).c_str());
    state.SetLabel(kFormats[state.range(0)]);
}

// bsdtar reads every format except NSIS.
void BM_Bsdtar(benchmark::State& state) {
    if (state.range(0) == 4 || std::system("bsdtar --version >/dev/null 2>&1") != 0) {
        state.SkipWithError("bsdtar missing or no NSIS reader");
        return;
    }
    RunTool(state, "bsdtar -xOf");
}

void BM_SevenZip(benchmark::State& state) {
    if (std::system("7z >/dev/null 2>&1") != 0) {
        state.SkipWithError("7z missing");
        return;
    }
    RunTool(state, "7z x -mmt=1 -so");
}

BENCHMARK(BM_Ours)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bsdtar)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SevenZip)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return vxbench::RunWithRatios(argc, argv, {{"BM_Ours", "BM_Bsdtar"}, {"BM_Ours", "BM_SevenZip"}});
}
