// A local.conf that does not parse is refused as a whole, by the running
// service at a reload and by "-start": the settings in force stay, and the
// message names the file, the line and the section left open.

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/ServiceProgram.h"

namespace {

std::string g_systemRoot;

void LocalConfRefusedPrepare() {
    setenv("VX_SYSTEM_ROOT", g_systemRoot.c_str(), 1);
    IsolateNetwork();
}

// Mail on, as the quick start's step 5 has it: a reload that dropped the
// file would close the SMTP listener.
const std::string kGood =
    "hostname gw.example.test\n<SERVICES>\nsmtp yes\n</SERVICES>\n<SMTP>\n<ROUTES>\n"
    "000 @example.test simplescan STATIC 127.0.0.1:2526\n</ROUTES>\n</SMTP>\n";

struct LocalConfRefusedCase {
    const char* name;
    std::string text;
    std::string message;  // after "local.conf' "
    // Puts what is no text in the place of local.conf; null: the text.
    void (*place)(const fs::path& local) = nullptr;
};

// local.conf as the case has it, in the place of whatever stood there (a
// file, a link, a directory).
void PutLocal(const fs::path& local, const LocalConfRefusedCase& k) {
    fs::remove_all(local);
    if (k.place != nullptr)
        k.place(local);
    else
        InstallTree::WriteText(local, k.text);
}

void PutLocal(const fs::path& local, const std::string& text) {
    PutLocal(local, LocalConfRefusedCase{"", text, ""});
}

// The quick start's rule that opens the test origin, then a section that
// denies a path of it.
std::string OpenThenDeny(const std::string& between, const std::string& url) {
    return "<ACCESS>\n<PERMISSIONS>\n<permission_all>\n<URLS>\n900 allow url http://127.0.0.1:8000\n</URLS>\n"
           "</permission_all>\n</PERMISSIONS>\n</ACCESS>\n" +
           between +
           "<ACCESS>\n<PERMISSIONS>\n<permission_all>\n<URLS>\n100 deny url " + url +
           "\n</URLS>\n</permission_all>\n</PERMISSIONS>\n</ACCESS>\n";
}

std::vector<LocalConfRefusedCase> BrokenFiles() {
    return {
        {"'>' missing", "<SERVICES\n" + kGood, "line 1: section line without '>'"},
        // The closing line forgotten before the next section, as in step 5.
        {"section left open",
         "hostname gw.example.test\n<SERVICES>\nsmtp yes\n<SMTP>\n<ROUTES>\n"
         "000 @example.test simplescan STATIC 127.0.0.1:2526\n</ROUTES>\n</SMTP>\n",
         "line 4: section name is already a value (section SERVICES opened at line 2 is not closed)"},
        {"nested too deep", [] {
             std::string text = "hostname gw.example.test\n";
             for (int i = 0; i < 33; i++) text += "<A>\n";
             return text;
         }(),
         "line 34: sections nested too deep (section A opened at line 33 is not closed)"},
        // Closing lines that close nothing or another section: the lines
        // after them would be dropped or read into another section.
        {"stray closing line", kGood + OpenThenDeny("</URLS>\n", "http://127.0.0.1:8000/secret"),
         "line 19: closing line </URLS> without an open section"},
        {"doubled closing line",
         "hostname gw.example.test\n<SERVICES>\nsmtp yes\n</SERVICES>\n</SERVICES>\n<SMTP>\n<ROUTES>\n"
         "000 @example.test simplescan STATIC 127.0.0.1:2526\n</ROUTES>\n</SMTP>\n",
         "line 5: closing line </SERVICES> without an open section"},
        {"closing line of another section", kGood + "<SCANNER>\nmz_filebad yes\n</SERVICES>\n",
         "line 12: closing line </SERVICES> does not close section <SCANNER> of line 10"},
        // Values of known keys that do not parse or lie outside their range.
        {"comment after a switch", kGood + "<SCANNER>\nmz_filebad yes # block programs\n</SCANNER>\n",
         "line 11: section 'SCANNER', key 'mz_filebad': not yes or no - the value read is 'yes # block programs' "
         "('#' starts a comment only at the start of a line)"},
        {"switch word on", "hostname gw.example.test\n<SERVICES>\nsmtp on\n</SERVICES>\n",
         "line 3: section 'SERVICES', key 'smtp': not yes or no - the value read is 'on'"},
        {"port above 65535", kGood + "<SMTP>\n<RECEIVE>\nport 99999\n</RECEIVE>\n</SMTP>\n",
         "line 12: section 'SMTP/RECEIVE', key 'port': not a port (0 to 65535)"},
        {"negative port", kGood + "<SMTP>\n<RECEIVE>\nport -25\n</RECEIVE>\n</SMTP>\n",
         "line 12: section 'SMTP/RECEIVE', key 'port': not a port (0 to 65535)"},
        {"negative count", kGood + "<SMTP>\n<RECEIVE>\nmax_connections -1\n</RECEIVE>\n</SMTP>\n",
         "line 12: section 'SMTP/RECEIVE', key 'max_connections': not a whole number from 0 to 2147483647"},
        {"count past its range",
         kGood + "<SMTP>\n<RECEIVE>\nmax_connections 99999999999999999999\n</RECEIVE>\n</SMTP>\n",
         "line 12: section 'SMTP/RECEIVE', key 'max_connections': not a whole number from 0 to 2147483647"},
        // Rules whose URL does not parse would match nothing.
        {"unknown protocol", kGood + OpenThenDeny("", "htp://127.0.0.1:8000/secret"),
         "line 23: URL 'htp://127.0.0.1:8000/secret' does not parse"},
        {"protocol with one slash", kGood + OpenThenDeny("", "http:/127.0.0.1:8000/secret"),
         "line 23: URL 'http:/127.0.0.1:8000/secret' does not parse"},
        // A route whose mail would get no route.
        {"route naming a missing scan setting",
         "hostname gw.example.test\n<SERVICES>\nsmtp yes\n</SERVICES>\n<SMTP>\n<ROUTES>\n"
         "000 @example.test nosuchsetting STATIC 127.0.0.1:2526\n</ROUTES>\n</SMTP>\n",
         "line 7: not able to load SMTP route 000: scan-settings 'nosuchsetting' not found"},
        // The loader keeps the first of a key set twice: the line meant to
        // switch the check on would change nothing.
        {"key set twice", kGood + "<SCANNER>\nmz_filebad no\nmz_filebad yes\n</SCANNER>\n",
         "line 12: section 'SCANNER', key 'mz_filebad': set again (line 11 sets it first) - keep one of the two "
         "lines"},
        // A bare switch would read as its default "no".
        {"bare switch", kGood + "<SCANNER>\nmz_filebad\n</SCANNER>\n",
         "line 11: section 'SCANNER', key 'mz_filebad': no value - write yes or no"},
        // A file cut short ends inside a section.
        {"file cut short", kGood + "<SCANNER>\nmz_filebad yes\n",
         "line 11: section 'SCANNER': section opened at line 10 is not closed - add </SCANNER> where it ends"},
        // A local.conf that is there but cannot be read is not "no local
        // settings"; a FIFO would hold the load until someone writes to it.
        {"dangling link", "", "cannot be read: a symbolic link to a file that does not exist",
         [](const fs::path& local) { fs::create_symlink(local.parent_path() / "gone.conf", local); }},
        {"directory", "", "cannot be read: a directory, not a file",
         [](const fs::path& local) { fs::create_directory(local); }},
        {"FIFO", "", "cannot be read: a FIFO (named pipe), not a file",
         [](const fs::path& local) { ASSERT_EQ(mkfifo(local.c_str(), 0600), 0); }},
        {"link to itself", "", "cannot be read: Too many levels of symbolic links",
         [](const fs::path& local) { fs::create_symlink(local, local); }},
    };
}

TEST(LocalConfRefusedProgram, ReloadKeepsTheRunningSettings) {
    InstallTree tree;
    g_systemRoot = (tree.dir.path / "sysroot").string();
    const fs::path local = tree.dir.path / "conf" / "local.conf";
    PutLocal(local, kGood);
    Child c;
    Start(&c, {"-run"}, "/", false, LocalConfRefusedPrepare);
    ASSERT_TRUE(c.WaitFor("Startup ZORVEK Kestrane...")) << c.text;
    ASSERT_TRUE(c.WaitFor("listening on 0.0.0.0:25")) << c.text;

    size_t failures = 0;
    for (const LocalConfRefusedCase& k : BrokenFiles()) {
        PutLocal(local, k);
        kill(c.pid, 36);
        ASSERT_TRUE(c.WaitForCount("Config: reloading configuration failed - proceeding with previous settings",
                                   ++failures))
            << k.name << "\n" << c.text;
        EXPECT_TRUE(c.WaitFor("local.conf' " + k.message)) << k.name << "\n" << c.text;
    }
    EXPECT_EQ(c.Occurrences("VX-control: Configuration reloaded"), 0u) << c.text;
    EXPECT_EQ(c.Occurrences("no longer listening"), 0u) << c.text;
    // The backup of the main file is read with the same local.conf: it is
    // not tried for a fault of local.conf, nor talked of.
    EXPECT_EQ(c.Occurrences("Trying to use backup-configuration"), 0u) << c.text;
    EXPECT_EQ(c.Occurrences("Backup-configuration not present"), 0u) << c.text;

    // A byte-order mark in front of the good file is read as one: the file
    // loads without a word about its first line.
    PutLocal(local, "\xEF\xBB\xBF" + kGood);
    kill(c.pid, 36);
    ASSERT_TRUE(c.WaitFor("VX-control: Configuration reloaded")) << c.text;
    EXPECT_EQ(c.Occurrences("local.conf' line 1:"), 1u) << c.text;  // the first broken file's only
    EXPECT_EQ(c.Occurrences("no longer listening"), 0u) << c.text;
    kill(c.pid, SIGTERM);
    const int status = c.WaitExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.text;
}

// Stops whatever "-start" left running when a check failed half-way.
struct LocalConfRefusedStopAtEnd {
    ~LocalConfRefusedStopAtEnd() { RunProgram({"-stop"}, "/", LocalConfRefusedPrepare); }
};

// The pid "-status" reports, 0 when it does not report one running.
pid_t RunningPid() {
    auto [rc, out] = RunProgram({"-status"}, "/", LocalConfRefusedPrepare);
    unsigned pid = 0;
    if (rc != 0 || std::sscanf(out.c_str(), "service is running (pid %u)", &pid) != 1) return 0;
    return static_cast<pid_t>(pid);
}

// The SMTP listener of the service with pid answers with its greeting.
bool SmtpAnswers(pid_t pid) {
    std::string greeting;
    InNamespaceOf(pid, [&] {
        const int fd = ConnectLoopback(25);
        if (fd < 0) return;
        pollfd p = {fd, POLLIN, 0};
        char buf[512];
        if (poll(&p, 1, 30000) > 0) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) greeting.assign(buf, static_cast<size_t>(n));
        }
        close(fd);
    });
    return greeting.rfind("220", 0) == 0;
}

// An installation with the good local.conf, for a service that "-start"
// starts; whatever runs is stopped at the end, before the tree goes.
struct StartedInstallation {
    InstallTree tree;
    fs::path local = tree.dir.path / "conf" / "local.conf";
    fs::path main = tree.dir.path / "conf" / "vigilox.conf";
    std::string mainText = tree.Read("conf/vigilox.conf");
    StartedInstallation() {
        g_systemRoot = (tree.dir.path / "sysroot").string();
        fs::create_directories(g_systemRoot + "/etc/init.d");
        InstallTree::WriteText(local, kGood);
    }
    ~StartedInstallation() { RunProgram({"-stop"}, "/", LocalConfRefusedPrepare); }
};

// "-restart" runs the load a start would run (rules and routes included)
// before it stops the service: with a configuration that fails it ends
// non-zero with the reason, and the service it did not stop still serves.
TEST(LocalConfRefusedProgram, RestartKeepsTheServiceWhenTheConfigurationDoesNotParse) {
    StartedInstallation s;
    auto [rc, out] = RunProgram({"-start"}, "/", LocalConfRefusedPrepare);
    ASSERT_EQ(rc, 0) << out;
    const pid_t pid = RunningPid();
    ASSERT_NE(pid, 0);
    ASSERT_TRUE(SmtpAnswers(pid));

    std::vector<LocalConfRefusedCase> cases = BrokenFiles();
    // The main file broken, with no backup file to fall back to.
    cases.push_back({"main file broken", "", "line 1: section line without '>'"});
    for (const LocalConfRefusedCase& k : cases) {
        const bool mainBroken = k.text.empty() && k.place == nullptr;
        if (mainBroken)
            InstallTree::WriteText(s.main, "<SERVICES\n" + s.mainText);
        else
            PutLocal(s.local, k);
        auto [rrc, rout] = RunProgram({"-restart"}, "/", LocalConfRefusedPrepare);
        EXPECT_EQ(rrc, 255) << k.name << "\n" << rout;
        EXPECT_EQ(rout.rfind("can't restart service vigilox - the running service stays\n  loading configuration '" +
                                 (mainBroken ? s.main : s.local).string() + "' failed\n",
                             0),
                  0u)
            << k.name << "\n" << rout;
        EXPECT_NE(rout.find(std::string(mainBroken ? "vigilox.conf' " : "local.conf' ") + k.message),
                  std::string::npos)
            << k.name << "\n" << rout;
        if (!mainBroken) {
            EXPECT_EQ(rout.find("ackup-configuration"), std::string::npos) << k.name << "\n" << rout;
        }
        EXPECT_EQ(RunningPid(), pid) << k.name;
        EXPECT_TRUE(SmtpAnswers(pid)) << k.name;
        PutLocal(s.local, kGood);
        InstallTree::WriteText(s.main, s.mainText);
    }

    // A broken main file with a good backup: the start would run on the
    // backup, so the restart goes on, and says that the backup is in force
    // and why, ending non-zero: the main file is not what runs.
    InstallTree::WriteText(s.tree.dir.path / "conf" / "vigilox.conf~", s.mainText);
    InstallTree::WriteText(s.main, "<SERVICES\n" + s.mainText);
    auto [brc, bout] = RunProgram({"-restart"}, "/", LocalConfRefusedPrepare);
    EXPECT_EQ(brc, 1) << bout;
    EXPECT_EQ(bout.rfind("Restarting ZORVEK Kestrane: vigilox\n"
                         "  the main configuration file failed - the backup-configuration is in force\n",
                         0),
              0u)
        << bout;
    EXPECT_NE(bout.find("vigilox.conf' line 1: section line without '>'"), std::string::npos) << bout;
    const pid_t restarted = RunningPid();
    EXPECT_NE(restarted, 0);
    EXPECT_NE(restarted, pid);
    if (restarted != 0) {
        EXPECT_TRUE(SmtpAnswers(restarted));
    }
}

// "-reloadcfg" says what is in force: a load with warnings names them (the
// key that was not taken, with file and line), and a main file that failed
// with a backup that loaded says that the backup is in force, not the
// settings of before.
TEST(LocalConfRefusedProgram, ReloadTellsWhatIsInForce) {
    StartedInstallation s;
    auto [rc, out] = RunProgram({"-start"}, "/", LocalConfRefusedPrepare);
    ASSERT_EQ(rc, 0) << out;

    InstallTree::WriteText(s.local, kGood + "<SERVICES>\nsmtpp yes\n</SERVICES>\n");
    auto [wrc, wout] = RunProgram({"-reloadcfg"}, "/", LocalConfRefusedPrepare);
    EXPECT_EQ(wrc, 0) << wout;
    EXPECT_EQ(wout.rfind("configuration reloaded with warnings", 0), 0u) << wout;
    EXPECT_NE(wout.find("local.conf' line 11: section 'SERVICES', key 'smtpp'"), std::string::npos) << wout;

    // A port that another listener holds: the settings are in force, but
    // the tool does not say that everything runs.
    InstallTree::WriteText(s.local, kGood + "<HTTP_PROXY>\nHTTP_PORT 25\n</HTTP_PROXY>\n");
    auto [prc, pout] = RunProgram({"-reloadcfg"}, "/", LocalConfRefusedPrepare);
    EXPECT_EQ(prc, 1) << pout;
    EXPECT_EQ(pout.rfind("configuration reloaded, but not everything it asks for runs (free the port or change the "
                         "setting, then reload again)\n  Service ",
                         0),
              0u)
        << pout;
    EXPECT_NE(pout.find("failed to listen on 0.0.0.0:25"), std::string::npos) << pout;
    EXPECT_TRUE(SmtpAnswers(RunningPid()));
    InstallTree::WriteText(s.local, kGood);
    auto [frc, fout] = RunProgram({"-reloadcfg"}, "/", LocalConfRefusedPrepare);
    EXPECT_EQ(frc, 0) << fout;
    EXPECT_EQ(fout, "configuration reloaded\n");

    // Mail switched on while another program holds its port: the relay's
    // listener cannot bind, and the tool does not say that everything runs.
    auto reload = [&](const std::string& text) {
        InstallTree::WriteText(s.local, text);
        return RunProgram({"-reloadcfg"}, "/", LocalConfRefusedPrepare);
    };
    auto [orc, oout] = reload("hostname gw.example.test\n");
    ASSERT_EQ(orc, 0) << oout;
    int holder = -1;
    InNamespaceOf(RunningPid(), [&] {
        holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(2527);
        ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
        ASSERT_EQ(listen(holder, 1), 0);
    });
    const std::string mailOnBusyPort = "hostname gw.example.test\n<SERVICES>\nsmtp yes\n</SERVICES>\n<SMTP>\n<RECEIVE>\n"
                                       "port 2527\n</RECEIVE>\n</SMTP>\n";
    auto [brc2, bout2] = reload(mailOnBusyPort);
    EXPECT_EQ(brc2, 1) << bout2;
    EXPECT_NE(bout2.find("Service SMTP failed to listen on 0.0.0.0:2527: "), std::string::npos) << bout2;
    close(holder);
    auto [mailRc, mailOut] = reload(kGood);
    EXPECT_EQ(mailOut, "configuration reloaded\n");
    EXPECT_EQ(mailRc, 0);

    // A local.conf that others can change loads, but not without a word.
    struct Loose {
        const char* name;
        mode_t mode;
        uid_t owner;
        gid_t group;
        std::string note;
    };
    const std::string quoted = "local.conf' ";
    const Loose loose[] = {
        {"writable by everyone", 0666, 0, 0,
         "is writable by every user (mode 0666): anyone on this host can change the gateway's settings - make it "
         "writable by its owner only (chmod go-w '" + s.local.string() + "')"},
        {"writable by another group", 0664, 0, 4243,
         "is writable by group 4243 (mode 0664): every member of that group can change the gateway's settings - make "
         "it writable by its owner only (chmod go-w '" + s.local.string() + "')"},
        {"another user's", 0644, 4242, 0,
         "belongs to uid 4242, not to the service's user (uid 0): that user can change the gateway's settings - give "
         "it to the service's user (chown 0 '" + s.local.string() + "')"},
    };
    if (geteuid() == 0) {
        for (const Loose& l : loose) {
            ASSERT_EQ(chmod(s.local.c_str(), l.mode), 0);
            ASSERT_EQ(chown(s.local.c_str(), l.owner, l.group), 0);
            auto [lrc, lout] = RunProgram({"-reloadcfg"}, "/", LocalConfRefusedPrepare);
            EXPECT_EQ(lrc, 0) << l.name << "\n" << lout;
            EXPECT_EQ(lout.rfind("configuration reloaded with warnings", 0), 0u) << l.name << "\n" << lout;
            EXPECT_NE(lout.find(quoted + l.note), std::string::npos) << l.name << "\n" << lout;
        }
        ASSERT_EQ(chmod(s.local.c_str(), 0644), 0);
        ASSERT_EQ(chown(s.local.c_str(), 0, 0), 0);
    }

    // A rule error in local.conf, with an editor's backup of vigilox.conf at
    // hand: the backup, read with the same local.conf, would fail alike, so
    // it is not tried, and the settings in force stay. The line
    // that refused the load comes first, and every line of the answer is one
    // message naming its file and line.
    InstallTree::WriteText(s.tree.dir.path / "conf" / "vigilox.conf~", s.mainText);
    InstallTree::WriteText(s.local, "hostnam gw.example.test\n<ACCESS>\n<PERMISSIONS>\n<permission_all>\n<URLS>\n"
                                  "100 dney url www.example.com\n</URLS>\n</permission_all>\n</PERMISSIONS>\n</ACCESS>\n");
    auto [rrc, rout] = RunProgram({"-reloadcfg"}, "/", LocalConfRefusedPrepare);
    EXPECT_EQ(rrc, 1) << rout;
    const std::string named = "  Config-file '" + s.local.string() + "' line 6: unknown command 'dney'";
    EXPECT_EQ(rout.rfind("configuration not reloaded - the settings in force stay\n" + named, 0), 0u) << rout;
    EXPECT_EQ(CountIn(rout, named), 1u) << rout;
    EXPECT_NE(rout.find("line 1: section '', key 'hostnam'"), std::string::npos) << rout;
    EXPECT_EQ(rout.find("ackup-configuration"), std::string::npos) << rout;
    EXPECT_EQ(rout.find("\n  \n"), std::string::npos) << rout;
    EXPECT_TRUE(SmtpAnswers(RunningPid()));

    InstallTree::WriteText(s.local, kGood);
    InstallTree::WriteText(s.main, "<SERVICES\n" + s.mainText);
    auto [brc, bout] = RunProgram({"-reloadcfg"}, "/", LocalConfRefusedPrepare);
    EXPECT_EQ(brc, 1) << bout;
    EXPECT_EQ(bout.rfind("configuration not reloaded as written - the main file failed, the backup-configuration is "
                         "in force\n",
                         0),
              0u)
        << bout;
    EXPECT_NE(bout.find("vigilox.conf' line 1: section line without '>'"), std::string::npos) << bout;
    const std::string log = s.tree.Read("log/global/vxlogfile.log");
    EXPECT_NE(log.find("Config: reloading configuration failed - the backup-configuration is in force"),
              std::string::npos)
        << log;
    EXPECT_EQ(CountIn(log, "proceeding with previous settings"), 1u) << log;  // the rule error's only

    InstallTree::WriteText(s.main, s.mainText);
    auto [grc, gout] = RunProgram({"-reloadcfg"}, "/", LocalConfRefusedPrepare);
    EXPECT_EQ(grc, 0) << gout;
    EXPECT_EQ(gout, "configuration reloaded\n");
}

TEST(LocalConfRefusedProgram, ControlToolsEndNonZeroWithTheReason) {
    InstallTree tree;
    g_systemRoot = (tree.dir.path / "sysroot").string();
    fs::create_directories(g_systemRoot + "/etc/init.d");
    const fs::path local = tree.dir.path / "conf" / "local.conf";
    {
        LocalConfRefusedStopAtEnd stopAtEnd;
        InstallTree::WriteText(local, kGood);
        auto [rc, out] = RunProgram({"-start"}, "/", LocalConfRefusedPrepare);
        ASSERT_EQ(rc, 0) << out;
        for (const LocalConfRefusedCase& k : BrokenFiles()) {
            PutLocal(local, k);
            auto [rrc, rout] = RunProgram({"-reloadcfg"}, "/", LocalConfRefusedPrepare);
            EXPECT_EQ(rrc, 1) << k.name << "\n" << rout;
            EXPECT_EQ(rout.rfind("configuration not reloaded - the settings in force stay\n", 0), 0u) << rout;
            EXPECT_NE(rout.find("local.conf' " + k.message), std::string::npos) << k.name << "\n" << rout;
        }
        PutLocal(local, kGood);
        auto [grc, gout] = RunProgram({"-reloadcfg"}, "/", LocalConfRefusedPrepare);
        EXPECT_EQ(grc, 0) << gout;
        EXPECT_EQ(gout, "configuration reloaded\n");
        const std::string log = tree.Read("log/global/vxlogfile.log");
        EXPECT_EQ(CountIn(log, "no longer listening"), 0u) << log;
    }
    for (const LocalConfRefusedCase& k : BrokenFiles()) {
        PutLocal(tree.dir.path / "conf" / "local.conf", k);
        auto [rc, out] = RunProgram({"-start"}, "/", LocalConfRefusedPrepare);
        EXPECT_EQ(rc, 255) << k.name << "\n" << out;
        // Headed with the file that failed the start.
        EXPECT_EQ(out.rfind("can't start service vigilox\n  loading configuration '" +
                                (tree.dir.path / "conf" / "local.conf").string() + "' failed\n",
                            0),
                  0u)
            << k.name << "\n" << out;
        EXPECT_NE(out.find("local.conf' " + k.message), std::string::npos) << k.name << "\n" << out;
        EXPECT_EQ(RunProgram({"-status"}, "/", LocalConfRefusedPrepare).first, 253) << k.name;
    }
}

}  // namespace
