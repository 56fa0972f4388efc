// The service control commands of the built program, their messages and
// exit statuses: with no service, with a stale lock file, with a service
// started by "-start", after "-stop", and with and after a foreground run.
// Every program runs in a network namespace of its own and sees a scratch
// system root (no init script of this machine counts).

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/ServiceProgram.h"

namespace {

std::string g_systemRoot;

void Prepare() {
    setenv("VX_SYSTEM_ROOT", g_systemRoot.c_str(), 1);
    IsolateNetwork();
}

struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
};

void Check(const std::vector<Case>& cases, const char* state, void (*prepare)() = Prepare) {
    for (const Case& c : cases) {
        auto [rc, out] = RunProgram(c.args, "/", prepare);
        EXPECT_EQ(rc, c.status) << state << ": " << c.args[0] << "\n" << out;
        EXPECT_EQ(out, c.output) << state << ": " << c.args[0];
    }
}

// Stops whatever "-start" left running when a check failed half-way.
struct StopAtEnd {
    ~StopAtEnd() { RunProgram({"-stop"}, "/", Prepare); }
};

// "-status" of a service that neither runs nor has an init script: "not
// installed" names the script it means (a service run in the foreground by
// ./run.sh has none).
std::string NotRunningNorInstalled() {
    return "service vigilox not running\nservice not installed\n  there is no init script " + g_systemRoot +
           "/etc/init.d/vigilox, so the system does not start the service (\"-install\" writes one and starts it)\n";
}

TEST(CommandLineProgram, ExitStatusesAndMessages) {
    InstallTree tree;
    g_systemRoot = (tree.dir.path / "sysroot").string();
    fs::create_directories(g_systemRoot + "/etc/init.d");
    const fs::path run = tree.dir.path / "run";
    const fs::path pidFile = run / "vigilox.serv.pid";
    const std::string notRunning = NotRunningNorInstalled();

    // A lock file left by a crashed service, whose number now names another
    // process (this test): it is no service and blocks nothing.
    fs::create_directories(run);
    fs::permissions(run, fs::perms(0755));
    InstallTree::WriteText(pidFile, std::to_string(getpid()) + "\n");
    Check({
              {{"-status"}, 253, notRunning},
              {{"-stop"}, 0, "service vigilox not running\n"},
              {{"-reloadcfg"}, 3, "service not running\n"},
              {{"-control", "v"}, 3, "service not running\n"},
          },
          "stopped");
    EXPECT_EQ(kill(getpid(), 0), 0);

    StopAtEnd stopAtEnd;
    Check({{{"-start"}, 0, "Starting ZORVEK Kestrane: vigilox\n"}}, "stale lock file");
    std::string pid = tree.Read("run/vigilox.serv.pid");
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    ASSERT_FALSE(pid.empty());
    ASSERT_NE(pid, std::to_string(getpid()));
    // A second start, in the background or in the foreground, is refused
    // with the same message; "-start" keeps its status 0 (the service runs,
    // as asked), "-run" fails.
    const std::string already = "service vigilox already run (pid = " + pid + ")\n";
    Check({
              {{"-status"}, 0, "service is running (pid " + pid + ")\n"},
              {{"-start"}, 0, already},
              {{"-run"}, 1, already},
              {{"-reloadcfg"}, 0, "configuration reloaded\n"},
              {{"-stop"}, 0, "Stopping ZORVEK Kestrane: vigilox\n"},
          },
          "running");
    // An orderly stop leaves no lock file behind, of the service or of its
    // watchdog.
    EXPECT_FALSE(fs::exists(pidFile));
    EXPECT_FALSE(fs::exists(run / "vigilox.watch.pid"));
    Check({{{"-status"}, 253, notRunning}}, "after -stop");

    // A foreground run is the service too, and after its end the service
    // is not running.
    Child foreground;
    Start(&foreground, {"-run"}, "/", false, Prepare);
    ASSERT_TRUE(foreground.WaitFor("Startup ZORVEK Kestrane...")) << foreground.text;
    Check({{{"-status"}, 0, "service is running (pid " + std::to_string(foreground.pid) + ")\n"}}, "-run");
    kill(foreground.pid, SIGTERM);
    const int status = foreground.WaitExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << foreground.text;
    EXPECT_FALSE(fs::exists(pidFile));
    Check({{{"-status"}, 253, notRunning}}, "after -run");
}

// The tools run by another user than the service's cannot trust its lock
// files: they say so and end non-zero, never "not running".
void PrepareAsNobody() {
    Prepare();
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(125);
}

TEST(CommandLineProgram, AnotherUserIsToldItCannotTell) {
    InstallTree tree;
    g_systemRoot = (tree.dir.path / "sysroot").string();
    fs::create_directories(g_systemRoot + "/etc/init.d");
    fs::permissions(tree.dir.path, fs::perms(0755));
    StopAtEnd stopAtEnd;
    auto [rc, out] = RunProgram({"-start"}, "/", Prepare);
    ASSERT_EQ(rc, 0) << out;
    const std::string pidFile = (tree.dir.path / "run" / "vigilox.serv.pid").string();
    const std::string denied = "permission denied: the service runs as root (" + pidFile + ")\n";
    Check({
              {{"-stop"}, 4, denied},
              {{"-status"}, 4, denied},
              {{"-reloadcfg"}, 4, denied},
              {{"-start"}, 255, "can't start service vigilox\n  " + denied},
          },
          "as another user", PrepareAsNobody);
    // The service ran on all along.
    Check({{{"-status"}, 0, "service is running (pid " + [&] {
                                std::string pid = tree.Read("run/vigilox.serv.pid");
                                while (!pid.empty() && pid.back() == '\n') pid.pop_back();
                                return pid;
                            }() + ")\n"}},
          "as root");
}

// The run directory removed while the service runs: the tools still find
// it (by its title, as this program under this user), and "-stop" stops it
// and its watchdog.
TEST(CommandLineProgram, RunDirectoryRemovedWhileRunning) {
    InstallTree tree;
    g_systemRoot = (tree.dir.path / "sysroot").string();
    fs::create_directories(g_systemRoot + "/etc/init.d");
    StopAtEnd stopAtEnd;
    auto [rc, out] = RunProgram({"-start"}, "/", Prepare);
    ASSERT_EQ(rc, 0) << out;
    std::string pid = tree.Read("run/vigilox.serv.pid");
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    ASSERT_FALSE(pid.empty());
    fs::remove_all(tree.dir.path / "run");
    const std::string pidFile = (tree.dir.path / "run" / "vigilox.serv.pid").string();
    // Another user cannot prove the process to be the service, nor rule it
    // out: it is told so, not that the service does not run.
    fs::permissions(tree.dir.path, fs::perms(0755));
    // (Another installation's service of the same name may be the process
    // named: this user cannot tell that either.)
    for (const char* command : {"-status", "-reloadcfg", "-reloadsdb", "-stop"}) {
        auto [nrc, nout] = RunProgram({command}, "/", PrepareAsNobody);
        EXPECT_EQ(nrc, 4) << command << "\n" << nout;
        EXPECT_EQ(nout.rfind("permission denied: a process titled 'serv: vigilox' (pid ", 0), 0u)
            << command << "\n" << nout;
        EXPECT_NE(nout.find(") runs as root and the pid file " + pidFile +
                            " is missing - this user cannot tell whether it is the service: run the command as root\n"),
                  std::string::npos)
            << command << "\n" << nout;
    }
    Check({
              {{"-status"}, 0, "service is running (pid " + pid + "), but its pid file " + pidFile + " is missing\n"},
              {{"-start"}, 0, "service vigilox already run (pid = " + pid + ")\n"},
          },
          "run/ removed");
    // A service that does not end on SIGTERM (hung; here stopped) and has
    // no lock file left to show that it runs: "-stop" kills it after its
    // minute of waiting rather than report it stopped.
    ASSERT_EQ(kill(static_cast<pid_t>(std::stoi(pid)), SIGSTOP), 0);
    Child stop;
    Start(&stop, {"-stop"}, "/", false, Prepare);
    const int stopStatus = stop.WaitExit(180);
    EXPECT_TRUE(WIFEXITED(stopStatus) && WEXITSTATUS(stopStatus) == 0) << stop.text;
    EXPECT_EQ(stop.text, "kill service vigilox (pid=" + pid + ")\nStopping ZORVEK Kestrane: vigilox\n");
    // Gone, or a zombie that nobody in this container reaps.
    const std::string stat = tree.Read(("/proc/" + pid + "/stat").c_str());
    EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
    Check({{{"-status"}, 253, NotRunningNorInstalled()}}, "after -stop");
}

} // namespace
