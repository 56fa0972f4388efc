// The lock files through which the service's roles find each other.

#include "service/framework/ServiceLockFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

struct LockDir {
    fs::path dir;
    LockDir() {
        char tmpl[] = "/tmp/vxlockXXXXXX";
        dir = fs::path(mkdtemp(tmpl)) / "run";
        EXPECT_TRUE(PrepareLockDirectory(dir.c_str()));
    }
    ~LockDir() { fs::remove_all(dir.parent_path()); }
    std::string Path(const char* role, const char* name = "vigilox") const {
        FString_G path;
        ServiceLockPath(dir.c_str(), role, name, &path);
        return path.CStr();
    }
};

// A child of this test program that takes the lock and waits to be killed.
pid_t HoldInChild(const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        ServiceLockFile lock;
        char ok = lock.Acquire(path.c_str()) == 0 ? 1 : 0;
        if (write(ready[1], &ok, 1) != 1 || ok != 1) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char ok = 0;
    if (read(ready[0], &ok, 1) != 1 || ok != 1) {
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    close(ready[0]);
    return pid;
}

void Reap(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST(ServiceLockFile, TheHolderIsFoundAndASecondTakerIsTold) {
    LockDir d;
    const std::string path = d.Path("serv");
    EXPECT_EQ(path, (d.dir / "vigilox.serv.pid").string());
    EXPECT_EQ(FindLockHolder(path.c_str()), 0u);  // no file yet

    pid_t child = HoldInChild(path);
    ASSERT_GT(child, 0);
    EXPECT_EQ(FindLockHolder(path.c_str()), static_cast<u32>(child));
    std::ifstream f(path);
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_EQ(text.str(), std::to_string(child) + "\n");
    // Another taker learns who holds it.
    ServiceLockFile second;
    EXPECT_EQ(second.Acquire(path.c_str()), child);
    EXPECT_FALSE(second.IsHeld());

    // The holder ends in any way: the lock is free, the stale file stays.
    Reap(child);
    EXPECT_EQ(FindLockHolder(path.c_str()), 0u);
    EXPECT_TRUE(fs::exists(path));
    ServiceLockFile mine;
    EXPECT_EQ(mine.Acquire(path.c_str()), 0);
    // Our own lock is answered without opening the file again (which would
    // drop the lock).
    EXPECT_EQ(FindLockHolder(path.c_str()), static_cast<u32>(getpid()));
    EXPECT_EQ(FindLockHolder(path.c_str()), static_cast<u32>(getpid()));
    EXPECT_EQ(HoldInChild(path), -1);
}

TEST(ServiceLockFile, FilesOthersCouldWriteAreNotTrusted) {
    LockDir d;
    const std::string path = d.Path("watch");
    pid_t child = HoldInChild(path);
    ASSERT_GT(child, 0);
    chmod(path.c_str(), 0666);
    EXPECT_EQ(FindLockHolder(path.c_str()), 0u);
    chmod(path.c_str(), 0644);
    EXPECT_EQ(FindLockHolder(path.c_str()), static_cast<u32>(child));
    chmod(d.dir.c_str(), 0777);
    EXPECT_EQ(FindLockHolder(path.c_str()), 0u);
    EXPECT_FALSE(PrepareLockDirectory(d.dir.c_str()));
    chmod(d.dir.c_str(), 0755);
    Reap(child);

    // A link in place of the file is refused.
    const std::string linked = d.Path("serv");
    fs::create_symlink(d.dir / "elsewhere", linked);
    ServiceLockFile lock;
    EXPECT_EQ(lock.Acquire(linked.c_str()), -1);
    EXPECT_FALSE(fs::exists(d.dir / "elsewhere"));
}

TEST(ServiceLockFile, WaitForReleaseWakesWhenTheHolderDies) {
    LockDir d;
    const std::string path = d.Path("serv");
    pid_t child = HoldInChild(path);
    ASSERT_GT(child, 0);
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        EXPECT_TRUE(WaitForLockRelease(path.c_str()));
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done);
    auto killed = std::chrono::steady_clock::now();
    Reap(child);
    waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(3));
    // The waiter took no lock away with it.
    ServiceLockFile lock;
    EXPECT_EQ(lock.Acquire(path.c_str()), 0);
}

}  // namespace
