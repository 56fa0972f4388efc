// The service framework of the built program: installation into a scratch
// system root, start, status, signals, the watchdog and stop. Every program
// started here gets a network namespace of its own, so the service's
// listeners neither collide with anything on the machine nor reach out.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/DefaultConfig.h"
#include "support/SourceDir.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string ReadFile(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    return text.str();
}

// What /proc says about a process: its program file and command line.
std::string ExeOf(pid_t pid) {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return ec ? "" : exe.string();
}
std::string CmdlineOf(pid_t pid) { return ReadFile("/proc/" + std::to_string(pid) + "/cmdline"); }

// An installation of the program (<dir>/bin/vigilox_l64 with the factory
// configuration) and a scratch system root (<dir>/sysroot/etc/init.d and
// the rc directories).
struct Installation {
    fs::path dir;
    fs::path program;
    fs::path root;

    Installation() {
        char tmpl[] = "/tmp/vxsvcXXXXXX";
        dir = mkdtemp(tmpl);
        fs::create_directories(dir / "bin");
        fs::create_directories(dir / "conf");
        program = dir / "bin" / "vigilox_l64";
        fs::copy_file(VX_PROGRAM_PATH, program);
        std::ofstream(dir / "conf" / "vigilox.conf", std::ios::binary)
            << std::string(g_defaultConfigText, g_defaultConfigLength);
        // A fixed host name: no load asks a name server for the machine's.
        std::ofstream(dir / "conf" / "local.conf") << "hostname gw.example.test\n";
        // The built-in response pages that every configuration load reads.
        fs::create_directories(dir / "image");
        fs::copy(fs::path(VxSourceDir()) / "access" / "messages", dir / "image" / "messages",
                 fs::copy_options::recursive);
        // The report page's template, which every configuration load reads too.
        fs::copy(fs::path(VxSourceDir()) / "reports" / "templates", dir / "image" / "report",
                 fs::copy_options::recursive);
        root = dir / "sysroot";
        fs::create_directories(root / "etc" / "init.d");
        for (int level = 0; level <= 6; level++) fs::create_directories(root / "etc" / ("rc" + std::to_string(level) + ".d"));
    }
    ~Installation() {
        // Whatever still runs from this installation ends with the test:
        // watchdogs first, so nothing is restarted.
        for (const char* role : {"watch", "serv"}) {
            for (int round = 0; round < 50; round++) {
                bool any = false;
                for (const auto& e : fs::directory_iterator("/proc")) {
                    std::string name = e.path().filename().string();
                    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
                    pid_t pid = std::stoi(name);
                    if (ExeOf(pid) == program.string() && CmdlineOf(pid).rfind(role, 0) == 0) {
                        kill(pid, SIGKILL);
                        any = true;
                    }
                }
                if (!any) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        // A killed process may still be leaving files behind: never throw
        // out of a destructor.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // The verified holder recorded in a lock file, read as a test would:
    // the pid text, checked against /proc.
    pid_t Recorded(const char* role, const char* name = "vigilox") const {
        std::string text = ReadFile(dir / "run" / (std::string(name) + "." + role + ".pid"));
        pid_t pid = text.empty() ? 0 : std::atoi(text.c_str());
        return pid > 0 && ExeOf(pid) == program.string() ? pid : 0;
    }

    // Runs the program with args; (exit status, output).
    std::pair<int, std::string> Run(const std::vector<std::string>& args, int seconds = 90,
                                    const char* path = nullptr) const {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return {-1, "pipe"};
        std::vector<std::string> all = {program.string()};
        all.insert(all.end(), args.begin(), args.end());
        pid_t pid = fork();
        if (pid == 0) {
            setenv("VX_SYSTEM_ROOT", root.c_str(), 1);
            if (path != nullptr) setenv("PATH", path, 1);
            unshare(CLONE_NEWNET);
            if (chdir("/") != 0) _exit(126);
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            std::vector<char*> argv;
            for (std::string& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        std::string out;
        auto deadline = Clock::now() + std::chrono::seconds(seconds);
        int status = -1;
        for (;;) {
            pollfd p = {fds[0], POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                char buf[4096];
                ssize_t n = read(fds[0], buf, sizeof buf);
                if (n > 0) out.append(buf, static_cast<size_t>(n));
            }
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) break;
            if (Clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                close(fds[0]);
                return {-1, out + "(timed out)"};
            }
        }
        // The rest of the output.
        for (;;) {
            pollfd p = {fds[0], POLLIN, 0};
            if (poll(&p, 1, 0) <= 0) break;
            char buf[4096];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        close(fds[0]);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
    }

    // Waits for a verified process of role other than notPid.
    pid_t WaitForRole(const char* role, pid_t notPid, int seconds) const {
        auto deadline = Clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            pid_t pid = Recorded(role);
            if (pid != 0 && pid != notPid) return pid;
            if (Clock::now() > deadline) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Waits until no verified process of role is left: a service that
    // reported a failed start may still be leaving (its exit-time checks
    // take a while on a loaded machine) when the watchdog or "-start" ends.
    bool RoleGone(const char* role, int seconds = 60) const {
        auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (Recorded(role) != 0) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // Waits until text is in the global log count times.
    bool WaitForCount(const std::string& text, size_t count, int seconds = 60) const {
        auto deadline = Clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            const std::string log = ReadFile(dir / "log" / "global" / "vxlogfile.log");
            size_t found = 0;
            for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) found++;
            if (found >= count) return true;
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    bool WaitForLog(const std::string& text, int seconds = 30) const {
        auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (ReadFile(dir / "log" / "global" / "vxlogfile.log").find(text) == std::string::npos) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
};

bool Gone(pid_t pid, int seconds) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (kill(pid, 0) == 0 && ExeOf(pid) != "") {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// "-install" that cannot write the init script or a runlevel link says
// which and why, ends non-zero and starts nothing: the system would not
// start the service again.
TEST(ServiceFramework, InstallThatCannotWriteTheInitScriptFails) {
    Installation inst;
    const struct {
        const char* name;
        fs::path blocked;  // a file in the place of this directory
        std::string message;
    } cases[] = {
        {"init.d", inst.root / "etc/init.d",
         "can't install service vigilox: the init script '" + (inst.root / "etc/init.d/vigilox").string() +
             "' cannot be written (Not a directory)\n"},
        {"rc2.d", inst.root / "etc/rc2.d",
         "can't install service vigilox: the runlevel link '" + (inst.root / "etc/rc2.d/S85vigilox").string() +
             "' cannot be written (Not a directory)\n"},
    };
    for (const auto& c : cases) {
        fs::remove_all(c.blocked);
        std::ofstream(c.blocked) << "x";
        auto [rc, out] = inst.Run({"-install"});
        EXPECT_EQ(rc, 1) << c.name << ": " << out;
        EXPECT_EQ(out, c.message) << c.name;
        EXPECT_EQ(inst.Recorded("serv"), 0) << c.name;
        // Nothing of the failed install stays: "-status" does not call the
        // service installed.
        EXPECT_FALSE(fs::exists(inst.root / "etc/init.d/vigilox")) << c.name;
        EXPECT_FALSE(fs::is_symlink(inst.root / "etc/rc0.d/K01vigilox")) << c.name;
        EXPECT_EQ(inst.Run({"-status"}).first, 253) << c.name;
        fs::remove(c.blocked);
        fs::create_directories(c.blocked);
    }
}

// "-status" of a service that neither runs nor has an init script: "not
// installed" names the script it means.
std::string NotInstalled(const Installation& inst) {
    return "service vigilox not running\nservice not installed\n  there is no init script " + inst.root.string() +
           "/etc/init.d/vigilox, so the system does not start the service (\"-install\" writes one and starts it)\n";
}

TEST(ServiceFramework, InstallStatusWatchdogStopAndRemove) {
    Installation inst;
    auto [rc0, out0] = inst.Run({"-status"});
    EXPECT_EQ(rc0, 253) << out0;
    EXPECT_EQ(out0, NotInstalled(inst));

    auto [rc, out] = inst.Run({"-install"});
    ASSERT_EQ(rc, 0) << out;
    // Notes may follow on lines of their own (this installation has no
    // virus engine: the scanner is not ready).
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), "Starting ZORVEK Kestrane: vigilox\n") << out;
    // The init script and its seven links.
    std::string script = ReadFile(inst.root / "etc/init.d/vigilox");
    EXPECT_EQ(script.rfind("#!/bin/sh\n\n### BEGIN INIT INFO\n# Provides: vigilox\n", 0), 0u) << script;
    EXPECT_NE(script.find("\nDAEMON=" + inst.program.string() + "\nSNAME=\"vigilox\"\ncase \"$1\" in\n"), std::string::npos);
    EXPECT_NE(script.find("  reloadudb)\n    $DAEMON -reloadudb -sname $SNAME\n    ;;\n"), std::string::npos);
    EXPECT_NE(script.find("echo \"Usage: /etc/init.d/$SNAME {start|stop|status|restart|reloadcfg|reloadvdb|reloadsdb|reloadudb}\"\n    exit 1\nesac\nexit $?\n"),
              std::string::npos)
        << script;
    EXPECT_EQ(fs::status(inst.root / "etc/init.d/vigilox").permissions() & fs::perms::all,
              fs::perms(0755));
    const char* prefixes[7] = {"K01", "K01", "S85", "S85", "S85", "S85", "K01"};
    for (int level = 0; level <= 6; level++) {
        fs::path link = inst.root / "etc" / ("rc" + std::to_string(level) + ".d") / (std::string(prefixes[level]) + "vigilox");
        ASSERT_TRUE(fs::is_symlink(link)) << link;
        EXPECT_EQ(fs::read_symlink(link), "../init.d/vigilox");
    }
    // sh itself must accept the script.
    std::string check = "sh -n " + (inst.root / "etc/init.d/vigilox").string();
    EXPECT_EQ(system(check.c_str()), 0);

    pid_t service = inst.Recorded("serv");
    pid_t watchdog = inst.Recorded("watch");
    ASSERT_NE(service, 0);
    ASSERT_NE(watchdog, 0);
    EXPECT_EQ(CmdlineOf(service).rfind("serv: vigilox", 0), 0u) << CmdlineOf(service);
    EXPECT_EQ(CmdlineOf(watchdog).rfind("watch: vigilox", 0), 0u) << CmdlineOf(watchdog);

    auto [rc1, out1] = inst.Run({"-status"});
    EXPECT_EQ(rc1, 0);
    EXPECT_EQ(out1, "service is running (pid " + std::to_string(service) + ")\n");
    auto [rc2, out2] = inst.Run({"-start"});
    EXPECT_EQ(rc2, 0);
    EXPECT_EQ(out2, "service vigilox already run (pid = " + std::to_string(service) + ")\n");

    // A crash: the watchdog starts a new service within about a second.
    ASSERT_TRUE(inst.WaitForLog("Startup ZORVEK Kestrane..."));
    auto killed = Clock::now();
    kill(service, SIGKILL);
    pid_t second = inst.WaitForRole("serv", service, 20);
    auto took = Clock::now() - killed;
    ASSERT_NE(second, 0);
    // About a second: the watchdog's first pause is 500 ms; the rest is the
    // start of the program, slow under the sanitizers on a loaded machine.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    RecordProperty("restart_ms", static_cast<int>(ms));
    EXPECT_LT(ms, 10000);
    EXPECT_EQ(inst.Recorded("watch"), watchdog);
    // The watchdog and the services share the global log: every line stays
    // whole and none of the first service's lines is written over.
    ASSERT_TRUE(inst.WaitForLog("watchdog: service vigilox is not running - restart in"));
    EXPECT_TRUE(inst.WaitForCount("Startup ZORVEK Kestrane...", 2));
    {
        const std::string log = ReadFile(inst.dir / "log" / "global" / "vxlogfile.log");
        std::istringstream lines(log);
        std::string line;
        while (std::getline(lines, line)) EXPECT_EQ(line.rfind("[", 0), 0u) << "torn line: " << line << "\n" << log;
        EXPECT_EQ(log.back(), '\n');
        EXPECT_LT(log.find("Configuration '"), log.find("watchdog: service vigilox is not running")) << log;
    }

    // -stop ends both, the watchdog first, so nothing comes back.
    auto [rc3, out3] = inst.Run({"-stop"});
    EXPECT_EQ(rc3, 0) << out3;
    EXPECT_EQ(out3, "Stopping ZORVEK Kestrane: vigilox\n");
    EXPECT_TRUE(Gone(second, 10));
    EXPECT_TRUE(Gone(watchdog, 10));
    EXPECT_EQ(inst.Recorded("serv"), 0);
    EXPECT_TRUE(inst.WaitForLog("service cmd 1"));

    auto [rc4, out4] = inst.Run({"/STATUS"});
    EXPECT_EQ(rc4, 254);
    EXPECT_EQ(out4, "service stopped\n");
    auto [rc5, out5] = inst.Run({"-stop"});
    EXPECT_EQ(rc5, 0);
    EXPECT_EQ(out5, "service vigilox not running\n");

    auto [rc6, out6] = inst.Run({"-remove"});
    EXPECT_EQ(rc6, 0);
    EXPECT_EQ(out6, "service vigilox not running\n");
    EXPECT_FALSE(fs::exists(inst.root / "etc/init.d/vigilox"));
    EXPECT_FALSE(fs::is_symlink(inst.root / "etc/rc2.d/S85vigilox"));
    EXPECT_EQ(inst.Run({"-status"}).first, 253);
}

TEST(ServiceFramework, ReloadAndControlCommandsReachTheService) {
    Installation inst;
    // Not running: the reloads and -control report it with status 3.
    for (auto args : {std::vector<std::string>{"-reloadcfg"}, std::vector<std::string>{"-reloadsdb"},
                      std::vector<std::string>{"-control", "v"}}) {
        auto [rc, out] = inst.Run(args);
        EXPECT_EQ(rc, 3) << args[0];
        EXPECT_EQ(out, "service not running\n") << args[0];
    }

    auto [rc, out] = inst.Run({"-start"});
    ASSERT_EQ(rc, 0) << out;
    pid_t service = inst.Recorded("serv");
    ASSERT_NE(service, 0);
    ASSERT_TRUE(inst.WaitForLog("Startup ZORVEK Kestrane..."));
    struct Case {
        std::vector<std::string> args;
        const char* logged;
    };
    const Case cases[] = {
        {{"-reloadsdb"}, "service cmd 136 (reload antispam database)"},
        {{"-reloadudb"}, "service cmd 137 (reload URL database)"},
        {{"-control", "S"}, "service cmd 132 (reload configuration)"},
        {{"-control", "134"}, "service cmd 134 (ignored)"},
    };
    for (const Case& c : cases) {
        auto [crc, cout] = inst.Run(c.args);
        EXPECT_EQ(crc, 0) << c.args[0];
        EXPECT_EQ(cout, "command was sent\n") << c.args[0];
        EXPECT_TRUE(inst.WaitForLog(c.logged)) << c.logged;
    }
    // Values outside 128 to 255 are not handled: the usage. Neither are
    // those above 137, whose signals the service does not catch.
    for (const char* value : {"256", "140"}) {
        auto [crc, cout] = inst.Run({"-control", value});
        EXPECT_EQ(crc, 0) << value;
        EXPECT_NE(cout.find("-install to install the service"), std::string::npos) << value << ": " << cout;
    }
    // The service runs on.
    EXPECT_EQ(inst.Recorded("serv"), service);

    // -restart: a new service process, "Restarting".
    auto [rrc, rout] = inst.Run({"-restart"});
    EXPECT_EQ(rrc, 0) << rout;
    EXPECT_EQ(rout.substr(0, rout.find('\n') + 1), "Restarting ZORVEK Kestrane: vigilox\n") << rout;
    pid_t restarted = inst.Recorded("serv");
    EXPECT_NE(restarted, 0);
    EXPECT_NE(restarted, service);
    EXPECT_EQ(inst.Run({"-stop"}).first, 0);
    // On a stopped service -restart starts it, and says so.
    auto [src, sout] = inst.Run({"-restart"});
    EXPECT_EQ(src, 0);
    EXPECT_EQ(sout.substr(0, sout.find('\n') + 1), "Starting ZORVEK Kestrane: vigilox\n") << sout;
    EXPECT_EQ(inst.Run({"-stop"}).first, 0);
}

// A start that fails is reported as one: "-start" waits for the service's
// word, prints its reason and ends with 255, and no watchdog is left to
// bring the service up later by itself.
TEST(ServiceFramework, AStartThatFailsSaysWhyAndLeavesNothingRunning) {
    Installation inst;
    std::ofstream(inst.dir / "conf" / "local.conf") << "hostname gw.example.test\n<HTTP_PROXY>\nHTTP_ADDR 999.0.0.1\n</HTTP_PROXY>\n";
    auto [rc, out] = inst.Run({"-start"});
    EXPECT_EQ(rc, 255) << out;
    EXPECT_EQ(out.rfind("can't start service vigilox\n", 0), 0u) << out;
    EXPECT_NE(out.find("loading configuration"), std::string::npos) << out;
    EXPECT_NE(out.find("Invalid address '999.0.0.1'"), std::string::npos) << out;
    EXPECT_NE(out.find("local.conf' line 3"), std::string::npos) << out;
    EXPECT_EQ(out.find("Starting"), std::string::npos) << out;
    EXPECT_TRUE(inst.RoleGone("serv"));
    EXPECT_EQ(inst.Recorded("watch"), 0);
    auto [src, sout] = inst.Run({"-status"});
    EXPECT_EQ(src, 253) << sout;

    // A proxy port that is taken (here by the HTTP proxy itself): the
    // service runs (the listener is retried every second), and "-start"
    // says which listener is missing and why.
    std::ofstream(inst.dir / "conf" / "local.conf") << "hostname gw.example.test\n<FTP_PROXY>\nFTP_PORT 8080\n</FTP_PROXY>\n";
    auto [grc, gout] = inst.Run({"-start"});
    EXPECT_EQ(grc, 0) << gout;
    EXPECT_EQ(gout.rfind("Starting ZORVEK Kestrane: vigilox\n  Service ", 0), 0u) << gout;
    EXPECT_NE(gout.find("failed to listen on 0.0.0.0:8080: '"), std::string::npos) << gout;
    EXPECT_NE(inst.Recorded("serv"), 0);
    EXPECT_EQ(inst.Run({"-stop"}).first, 0);
}

// A service that cannot start any more (its configuration broke while it
// ran): the watchdog tries as many times as raise its alert, then says why
// and stops; "-status" tells it. A new "-start" clears the note.
TEST(ServiceFramework, WatchdogStopsRestartingAServiceThatCannotStart) {
    Installation inst;
    auto [rc, out] = inst.Run({"-start"});
    ASSERT_EQ(rc, 0) << out;
    pid_t service = inst.Recorded("serv");
    ASSERT_NE(service, 0);
    pid_t watchdog = inst.Recorded("watch");
    ASSERT_NE(watchdog, 0);
    std::ofstream(inst.dir / "conf" / "local.conf") << "hostname gw.example.test\n<HTTP_PROXY>\nHTTP_ADDR 999.0.0.1\n</HTTP_PROXY>\n";
    kill(service, SIGKILL);
    // 0.5 + 1 + 2 + 4 + 8 s of pauses and five starts.
    EXPECT_TRUE(Gone(watchdog, 120));
    EXPECT_TRUE(inst.RoleGone("serv"));
    EXPECT_TRUE(inst.WaitForLog("watchdog: service vigilox failed to start 5 times in a row - not restarted any more"));
    auto [src, sout] = inst.Run({"-status"});
    EXPECT_EQ(src, 253) << sout;
    EXPECT_NE(sout.find("service vigilox not restarted by its watchdog after 5 failed starts"), std::string::npos) << sout;
    EXPECT_NE(sout.find("999.0.0.1"), std::string::npos) << sout;

    std::ofstream(inst.dir / "conf" / "local.conf") << "hostname gw.example.test\n";
    auto [arc, aout] = inst.Run({"-start"});
    EXPECT_EQ(arc, 0) << aout;
    auto [s2, sout2] = inst.Run({"-status"});
    EXPECT_EQ(s2, 0) << sout2;
    EXPECT_EQ(inst.Run({"-stop"}).first, 0);
    EXPECT_EQ(inst.Run({"-status"}).second, NotInstalled(inst));
}

TEST(ServiceFramework, ASecondNameIsASecondInstanceAndBadNamesAreRefused) {
    Installation inst;
    auto [rc, out] = inst.Run({"-start", "-sname", "gw2"});
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), "Starting ZORVEK Kestrane: gw2\n") << out;
    pid_t gw2 = inst.Recorded("serv", "gw2");
    ASSERT_NE(gw2, 0);
    EXPECT_EQ(CmdlineOf(gw2).rfind("serv: gw2", 0), 0u);
    // The default name is a different service.
    auto [src, sout] = inst.Run({"-status"});
    EXPECT_EQ(src, 253) << sout;
    EXPECT_EQ(inst.Run({"-status", "-sname", "gw2"}).first, 0);
    EXPECT_EQ(inst.Run({"-stop", "-sname", "gw2"}).second, "Stopping ZORVEK Kestrane: gw2\n");

    for (const char* name : {"../x", "a b", "-stop", "..", "x;reboot"}) {
        auto [brc, bout] = inst.Run({"-install", "-sname", name});
        EXPECT_NE(brc, 0) << name;
        EXPECT_EQ(bout, "invalid service name\n") << name;
    }
    EXPECT_TRUE(fs::is_empty(inst.root / "etc" / "init.d"));
}

TEST(ServiceFramework, OnDebianUpdateRcDRegistersAndRemovesTheScript) {
    Installation inst;
    std::ofstream(inst.root / "etc" / "debian_version") << "12.0\n";
    // A stand-in update-rc.d, the only program on PATH.
    fs::path stubs = inst.dir / "stubs";
    fs::create_directories(stubs);
    fs::path calls = inst.dir / "update-rc.d.calls";
    std::ofstream(stubs / "update-rc.d") << "#!/bin/sh\necho \"$@\" >> " << calls.string() << "\n";
    fs::permissions(stubs / "update-rc.d", fs::perms(0755));
    auto [rc, out] = inst.Run({"-install", "-sname", "gw3"}, 90, stubs.c_str());
    ASSERT_EQ(rc, 0) << out;
    EXPECT_TRUE(fs::exists(inst.root / "etc/init.d/gw3"));
    auto [rrc, rout] = inst.Run({"-remove", "-sname", "gw3"}, 90, stubs.c_str());
    EXPECT_EQ(rrc, 0);
    EXPECT_EQ(rout, "Stopping ZORVEK Kestrane: gw3\n");
    EXPECT_EQ(ReadFile(calls), "gw3 defaults\ngw3 remove\n");
    EXPECT_FALSE(fs::exists(inst.root / "etc/init.d/gw3"));
}

// Holds a write lock on path from a process of another program (this test
// program) until the returned pid is killed.
pid_t HoldLockElsewhere(const fs::path& path) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0) _exit(1);
        std::string text = std::to_string(getpid()) + "\n";
        if (write(fd, text.data(), text.size()) < 0) _exit(1);
        char b = 1;
        if (write(ready[1], &b, 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char b;
    if (read(ready[0], &b, 1) != 1) pid = -1;
    close(ready[0]);
    return pid;
}

TEST(ServiceFramework, AProcessOfAnotherProgramIsNeverTakenForTheService) {
    Installation inst;
    fs::create_directories(inst.dir / "run");
    fs::permissions(inst.dir / "run", fs::perms(0755));
    pid_t stranger = HoldLockElsewhere(inst.dir / "run" / "vigilox.serv.pid");
    ASSERT_GT(stranger, 0);
    auto [rc, out] = inst.Run({"-status"});
    EXPECT_EQ(rc, 253) << out;
    auto [src, sout] = inst.Run({"-stop"});
    EXPECT_EQ(sout, "service vigilox not running\n");
    // It was not signalled.
    EXPECT_EQ(waitpid(stranger, nullptr, WNOHANG), 0);
    kill(stranger, SIGKILL);
    waitpid(stranger, nullptr, 0);

    // A lock directory that others may write is not trusted at all.
    fs::permissions(inst.dir / "run", fs::perms(0777));
    auto [rc2, out2] = inst.Run({"-start"});
    EXPECT_EQ(rc2, 255);
    // The command says why.
    EXPECT_EQ(out2, "can't start service vigilox\n  the lock directory " + (inst.dir / "run").string() +
                        "/ cannot be used (it must be a directory of this user that nobody else may write)\n");
}

} // namespace
