#include "core/winport/NamedMutexSocket.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// Whether another process can take the name now.
bool OtherProcessGets(const std::string& name) {
    pid_t pid = fork();
    if (pid == 0)
        _exit(CreateNamedMutexSocket(name.c_str(), nullptr) >= 0 ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(CreateNamedMutexSocket, OneHolderAcrossProcesses) {
    std::string name = "vx-mutex-test-" + std::to_string(getpid());
    int first = CreateNamedMutexSocket(name.c_str(), nullptr);
    ASSERT_GE(first, 0);
    EXPECT_EQ(-1, CreateNamedMutexSocket(name.c_str(), nullptr));
    EXPECT_FALSE(OtherProcessGets(name));
    // A longer name that starts the same is another name.
    int other = CreateNamedMutexSocket((name + "x").c_str(), nullptr);
    EXPECT_GE(other, 0);
    close(other);
    close(first);
    EXPECT_TRUE(OtherProcessGets(name));
    int again = CreateNamedMutexSocket(name.c_str(), nullptr);
    EXPECT_GE(again, 0);
    close(again);

    // The longest name fits; one more character is refused.
    std::string longest(106, 'n');
    longest.replace(0, name.size(), name);
    int big = CreateNamedMutexSocket(longest.c_str(), nullptr);
    EXPECT_GE(big, 0);
    close(big);
    EXPECT_EQ(-1, CreateNamedMutexSocket((longest + "n").c_str(), nullptr));
}

} // namespace
