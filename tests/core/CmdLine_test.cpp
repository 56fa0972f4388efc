/*
 * Tests the option and switch lookups, the fatal exit, the errno text and the allocation failure.
 * The two lookup tests run tables: each row builds a fresh writable Args, hands its count and
 * pointer array to the call, which may change both, and compares the result and the words left.
 * The exit test runs in a forked child, because the call ends its process; the parent reads the
 * output through a pipe and then collects the status.
 */
#include "core/winport/CmdLine.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A writable argument vector with a closing null, like main's.
struct Args {
    // Owns the characters argv points into, so it must stay unchanged once argv is filled. A
    // copied Args would still point into the source's strings.
    std::vector<std::string> store;
    std::vector<char*> argv;
    int argc;
    explicit Args(std::vector<std::string> words) : store(std::move(words)) {
        for (std::string& s : store)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        argc = static_cast<int>(store.size());
    }
    // Reads argc words, not argv.size(), because a removal lowers argc while the vector keeps its
    // length. Removing "/SNAME" and "x" takes argc from 3 to 1, which leaves {"prog"}.
    std::vector<std::string> Now() const {
        return std::vector<std::string>(argv.begin(), argv.begin() + argc);
    }
};

using V = std::vector<std::string>;

TEST(GetCmdLineOption, FormsOfTheOptionName) {
    struct Case {
        V args;
        const char* name;
        u32 flags;
        const char* want; // null: the default
        V after;
    } cases[] = {
        {{"prog", "/SNAME", "x"}, "-sname", kCmdLineRemove, "x", {"prog"}},
        {{"prog", "/SNAME", "x"},
         "-sname",
         0,
         "x",
         {"prog", "-SNAME", "x"}}, // "/" rewritten to "-"
        {{"prog", "-port", "80", "-x"}, "-PORT", kCmdLineRemove, "80", {"prog", "-x"}},
        {{"prog", "a", "-port"}, "-port", 0, nullptr, {"prog", "a", "-port"}}, // no value after it
        {{"prog", "port", "80"}, "-port", 0, nullptr, {"prog", "port", "80"}}, // needs "-" or "/"
        {{"prog", "install", "svc"}, "INSTALL", kCmdLineRemove, "svc", {"prog"}},
        {{"prog", "installx", "svc"}, "install", 0, nullptr, {"prog", "installx", "svc"}},
        {{"-c", "file", "more"}, "-c", 0, nullptr, {"-c", "file", "more"}}, // argument 0 skipped
        {{"-c", "file", "more"}, "-c", kCmdLineFromArg0 | kCmdLineRemove, "file", {"more"}},
        {{"prog", "-a", "1", "-a", "2"}, "-a", kCmdLineRemove, "1", {"prog", "-a", "2"}},
    };
    int i = 0;
    for (Case& c : cases) {
        Args a(c.args);
        const char* got = GetCmdLineOption(&a.argc, a.argv.data(), c.name, c.flags, "DEF");
        EXPECT_STREQ(got, c.want ? c.want : "DEF") << "case " << i;
        EXPECT_EQ(a.Now(), c.after) << "case " << i;
        // The closing null has to move down with the words: after a removal from 3 to 1 it is
        // expected at argv[1].
        EXPECT_EQ(a.argv[a.argc], nullptr) << "case " << i;
        i++;
    }
}

TEST(HasCmdLineSwitch, FindsTheLastArgumentAndRemovesIt) {
    struct Case {
        V args;
        const char* name;
        u32 flags;
        // def is the result for an absent name; the two {"prog", "a"} rows differ only in def and
        // want.
        bool def, want;
        V after;
    } cases[] = {
        {{"prog", "a", "/Debug"}, "-debug", kCmdLineRemove, false, true, {"prog", "a"}},
        {{"prog", "-debug", "a"}, "-debug", kCmdLineRemove, false, true, {"prog", "a"}},
        {{"prog", "a"}, "-debug", 0, true, true, {"prog", "a"}},
        {{"prog", "a"}, "-debug", 0, false, false, {"prog", "a"}},
        {{"-debug"}, "-debug", 0, false, false, {"-debug"}},
        {{"-debug"}, "-debug", kCmdLineFromArg0 | kCmdLineRemove, false, true, {}},
        {{"prog", "run"}, "RUN", 0, false, true, {"prog", "run"}},
    };
    int i = 0;
    for (Case& c : cases) {
        Args a(c.args);
        EXPECT_EQ(HasCmdLineSwitch(&a.argc, a.argv.data(), c.name, c.flags, c.def), c.want)
            << "case " << i;
        EXPECT_EQ(a.Now(), c.after) << "case " << i;
        i++;
    }
}

// Runs FatalExit in a child with standard output on a pipe; returns what it
// printed and its exit status.
std::pair<std::string, int> RunFatalExit(const char* message) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // Text still buffered at the fork would be copied into the child, which could then write it to
    // the pipe ahead of the message.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        FatalExit(7, "%s (%d)", message, 42);
    }
    // read reports the end only when no write end is open, so the parent must close its own or the
    // loop below would never finish.
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // Waiting comes after reading: a child blocked on a full pipe could not exit. A child ended by
    // a signal gives -1, which no exit status (0 to 255) can equal.
    waitpid(pid, &status, 0);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(FatalExit, PrintsOneLineAndExitsWithTheStatus) {
    auto [out, code] = RunFatalExit("invalid argument");
    EXPECT_EQ(out, "invalid argument (42)\n");
    EXPECT_EQ(code, 7);
    auto [out2, code2] = RunFatalExit("ends in a line feed\n");
    EXPECT_EQ(out2, "ends in a line feed\n (42)\n");
    EXPECT_EQ(code2, 7);
    std::string longText(3000, 'z');
    auto [out3, code3] = RunFatalExit(longText.c_str());
    // The cut also drops " (42)", but the closing line feed is still printed.
    EXPECT_EQ(out3, std::string(999, 'z') + "\n"); // cut at 1000 bytes with the zero
    EXPECT_EQ(code3, 7);
}

TEST(FormatErrno, NumberAndSystemText) {
    char buf[kFormatErrnoSize];
    EXPECT_STREQ(FormatErrno(buf, ENOENT), (std::string("(2) ") + strerror(ENOENT)).c_str());
    // Error code 0 makes the call take the number from errno, here EACCES, 13.
    errno = EACCES;
    EXPECT_STREQ(FormatErrno(buf, 0), (std::string("(13) ") + strerror(EACCES)).c_str());
}

TEST(ThrowBadAlloc, ThrowsTheStandardAllocationFailure) {
    EXPECT_THROW(ThrowBadAlloc(), std::bad_alloc);
}

} // namespace
