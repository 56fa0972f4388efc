/*
 * Checks process lookup, listing, tree collection and tree killing, mostly against real processes
 * started with RunCommandLine; only the order of a collected tree is checked against a fixed
 * table. For the lookup the test program starts a copy of itself, which an environment variable
 * turns into a mere sleeper during static initialization. Where a check depends on what a started
 * process has become, the test first polls /proc or a file, since a pid alone does not show that
 * the new program is running. The sleepers end by themselves after 120 seconds, which bounds what
 * a failed assertion leaves behind.
 */
#include "core/winport/ProcessList.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/containers/CMyItemList.h"
#include "core/containers/CMyList.h"
#include "core/winport/ProcessInfo.h"
#include "core/winport/RunCommand.h"

namespace {

using Clock = std::chrono::steady_clock;

// readlink adds no terminating zero, so the string is built from the returned length; a failure
// (-1) gives an empty string.
std::string OwnProgram() {
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return std::string(path, length > 0 ? static_cast<size_t>(length) : 0);
}

// The kernel ends each argument with a zero byte, and these stay in the result. A process that is
// gone or a zombie gives an empty string.
std::string CommandLineOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Between fork and exec a child still shows its parent's command line, so the text is polled every
// 5 ms, for 30 seconds at most.
bool WaitForCommandLine(int pid, const std::string& want) {
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (CommandLineOf(pid) != want) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::vector<i32> ProcessListItems(CMyItemList& list, bool parents = false) {
    std::vector<i32> values;
    for (const CMyItemList::Node* node = list.head; node != nullptr; node = node->next) {
        ProcessPair pair;
        // Copying the bytes out assumes nothing about the alignment of the item storage.
        std::memcpy(&pair, node->Item(), sizeof pair);
        values.push_back(parents ? pair.parentPid : pair.pid);
    }
    return values;
}

// The waitpid removes the zombie and works only for direct children of the test process.
void StopChild(int pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Started by the test below as a copy of this test program, the program only
// waits to be found and killed: it does so before any test is listed or run,
// so the helper is no test of its own.
[[maybe_unused]] const bool g_isFindProcessesChild = [] {
    if (std::getenv("VX_FIND_PROCESSES_CHILD") == nullptr)
        return false;
    // _exit ends the copy without running static destructors or reaching the test runner.
    sleep(120);
    _exit(0);
}();

TEST(FindProcessesByCmdLine, FindsOwnProgramOnlyAndByPrefix) {
    const std::string exe = OwnProgram();
    const std::string marker = "marker-" + std::to_string(getpid());
    // The child inherits the variable at its start, so it must be set before the call and is
    // removed right after it.
    setenv("VX_FIND_PROCESSES_CHILD", "1", 1);
    // The marker makes the command line this test's own: other runs of the
    // test program may be going on at the same time.
    const std::string filter = "--find-processes-child";
    int child = RunCommandLine(0, RUN_RETURN_PID, "%s %s %s", exe.c_str(), filter.c_str(), marker.c_str());
    unsetenv("VX_FIND_PROCESSES_CHILD");
    ASSERT_GT(child, 0);
    std::string childLine = exe + '\0' + filter + '\0' + marker + '\0';
    ASSERT_TRUE(WaitForCommandLine(child, childLine));

    // A look-alike: the same command line, run by another program.
    int lookAlike = RunCommandLine(0, RUN_RETURN_PID,
                                   "/bin/bash -c \"exec -a %s /bin/sleep 120\" bash", exe.c_str());
    ASSERT_GT(lookAlike, 0);
    // bash first shows its own command line; only after its exec does argv[0] read as this
    // program's path, while the running program is sleep.
    ASSERT_TRUE(WaitForCommandLine(lookAlike, exe + '\0' + "120" + '\0'));

    struct Case { std::string prefix; std::vector<int> want; };
    // childLine ends in a zero byte, so cutting 4 bytes drops that byte and the last three
    // characters of the marker.
    const Case cases[] = {
        {childLine, {child}},
        {childLine.substr(0, childLine.size() - 4), {child}}, // a prefix may end inside an argument
        {exe + '\0' + "120", {}},                                       // only the look-alike has it
    };
    for (const Case& c : cases) {
        CMyList found;
        // The data pointers carry the pids themselves, not addresses, so the list must not take
        // them for memory it owns.
        found.ownsData = false;
        auto start = Clock::now();
        FindProcessesByCmdLine(&found, c.prefix.data(), static_cast<u32>(c.prefix.size()));
        std::vector<int> got;
        for (i32 i = 0; i < found.count; ++i)
            got.push_back(static_cast<int>(reinterpret_cast<uintptr_t>(found.GetAt(i)->data)));
        EXPECT_EQ(c.want, got) << c.prefix;
        if (c.want.empty()) { // six scans, 100 ms apart
            // Six scans have five gaps, about 500 ms; the bound leaves some slack.
            EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(450));
        }
    }
    StopChild(child);
    StopChild(lookAlike);
}

TEST(ListProcesses, HoldsThisProcessAndItsChild) {
    int child = RunCommandLine(0, RUN_RETURN_PID, "/bin/sleep 120");
    ASSERT_GT(child, 0);
    CMyItemList all;
    i32 count = ListProcesses(&all);
    EXPECT_EQ(count, all.count);
    // Both vectors come from the same list in the same order, so index i names one process in
    // both.
    std::vector<i32> pids = ProcessListItems(all), parents = ProcessListItems(all, true);
    bool self = false, started = false;
    for (size_t i = 0; i < pids.size(); ++i) {
        self |= pids[i] == getpid() && parents[i] == getppid();
        started |= pids[i] == child && parents[i] == getpid();
    }
    EXPECT_TRUE(self);
    EXPECT_TRUE(started);
    StopChild(child);
}

TEST(CollectProcessTree, BreadthFirstFromTheTop) {
    CMyItemList all;
    // Pid first, then parent. 13 stands before 12 here, yet from 10 the result is 11, 12, 13, 14:
    // both children of 10 come before the grandchild. A depth-first walk would give 11, 13, 14,
    // 12.
    const ProcessPair pairs[] = {{1, 0}, {10, 1}, {11, 10}, {13, 11}, {12, 10}, {20, 1}, {14, 13}, {30, 31}, {31, 30}};
    for (const ProcessPair& p : pairs)
        all.AddTail(&p);
    struct Case { u32 top; std::vector<i32> want; };
    const Case cases[] = {
        {10, {10, 11, 12, 13, 14}},
        {13, {13, 14}},
        {20, {20}},
        {99, {}},
        {30, {30, 31}}, // a parent loop ends
    };
    for (const Case& c : cases) {
        CMyItemList out;
        EXPECT_EQ(static_cast<i32>(c.want.size()), CollectProcessTree(c.top, &out, &all)) << c.top;
        EXPECT_EQ(c.want, ProcessListItems(out)) << c.top;
    }
}

// A killed process keeps its /proc entry until its parent reaps it, so state Z counts as dead too.
bool GoneOrZombie(int pid) {
    ProcStatFields stat;
    return !ReadProcStat(static_cast<u32>(pid), &stat) || std::strcmp(stat.field[2], "Z") == 0;
}

TEST(KillProcessTree, KillsTheTopAndItsDescendants) {
    char dir[] = "/tmp/killtreeXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string pids = std::string(dir) + "/pids";
    // The shell writes both pids to a temporary name and renames it, so a file seen under the
    // final name is complete. Its wait keeps it alive as the parent of both sleepers.
    int top = RunCommandLine(0, RUN_RETURN_PID,
                             "/bin/sh -c \"sleep 120 & a=$!; sleep 120 & echo $a $! > %s.tmp; mv %s.tmp %s; wait\"",
                             pids.c_str(), pids.c_str(), pids.c_str());
    ASSERT_GT(top, 0);
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (access(pids.c_str(), F_OK) != 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // If the file never appeared, both stay 0 and the assertions below stop the test.
    int first = 0, second = 0;
    std::ifstream(pids) >> first >> second;
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);

    // Reap the top as soon as it dies, so that the second pass finds nothing.
    std::thread reaper([top] { waitpid(top, nullptr, 0); });
    EXPECT_EQ(0, KillProcessTree(static_cast<u32>(top)));
    reaper.join();
    EXPECT_TRUE(GoneOrZombie(first));
    EXPECT_TRUE(GoneOrZombie(second));
    std::system((std::string("rm -rf ") + dir).c_str());

    // Far above the highest pid Linux hands out, so no such process exists.
    EXPECT_EQ(0, KillProcessTree(0x7ffffff0u));
}

} // namespace
