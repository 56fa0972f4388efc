// The shipped service program with its spool directory on a small file
// system of its own (a tmpfs over tmp/): finished downloads hold none of
// it, and a download that the full disk breaks off is logged as the
// gateway's own failure, with the disk alert, never as the origin's.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ProxyWithOrigin.h"

namespace {

constexpr unsigned long long kSpoolDisk = 24ull << 20;

// A tmpfs of kSpoolDisk bytes over path while it lives; mounted is false
// where this host allows no mount (the test is skipped then).
struct SmallDisk {
    fs::path path;
    bool mounted = false;
    explicit SmallDisk(const fs::path& at) : path(at) {
        fs::create_directories(path);
        mounted = mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                        ("size=" + std::to_string(kSpoolDisk)).c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted) umount2(path.c_str(), MNT_DETACH);
    }
    unsigned long long Used() const {
        struct statvfs st;
        if (statvfs(path.c_str(), &st) != 0) return ~0ull;
        return static_cast<unsigned long long>(st.f_blocks - st.f_bfree) * st.f_frsize;
    }
    // The bytes in use once they are at most limit (20 s at most).
    unsigned long long SettlesBelow(unsigned long long limit) const {
        unsigned long long used = Used();
        for (int i = 0; i < 200 && used > limit; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            used = Used();
        }
        return used;
    }
};

// Every log file of the installation, one after another.
std::string AllLogs(const fs::path& root) {
    std::string text;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) text += ReadFile(entry.path());
    return text;
}

// Two downloads at once end: the spool disk is back to (nearly) empty
// within seconds, though the threads that served them stay for the next
// download. A download larger than the whole disk then fails: its access
// line calls it a local failure, not the server's abort, and the
// "lowdiskspace" alert goes out; the next small download is whole again.
TEST(SpoolDiskProgram, FinishedDownloadsHoldNoSpoolAndAFullDiskIsALocalFailure) {
    ProxyWithOrigin proxy("");
    SmallDisk disk(proxy.tree.dir.path / "tmp");
    if (!disk.mounted) GTEST_SKIP() << "no tmpfs can be mounted here";
    const size_t size = 9u << 20;
    for (const char* name : {"a.pdf", "b.pdf"})
        proxy.AddFile(name, Content(size, "%PDF-1.4\n", name[0]));
    // An executable is held back whole until its verdict: served from its
    // spool file alone, it cannot go on once the file cannot grow.
    proxy.AddFile("huge.exe", Content(kSpoolDisk + (4u << 20), std::string("MZ\x90", 3), 7));
    proxy.Start("hostile_large_origin.py");
    const unsigned long long empty = disk.Used();

    std::vector<std::thread> downloads;
    std::vector<std::string> sums(2);
    for (int i = 0; i < 2; i++) {
        downloads.emplace_back([&, i] {
            const std::string name = i == 0 ? "a.pdf" : "b.pdf";
            const fs::path got = proxy.tree.dir.path / ("got-" + name);
            const auto [status, ignored] = proxy.Curl({"-o", got.string(), proxy.Url("/files/" + name)});
            EXPECT_EQ(status, 0) << name;
            sums[i] = Sha256(got);
        });
    }
    for (std::thread& t : downloads)
        t.join();
    EXPECT_EQ(sums[0], Sha256(proxy.files / "a.pdf"));
    EXPECT_EQ(sums[1], Sha256(proxy.files / "b.pdf"));
    // Slack for the directory's own blocks, far below one download's body.
    EXPECT_LE(disk.SettlesBelow(empty + (1u << 20)), empty + (1u << 20));

    const fs::path got = proxy.tree.dir.path / "got-huge.exe";
    const auto [status, ignored] = proxy.Curl({"-o", got.string(), proxy.Url("/files/huge.exe")});
    EXPECT_NE(status, 0) << "a body larger than the spool disk arrived whole";
    EXPECT_LT(fs::exists(got) ? fs::file_size(got) : 0, fs::file_size(proxy.files / "huge.exe"));
    std::string line;
    for (int i = 0; i < 200 && line.empty(); i++) {
        std::istringstream text(proxy.ProxyLog());
        for (std::string l; std::getline(text, l);)
            if (l.find("/files/huge.exe HTTP/1.1\"") != std::string::npos) line = l;
        if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(line.find(" local_failure"), std::string::npos) << line;
    EXPECT_EQ(line.find("server_aborted"), std::string::npos) << line;
    const std::string logs = AllLogs(proxy.tree.dir.path / "log");
    EXPECT_NE(logs.find("Alert: lowdiskspace"), std::string::npos);
    EXPECT_LE(disk.SettlesBelow(empty + (1u << 20)), empty + (1u << 20));

    const fs::path again = proxy.tree.dir.path / "got-again.pdf";
    const auto [againStatus, againIgnored] = proxy.Curl({"-o", again.string(), proxy.Url("/files/a.pdf")});
    EXPECT_EQ(againStatus, 0);
    EXPECT_EQ(Sha256(again), Sha256(proxy.files / "a.pdf"));
}

// Downloads that end badly hold no spool once they are over: an origin
// that resets mid-body, a client that gives up mid-body, and clients that
// ask and never read (their sessions end when they close), all at once.
TEST(SpoolDiskProgram, CutAndUnreadDownloadsHoldNoSpoolOnceTheyEnd) {
    ProxyWithOrigin proxy("");
    SmallDisk disk(proxy.tree.dir.path / "tmp");
    if (!disk.mounted) GTEST_SKIP() << "no tmpfs can be mounted here";
    // Small enough that all of them at once stay far below the disk's size.
    proxy.AddFile("a.pdf", Content(2u << 20, "%PDF-1.4\n", 'a'));
    proxy.Start("hostile_large_origin.py");
    const unsigned long long empty = disk.Used();

    constexpr int kUnread = 3;
    std::vector<int> unread;
    InNamespaceOf(proxy.program.pid, [&] {
        const std::string request = "GET " + proxy.Url("/files/a.pdf") + " HTTP/1.1\r\nHost: x\r\n\r\n";
        for (int i = 0; i < kUnread; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int small = 4096;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(8080);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
            ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
            unread.push_back(fd);
        }
    });
    std::thread reset([&] { proxy.Curl({"-o", "/dev/null", proxy.Url("/rst/a.pdf?1000000")}); });
    // A client that reads the first bytes of the body and gives up: it
    // closes mid-body (curl's own rate limit does not hold a fast local
    // answer back, so the client paces itself).
    std::thread givenUp([&] {
        InNamespaceOf(proxy.program.pid, [&] {
            const std::string request = "GET " + proxy.Url("/files/a.pdf") + " HTTP/1.1\r\nHost: x\r\n\r\n";
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int small = 4096;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(8080);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
            ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
            char buffer[4096];
            size_t got = 0;
            while (got < (64u << 10)) {
                const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            close(fd);
            EXPECT_GT(got, 0u) << "the download that is given up never began";
        });
    });
    reset.join();
    givenUp.join();
    for (int fd : unread) close(fd);
    // Slack for the directory's own blocks, far below one download's body.
    EXPECT_LE(disk.SettlesBelow(empty + (1u << 20)), empty + (1u << 20));
}

}  // namespace
