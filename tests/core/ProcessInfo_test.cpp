#include "core/winport/ProcessInfo.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "core/winport/RunCommand.h"
#include "core/winport/ThreadClock.h"

namespace {

constexpr u64 kSecond = 10000000; // FILETIME units

struct TempDir {
    std::string path;
    TempDir() {
        char pattern[] = "/tmp/procinfoXXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// A sleeping child started under a name with blanks and ")", the way a
// hostile program could name itself to confuse a /proc/<pid>/stat reader.
struct OddlyNamedChild {
    TempDir dir;
    int pid = 0;
    OddlyNamedChild() {
        std::string copy = dir.path + "/a b) c";
        std::system(("cp /bin/sleep '" + copy + "'").c_str());
        pid = RunCommandLine(0, RUN_RETURN_PID, "\"%s\" 60", copy.c_str());
    }
    ~OddlyNamedChild() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Waits until the child runs the copied program.
    bool WaitForExec(ProcStatFields* stat) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (ReadProcStat(static_cast<u32>(pid), stat) && std::strcmp(stat->field[1], "a b) c") == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

TEST(ProcessInfo, StatOfANameWithBlanksAndParenthesis) {
    OddlyNamedChild child;
    ASSERT_GT(child.pid, 0);
    ProcStatFields stat;
    ASSERT_TRUE(child.WaitForExec(&stat));
    EXPECT_EQ(std::to_string(child.pid), stat.field[0]);
    EXPECT_TRUE(std::strlen(stat.field[2]) == 1 && std::strchr("RSD", stat.field[2][0]) != nullptr) << stat.field[2];
    // The child leads its own session and process group (fields 5 and 4).
    EXPECT_EQ(std::to_string(child.pid), stat.field[4]);
    EXPECT_EQ(std::to_string(child.pid), stat.field[5]);
    EXPECT_GE(stat.count, 44u);
    EXPECT_EQ(static_cast<u32>(getpid()), GetParentProcessId(static_cast<u32>(child.pid)));

    u64 creation = 0, exit = 1, kernel = 1, user = 1;
    ASSERT_TRUE(GetProcessTimes(static_cast<u32>(child.pid), &creation, &exit, &kernel, &user));
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    u64 nowUnits = FileTimeToU64(now);
    // Boot time has one-second resolution and the clock may be adjusted:
    // allow a generous window around the start just made.
    EXPECT_LE(creation, nowUnits + 5 * kSecond);
    EXPECT_GE(creation, nowUnits - 120 * kSecond);
    EXPECT_EQ(0u, exit);
    EXPECT_LT(kernel + user, 30 * kSecond);
}

TEST(ProcessInfo, OwnTimesAndParent) {
    EXPECT_EQ(static_cast<u32>(getppid()), GetParentProcessId(static_cast<u32>(getpid())));
    // Burn 300 ms of CPU, counted by the process's own clock (on a loaded
    // machine that takes longer than 300 ms), and check the user time of
    // /proc of the own process: it must grow by at least a sixth of that.
    u64 userBefore = 0, userAfter = 0;
    ASSERT_TRUE(GetProcessTimes(static_cast<u32>(getpid()), nullptr, nullptr, nullptr, &userBefore));
    const auto cpuMs = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<i64>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
    };
    const i64 startCpu = cpuMs();
    volatile u64 sink = 0;
    while (cpuMs() - startCpu < 300)
        for (int i = 0; i < 10000; ++i)
            sink = sink + static_cast<u64>(i);
    ASSERT_TRUE(GetProcessTimes(static_cast<u32>(getpid()), nullptr, nullptr, nullptr, &userAfter));
    EXPECT_GE(userAfter, userBefore + kSecond / 20);

    // A process that does not exist: false and all four zero.
    u64 values[4] = {1, 1, 1, 1};
    EXPECT_FALSE(GetProcessTimes(0x7ffffff0u, &values[0], &values[1], &values[2], &values[3]));
    for (u64 v : values)
        EXPECT_EQ(0u, v);
    EXPECT_EQ(0u, GetParentProcessId(0x7ffffff0u));
}

TEST(ProcessInfo, MemoryCountersFollowStatmAndKeepPeaks) {
    PROCESS_MEMORY_COUNTERS counters;
    std::memset(&counters, 0xAB, sizeof counters);
    ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &counters));
    EXPECT_EQ(0u, counters.cb);
    EXPECT_EQ(0u, counters.QuotaPagedPoolUsage);
    EXPECT_GT(counters.WorkingSetSize, 0u);
    EXPECT_GT(counters.PagefileUsage, 0u);
    EXPECT_GE(counters.PeakWorkingSetSize, counters.WorkingSetSize);
    u64 firstPeak = counters.PeakWorkingSetSize;

    // Touch 64 MiB: the working set grows by about that much, and the peak
    // stays once it is freed.
    constexpr u64 kBytes = 64 << 20;
    char* block = static_cast<char*>(std::malloc(kBytes));
    ASSERT_NE(nullptr, block);
    std::memset(block, 1, kBytes);
    PROCESS_MEMORY_COUNTERS grown;
    ASSERT_TRUE(GetProcessMemoryInfo(0, &grown));
    EXPECT_GE(grown.WorkingSetSize, counters.WorkingSetSize + kBytes / 2);
    std::free(block);
    PROCESS_MEMORY_COUNTERS later;
    ASSERT_TRUE(GetProcessMemoryInfo(0, &later));
    EXPECT_GE(later.PeakWorkingSetSize, grown.WorkingSetSize);
    EXPECT_GE(later.PeakWorkingSetSize, firstPeak);
    EXPECT_GE(later.PeakPagefileUsage, grown.PagefileUsage);
}

TEST(ProcessInfo, HandleCountOfAChildWithTwoDescriptors) {
    int pipeEnds[2];
    ASSERT_EQ(0, pipe(pipeEnds));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Keep the pipe's write end and one copy of it, nothing else.
        int keep = pipeEnds[1];
        for (int fd = 0; fd < 65536; ++fd)
            if (fd != keep)
                close(fd);
        dup(keep);
        char ready = 1;
        if (write(keep, &ready, 1) == 1)
            pause();
        _exit(1);
    }
    close(pipeEnds[1]);
    char ready = 0;
    ASSERT_EQ(1, read(pipeEnds[0], &ready, 1));
    close(pipeEnds[0]);
    u32 count = 99;
    EXPECT_TRUE(GetProcessHandleCount(static_cast<u32>(pid), &count));
    EXPECT_EQ(2u, count);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);

    count = 99;
    EXPECT_FALSE(GetProcessHandleCount(0x7ffffff0u, &count));
    EXPECT_EQ(0u, count);
}

} // namespace
