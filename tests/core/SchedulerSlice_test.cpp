#include "core/schedule/SchedulerSlice.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace {

// The slice the kernel shows for the calling thread ("se.slice" in its
// sched file, in ns); -1 when the kernel shows none.
long long ThreadSliceNs() {
    std::ifstream in("/proc/thread-self/sched");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("se.slice", 0) != 0) continue;
        const size_t colon = line.find(':');
        if (colon != std::string::npos) return std::stoll(line.substr(colon + 1));
    }
    return -1;
}

// Runs body on a thread of its own, so that the test process keeps its
// own slice and nice value.
template <class Body>
void OnOwnThread(Body body) {
    std::thread thread(body);
    thread.join();
}

TEST(SchedulerSlice, TheThreadAndTheThreadsItStartsGetTheSliceAndKeepTheirNiceValue) {
    if (ThreadSliceNs() < 0) GTEST_SKIP() << "this kernel shows no scheduler slice";
    OnOwnThread([] {
        ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 5), 0);
        const long long before = ThreadSliceNs();
        ASSERT_TRUE(RequestSchedulerSlice(250));
        EXPECT_EQ(ThreadSliceNs(), 250000);
        EXPECT_NE(before, 250000) << "the default slice must differ for this test to show anything";
        EXPECT_EQ(getpriority(PRIO_PROCESS, 0), 5) << "the nice value is kept";
        EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
        long long child = 0;
        std::thread inner([&child] { child = ThreadSliceNs(); });
        inner.join();
        EXPECT_EQ(child, 250000) << "threads started afterwards inherit the slice";
    });
}

TEST(SchedulerSlice, APolicyWithoutASliceOrNoLengthIsLeftAsItIs) {
    OnOwnThread([] {
        EXPECT_FALSE(RequestSchedulerSlice(0));
        const sched_param none = {0};
        ASSERT_EQ(sched_setscheduler(0, SCHED_IDLE, &none), 0);
        EXPECT_FALSE(RequestSchedulerSlice(250));
        EXPECT_EQ(sched_getscheduler(0), SCHED_IDLE) << "an idle thread stays idle";
    });
}

}  // namespace
