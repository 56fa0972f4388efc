// Scans one mail file with the antispam engine (the benchmark's database of
// 100,000 body tokens and 500 expression rules) and prints the wall time
// of each scan and the process's peak resident size before and after:
//   antispam_scanfile <mail file> [runs]
// The file is the engine's input as the mail relay hands it over (the
// envelope lines up to "END-POSTVELD-HEADER:", then the message).
//
// The database is built in a child process so that this process's heap
// holds what the service's holds: the loaded engine and the scan, not the
// builder's freed pieces (which slow the allocator's first scan).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>

#include "AntiSpamBenchSupport.h"

namespace {

// Builds the database in a child process and loads it here.
void* LoadEngineBuiltApart(std::string& error) {
    char path[] = "/tmp/asscan-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        error = "no temporary file";
        return nullptr;
    }
    close(fd);
    pid_t child = fork();
    if (child == 0) {
        std::string message;
        bool built = antispam_bench::BuildBenchDatabase(path, message);
        if (!built)
            std::fprintf(stderr, "%s\n", message.c_str());
        _exit(built ? 0 : 1);
    }
    int status = 0;
    bool built = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    void* handle = built ? antispam_bench::LoadEngine(path) : nullptr;
    unlink(path);
    if (handle == nullptr)
        error = built ? "database not loaded" : "database not built";
    return handle;
}

long PeakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <mail file> [runs]\n", argv[0]);
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 2;
    }
    antispam_bench::MemoryMail mail{std::string(std::istreambuf_iterator<char>(file), {}), 0};
    int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    std::string error;
    void* handle = LoadEngineBuiltApart(error);
    if (!handle) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("mail: %zu bytes; peak RSS with the database loaded: %ld KiB\n", mail.data.size(),
                PeakResidentKiB());
    AntiSpamScanRequest request = antispam_bench::MemoryScanRequest(&mail);
    static char result[65536];
    for (int run = 0; run < runs; ++run) {
        mail.pos = 0;
        auto start = std::chrono::steady_clock::now();
        void* context = AntiSpam_StartScan(handle, &request);
        int32_t points = AntiSpam_GetResult(context, result, sizeof result - 1);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("scan %d: %.3f s, %d points, peak RSS %ld KiB\n", run + 1, seconds, points,
                    PeakResidentKiB());
    }
    std::printf("report: %.200s\n", result);
    AntiSpam_Exit(handle);
    return 0;
}
