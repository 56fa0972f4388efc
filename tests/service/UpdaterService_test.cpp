// The update program and the running service together, in a scratch
// installation: the built vigilox_l64 runs as a service (in a network
// namespace of its own, so its listeners collide with nothing), the built
// vxupdate_l64 fetches a signed database difference from a local HTTP
// server, installs it, and the service reloads the new database.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/DefaultConfig.h"
#include "support/SourceDir.h"
#include "tests/net/TlsTestPeers.h"
#include "tests/updater/UpdaterTestSupport.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string UpdaterServiceReadFile(const fs::path& path) { return updatertest::ReadFile(path.string()); }
void WriteFile(const fs::path& path, const std::string& text) { updatertest::WriteFile(path.string(), text); }
using updatertest::HaveOpenssl;
using updatertest::Shell;

// Resolves the /proc link of a process to the path of its program. The result is empty when the
// link can't be read, for instance because the process ended in the meantime.
std::string UpdaterServiceExeOf(pid_t pid) {
    std::error_code ec;
    fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return ec ? std::string() : target.string();
}

// A failed ASSERT in a void helper returns from the helper alone. The calling test is marked as
// failed but runs on to its next line.
void MakeDatabase(const fs::path& path, u32 build, const std::vector<std::string>& names) {
    ASSERT_TRUE(updatertest::MakeDatabase(VX_Q7_TOOL, path.string(), build, names));
}

void MakeDifference(const fs::path& base, const fs::path& next, const fs::path& out) {
    ASSERT_TRUE(updatertest::MakeDifference(VX_Q7_TOOL, base.string(), next.string(), out.string()));
}

u32 DatabaseBuild(const fs::path& path) { return updatertest::DatabaseBuild(path.string()); }

// Exit status of a program run to its end (signed byte), or 1000.
int RunToEnd(const std::vector<std::string>& args, bool isolate, std::string* output) {
    int fds[2];
    // With O_CLOEXEC the two original descriptors vanish at exec, so the program holds the pipe
    // only as its stdout and stderr.
    if (pipe2(fds, O_CLOEXEC) != 0) return 1000;
    pid_t pid = fork();
    if (pid == 0) {
        // Unsharing in the child, before exec, moves just the started program into a new network
        // namespace; the test process and its update server stay where they are.
        if (isolate) unshare(CLONE_NEWNET);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        std::vector<char*> argv;
        // execv wants writable pointers but leaves the strings alone. They point into args, which
        // the forked child has its own copy of.
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only if execv fails. _exit keeps the forked copy of the test from running exit
        // handlers or flushing buffers inherited from the parent.
        _exit(127);
    }
    // The parent's write end has to go first: as long as it is open, the read loop below would
    // never see the end of the output.
    close(fds[1]);
    output->clear();
    char buf[4096];
    // Reading comes before waitpid, since a program that fills the pipe would block and never
    // exit. The loop ends once every holder of the write end has closed it, including a process
    // left running with it as stdout.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) output->append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The cast turns status 255 into -1 and leaves 4 as 4. 1000 lies outside a signed byte, so a
    // death by signal can't be mistaken for an exit code.
    return WIFEXITED(status) ? static_cast<signed char>(WEXITSTATUS(status)) : 1000;
}

// A complete installation below a temporary directory, with the signing key and the web root
// beside it. Members initialize in declaration order, and each path builds on those above it, so
// tmp has to stay first. On teardown the destructor body kills the service, then server is
// destroyed before tmp.
struct ServiceInstallation {
    tlstest::TempDir tmp;
    fs::path dir = tmp.path;
    fs::path root = dir / "install";
    fs::path web = dir / "web";
    fs::path key = dir / "sign.pem";
    fs::path program = root / "bin" / "vigilox_l64";
    std::unique_ptr<tlstest::Child> server;
    int port = 0;

    ServiceInstallation() {
        for (const char* sub : {"bin", "conf", "zorvekq7", "image", "sysroot/etc/init.d"}) fs::create_directories(root / sub);
        fs::create_directories(web / "cgi-bin");
        fs::create_directories(web / "files");
        fs::copy_file(VX_PROGRAM_PATH, program);
        fs::copy_file(VX_UPDATER_PATH, root / "bin" / "vxupdate_l64");
        fs::copy_file(VX_Q7_ENGINE, root / "zorvekq7" / "libQ7_l64.so");
        fs::copy(fs::path(VxSourceDir()) / "access" / "messages", root / "image" / "messages",
                 fs::copy_options::recursive);
        // The report page's template, which every configuration load reads too.
        fs::copy(fs::path(VxSourceDir()) / "reports" / "templates", root / "image" / "report",
                 fs::copy_options::recursive);
        WriteFile(root / "conf" / "vigilox.conf", std::string(g_defaultConfigText, g_defaultConfigLength));
        Shell("openssl genpkey -algorithm ed25519 -out '" + key.string() + "' 2>/dev/null");
        // The installation gets just the public half; the private key stays outside root, where
        // Publish signs with it.
        Shell("openssl pkey -in '" + key.string() + "' -pubout -out '" + (root / "conf" / "update-key.pem").string() +
              "' 2>/dev/null");
        server = std::make_unique<tlstest::Child>(std::vector<std::string>{
            "python3", VxSourcePath("tests/updater/update_server.py"), web.string()});
        // The port has to be known before local.conf is written, because it becomes part of the
        // webserver address there.
        port = server->PortAfter("PORT ");
        // The remote manager's port points at nothing on this machine's
        // loopback: the notice falls back to the service's reload command.
        // The service's own update runs stay off: the test runs the updater.
        WriteFile(root / "conf" / "local.conf",
                  "hostname gw.example.test\n<autoupdate>\nwebserver http://127.0.0.1:" + std::to_string(port) +
                      "\nenableautoupdate no\n</autoupdate>\n<remotemanager>\nport 1\n</remotemanager>\n");
        // Set in the test process so that the programs forked later inherit it; the destructor
        // takes it away again for the next test.
        setenv("VX_SYSTEM_ROOT", (root / "sysroot").c_str(), 1);
    }
    ~ServiceInstallation() {
        // A killed process can stay visible in /proc for a moment, so the scan repeats until a
        // pass finds none, for at most 50 rounds of 100 ms, about five seconds.
        for (int round = 0; round < 50; round++) {
            bool any = false;
            for (const auto& e : fs::directory_iterator("/proc")) {
                const std::string name = e.path().filename().string();
                // Skips entries that aren't process ids, which also means stoi sees nothing but
                // digits.
                if (name.find_first_not_of("0123456789") != std::string::npos) continue;
                const pid_t pid = std::stoi(name);
                // A prefix match rather than equality, because Linux appends " (deleted)" to the
                // link once the program file has been removed or replaced.
                if (UpdaterServiceExeOf(pid).rfind(program.string(), 0) == 0) {
                    kill(pid, SIGKILL);
                    any = true;
                }
            }
            if (!any) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        unsetenv("VX_SYSTEM_ROOT");
    }
    // Searches the whole log each time, so a line written before the call counts too. To wait for
    // a new event, pick a text that can't have been logged earlier. The log is read at least once,
    // even with a timeout of zero.
    bool WaitForLog(const std::string& text, int seconds = 60) const {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (UpdaterServiceReadFile(root / "log" / "global" / "vxlogfile.log").find(text) == std::string::npos) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
    // Signs the copy in the web root and puts the signature next to it: d.diff published as x.diff
    // yields x.diff and x.diff.sig. Ed25519 signs the message itself instead of a digest, hence
    // -rawin.
    void Publish(const fs::path& source, const std::string& name) {
        const fs::path target = web / "files" / name;
        fs::copy_file(source, target, fs::copy_options::overwrite_existing);
        Shell("openssl pkeyutl -sign -rawin -inkey '" + key.string() + "' -in '" + target.string() + "' -out '" +
              target.string() + ".sig'");
    }
    // Writes the server's answer to an update query. The argument is the body of the up section,
    // each entry with its own newline: "q7sigs 3\n" offers build 3, an empty string offers
    // nothing.
    void Offer(const std::string& up) {
        WriteFile(web / "cgi-bin" / "vglx_l64.pl", "<url>\nfull http://127.0.0.1:" + std::to_string(port) +
                                                        "/files/\n</url>\n<up>\n" + up + "</up>\n");
    }
    // Runs without isolation, because the update server listens on the loopback of the test's own
    // namespace.
    int Update(std::string* out) { return RunToEnd({(root / "bin" / "vxupdate_l64").string(), "-update"}, false, out); }
};

TEST(UpdaterService, InstalledDifferenceIsReloadedByTheRunningService) {
    if (!HaveOpenssl()) GTEST_SKIP() << "openssl is not installed";
    ServiceInstallation inst;
    ASSERT_GT(inst.port, 0) << inst.server->Output();
    const fs::path db2 = inst.dir / "db2.vdb", db3 = inst.dir / "db3.vdb", diff = inst.dir / "d.diff";
    MakeDatabase(db2, 2, {"Alpha", "Beta"});
    MakeDatabase(db3, 3, {"Alpha", "Beta", "Gamma"});
    MakeDifference(db2, db3, diff);
    fs::copy_file(db2, inst.root / "zorvekq7" / "Q7Sigs.vdb");
    // The name carries the new build first, then the build the difference applies to: 3 from 2.
    inst.Publish(diff, "q7sigs000000003-000000002.diff");
    inst.Offer("q7sigs 3\n");

    std::string out;
    ASSERT_EQ(RunToEnd({inst.program.string(), "-start"}, true, &out), 0) << out;
    // The service must have finished loading build 2 first; otherwise the later checks couldn't
    // tell a reload from the initial load.
    ASSERT_TRUE(inst.WaitForLog("Scanner-init finished")) << UpdaterServiceReadFile(inst.root / "log/global/vxlogfile.log");

    // Exit code 4 goes with a replaced database. The second run further down gets the same offer,
    // finds build 3 installed and returns 0.
    EXPECT_EQ(inst.Update(&out), 4) << out;
    EXPECT_EQ(DatabaseBuild(inst.root / "zorvekq7" / "Q7Sigs.vdb"), 3u);
    EXPECT_NE(UpdaterServiceReadFile(inst.root / "update" / "update.data").find("successful yes"), std::string::npos);
    EXPECT_NE(out.find("Reload of VDB sent through 'bin/vigilox_l64'"), std::string::npos) << out;
    EXPECT_TRUE(inst.WaitForLog("service cmd 131")) << UpdaterServiceReadFile(inst.root / "log/global/vxlogfile.log");
    EXPECT_TRUE(inst.WaitForLog(", vdb_old: ")) << UpdaterServiceReadFile(inst.root / "log/global/vxlogfile.log");

    EXPECT_EQ(inst.Update(&out), 0) << out;
    RunToEnd({inst.program.string(), "-stop"}, false, &out);
}

// Updates off at start, switched on by a reload: the reload starts a run of
// the updater without a restart.
TEST(UpdaterService, AReloadThatSwitchesUpdatesOnStartsARun) {
    if (!HaveOpenssl()) GTEST_SKIP() << "openssl is not installed";
    ServiceInstallation inst;
    ASSERT_GT(inst.port, 0) << inst.server->Output();
    inst.Offer("");
    std::string out;
    ASSERT_EQ(RunToEnd({inst.program.string(), "-start"}, true, &out), 0) << out;
    const fs::path log = inst.root / "log" / "global" / "vxlogfile.log";
    ASSERT_TRUE(inst.WaitForLog("Automatic updates are off")) << UpdaterServiceReadFile(log);
    // The absence of this line means something only after the wait above, which shows that the
    // service has already dealt with the disabled setting.
    EXPECT_EQ(UpdaterServiceReadFile(log).find("Update: Everything is up to date"), std::string::npos);
    std::string conf = UpdaterServiceReadFile(inst.root / "conf" / "local.conf");
    // 19 is the length of "enableautoupdate no". The constructor wrote that text, so find
    // succeeds.
    conf.replace(conf.find("enableautoupdate no"), 19, "enableautoupdate yes");
    WriteFile(inst.root / "conf" / "local.conf", conf);
    ASSERT_EQ(RunToEnd({inst.program.string(), "-reloadcfg"}, false, &out), 0) << out;
    EXPECT_TRUE(inst.WaitForLog("Automatic updates switched on, update check started")) << UpdaterServiceReadFile(log);
    // The run ends one way or the other (the service's network namespace may
    // not reach the update server): either way the updater ran.
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    std::string text;
    while (Clock::now() < deadline) {
        text = UpdaterServiceReadFile(log);
        if (text.find("Update: Everything is up to date") != std::string::npos ||
            text.find("Update failed with error-code") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(text.find("Update: Everything is up to date") != std::string::npos ||
                text.find("Update failed with error-code") != std::string::npos)
        << text;
    // An updater that couldn't be started is logged with a different message, so this separates
    // "ran and failed" from "never ran".
    EXPECT_EQ(text.find("Process could not be started"), std::string::npos) << text;
    RunToEnd({inst.program.string(), "-stop"}, false, &out);
}

// The updater killed at random points of an installation: the database is
// always either the old or the new one, and loadable.
TEST(UpdaterService, KilledInstallLeavesOldOrNewDatabase) {
    if (!HaveOpenssl()) GTEST_SKIP() << "openssl is not installed";
    ServiceInstallation inst;
    ASSERT_GT(inst.port, 0) << inst.server->Output();
    std::vector<std::string> names;
    for (int i = 0; i < 3000; i++) names.push_back("Sig" + std::to_string(i));
    const fs::path db2 = inst.dir / "db2.vdb", db3 = inst.dir / "db3.vdb", diff = inst.dir / "d.diff";
    MakeDatabase(db2, 2, names);
    names.push_back("Extra");
    MakeDatabase(db3, 3, names);
    MakeDifference(db2, db3, diff);
    inst.Publish(diff, "q7sigs000000003-000000002.diff");
    inst.Offer("q7sigs 3\n");
    // Kept as bytes, so that an untouched old database can be told from a partly written one that
    // still shows build 2.
    const std::string old = UpdaterServiceReadFile(db2);
    const fs::path target = inst.root / "zorvekq7" / "Q7Sigs.vdb";
    // The fixed seed repeats the same delays in every test run, though where each kill lands still
    // depends on the machine's speed.
    std::mt19937 random(12345);
    int newSeen = 0;
    for (int round = 0; round < 12; round++) {
        fs::copy_file(db2, target, fs::copy_options::overwrite_existing);
        // Without this a round could start from files that an earlier, killed round left in the
        // cache. A missing directory is no error.
        fs::remove_all(inst.root / "update" / "cache");
        const std::string updater = (inst.root / "bin" / "vxupdate_l64").string();
        // Forked here instead of through RunToEnd, which waits for the program to end and never
        // hands out the pid needed for the kill.
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execl(updater.c_str(), updater.c_str(), "-update", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Between 0 and 1499 ms, so a kill can come before, during or after the installation.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1500));
        // If the updater has already exited, the signal does nothing: until waitpid collects it,
        // its pid can't pass to another process.
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        const std::string now = UpdaterServiceReadFile(target);
        const u32 build = DatabaseBuild(target);
        EXPECT_TRUE(now == old || build == 3u) << "round " << round << ": build " << build;
        // The build number alone doesn't prove the file is whole, so the tool checks it as well.
        EXPECT_EQ(Shell(std::string(VX_Q7_TOOL) + " check '" + target.string() + "' >/dev/null"), 0)
            << "round " << round;
        if (build == 3) newSeen++;
    }
    // A last run to its end installs the new database.
    fs::copy_file(db2, target, fs::copy_options::overwrite_existing);
    // The cache isn't cleared this time, so this run must also cope with whatever the last killed
    // round left there.
    std::string out;
    EXPECT_EQ(inst.Update(&out), 4) << out;
    EXPECT_EQ(DatabaseBuild(target), 3u);
    // Recorded rather than asserted, since the number of rounds that got as far as the new
    // database depends on timing.
    RecordProperty("rounds_with_new_database", newSeen);
}

} // namespace
