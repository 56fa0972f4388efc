// The wait of the helper that runs programs in the tests (support/
// ServiceProgram.h): it returns at the child's exit, also when the child
// closed its output long before; a second wait for a child already waited
// for ends at once (it once spun to its time-out, a minute, and then
// signalled a pid that was no longer the child's); a child that outlives
// the time-out is killed.

#include <chrono>

#include "support/ServiceProgram.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(ChildWait, EndsAtTheExitAndASecondWaitAtOnce) {
    struct Case {
        const char* name;
        const char* script;
        int code;
        const char* output;
    };
    const Case cases[] = {
        {"output open to the end", "echo out; exit 3", 3, "out\n"},
        {"output closed a second before the exit", "echo out; exec >/dev/null 2>&1; sleep 1; exit 4", 4, "out\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Child child;
        StartCommand(&child, {"sh", "-c", c.script});
        ASSERT_GT(child.pid, 0);
        const auto start = Clock::now();
        const int status = child.WaitExit(30);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.code);
        EXPECT_EQ(child.text, c.output);
        EXPECT_LT(SecondsSince(start), 20);

        // Waited for already: no status left to take, and no minute spent.
        const auto again = Clock::now();
        EXPECT_EQ(child.WaitExit(30), -1);
        EXPECT_LT(SecondsSince(again), 10);
    }
}

TEST(ChildWait, AChildThatOutlivesTheTimeOutIsKilled) {
    Child child;
    StartCommand(&child, {"sleep", "120"});
    const auto start = Clock::now();
    EXPECT_EQ(child.WaitExit(1), -1);
    EXPECT_LT(SecondsSince(start), 30);
    EXPECT_NE(kill(child.pid, 0), 0) << "the child still runs";
}

}  // namespace
