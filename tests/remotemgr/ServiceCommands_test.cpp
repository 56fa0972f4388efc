// The service commands against the server module's listener: passwords of
// the internal user store, database reloads on the stand-in engine (also as
// the updater's notice), the manual update with updates off, mailbox checks
// against a real slapd, logins of directory groups, the connection counters
// and the statistics lines.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "RemoteManagerFixture.h"
#include "access/auth/LdapAuthenticator.h"
#include "scan/EngineTree.h"
#include "scan/scanner/Scanner.h"
#include "service/log/FZvLogD.h"
#include "service/stats/ConnectionStats.h"
#include "support/CommandOutput.h"
#include "support/SlapdServer.h"
#include "support/SourceDir.h"
#include "updater/ServiceControl.h"

namespace {

using rmtest::LineClient;
using rmtest::ServerTest;

const char* const kInsufficient = "501 Syntax error in parameters or arguments; Insufficient privileges";
const char* const kSyntax = "501 Syntax error in parameters or arguments";

// Connects, announces the GUI and logs in; the login answer.
std::string ServiceCommandsLogin(LineClient& c, u16 port, const std::string& user, const std::string& password) {
    if (!c.Connect(port)) return "<no connection>";
    c.Read();
    if (c.Ask("GUIVERSION 1.9.0") != "231 1.9.0 is compatible") return "<no version>";
    return c.Ask("LOGIN " + user + " \"" + password + "\"");
}

// The lines of a data block up to its terminator, then the final answer.
std::vector<std::string> ServiceCommandsReadBlock(LineClient& c) {
    std::vector<std::string> lines;
    for (std::string line = c.Read(); line != "." && line != "<closed>"; line = c.Read()) lines.push_back(line);
    lines.push_back(c.Read());
    return lines;
}

// The first word of every line but the last.
std::vector<std::string> Names(const std::vector<std::string>& lines) {
    std::vector<std::string> names;
    for (size_t i = 0; i + 1 < lines.size(); ++i) names.push_back(lines[i].substr(0, lines[i].find(' ')));
    return names;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A relay of one connection in a python3 process of its own, from a free
// loopback port (port) to target; ended by the destructor.
struct ProcessRelay {
    int port = 0;
    int pid = 0;
    FILE* pipe = nullptr;
    explicit ProcessRelay(u16 target) {
        const std::string command =
            std::string(VxPython()) +
            " -c 'import os,select,socket,sys\n"
            "l=socket.socket()\n"
            "l.bind((\"127.0.0.1\",0))\n"
            "l.listen(1)\n"
            "print(l.getsockname()[1],os.getpid(),flush=True)\n"
            "a,_=l.accept()\n"
            "b=socket.create_connection((\"127.0.0.1\",int(sys.argv[1])))\n"
            "while True:\n"
            "    for s in select.select([a,b],[],[])[0]:\n"
            "        d=s.recv(65536)\n"
            "        if not d: sys.exit(0)\n"
            "        (b if s is a else a).sendall(d)\n' " +
            std::to_string(target) + " </dev/null";
        pipe = popen(command.c_str(), "r");
        if (pipe != nullptr && fscanf(pipe, "%d %d", &port, &pid) != 2) port = pid = 0;
    }
    ~ProcessRelay() {
        if (pid > 0) kill(pid, SIGKILL);
        if (pipe != nullptr) pclose(pipe);
    }
};

class TestScanner : public Scanner {
public:
    using Scanner::Scanner;
    ~TestScanner() override { GetEngine().Unload(false); }
};

TEST_F(ServerTest, PasswordsAreSetListedAndClearedInTheUserFile) {
    const std::string log = dir + "/global.log";
    g_zvlogGlobal.OpenFile(log.c_str());
    const std::string passwordFile = dir + "/conf/vxpasswd";
    const std::string before = ReadText(passwordFile);

    LineClient admin;
    ASSERT_EQ(ServiceCommandsLogin(admin, port, "admin", "Secret-1"), "230 write Logged in");
    EXPECT_EQ(admin.Ask("PASSWD SET"), kSyntax);
    EXPECT_EQ(admin.Ask("PASSWD SET second \"New pass 2\""), "230 Password changed");
    EXPECT_EQ(admin.Ask("PASSWD SET reader"), "231 Password cleared");
    EXPECT_EQ(admin.Ask("PASSWD LIST"), "333 Transmitting tree");
    std::vector<std::string> users = ServiceCommandsReadBlock(admin);
    std::sort(users.begin(), users.end() - 1);
    EXPECT_EQ(users, (std::vector<std::string>{"admin", "faraway", "second", "writeonly", "230 Transfer complete"}));

    // The file holds a salted digest of the new password, never its
    // unsalted SHA-1 (what sha1sum computes).
    std::string digest;
    ASSERT_EQ(RunCommandOutput("printf '%s' 'New pass 2' | sha1sum", &digest), 0);
    const std::string after = ReadText(passwordFile);
    EXPECT_NE(after, before);
    EXPECT_NE(after.find("second:$pbkdf2-sha256$"), std::string::npos) << after;
    EXPECT_EQ(after.find(digest.substr(0, 40)), std::string::npos) << after;
    EXPECT_EQ(after.find("reader:"), std::string::npos) << after;

    LineClient old;
    EXPECT_EQ(ServiceCommandsLogin(old, port, "second", "Secret-2"), "530 Not logged in, authentication failed");
    LineClient changed;
    EXPECT_TRUE(std::regex_match(ServiceCommandsLogin(changed, port, "second", "New pass 2"),
                                 std::regex("230 write_locked admin 127\\.0\\.0\\.1 [1-9][0-9]* Logged in")));
    LineClient cleared;
    EXPECT_EQ(ServiceCommandsLogin(cleared, port, "reader", "Secret-3"), "530 Not logged in, authentication failed");

    // A user waiting for the write lock lists the users but sets no
    // password (told who holds the lock); a session that is not logged in
    // does neither.
    EXPECT_EQ(changed.Ask("PASSWD SET admin x"), "530 The write lock is held by admin at 127.0.0.1");
    EXPECT_EQ(changed.Ask("PASSWD LIST"), "333 Transmitting tree");
    EXPECT_EQ(ServiceCommandsReadBlock(changed).back(), "230 Transfer complete");
    LineClient gui;
    ASSERT_TRUE(gui.Connect(port));
    gui.Read();
    gui.Ask("GUIVERSION 1.9.0");
    EXPECT_EQ(gui.Ask("PASSWD SET admin x"), kInsufficient);
    EXPECT_EQ(gui.Ask("PASSWD LIST"), kInsufficient);

    const std::string logged = ReadText(log);
    g_zvlogGlobal.OpenFile("");
    EXPECT_NE(logged.find("Remote-Manager[admin@127.0.0.1]: changed the password of 'second'"), std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("New pass 2"), std::string::npos) << logged;
}

TEST_F(ServerTest, DatabaseReloadsAnswerWhetherTheDatabaseLoaded) {
    setenv("TZ", "UTC", 1);
    tzset();
    enginetree::Tree tree;
    tree.WriteDatabase(enginetree::SignatureList(1, ""));
    TestScanner scanner(tree.install.c_str());
    scanner.SetThreadCount(2);
    scanner.ApplyConfiguration();
    ASSERT_EQ(scanner.GetEngineReadyEvent().Wait(30000), 1u) << tree.GlobalLog();
    ASSERT_EQ(scanner.GetAntispamReadyEvent().Wait(30000), 1u);
    Scanner* previous = GetServiceScanner();
    SetServiceScanner(&scanner);

    LineClient local;
    ASSERT_TRUE(local.Connect(port));
    EXPECT_EQ(local.Read(), "220 ZORVEK Kestrane Remote-Manager for localhost");
    struct Step {
        const char* what;
        std::function<void()> prepare;
        const char* line;
        const char* answer;
    } steps[] = {
        {"the database in use again", [] {}, "SERVICE RELOAD VDB", "230 VDB Reload initiated"},
        {"a newer database",
         [&] { tree.WriteDatabase(enginetree::SignatureList(2, enginetree::PatternLine(77, "Test.M", "MARK"))); },
         "service reload vdb", "230 VDB Reload initiated"},
        {"a broken database", [&] { std::ofstream(tree.DatabasePath(), std::ios::trunc) << "not a database"; },
         "SERVICE RELOAD VDB", "530 VDB Reload failed"},
        {"no database", [&] { std::filesystem::remove(tree.DatabasePath()); }, "SERVICE RELOAD VDB",
         "530 VDB Reload failed"},
        {"a database again", [&] { tree.WriteDatabase(enginetree::SignatureList(3, "")); }, "SERVICE RELOAD VDB",
         "230 VDB Reload initiated"},
        {"no antispam library", [] {}, "SERVICE RELOAD SDB", "530 SDB Reload failed"},
        {"no URL filter", [] {}, "SERVICE RELOAD UDB", "230 UDB Reload initiated"},
        {"no such kind", [] {}, "SERVICE RELOAD XDB", kSyntax},
    };
    for (const Step& step : steps) {
        step.prepare();
        EXPECT_EQ(local.Ask(step.line), step.answer) << step.what;
    }
    const std::string log = tree.GlobalLog();
    EXPECT_NE(log.find("vdb_new: 04.03.2026 05:06:07 (2)"), std::string::npos) << log;
    EXPECT_NE(log.find("vdb_new: 04.03.2026 05:06:07 (3)"), std::string::npos) << log;
    EXPECT_NE(log.find("Remote-Manager[127.0.0.1]: VDB-reload failed"), std::string::npos) << log;

    // The updater's notice after an update: answered 230 when the database
    // loads, not when it is broken (the updater then falls back on the
    // program's own reload command).
    // The updater is a program of its own: its notice reaches the service
    // through a relay in another process, not as a connection of the
    // service's own process (which would prove nothing).
    char line[8192];
    {
        ProcessRelay relay(port);
        ASSERT_GT(relay.port, 0);
        EXPECT_EQ(SendReloadNotice(static_cast<u16>(relay.port), "VDB", 1, line), 0) << line;
    }
    std::ofstream(tree.DatabasePath(), std::ios::trunc) << "not a database";
    {
        ProcessRelay relay(port);
        ASSERT_GT(relay.port, 0);
        EXPECT_EQ(SendReloadNotice(static_cast<u16>(relay.port), "VDB", 1, line), -2);
    }
    EXPECT_STREQ(line, "530 VDB Reload failed");

    // An ISA/TMG session reloads the URL database with its own answer and
    // the virus database not at all; a logged-in user neither.
    LineClient tmg;
    ASSERT_TRUE(tmg.Connect(port));
    tmg.Read();
    EXPECT_EQ(tmg.Ask("TMGVERSION 5.0.0"), "231 5.0.0 is compatible");
    EXPECT_EQ(tmg.Ask("SERVICE RELOAD UDB"), "233 UDB-Reload initiated");
    EXPECT_EQ(tmg.Ask("SERVICE RELOAD VDB"), kInsufficient);
    LineClient user;
    ASSERT_EQ(ServiceCommandsLogin(user, port, "admin", "Secret-1"), "230 write Logged in");
    EXPECT_EQ(user.Ask("SERVICE RELOAD UDB"), kInsufficient);

    SetServiceScanner(previous);
}

TEST_F(ServerTest, ManualUpdateWithUpdatesOffSaysSo) {
    WriteConfig(Section("") + "<AUTOUPDATE>\nenableautoupdate no\n</AUTOUPDATE>\n");
    Reload();
    LineClient reader;
    ASSERT_EQ(ServiceCommandsLogin(reader, port, "reader", "Secret-3"), "230 read Logged in");
    EXPECT_EQ(reader.Ask("SERVICE MANUALUPDATE"), kInsufficient);
    LineClient admin;
    ASSERT_EQ(ServiceCommandsLogin(admin, port, "admin", "Secret-1"), "230 write Logged in");
    EXPECT_EQ(admin.Ask("SERVICE MANUALUPDATE"), "231 Automatic updates are disabled");
}

TEST_F(ServerTest, MailboxCheckAgainstADirectory) {
    SlapdServer slapd;
    std::string why;
    if (!slapd.Start(false, &why)) GTEST_SKIP() << why;
    const std::string url = slapd.Url() + "/dc=example,dc=com?mail?sub?(objectClass=inetOrgPerson)";

    LineClient gui;
    ASSERT_TRUE(gui.Connect(port));
    gui.Read();
    EXPECT_EQ(gui.Ask("LDAP CHECKMAILBOX " + url + " anna@example.com"), kInsufficient);

    // The check makes the service connect where it is told: the write
    // right only.
    LineClient reader;
    ASSERT_EQ(ServiceCommandsLogin(reader, port, "reader", "Secret-3"), "230 read Logged in");
    EXPECT_EQ(reader.Ask("LDAP CHECKMAILBOX " + url + " anna@example.com"), kInsufficient);

    LineClient c;
    ASSERT_EQ(ServiceCommandsLogin(c, port, "admin", "Secret-1"), "230 write Logged in");
    struct Case {
        std::string line;
        std::string answer;
    } cases[] = {
        {"LDAP CHECKMAILBOX " + url + " anna@example.com", "230 Operation completed successfully"},
        {"ldap checkmailbox " + url + " BEN@example.com", "230 Operation completed successfully"},
        // The code of a missing mailbox is negative and shown with its sign.
        {"LDAP CHECKMAILBOX " + url + " nobody@example.com", "530 -9000001 Error returned by CheckMailBox"},
        {"LDAP CHECKMAILBOX " + url + " *@example.com", "530 -9000001 Error returned by CheckMailBox"},
        {"LDAP CHECKMAILBOX http://127.0.0.1/ anna@example.com", kSyntax},
        {"LDAP CHECKMAILBOX " + url, kSyntax},
        {"LDAP CHECKMAILBOX", kSyntax},
    };
    for (const Case& k : cases) EXPECT_EQ(c.Ask(k.line), k.answer) << k.line;
    // Nobody listens: the library's code, not a success.
    EXPECT_EQ(c.Ask("LDAP CHECKMAILBOX ldap://127.0.0.1:1/dc=example,dc=com?mail anna@example.com").substr(0, 4),
              "530 ");
}

// A login through a directory group takes the group's section; a section
// of the user's own added later decides from then on: the login ends at
// its next command (its session does not keep the group's write right),
// and a new login gets the user's rights.
TEST_F(ServerTest, AGroupLoginFollowsASectionOfTheUserAddedLater) {
    SlapdServer slapd;
    std::string why;
    if (!slapd.Start(false, &why)) GTEST_SKIP() << why;
    const std::string directory = std::string("<ACCESS>\n<NETWORKS>\n<LDAP>\nauthldapurl ") + slapd.Url() +
                                  "/dc=example,dc=com?uid,memberOf?sub?(objectClass=inetOrgPerson)\nauthldapbinddn " +
                                  SlapdServer::kServiceDn + "\nauthldapbindpassword " +
                                  SlapdServer::kServicePassword + "\n</LDAP>\n</NETWORKS>\n</ACCESS>\n";
    const std::string groups = "AUTH_MODE ldap_group\n<USER_ADMINS>\nRIGHTS read,write\n</USER_ADMINS>\n";
    auto configure = [&](const std::string& extra) {
        WriteConfig(Section(groups + extra) + directory);
        Reload();
        ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
        FAuthentication::GetLdap().Apply(snapshot);
        ConfigSnapshot::ReleaseRef(snapshot);
    };
    ASSERT_NO_FATAL_FAILURE(configure(""));
    // anna is in the groups admins and staff.
    LineClient anna;
    ASSERT_EQ(ServiceCommandsLogin(anna, port, "anna", "anna-pw"), "230 write Logged in");
    ASSERT_NO_FATAL_FAILURE(configure("<USER_ANNA>\nRIGHTS read\n</USER_ANNA>\n"));
    const char* ended = "530 Not logged in: the section that gives the account its rights changed since the login, "
                        "log in again";
    EXPECT_EQ(anna.Ask("WRITE CONFIG"), ended);
    EXPECT_EQ(anna.Ask("REPORT IMPORT"), ended);
    LineClient again;
    EXPECT_EQ(ServiceCommandsLogin(again, port, "anna", "anna-pw"), "230 read Logged in");
    EXPECT_EQ(again.Ask("WRITE CONFIG"), kInsufficient);
    // The user's section gone again, the group's decides for a new login.
    ASSERT_NO_FATAL_FAILURE(configure(""));
    LineClient third;
    EXPECT_EQ(ServiceCommandsLogin(third, port, "anna", "anna-pw"), "230 write Logged in");
}

// A user whose password its section sets logs in with the password of the
// configuration in force, never with one admitted under an earlier one
// (here the store still holds it, as it does for a login under way while
// the changed configuration loads).
TEST_F(ServerTest, AConfiguredPasswordIsTheOneInForce) {
    WriteConfig(Section("<USER_CFG>\nPASSWD Old-cfg-pw1\nRIGHTS read,write\n</USER_CFG>\n"));
    Reload();
    LineClient first;
    ASSERT_EQ(ServiceCommandsLogin(first, port, "cfg", "Old-cfg-pw1"), "230 write Logged in");
    WriteConfig(Section("<USER_CFG>\nPASSWD New-cfg-pw2\nRIGHTS read,write\n</USER_CFG>\n"));
    Reload();
    LineClient old;
    EXPECT_EQ(ServiceCommandsLogin(old, port, "cfg", "Old-cfg-pw1").substr(0, 4), "530 ");
    LineClient changed;
    EXPECT_EQ(ServiceCommandsLogin(changed, port, "cfg", "New-cfg-pw2").substr(0, 4), "230 ");
}

TEST_F(ServerTest, StatsSendTheConnectionCountersAsTreeOrText) {
    ConnectionStats::ResetAll();
    ConnectionCounters& counters = ConnectionStats::Counters();
    counters.httpActive = 3;
    counters.httpIdle = 1;
    counters.pop3Active = 2;
    counters.smtpSenders = 5;

    LineClient local;
    ASSERT_TRUE(local.Connect(port));
    local.Read();
    EXPECT_EQ(local.Ask("STATS"), kInsufficient);

    LineClient tmg;
    ASSERT_TRUE(tmg.Connect(port));
    tmg.Read();
    tmg.Ask("TMGVERSION 5.0.0");
    EXPECT_EQ(tmg.Ask("STATS cfgtree"), "333 Transmitting tree");
    EXPECT_EQ(ServiceCommandsReadBlock(tmg), (std::vector<std::string>{"http_active 3", "http_idle 1", "ftp 0", "smtp_recv 0",
                                                        "smtp_send 5", "tsmtp 0", "pop3 2", "imap 0", "nntp 0",
                                                        "230 Transfer complete"}));
    EXPECT_EQ(tmg.Ask("STATS"), "331 Transmitting text");
    EXPECT_EQ(ServiceCommandsReadBlock(tmg),
              (std::vector<std::string>{"conn_active: http=3 ftp=0 smtp_recv=0 smtp_send=5 smtp_t=0 pop3=2 nntp=0 imap=0",
                                        "conn_idle: http=1", "230 Transfer complete"}));
    ConnectionStats::ResetAll();
}

TEST_F(ServerTest, SnmpNeedsALoginAndAsksOnlyClusterMembers) {
    LineClient local;
    ASSERT_TRUE(local.Connect(port));
    local.Read();
    EXPECT_EQ(local.Ask("SNMP"), kInsufficient);
    EXPECT_EQ(local.Ask("SNMP 127.0.0.2"), kInsufficient);

    LineClient c;
    ASSERT_EQ(ServiceCommandsLogin(c, port, "reader", "Secret-3"), "230 read Logged in");
    EXPECT_EQ(c.Ask("SNMP"), "331 Transmitting text");
    std::vector<std::string> lines = ServiceCommandsReadBlock(c);
    EXPECT_EQ(Names(lines),
              (std::vector<std::string>{"sessionsum", "sessionpermin", "sessionwaiting", "sessionrunning",
                                        "maxstacksize", "strallocs", "strreallocs", "httpactive", "httpidle",
                                        "httptunnel", "httpclient_idle", "httpclient_stat_miss",
                                        "httpclient_stat_hits", "ftpactive", "smtprecv", "smtpsend", "tsmtpactive",
                                        "pop3active", "nntpactive", "imapactive", "memrealusagecur",
                                        "memrealusagemax", "memvirtusagecur", "memvirtusagemax", "createtime",
                                        "cputimekernel", "cputimeuser", "cputimepermin", "handlecount",
                                        "looptimesocket", "looptimethread", "percentagetimeout", "viruses",
                                        "virusesperhour"}));
    EXPECT_EQ(lines.back(), "230 Transfer complete");
    // Not a member: nothing is contacted.
    EXPECT_EQ(c.Ask("SNMP 127.0.0.2"), "530 Host is not a cluster member");

    // A member that does not answer.
    WriteConfig(Section("") + "<CLUSTER>\nenable yes\nmembers 127.0.0.1, 127.0.0.2\n</CLUSTER>\n");
    Reload();
    EXPECT_EQ(c.Ask("SNMP 127.0.0.2"), "530 Error connecting to Remote-Manager");
    EXPECT_EQ(c.Ask("SNMP 127.0.0.3"), "530 Host is not a cluster member");
}

// A loopback peer of another system user proves nothing: it may not run
// the service commands that a local peer runs without logging in.
TEST_F(ServerTest, LoopbackPeerOfAnotherUserGetsNoServiceCommands) {
    const std::string script =
        "import socket,sys\n"
        "s=socket.create_connection(('127.0.0.1'," + std::to_string(port) + "))\n"
        "f=s.makefile('rb')\n"
        "print(f.readline().decode().strip())\n"
        "for line in sys.argv[1:]:\n"
        "    s.sendall((line+'\\r\\n').encode())\n"
        "    print(f.readline().decode().strip())\n";
    const std::string path = dir + "/peer.py";
    std::ofstream(path) << script;
    chmod(dir.c_str(), 0755);
    chmod(path.c_str(), 0644);
    std::string out;
    ASSERT_EQ(RunCommandOutput(std::string("setpriv --reuid=65534 --regid=65534 --clear-groups ") + VxPython() + " " +
                                   path + " 'PASSWD SET admin x' 'PASSWD LIST' 'SERVICE RELOAD VDB' 'STATS' 'SNMP'",
                               &out),
              0)
        << out;
    EXPECT_EQ(out, std::string("220 ZORVEK Kestrane Remote-Manager for localhost\n") + kInsufficient + "\n" +
                       kInsufficient + "\n" + kInsufficient + "\n" + kInsufficient + "\n" + kInsufficient + "\n");
    InternalUserStore& store = FAuthentication::GetInternal().GetStore();
    EXPECT_EQ(store.Check("admin", "Secret-1"), InternalUserStore::kAccepted);
}

// A connection of this very process whose socket is not registered as the
// service's own client is the service acting for someone else (a proxy's
// upstream or data connection aimed at the remote manager): as root's own
// socket it must still prove nothing. The registered client beside it runs
// the same commands.
TEST_F(ServerTest, OwnProcessConnectionThatIsNotTheServicesClientIsNoAdministrator) {
    const std::string lines[] = {"PASSWD SET admin x", "PASSWD LIST", "SERVICE RELOAD UDB", "SERVICE RUNSTATE 0",
                                 "WEBAPI 10.1.1.1", "STATS"};
    LineClient relayed;
    ASSERT_TRUE(relayed.Connect(port, false));
    EXPECT_EQ(relayed.Read(), "220 ZORVEK Kestrane Remote-Manager for localhost");
    for (const std::string& line : lines) EXPECT_EQ(relayed.Ask(line), kInsufficient) << line;
    // Nor after it told the version as the web API's client would.
    EXPECT_EQ(relayed.Ask("GUIVERSION 1.9.0"), "231 1.9.0 is compatible");
    for (const std::string& line : lines) EXPECT_EQ(relayed.Ask(line), kInsufficient) << line;

    LineClient own;
    ASSERT_TRUE(own.Connect(port));
    EXPECT_EQ(own.Read(), "220 ZORVEK Kestrane Remote-Manager for localhost");
    EXPECT_EQ(own.Ask("SERVICE RELOAD UDB"), "230 UDB Reload initiated");
    EXPECT_EQ(own.Ask("WEBAPI 10.1.1.1"), "231 is compatible");

    InternalUserStore& store = FAuthentication::GetInternal().GetStore();
    EXPECT_EQ(store.Check("admin", "Secret-1"), InternalUserStore::kAccepted);
}

}  // namespace
