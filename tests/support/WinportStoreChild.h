#pragma once
// Runs the current test program again as a child process with a given
// "WinportStore" value, to see which store a fresh process takes. The child
// reports from a static initializer, before any test runs, and exits.

#include "core/sync/WinportStore.h"

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace WinportStoreChild {

constexpr char kChildVariable[] = "VX_WINPORT_CHILD";

// Call from a static initializer of the test program. In the child: prints
// "CHILD <pid> <store address> <wait result> <variable>" and exits; the
// wait result shows that the store works. Otherwise does nothing.
inline int ReportIfChild() {
    if (std::getenv(kChildVariable) == nullptr)
        return 0;
    InitWinportStore();
    HANDLE event = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    u32 waited = WaitForSingleObject(event, 0);
    const char* value = std::getenv("WinportStore");
    std::printf("CHILD %u %llX %u %s\n", static_cast<unsigned>(getpid()),
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(GetWinportStore())), waited,
                value != nullptr ? value : "-");
    std::fflush(stdout);
    _exit(0);
}

struct Report {
    bool ok = false;
    std::string output; // everything the child wrote, for failure messages
    unsigned pid = 0;
    unsigned long long store = 0;
    unsigned waited = 0;
    std::string value;
};

// storeValue is shell text for the variable's value ("$$" is the child's pid:
// the shell execs the test program in its own process).
inline Report Run(const std::string& storeValue) {
    Report report;
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return report;
    exe[n] = 0;
    std::string command = "WinportStore=" + storeValue + " " + kChildVariable + "=1 exec '" + exe + "'";
    FILE* child = popen(command.c_str(), "r");
    if (child == nullptr)
        return report;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, child) != nullptr)
        report.output += buffer;
    if (pclose(child) != 0)
        return report;
    char value[128] = {};
    report.ok = std::sscanf(report.output.c_str(), "CHILD %u %llX %u %127s", &report.pid, &report.store,
                            &report.waited, value) == 4;
    report.value = value;
    return report;
}

} // namespace WinportStoreChild
