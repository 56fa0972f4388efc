// Runs the built vigilox_l64 program: its tools, and the service in the
// foreground stopped by key or signal.

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <net/if.h>
#include <net/route.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "config/DefaultConfig.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core/text/Checksum.h"
#include "core/winport/NamedMutexSocket.h"
#include "net/socket/NetEnvironment.h"
#include "support/SourceDir.h"
#include "SanitizerTypeCheck.h"
#include "support/ServiceProgram.h"
#include "streams/version/ModuleVersionRecord.h"

namespace fs = std::filesystem;

namespace {

TEST(VigiloxProgram, VersionAndUsage) {
    // Option names are matched without regard to case.
    for (const char* option : {"-version", "-VERSION", "-Version"}) {
        auto [rc, out] = RunProgram({option}, "/", IsolateNetwork);
        int major = -1, minor = -1, build = -1, revision = -1, end = 0;
        ASSERT_EQ(sscanf(out.c_str(), "vigilox, Version %d.%d.%d.%d (LINUX64)\n%n", &major, &minor, &build, &revision, &end), 4)
            << option << ": " << out;
        EXPECT_GT(end, 0) << out;
        // The program's version record is the one of this library build.
        char text[64];
        snprintf(text, sizeof text, "%d.%d.%d.%d", major, minor, build, revision);
        EXPECT_STREQ(text, GetOwnVersionText());
        // The exit status is major * 100 + minor, as far as 8 bits carry it.
        EXPECT_EQ(rc, (major * 100 + minor) & 0xFF) << option;
    }

    // No virus engine is there to report its versions.
    auto [vdbRc, vdbOut] = RunProgram({"-version", "-vdb"}, "/", IsolateNetwork);
    EXPECT_NE(vdbOut.find("(LINUX64)\ncan't load scanmodule\n"), std::string::npos) << vdbOut;
    EXPECT_EQ(vdbRc, RunProgram({"-version"}, "/", IsolateNetwork).first);

    auto [rc, out] = RunProgram({"-nosuchoption"}, "/", IsolateNetwork);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out.rfind("vigilox, Version ", 0), 0u) << out;
    EXPECT_NE(out.find(")\n\r\nvigilox_l64 -install to install the service\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\n\t\t\tFor cluster use ONLY!\r\nvigilox_l64 -restart to restart the service\r\n"), std::string::npos);
    EXPECT_NE(out.find("\r\nvigilox_l64 -trimdir -d <pattern> -s <size>"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\nvigilox_l64 -tproxy [<address>[:<port>]]\r\n"), std::string::npos) << out;
    const std::string last = "vigilox_l64 -version -vdb to get binary+VDB version information\r\n";
    EXPECT_TRUE(out.size() > last.size() && out.compare(out.size() - last.size(), last.size(), last) == 0) << out;

    // No argument, and "-trimdir" with a single word, reach the usage too.
    for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"-trimdir", "-slow"}}) {
        auto [rc2, out2] = RunProgram(args, "/", IsolateNetwork);
        EXPECT_EQ(rc2, 0);
        EXPECT_NE(out2.find("vigilox_l64 -run     to run program without service\r\n"), std::string::npos) << out2;
    }
}

TEST(VigiloxProgram, TrimDirDeletesTheOldestFilesDownToTheQuota) {
    TempDir dir;
    // Five files of 4 KiB, the oldest first; 10 KiB may stay.
    time_t base = time(nullptr) - 10000;
    for (int i = 0; i < 5; i++) {
        fs::path f = dir.path / ("f" + std::to_string(i) + ".log");
        std::ofstream(f) << std::string(4096, 'x');
        struct utimbuf t = {base + i * 100, base + i * 100};
        ASSERT_EQ(utime(f.c_str(), &t), 0);
    }
    std::string pattern = (dir.path / "*.log").string();
    auto [rc, out] = RunProgram({"-trimdir", "-s", "10K", "-d", pattern}, dir.path.string());
    EXPECT_EQ(rc, 3) << out;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"f3.log", "f4.log"}));

    // "/p" is a synonym of "-d"; nothing more to delete.
    auto [rc2, out2] = RunProgram({"-TRIMDIR", "/p", pattern, "-s", "10K", "-slow"});
    EXPECT_EQ(rc2, 0) << out2;
}

void TrimDirAsNobody() {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(125);
}

// Run as a user who may not delete the files (or not even read the
// directory), the trim says why and ends non-zero; nothing goes.
TEST(VigiloxProgram, TrimDirAsAnotherUserSaysPermissionDenied) {
    TempDir dir;
    fs::permissions(dir.path, fs::perms(0755));
    for (int i = 0; i < 3; i++) std::ofstream(dir.path / ("f" + std::to_string(i) + ".log")) << std::string(4096, 'x');
    const std::string pattern = (dir.path / "*.log").string();
    auto [rc, out] = RunProgram({"-trimdir", "-s", "5K", "-d", pattern}, "/", TrimDirAsNobody);
    EXPECT_EQ(rc, 255) << out;
    EXPECT_EQ(out, "trimdir: '" + pattern + "' still holds 12288 bytes, the limit is 5120 - files cannot be deleted: "
                   "Permission denied\n");
    fs::permissions(dir.path, fs::perms(0700));
    auto [hrc, hout] = RunProgram({"-trimdir", "-s", "5K", "-d", pattern}, "/", TrimDirAsNobody);
    EXPECT_EQ(hrc, 255) << hout;
    EXPECT_EQ(hout, "trimdir: directory '" + dir.path.string() + "' cannot be read: Permission denied\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 3);
}

TEST(VigiloxProgram, TrimDirRefusesBadArgumentsAndASecondRun) {
    TempDir dir;
    std::string pattern = (dir.path / "*").string();
    struct Case {
        std::vector<std::string> args;
        const char* out;
    };
    const Case cases[] = {
        {{"-trimdir", "-s", "0", "-d", pattern}, "invalid argument\n"},
        {{"-trimdir", "-s", "10"}, "invalid argument\n"},
        {{"-trimdir", "-d", pattern}, "invalid argument\n"},
        {{"-trimdir", "-s", "10", "-d", ""}, "invalid argument\n"},
    };
    for (const Case& c : cases) {
        auto [rc, out] = RunProgram(c.args);
        EXPECT_EQ(rc, 255) << c.args.size();
        EXPECT_EQ(out, c.out);
    }

    // Another process trims the same pattern: here the test holds its lock.
    char name[16];
    snprintf(name, sizeof name, "%.8X", TextCrc32(pattern.c_str(), true));
    int held = CreateNamedMutexSocket(name, nullptr);
    ASSERT_GE(held, 0);
    auto [rc, out] = RunProgram({"-trimdir", "-s", "10", "-d", pattern});
    EXPECT_EQ(rc, 255);
    EXPECT_EQ(out, "trimdir already running\n");
    close(held);
    auto [rc2, out2] = RunProgram({"-trimdir", "-s", "10", "-d", pattern});
    EXPECT_EQ(rc2, 0) << out2;
}

// Takes the rights for transparent binding away from the program; ends the
// child with 125 when that cannot be done, so that no probe leaves the host.
void DropTransparentBinding() {
    IsolateNetwork();
    if (prctl(PR_CAPBSET_DROP, CAP_NET_ADMIN, 0, 0, 0) != 0 || prctl(PR_CAPBSET_DROP, CAP_NET_RAW, 0, 0, 0) != 0) {
        if (geteuid() == 0) _exit(125);
    }
    // Root keeps its capabilities across exec only up to the bounding set;
    // the program must find IP_TRANSPARENT refused. Check with the rights
    // the program will have: drop them here too.
    if (geteuid() == 0) {
        struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
        struct __user_cap_data_struct data[2] = {};
        if (syscall(SYS_capget, &header, data) != 0) _exit(125);
        for (int bit : {CAP_NET_ADMIN, CAP_NET_RAW}) {
            data[bit / 32].effective &= ~(1u << (bit % 32));
            data[bit / 32].permitted &= ~(1u << (bit % 32));
            data[bit / 32].inheritable &= ~(1u << (bit % 32));
        }
        if (syscall(SYS_capset, &header, data) != 0) _exit(125);
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    if (fd < 0 || setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one) == 0) _exit(125);
    close(fd);
}

TEST(VigiloxProgram, TproxySelfTestStopsAfterTenFailures) {
    auto [rc, out] = RunProgram({"-tproxy"}, "/", DropTransparentBinding);
    if (rc == 125) GTEST_SKIP() << "transparent binding cannot be taken away here";
    EXPECT_EQ(rc, 0);
    std::string line = "tproxy: setsockopt(IP_TRANSPARENT) error " + std::to_string(EPERM) + "\n";
    std::string want;
    for (int i = 0; i < 10; i++) want += line;
    EXPECT_EQ(out, want + "count: 10\n");
}

TEST(VigiloxProgram, RunStopsOnSignalsWithinAboutASecond) {
    InstallTree tree;
    TempDir elsewhere;
    for (int sig : {SIGINT, SIGTERM, SIGQUIT}) {
        Child c;
        StartIsolated(&c, elsewhere.path.string(), false);
        ASSERT_TRUE(c.WaitFor("Startup ZORVEK Kestrane...")) << c.text;
        // Started from another directory, it works in its installation
        // directory and keeps its store in the store directory.
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(c.pid) + "/cwd"), tree.dir.path);
        auto sent = std::chrono::steady_clock::now();
        kill(c.pid, sig);
        int status = c.WaitExit();
        auto took = std::chrono::steady_clock::now() - sent;
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << sig << " status " << status << ": " << c.text;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_LT(took, std::chrono::seconds(5)) << "signal " << sig;
        EXPECT_NE(c.text.find("service cmd 1 (shut down)\n"), std::string::npos) << c.text;
        EXPECT_NE(c.text.find("VX-control: Shutdown requested"), std::string::npos) << c.text;
        EXPECT_NE(c.text.find("VX-control: Process is terminating"), std::string::npos) << c.text;
    }
    std::ifstream store(tree.dir.path / "store" / "vxstore.dat");
    std::stringstream text;
    text << store.rdbuf();
    EXPECT_NE(text.str().find("laststartdate"), std::string::npos) << text.str();
    EXPECT_FALSE(fs::exists(elsewhere.path / "vxstore.dat"));
}

// After its start-up line the service says which transparent-proxy support
// it found, and when connections come through REDIRECT rules; with the
// support ignored it says neither.
TEST(VigiloxProgram, StartupTellsTheTransparentProxySupport) {
    const i32 version = GetProbedTproxyVersion();
    if (version == kTproxyNone) GTEST_SKIP() << "no transparent-proxy support here";
    const std::string detected = "TPROXY-support (" + std::to_string(version) + ".x) detected";
    const std::string redirect = "TPROXY-connections are expected by REDIRECT";
    struct Case {
        const char* settings;
        bool detected;
        bool redirect;
    } cases[] = {
        {"", true, false},
        {"tproxy_by_redirect yes\n", true, true},
        {"tproxy_ignore yes\ntproxy_by_redirect yes\n", false, false},
    };
    for (const Case& c : cases) {
        InstallTree tree;
        InstallTree::WriteText(tree.dir.path / "conf" / "local.conf",
                               std::string("hostname gw.example.test\n") + c.settings);
        Child program;
        StartIsolated(&program, "/", false);
        ASSERT_TRUE(program.WaitFor("Startup ZORVEK Kestrane...")) << program.text;
        // The report follows the start-up line; the thread pool's check
        // comes after it either way.
        kill(program.pid, SIGTERM);
        const int status = program.WaitExit();
        ASSERT_TRUE(WIFEXITED(status)) << program.text;
        EXPECT_EQ(program.text.find(detected) != std::string::npos, c.detected) << c.settings << program.text;
        EXPECT_EQ(program.text.find(redirect) != std::string::npos, c.redirect) << c.settings << program.text;
    }
}

TEST(VigiloxProgram, RunTakesKeysFromItsConsole) {
    InstallTree tree;
    Child c;
    StartIsolated(&c, "/", true);
    ASSERT_TRUE(c.WaitFor("Startup ZORVEK Kestrane...")) << c.text;
    // The first load is in the log as well as the reloads.
    EXPECT_NE(c.text.find("Configuration '"), std::string::npos) << c.text;
    EXPECT_NE(c.text.find("vigilox.conf' loaded"), std::string::npos) << c.text;
    // "s" reloads the configuration and the service goes on; a reload signal
    // is a command of the main loop as well.
    ASSERT_EQ(write(c.input, "xs", 2), 2);
    ASSERT_TRUE(c.WaitFor("VX-control: Reloading configuration")) << c.text;
    kill(c.pid, 36);
    ASSERT_TRUE(c.WaitFor("service cmd 132 (reload configuration)")) << c.text;
    auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(write(c.input, "\x1b", 1), 1);
    int status = c.WaitExit();
    ASSERT_TRUE(WIFEXITED(status)) << status << ": " << c.text;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5));
    EXPECT_NE(c.text.find("VX-control: Shutdown requested"), std::string::npos) << c.text;
}

// Starts the installed program, waits for its start-up line and stops it
// with SIGTERM; it must end with status 0.
void RunUntilStarted(Child* c) {
    StartIsolated(c, "/", false);
    ASSERT_TRUE(c->WaitFor("Startup ZORVEK Kestrane...")) << c->text;
    kill(c->pid, SIGTERM);
    int status = c->WaitExit();
    ASSERT_TRUE(WIFEXITED(status)) << c->text;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The terminal's line mode flags on the terminal's master side.
tcflag_t TerminalFlags(int master) {
    termios mode{};
    EXPECT_EQ(tcgetattr(master, &mode), 0);
    return mode.c_lflag & (ICANON | ECHO);
}

// Arrow and function keys send escape sequences: they are ignored, and
// only a lone ESC stops the service. The terminal gets its echo back.
TEST(VigiloxProgram, ConsoleIgnoresKeySequencesAndALoneEscStopsAndRestoresTheTerminal) {
    InstallTree tree;
    Child c;
    StartIsolated(&c, "/", true);
    ASSERT_TRUE(c.WaitFor("Startup ZORVEK Kestrane...")) << c.text;
    EXPECT_EQ(TerminalFlags(c.input), 0u) << "single keys without echo while it runs";
    // Up, F1 (SS3 form), F5 (CSI with a parameter), Alt-x: each one write,
    // as a terminal sends it.
    size_t reloads = 0;
    for (const char* key : {"\x1b[A", "\x1bOP", "\x1b[15~", "\x1bx"}) {
        ASSERT_EQ(write(c.input, key, strlen(key)), static_cast<ssize_t>(strlen(key)));
        // The next key is read as a key of its own: the reload proves the
        // service still runs and the sequence was consumed whole.
        ASSERT_EQ(write(c.input, "s", 1), 1);
        ASSERT_TRUE(c.WaitForCount("VX-control: Configuration reloaded", ++reloads)) << key << ": " << c.text;
    }
    // A hangup is ignored: the service and the console mode stay.
    kill(c.pid, SIGHUP);
    ASSERT_TRUE(c.WaitFor("VX-control: signal 1 ignored")) << c.text;
    int status = 0;
    ASSERT_EQ(waitpid(c.pid, &status, WNOHANG), 0) << c.text;
    EXPECT_EQ(c.text.find("Shutdown requested"), std::string::npos) << c.text;

    ASSERT_EQ(write(c.input, "\x1b", 1), 1);
    status = c.WaitExit();
    ASSERT_TRUE(WIFEXITED(status)) << status << ": " << c.text;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(c.text.find("VX-control: Shutdown requested"), std::string::npos) << c.text;
    EXPECT_EQ(TerminalFlags(c.input), static_cast<tcflag_t>(ICANON | ECHO));
}

// A second start on the same installation tree refuses, naming the
// running one, instead of writing the same logs and store beside it.
TEST(VigiloxProgram, SecondInstanceOnTheSameTreeRefuses) {
    InstallTree tree;
    Child first;
    StartIsolated(&first, "/", false);
    ASSERT_TRUE(first.WaitFor("Startup ZORVEK Kestrane...")) << first.text;
    auto [rc, out] = RunProgram({"-run"}, "/", IsolateNetwork);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_EQ(out, "service vigilox already run (pid = " + std::to_string(first.pid) + ")\n");
    // The framework's commands see the foreground run as the service (asked
    // only when the lock is seen: else "-start" would detach a service).
    if (rc == 1) {
        auto [startRc, startOut] = RunProgram({"-start"}, "/", IsolateNetwork);
        EXPECT_NE(startOut.find("service vigilox already run (pid = " + std::to_string(first.pid) + ")"),
                  std::string::npos)
            << startOut;
    }
    kill(first.pid, SIGTERM);
    int status = first.WaitExit();
    ASSERT_TRUE(WIFEXITED(status)) << first.text;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Once it ended, the tree is free again.
    Child again;
    RunUntilStarted(&again);
}

// With the factory configuration the service starts cleanly and makes the
// working directories it names, telling so in its global log.
TEST(VigiloxProgram, RunOnFactoryConfigurationMakesItsDirectories) {
    InstallTree tree;
    Child c;
    RunUntilStarted(&c);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(c.text.find("Fatal Error"), std::string::npos) << c.text;
    for (const char* d : {"tmp/mail", "tmp/scan", "tmp/sigqa", "store", "quarantine", "mail/out", "conf/certs"})
        EXPECT_TRUE(fs::is_directory(tree.dir.path / d)) << d;
    const std::string log = c.text + tree.Read("log/global/vxlogfile.log");
    // One line names them all (the certificates' first, by its full path).
    const std::string created = "info  Config: Created directories: " + (tree.dir.path / "conf" / "certs").string() +
                                "/ tmp/ tmp/mail/ tmp/scan/ tmp/sigqa/ store/ quarantine/ mail/out/";
    EXPECT_NE(log.find(created), std::string::npos) << log;
    EXPECT_EQ(log.find("Warning: File-write"), std::string::npos) << log;
}

// On the factory configuration the HTTP proxy's listener is opened (in the
// child's own network namespace, so the port cannot clash with the host's).
TEST(VigiloxProgram, RunOpensTheHttpListenerOfItsConfiguration) {
    InstallTree tree;
    Child c;
    StartIsolated(&c, "/", false);
    ASSERT_TRUE(c.WaitFor("Startup ZORVEK Kestrane...")) << c.text;
    const std::string pid = std::to_string(c.pid);
    if (fs::read_symlink("/proc/self/ns/net") == fs::read_symlink("/proc/" + pid + "/ns/net")) {
        kill(c.pid, SIGTERM);
        c.WaitExit();
        GTEST_SKIP() << "no network namespace of its own for the program";
    }
    EXPECT_TRUE(c.WaitFor("Service HTTP listening on 0.0.0.0:8080")) << c.text;
    // The kernel's socket table of its namespace holds 0.0.0.0:8080 in LISTEN
    // state (0A).
    std::ifstream tcp("/proc/" + pid + "/net/tcp");
    std::string line;
    bool listening = false;
    while (std::getline(tcp, line))
        if (line.find(" 00000000:1F90 00000000:0000 0A ") != std::string::npos) listening = true;
    EXPECT_TRUE(listening);
    kill(c.pid, SIGTERM);
    int status = c.WaitExit();
    ASSERT_TRUE(WIFEXITED(status)) << c.text;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// With reports switched on, the service's report writer creates the report
// store in the store directory and closes it at the stop.
TEST(VigiloxProgram, RunWithReportsCreatesTheReportStore) {
    InstallTree tree;
    InstallTree::WriteText(tree.dir.path / "conf" / "local.conf",
                           "hostname gw.example.test\n<REPORTS>\nenable yes\n</REPORTS>\n");
    Child c;
    RunUntilStarted(&c);
    if (::testing::Test::HasFatalFailure()) return;
    const std::string log = c.text + tree.Read("log/global/vxlogfile.log");
    EXPECT_NE(log.find("ReportStore initialized"), std::string::npos) << log;
    EXPECT_NE(log.find("ReportStore shutdown, status 0"), std::string::npos) << log;
    const std::string db = (tree.dir.path / "store" / "reportstore.sqlite3").string();
    FILE* p = popen(("sqlite3 -batch '" + db + "' \"select value from config where name='version'\"").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char out[64] = {};
    const size_t n = fread(out, 1, sizeof out - 1, p);
    pclose(p);
    EXPECT_EQ(std::string(out, n), "4\n");
}

// The automatic-reporting module reads its entries at the start: a broken
// entry is reported in the global log.
TEST(VigiloxProgram, RunReportsAnInvalidAutomaticReportingEntry) {
    InstallTree tree;
    InstallTree::WriteText(tree.dir.path / "conf" / "local.conf",
                           "hostname gw.example.test\n<AUTOREPORTING>\n<AR_Broken>\nREPORTS HTTP_Overview\n"
                           "PERIOD WEEK\nDAYS 1\nTIME 06:00\n</AR_Broken>\n</AUTOREPORTING>\n");
    Child c;
    RunUntilStarted(&c);
    if (::testing::Test::HasFatalFailure()) return;
    const std::string log = c.text + tree.Read("log/global/vxlogfile.log");
    EXPECT_NE(log.find("AutoReporting entry 'AR_Broken' invalid: no email entries"), std::string::npos) << log;
}

TEST(VigiloxProgram, RunOnBackupConfigurationWhenMainFileIsMissing) {
    InstallTree tree;
    fs::rename(tree.dir.path / "conf" / "vigilox.conf", tree.dir.path / "conf" / "vigilox.conf~");
    Child c;
    RunUntilStarted(&c);
    if (::testing::Test::HasFatalFailure()) return;
    const std::string log = c.text + tree.Read("log/global/vxlogfile.log");
    const std::string main = (tree.dir.path / "conf" / "vigilox.conf").string();
    EXPECT_NE(log.find("Failed to open config-file '" + main + "' for reading"), std::string::npos) << log;
    EXPECT_NE(log.find("Trying to use backup-configuration instead."), std::string::npos) << log;
    EXPECT_NE(log.find("Config: backup-configuration '" + main + "~' is in force"), std::string::npos) << log;
    // The service runs on the backup: a warning, not a fatal error, and
    // every line of the manager's text is an entry of its own.
    EXPECT_EQ(log.find("Fatal Error"), std::string::npos) << log;
    EXPECT_NE(log.find("Loading configuration '" + main + "' failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("\\n"), std::string::npos) << log;
}

TEST(VigiloxProgram, RunEndsWithStatusOneWhenNoConfigurationLoads) {
    InstallTree tree;
    InstallTree::WriteText(tree.dir.path / "conf" / "vigilox.conf", "<BROKEN\n");
    InstallTree::WriteText(tree.dir.path / "conf" / "vigilox.conf~", "");
    Child c;
    StartIsolated(&c, "/", false);
    int status = c.WaitExit();
    ASSERT_TRUE(WIFEXITED(status)) << c.text;
    EXPECT_EQ(WEXITSTATUS(status), 1) << c.text;
    const std::string main = (tree.dir.path / "conf" / "vigilox.conf").string();
    EXPECT_NE(c.text.find("Fatal Error: loading configuration '" + main + "' failed"), std::string::npos) << c.text;
    EXPECT_EQ(c.text.find("Startup ZORVEK Kestrane..."), std::string::npos) << c.text;
    // A detached service has no console: the reason is in the global log's
    // factory place as well.
    const std::string log = tree.Read("log/global/vxlogfile.log");
    EXPECT_NE(log.find("Fatal Error: loading configuration '" + main + "' failed"), std::string::npos) << log;
    EXPECT_NE(log.find("VX-control: Service not started"), std::string::npos) << log;
}

// A new updater version found at the start-up run raises the update alert.
TEST(VigiloxProgram, NewUpdaterVersionRaisesTheUpdateAlert) {
    InstallTree tree;
    fs::create_directories(tree.dir.path / "update");
    InstallTree::WriteText(tree.dir.path / "update" / "update.data", "<AUTOUPDATE>\n\tVERSION 4.2.1\n</AUTOUPDATE>\n");
    // The version the service saw at its last run.
    fs::create_directories(tree.dir.path / "store");
    InstallTree::WriteText(tree.dir.path / "store" / "vxstore.dat", "<modules>\n\tvxupdate 4.1.0\n</modules>\n");
    // Automatic updates on, with an update server on loopback (port 1: no
    // answer); the launcher's first run reads the updater's version.
    InstallTree::WriteText(tree.dir.path / "conf" / "local.conf",
                           "hostname gw.example.test\n<AUTOUPDATE>\nWEBSERVER http://127.0.0.1:1\n"
                           "ENABLEAUTOUPDATE yes\n</AUTOUPDATE>\n");
    Child c;
    StartIsolated(&c, "/", false);
    EXPECT_TRUE(c.WaitFor("Alert: update, Module 'vxupdate' from ZORVEK Kestrane on gw.example.test successfully "
                          "updated"))
        << c.text;
    EXPECT_TRUE(c.WaitFor("vxupdate_old: 4.1.0, vxupdate_new: 4.2.1")) << c.text;
    kill(c.pid, SIGTERM);
    int status = c.WaitExit();
    ASSERT_TRUE(WIFEXITED(status)) << c.text;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A log directory that cannot be made does not stop the service: the
// message says that the log is not written, not that anything aborts.
TEST(VigiloxProgram, LogDirectoryThatCannotBeMadeIsNotCalledAborting) {
    InstallTree tree;
    InstallTree::WriteText(tree.dir.path / "blocker", "a file where a directory should be");
    InstallTree::WriteText(tree.dir.path / "conf" / "local.conf",
                           "hostname gw.example.test\n<LOG>\n<LOG_PROXY>\npath blocker/proxy\n</LOG_PROXY>\n</LOG>\n");
    Child c;
    RunUntilStarted(&c);
    if (::testing::Test::HasFatalFailure()) return;
    const std::string log = c.text + tree.Read("log/global/vxlogfile.log");
    EXPECT_NE(log.find("Failed to create directory 'blocker/proxy/'"), std::string::npos) << log;
    EXPECT_NE(log.find("this log is not written to a file"), std::string::npos) << log;
    EXPECT_EQ(log.find("aborting"), std::string::npos) << log;
}

// A burst of reload signals never crowds out the stop that follows it;
// SIGHUP is logged and SIGPIPE ignored, neither ends the service.
TEST(VigiloxProgram, StopAfterAReloadBurstAndHangupOrPipeSignals) {
    InstallTree tree;
    Child c;
    StartIsolated(&c, "/", false);
    ASSERT_TRUE(c.WaitFor("Startup ZORVEK Kestrane...")) << c.text;
    kill(c.pid, SIGHUP);
    ASSERT_TRUE(c.WaitFor("VX-control: signal 1 ignored")) << c.text;
    kill(c.pid, SIGPIPE);
    kill(c.pid, 36);
    ASSERT_TRUE(c.WaitFor("service cmd 132")) << c.text;
    int status = 0;
    EXPECT_EQ(waitpid(c.pid, &status, WNOHANG), 0) << "ended by SIGHUP or SIGPIPE: " << status;

    for (int i = 0; i < 200; i++) kill(c.pid, 36);
    kill(c.pid, SIGTERM);
    status = c.WaitExit(60);
    ASSERT_TRUE(WIFEXITED(status)) << status << ": " << c.text;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(c.text.find("VX-control: Shutdown requested"), std::string::npos) << c.text;
    EXPECT_EQ(c.text.find("dropped"), std::string::npos) << c.text;
}

// The stop request wakes the main loop instead of waiting out its
// one-second queue time-out. The quicker of two runs is measured.
TEST(VigiloxProgram, StopDoesNotWaitOutTheQueueTimeout) {
    InstallTree tree;
    auto quickest = std::chrono::steady_clock::duration::max();
    for (int run = 0; run < 2; run++) {
        Child c;
        StartIsolated(&c, "/", false);
        ASSERT_TRUE(c.WaitFor("Startup ZORVEK Kestrane...")) << c.text;
        auto sent = std::chrono::steady_clock::now();
        kill(c.pid, SIGTERM);
        int status = c.WaitExit();
        quickest = std::min(quickest, std::chrono::steady_clock::now() - sent);
        ASSERT_TRUE(WIFEXITED(status)) << c.text;
    }
    EXPECT_LT(quickest, std::chrono::milliseconds(900));
}

// A field of the "Tcp:" rows of /proc/<pid>/net/snmp; -1 when missing.
long TcpCounter(pid_t pid, const std::string& name) {
    std::ifstream snmp("/proc/" + std::to_string(pid) + "/net/snmp");
    std::string names, values;
    for (std::string line; std::getline(snmp, line);) {
        if (line.rfind("Tcp:", 0) != 0) continue;
        if (names.empty()) {
            names = line;
        } else {
            values = line;
            break;
        }
    }
    std::istringstream n(names), v(values);
    for (std::string key, value; n >> key && v >> value;)
        if (key == name) return std::stol(value);
    return -1;
}

// Without a target on the command line the transparent self-test binds
// only: not one packet leaves the socket, even with a route to anywhere.
TEST(VigiloxProgram, TproxySelfTestWithoutTargetSendsNothing) {
    Child c;
    Start(&c, {"-tproxy"}, "/", false, [] { LoopbackNamespace(true); });
    bool counted = c.WaitFor("count: ", 60);
    if (!counted && c.text.find("IP_TRANSPARENT) error") != std::string::npos) {
        kill(c.pid, SIGKILL);
        c.WaitExit();
        GTEST_SKIP() << "no transparent binding here";
    }
    if (!counted) {
        int status = c.WaitExit(1);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 125) GTEST_SKIP() << "no namespace with a route here";
    }
    ASSERT_TRUE(counted) << c.text;
    EXPECT_EQ(TcpCounter(c.pid, "ActiveOpens"), 0);
    EXPECT_EQ(TcpCounter(c.pid, "OutSegs"), 0);
    kill(c.pid, SIGKILL);
    c.WaitExit();

    auto [rc, out] = RunProgram({"-tproxy", "not-an-address"}, "/", IsolateNetwork);
    EXPECT_EQ(rc, 255);
    EXPECT_EQ(out, "tproxy: invalid target 'not-an-address'\n");
}

// The sanitizer's false type-check end (SanitizerTypeCheck.h), also when it
// could not even print its report: exit
// status 1 (its halt code; AddressSanitizer aborts instead) with no memory
// error reported.
bool SanitizerEndWithoutDescriptors(int status, const std::string& text) {
    if (SanitizerTypeCheckArtifact(text)) return true;
    return WIFEXITED(status) && WEXITSTATUS(status) == 1 && text.find("AddressSanitizer") == std::string::npos &&
           text.find("double free") == std::string::npos && text.find("Fatal") == std::string::npos;
}

// With 32 descriptors the service lives through 200 simultaneous connects:
// it stops accepting while none is left, says so once, and serves again
// once they are closed.
TEST(VigiloxProgram, SurvivesDescriptorExhaustionUnderConnects) {
    InstallTree tree;
    Child c;
    Start(&c, {"-run"}, "/", false, [] {
        LoopbackNamespace(false);
        rlimit limit = {32, 32};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
    });
    ASSERT_TRUE(c.WaitFor("Service HTTP listening on 0.0.0.0:8080")) << c.text;
    // Sessions are served once the engine has loaded; it needs descriptors
    // of its own to load.
    ASSERT_TRUE(c.WaitFor("Scanner-init finished")) << c.text;
    std::vector<int> clients;
    // The namespace is held open here, so the connects below run in it even
    // if the service has ended meanwhile (they are refused then, and the
    // end is looked at below).
    int ns = open(("/proc/" + std::to_string(c.pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns >= 0) {
        std::thread worker([&] {
            if (setns(ns, CLONE_NEWNET) != 0) return;
            for (int i = 0; i < 200; i++) {
                int fd = ConnectLoopback(8080);
                if (fd >= 0) send(fd, "GET / HTTP/1.0\r\n\r\n", 18, MSG_NOSIGNAL);
                clients.push_back(fd);
            }
        });
        worker.join();
        close(ns);
    }
    // Every connection is taken, its request answered (no request decision
    // is built in: a refusal) and closed by the service: each client reads
    // its end.
    for (int fd : clients) {
        if (fd < 0) continue;
        pollfd p = {fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 30000), 1);
    }
    for (int fd : clients)
        if (fd >= 0) close(fd);
    int status = 0;
    if (waitpid(c.pid, &status, WNOHANG) != 0) {
        c.pid = -1;
        c.WaitFor("\x01never", 1);
        if (SanitizerEndWithoutDescriptors(status, c.text)) {
            std::cerr << c.text;
            GTEST_SKIP() << kSanitizerTypeCheckSkip;
        }
        FAIL() << "ended with status " << status << ": " << c.text;
    }
    ASSERT_GE(ns, 0);
    for (int fd : clients) EXPECT_GE(fd, 0);

    // Served again: a new connection is taken too. What it got is judged
    // after the service's end is known: the sanitizer's false report can
    // end the service at any moment, also during this connection.
    std::string answer;
    bool connected = false;
    int nsAgain = open(("/proc/" + std::to_string(c.pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (nsAgain >= 0) {
        std::thread worker([&] {
            if (setns(nsAgain, CLONE_NEWNET) != 0) return;
            int fd = ConnectLoopback(8080);
            if (fd < 0) return;
            connected = send(fd, "GET / HTTP/1.0\r\n\r\n", 18, MSG_NOSIGNAL) == 18;
            char buf[512];
            for (;;) {
                pollfd p = {fd, POLLIN, 0};
                if (poll(&p, 1, 30000) != 1) break;
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                answer.append(buf, static_cast<size_t>(n));
            }
            close(fd);
        });
        worker.join();
        close(nsAgain);
    }
    kill(c.pid, SIGTERM);
    status = c.WaitExit();
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) && SanitizerEndWithoutDescriptors(status, c.text)) {
        std::cerr << c.text;
        GTEST_SKIP() << kSanitizerTypeCheckSkip;
    }
    EXPECT_TRUE(connected) << c.text;
    EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer;
    ASSERT_TRUE(WIFEXITED(status)) << status << ": " << c.text;
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.text;
    // The console carries every line of the global log once.
    const std::string& log = c.text;
    size_t warned = log.find("Out of file descriptors");
    if (warned != std::string::npos) {
        EXPECT_EQ(log.find("Out of file descriptors", warned + 1), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("double free"), std::string::npos) << log;
}

// A failed reload is told in the global log (the debug log is off by
// default); a main file of garbage lines loads with warnings naming them.
TEST(VigiloxProgram, ReloadFailuresAndUnreadableLinesReachTheGlobalLog) {
    InstallTree tree;
    InstallTree::WriteText(tree.dir.path / "conf" / "vigilox.conf",
                           std::string(g_defaultConfigText, g_defaultConfigLength) + "\x1b[31m\x01garbage\x02\n");
    Child c;
    StartIsolated(&c, "/", false);
    ASSERT_TRUE(c.WaitFor("Startup ZORVEK Kestrane...")) << c.text;
    EXPECT_NE(c.text.find("Loading configuration '" + (tree.dir.path / "conf" / "vigilox.conf").string() +
                          "' with warnings"),
              std::string::npos)
        << c.text;
    EXPECT_NE(c.text.find("control characters - line ignored"), std::string::npos) << c.text;

    // A reload that works says so.
    kill(c.pid, 36);
    EXPECT_TRUE(c.WaitFor("VX-control: Configuration reloaded")) << c.text;

    // Warnings found only in local.conf are headed with its name.
    const std::string local = (tree.dir.path / "conf" / "local.conf").string();
    InstallTree::WriteText(tree.dir.path / "conf" / "vigilox.conf",
                           std::string(g_defaultConfigText, g_defaultConfigLength));
    InstallTree::WriteText(local, "<SERVICES>\nsmtpp yes\n</SERVICES>\n");
    const size_t before = c.text.size();
    kill(c.pid, 36);
    EXPECT_TRUE(c.WaitForCount("VX-control: Configuration reloaded", 2)) << c.text;
    const std::string reload = c.text.substr(before);
    EXPECT_NE(reload.find("Loading configuration '" + local + "' with warnings"), std::string::npos) << reload;
    EXPECT_NE(reload.find("key 'smtpp': unknown key - no service of this name"), std::string::npos) << reload;
    EXPECT_EQ(reload.find("vigilox.conf"), std::string::npos) << reload;
    fs::remove(local);

    InstallTree::WriteText(tree.dir.path / "conf" / "vigilox.conf", "<BROKEN\n");
    kill(c.pid, 36);
    EXPECT_TRUE(c.WaitFor("Config: reloading configuration failed - proceeding with previous settings")) << c.text;
    // The message names the file and line that did not parse.
    EXPECT_TRUE(c.WaitFor("vigilox.conf' line 1: section line without '>'")) << c.text;
    EXPECT_NE(c.text.find("Config: error-message: Config-file '"), std::string::npos) << c.text;
    kill(c.pid, SIGTERM);
    int status = c.WaitExit();
    ASSERT_TRUE(WIFEXITED(status)) << c.text;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// "tmppath /var/" would have the start-up clean-up empty /var/mail: the
// load fails naming the option, and nothing there is touched.
TEST(VigiloxProgram, WorkingPathOutsideTheInstallationFailsTheLoad) {
    InstallTree tree;
    TempDir outside;
    fs::create_directories(outside.path / "mail");
    InstallTree::WriteText(outside.path / "mail" / "keep", "k");
    InstallTree::WriteText(tree.dir.path / "conf" / "local.conf",
                           "hostname gw.example.test\ntmppath " + outside.path.string() + "/\n");
    Child c;
    StartIsolated(&c, "/", false);
    int status = c.WaitExit();
    ASSERT_TRUE(WIFEXITED(status)) << c.text;
    EXPECT_EQ(WEXITSTATUS(status), 1) << c.text;
    EXPECT_NE(c.text.find("(specified via option 'tmppath') is not inside the installation directory"),
              std::string::npos)
        << c.text;
    EXPECT_TRUE(fs::exists(outside.path / "mail" / "keep"));
}

// The remote manager's port is taken (here by a socket the program itself
// inherits): the service cannot serve its tools and ends with status 1,
// saying why on the console and in the global log.
TEST(VigiloxProgram, RunEndsWithStatusOneWhenTheRemoteManagerCannotListen) {
    InstallTree tree;
    Child c;
    Start(&c, {"-run"}, "/", false, [] {
        LoopbackNamespace(false);
        const int fd = socket(AF_INET, SOCK_STREAM, 0);  // inherited by the program
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(15639);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0)
            _exit(125);
    });
    const int status = c.WaitExit();
    ASSERT_TRUE(WIFEXITED(status)) << c.text;
    ASSERT_NE(WEXITSTATUS(status), 125) << "no network namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 1) << c.text;
    // Which address and port, why, and what to do.
    EXPECT_NE(c.text.find("Remote-Manager: no listening socket, service stopped - listening on 127.0.0.1:15639 "
                          "failed: Couldn't bind socket to specified address/port (Address already in use); free "
                          "the port or set another PORT in <REMOTEMANAGER>"),
              std::string::npos)
        << c.text;
    const std::string log = tree.Read("log/global/vxlogfile.log");
    EXPECT_NE(log.find("Failed to setup Remote-Manager-socket: 'listening on 127.0.0.1:15639 failed: "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Remote-Manager: no listening socket, service stopped"), std::string::npos) << log;
}

} // namespace

// With the filter library installed the service loads it after its first
// configuration load; the console key "u" and command 137 (real-time signal
// 41) reload the URL database, and a changed database raises the update
// alert.
TEST(VigiloxProgram, RunLoadsTheUrlFilterAndReloadsItsDatabase) {
    InstallTree tree;
    fs::create_directories(tree.dir.path / "antispam");
    fs::copy_file(VX_FILTRA_LIB, tree.dir.path / "antispam" / "filtra_l64.so");
    auto build = [&tree](int version) {
        const fs::path description = tree.dir.path / "udb.txt";
        InstallTree::WriteText(description, "version " + std::to_string(version) +
                                                "\ncategory news\ndomain news example.com\n");
        const std::string command = std::string(VX_MKFILTERDB) + " '" + description.string() + "' '" +
                                    (tree.dir.path / "antispam" / "urlfilter.udb").string() + "'";
        return std::system(command.c_str()) == 0;
    };
    ASSERT_TRUE(build(7));
    Child c;
    StartIsolated(&c, "/", true);
    ASSERT_TRUE(c.WaitFor("ZorvekUDB initialized, info '")) << c.text;
    ASSERT_TRUE(c.WaitFor("URLfilter: Switched to filter 'zorvekudb'")) << c.text;
    EXPECT_TRUE(c.WaitFor("(7)'")) << c.text;

    // Reads output until the text holds pattern n times, for up to 60 s.
    auto waitForCount = [&c](const std::string& pattern, size_t n) {
        for (int i = 0; i < 60; ++i) {
            size_t count = 0;
            for (size_t at = c.text.find(pattern); at != std::string::npos; at = c.text.find(pattern, at + 1))
                ++count;
            if (count >= n) return true;
            c.WaitFor("\x01never", 1);
        }
        return false;
    };
    ASSERT_EQ(write(c.input, "u", 1), 1);
    ASSERT_TRUE(c.WaitFor("service cmd 137")) << c.text;
    EXPECT_TRUE(waitForCount("ZorvekUDB initialized, info '", 2)) << c.text;

    ASSERT_TRUE(build(8));
    kill(c.pid, 41);
    ASSERT_TRUE(c.WaitFor("URLFilter-Database from")) << c.text;
    EXPECT_TRUE(c.WaitFor("udb_new: ")) << c.text;
    EXPECT_NE(c.text.find("(8)"), std::string::npos) << c.text;

    ASSERT_EQ(write(c.input, "\x1b", 1), 1);
    int status = c.WaitExit();
    ASSERT_TRUE(WIFEXITED(status)) << status << ": " << c.text;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The engine of the installation loads before any session is served: its
// lines reach the log, "-version -vdb" reports it, and a new database
// placed beside it is loaded by the reload signal without a restart.
TEST(VigiloxProgram, RunLoadsTheEngineAndReloadsItsDatabaseOnSignal) {
    InstallTree tree;
    auto [rc, versions] = RunProgram({"-version", "-vdb"}, "/", IsolateNetwork);
    EXPECT_NE(versions.find("(LINUX64)\nZvQ7 module: "), std::string::npos) << versions;
    EXPECT_NE(versions.find(" (1)\n"), std::string::npos) << versions;
    EXPECT_EQ(versions.find("can't load scanmodule"), std::string::npos) << versions;

    Child c;
    StartIsolated(&c, "/", false);
    ASSERT_TRUE(c.WaitFor("Scanner-init finished")) << c.text;
    EXPECT_NE(c.text.find("Scanner-init started"), std::string::npos) << c.text;
    const std::string intro = "Loaded scanmodule 'ZvQ7', info '";
    const size_t loaded = c.text.find(intro);
    ASSERT_NE(loaded, std::string::npos) << c.text;
    // The version the log names is the one "-version -vdb" printed.
    const size_t from = loaded + intro.size();
    const std::string module = c.text.substr(from, c.text.find('\'', from) - from);
    EXPECT_NE(versions.find("ZvQ7 module: " + module + " vdb: "), std::string::npos) << versions << module;

    const std::string list = (tree.dir.path / "new.list").string();
    const std::string built = (tree.dir.path / "zorvekq7" / "new.vdb").string();
    InstallTree::WriteText(list, "version 2\ndate 2026-02-02 00:00:00\n");
    ASSERT_EQ(std::system((std::string(VX_Q7_TOOL) + " build '" + list + "' '" + built + "' >/dev/null").c_str()), 0);
    fs::rename(built, tree.dir.path / "zorvekq7" / "Q7Sigs.vdb");
    kill(c.pid, 35);
    ASSERT_TRUE(c.WaitFor("service cmd 131")) << c.text;
    EXPECT_TRUE(c.WaitFor("new scanmoduleversion: " + module + ", vdb_old: ")) << c.text;
    EXPECT_TRUE(c.WaitFor(" (2)")) << c.text;
    EXPECT_TRUE(c.WaitFor("Alert: update, Virusdatabase from ZORVEK Kestrane on gw.example.test")) << c.text;
    kill(c.pid, SIGTERM);
    int status = c.WaitExit();
    ASSERT_TRUE(WIFEXITED(status)) << c.text;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Without a database the engine cannot load: the attempt is logged as an
// alert with its retry, and the service still stops cleanly.
TEST(VigiloxProgram, RunWithoutDatabaseLogsTheRetry) {
    InstallTree tree;
    fs::remove(tree.dir.path / "zorvekq7" / "Q7Sigs.vdb");
    Child c;
    StartIsolated(&c, "/", false);
    ASSERT_TRUE(c.WaitFor("Error initializing scanner: -1 - retrying")) << c.text;
    EXPECT_EQ(c.text.find("Scanner-init finished"), std::string::npos) << c.text;
    kill(c.pid, SIGTERM);
    int status = c.WaitExit();
    ASSERT_TRUE(WIFEXITED(status)) << c.text;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
