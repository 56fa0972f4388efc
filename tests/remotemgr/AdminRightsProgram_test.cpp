// The built service program in a network namespace of its own, tried as a
// read-only account, a configured account, a local user without an account
// and a peer sending overlong lines would: what each reads and may do over
// the remote manager, the support archive's content, the passwords at rest
// and the TLS suites of STARTTLS.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "access/auth/InternalUserStore.h"
#include "support/CommandOutput.h"
#include "support/ServiceProgram.h"

namespace {

const char kInsufficient[] = "501 Syntax error in parameters or arguments; Insufficient privileges";
// The configured password of "ops", as its Base64 form in the configuration.
const char kOpsPassword[] = "Ops-pass9";
const char kOpsStored[] = "T3BzLXBhc3M5";

std::string ReadLine(int fd) {
    std::string line;
    char c;
    while (recv(fd, &c, 1, 0) == 1) {
        if (c == '\n') return line;
        if (c != '\r') line += c;
    }
    return line.empty() ? "<closed>" : line;
}

std::string Ask(int fd, const std::string& line) {
    std::string data = line + "\r\n";
    send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    return ReadLine(fd);
}

// The lines of a dot block joined with LF.
std::string ReadBlock(int fd) {
    std::string text;
    for (std::string line = ReadLine(fd); line != "." && line != "<closed>"; line = ReadLine(fd))
        text += (line.rfind('.', 0) == 0 ? line.substr(1) : line) + "\n";
    return text;
}

// A connection to the remote manager with the greeting read; -1 on failure.
int Connect() {
    int fd = ConnectLoopback(15639);
    if (fd < 0) return -1;
    timeval tv{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ReadLine(fd);
    return fd;
}

// A session of user; *answer gets the LOGIN answer.
int Login(const std::string& user, const std::string& password, std::string* answer) {
    int fd = Connect();
    if (fd < 0) return -1;
    Ask(fd, "GUIVERSION 1.9.0");
    *answer = Ask(fd, "LOGIN " + user + " " + password);
    return fd;
}

void Replace(std::string& text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

// The digest text of user in a vxpasswd text.
std::string FileDigest(const std::string& file, const std::string& user) {
    const size_t at = file.find(user + ":");
    if (at == std::string::npos) return "";
    const size_t start = at + user.size() + 1;
    return file.substr(start, file.find("\r\n", start) - start);
}

std::string Sha1Hex(const std::string& text) {
    std::string out;
    EXPECT_EQ(RunCommandOutput("printf '%s' '" + text + "' | sha1sum", &out), 0);
    return out.substr(0, 40);
}

// An installation with secrets in its configuration ("Zq9-" values), in
// files of conf/ that are no configuration, an account "reader" (read
// right, its password in vxpasswd in the old unsalted form), "root" (write
// right, vxpasswd) and "ops" (write right, its password in the
// configuration in Base64 form), the service started in its own network
// namespace.
class AdminService {
public:
    bool Start() {
        std::string conf = tree.Read("conf/vigilox.conf");
        Replace(conf, "\t\tAUTH_PASS\r\n", "\t\tAUTH_PASS Zq9-Upstream\r\n");
        Replace(conf, "authldapbindpassword\r\n", "authldapbindpassword Zq9-Ldap\r\n");
        Replace(conf, "\t<USER_ROOT>\r\n",
                std::string("\t<USER_READER>\r\n\t\tAUTH system\r\n\t\tRIGHTS read\r\n\t</USER_READER>\r\n"
                            "\t<USER_OPS>\r\n\t\tPASSWD ") +
                    kOpsStored + "\r\n\t\tRIGHTS read,write\r\n\t</USER_OPS>\r\n\t<USER_ROOT>\r\n");
        InstallTree::WriteText(tree.dir.path / "conf" / "vigilox.conf", conf);
        for (const char* name : {"cluster.secret", "server.key", "vxpasswd~", "vxpasswd-new", "notes.txt"})
            InstallTree::WriteText(tree.dir.path / "conf" / name, std::string("Zq9-") + name + "\n");
        {
            InternalUserStore store;
            store.SetDirectory((tree.dir.path / "conf/").c_str());
            if (!store.SetPassword("root", "Adm1n-pass")) return false;
        }
        // An entry written before salted digests existed.
        InstallTree::WriteText(tree.dir.path / "conf" / "vxpasswd",
                               tree.Read("conf/vxpasswd") + "reader:" + Sha1Hex("Read3r-pass") + "\r\n");
        StartIsolated(&service, "/", false);
        if (!service.WaitFor("Startup ZORVEK Kestrane...")) return false;
        const std::string pid = std::to_string(service.pid);
        isolated = fs::read_symlink("/proc/self/ns/net") != fs::read_symlink("/proc/" + pid + "/ns/net");
        return !isolated || service.WaitFor("Remote-Manager listening on 127.0.0.1:15639");
    }
    ~AdminService() {
        if (service.pid > 0) {
            kill(service.pid, SIGTERM);
            service.WaitExit();
        }
    }

    InstallTree tree;
    Child service;
    bool isolated = false;
};

// A listener on 127.0.0.1:3899 in the service's namespace: tells whether
// anything connected to it.
class Trap {
public:
    Trap() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(3899);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(m_fd, 8), 0);
    }
    ~Trap() { close(m_fd); }
    // True when a connection is waiting (within ms); it is accepted and
    // closed.
    bool Hit(int ms) {
        pollfd p = {m_fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        int c = accept(m_fd, nullptr, nullptr);
        if (c >= 0) close(c);
        return true;
    }

private:
    int m_fd = -1;
};

TEST(AdminRightsProgram, ReadAccountReadsNoSecretAndGainsNoWrite) {
    AdminService s;
    ASSERT_TRUE(s.Start()) << s.service.text;
    if (!s.isolated) GTEST_SKIP() << "no network namespace of its own for the program";
    std::string readConfig, writeConfig, zip;
    std::vector<std::string> answers;
    InNamespaceOf(s.service.pid, [&] {
        Trap trap;
        std::string answer;
        int reader = Login("reader", "Read3r-pass", &answer);
        ASSERT_GE(reader, 0);
        answers.push_back(answer);
        answers.push_back(Ask(reader, "READ CONFIG"));
        readConfig = ReadBlock(reader);
        answers.push_back(ReadLine(reader));
        answers.push_back(Ask(reader, "SUPPORTZIP"));
        // The directory check would make the service connect anywhere.
        answers.push_back(Ask(reader, "LDAP CHECKMAILBOX ldap://127.0.0.1:3899/dc=example anna@example.test"));
        EXPECT_FALSE(trap.Hit(1000));
        // Nor does the front-end announcement give service commands.
        answers.push_back(Ask(reader, "TMGVERSION 1.0"));
        answers.push_back(Ask(reader, "SERVICE RELOAD CFG"));
        close(reader);

        // The stored form of a configured password is no password.
        int ops = Login("ops", kOpsStored, &answer);
        answers.push_back(answer);
        close(ops);
        ops = Login("ops", kOpsPassword, &answer);
        answers.push_back(answer);
        answers.push_back(Ask(ops, "READ CONFIG"));
        writeConfig = ReadBlock(ops);
        answers.push_back(ReadLine(ops));
        // The trap takes the connection and closes it, so the check fails
        // at once.
        bool hit = false;
        std::thread taker([&] { hit = trap.Hit(60000); });
        const std::string check = Ask(ops, "LDAP CHECKMAILBOX ldap://127.0.0.1:3899/dc=example anna@example.test");
        taker.join();
        EXPECT_TRUE(hit) << check;
        EXPECT_EQ(check.rfind("530 ", 0), 0u) << check;
        const std::string announce = Ask(ops, "SUPPORTZIP PROXYLOG MAILLOG UPDATELOG");
        ASSERT_EQ(announce.rfind("330 ", 0), 0u) << announce;
        size_t size = std::stoul(announce.substr(4));
        while (zip.size() < size) {
            char buffer[65536];
            const ssize_t n = recv(ops, buffer, std::min(sizeof buffer, size - zip.size()), 0);
            if (n <= 0) break;
            zip.append(buffer, static_cast<size_t>(n));
        }
        answers.push_back(ReadLine(ops));
        close(ops);
    });
    EXPECT_EQ(answers, (std::vector<std::string>{
                           "230 read Logged in",
                           "333 Transmitting tree",
                           "231 Configuration fully active",
                           kInsufficient,
                           kInsufficient,
                           kInsufficient,
                           kInsufficient,
                           "530 Not logged in, authentication failed",
                           "230 write Logged in",
                           "333 Transmitting tree",
                           "231 Configuration fully active",
                           "230 Transfer complete",
                       }));
    // The read account's copy: every secret masked, the rest as it is.
    EXPECT_EQ(readConfig.find("Zq9-"), std::string::npos);
    EXPECT_EQ(readConfig.find(kOpsStored), std::string::npos);
    EXPECT_NE(readConfig.find("\t\tAUTH_PASS ********\n"), std::string::npos);
    EXPECT_NE(readConfig.find("\t\tPASSWD ********\n"), std::string::npos);
    EXPECT_NE(readConfig.find("<USER_READER>"), std::string::npos);
    // The write account's is the file.
    EXPECT_NE(writeConfig.find("AUTH_PASS Zq9-Upstream\n"), std::string::npos);
    EXPECT_NE(writeConfig.find(std::string("PASSWD ") + kOpsStored + "\n"), std::string::npos);

    // The archive holds the masked configuration, the logs and the report.
    const fs::path archive = s.tree.dir.path / "support.zip";
    InstallTree::WriteText(archive, zip);
    std::string listing;
    ASSERT_EQ(RunCommandOutput("unzip -Z1 '" + archive.string() + "'", &listing), 0) << listing;
    std::string names;
    for (size_t at = 0; at < listing.size();) {
        const size_t end = listing.find('\n', at);
        const std::string name = listing.substr(at, end - at);
        if (name.rfind("log/", 0) != 0) names += name + " ";
        at = end + 1;
    }
    EXPECT_EQ(names, "conf/vigilox.conf conf/local.conf report.txt ") << listing;
    EXPECT_NE(listing.find("log/vxlogfile.log"), std::string::npos) << listing;
    std::string found;
    RunCommandOutput("unzip -p '" + archive.string() + "' | grep -c -e Zq9- -e " + kOpsStored, &found);
    EXPECT_EQ(found, "0\n");

    // The old unsalted entry became a salted one at the login.
    const std::string file = s.tree.Read("conf/vxpasswd");
    EXPECT_EQ(FileDigest(file, "reader").rfind("$pbkdf2-sha256$", 0), 0u) << file;
}

// Sessions logged in before their accounts change: one whose password is
// changed in the store, one narrowed to the read right, one whose section
// is removed. Each is refused at its next command, naming why, and gets
// only what its account has now from a new login.
TEST(AdminRightsProgram, ALoginEndsWhenItsAccountChanges) {
    AdminService s;
    ASSERT_TRUE(s.Start()) << s.service.text;
    if (!s.isolated) GTEST_SKIP() << "no network namespace of its own for the program";
    g_namespaceOf = s.service.pid;
    // Sockets opened in the service's namespace stay usable outside it.
    int root = -1, ops = -1, reader = -1;
    InNamespaceOf(s.service.pid, [&] {
        std::string rootLogin, opsLogin, readerLogin;
        root = Login("root", "Adm1n-pass", &rootLogin);
        ops = Login("ops", kOpsPassword, &opsLogin);
        reader = Login("reader", "Read3r-pass", &readerLogin);
        EXPECT_EQ(rootLogin, "230 write Logged in");
        EXPECT_EQ(opsLogin.rfind("230 write_locked root 127.0.0.1 ", 0), 0u) << opsLogin;
        EXPECT_EQ(readerLogin, "230 read Logged in");
    });
    ASSERT_TRUE(root >= 0 && ops >= 0 && reader >= 0);
    // Waiting for the lock is no lack of rights: the holder is named.
    EXPECT_EQ(Ask(ops, "WRITE CONFIG"), "530 The write lock is held by root at 127.0.0.1");
    EXPECT_EQ(Ask(root, "PASSWD SET reader N3w-reader"), "230 Password changed");
    std::string text = s.tree.Read("conf/vigilox.conf");
    Replace(text, "\t\tRIGHTS read,write\r\n\t</USER_OPS>", "\t\tRIGHTS read\r\n\t</USER_OPS>");
    const size_t at = text.find("\t<USER_ROOT>\r\n");
    ASSERT_NE(at, std::string::npos);
    text.erase(at, text.find("</USER_ROOT>\r\n", at) + strlen("</USER_ROOT>\r\n") - at);
    InstallTree::WriteText(s.tree.dir.path / "conf" / "vigilox.conf", text);
    const auto [status, output] = RunProgram({"-reloadcfg"}, "/", JoinServiceNamespace);
    ASSERT_EQ(status, 0) << output;

    const std::vector<std::string> answers = {
        Ask(root, "WRITE CONFIG"), Ask(root, "NOOP"),
        Ask(ops, "WRITE CONFIG"), Ask(ops, "READ CONFIG"),
        Ask(reader, "READ CONFIG"),
        // A new login gets what the account has now.
        Ask(ops, "LOGIN ops " + std::string(kOpsPassword)), Ask(ops, "WRITE CONFIG"),
        Ask(reader, "LOGIN reader Read3r-pass"), Ask(reader, "LOGIN reader N3w-reader"),
    };
    EXPECT_EQ(answers, (std::vector<std::string>{
                           "530 Not logged in: the account was removed since the login, log in again",
                           "530 Not logged in: the account was removed since the login, log in again",
                           "530 Not logged in: the account lost the write right since the login, log in again",
                           "530 Not logged in: the account lost the write right since the login, log in again",
                           "530 Not logged in: the account's password was changed since the login, log in again",
                           "230 read Logged in",
                           kInsufficient,
                           "530 Not logged in, authentication failed",
                           "230 read Logged in",
                       }));
    EXPECT_TRUE(s.tree.Read("conf/vigilox.conf") == text) << "a refused session changed the file";
    for (int fd : {root, ops, reader}) close(fd);
}

// Rights are those of the moment a command acts, not of its first line:
// a configuration text sent after the account lost the write right is
// refused (it would have given the right back), and the front-end
// privilege a write login took with TMGVERSION ends with that login.
TEST(AdminRightsProgram, NoRightOutlivesItsAccountMidCommandOrAsFrontEnd) {
    AdminService s;
    ASSERT_TRUE(s.Start()) << s.service.text;
    if (!s.isolated) GTEST_SKIP() << "no network namespace of its own for the program";
    g_namespaceOf = s.service.pid;
    const std::string before = s.tree.Read("conf/vigilox.conf");
    int root = -1, ops = -1;
    InNamespaceOf(s.service.pid, [&] {
        std::string rootLogin, opsLogin;
        root = Login("root", "Adm1n-pass", &rootLogin);
        ops = Login("ops", kOpsPassword, &opsLogin);
        EXPECT_EQ(rootLogin, "230 write Logged in");
        EXPECT_EQ(opsLogin.rfind("230 write_locked", 0), 0u) << opsLogin;
    });
    ASSERT_TRUE(root >= 0 && ops >= 0);
    EXPECT_EQ(Ask(ops, "TMGVERSION 1.0"), "231 1.0 is compatible");
    EXPECT_EQ(Ask(root, "WRITE CONFIG"), "333 Receiving tree, end with <CR><LF>.<CR><LF>");

    // Meanwhile root is narrowed to reading and ops removed.
    std::string text = before;
    Replace(text, "\t\tRIGHTS read,write\r\n\t</USER_ROOT>", "\t\tRIGHTS read\r\n\t</USER_ROOT>");
    const size_t at = text.find("\t<USER_OPS>\r\n");
    ASSERT_NE(at, std::string::npos);
    text.erase(at, text.find("</USER_OPS>\r\n", at) + strlen("</USER_OPS>\r\n") - at);
    InstallTree::WriteText(s.tree.dir.path / "conf" / "vigilox.conf", text);
    const auto [status, output] = RunProgram({"-reloadcfg"}, "/", JoinServiceNamespace);
    ASSERT_EQ(status, 0) << output;

    // The text root began to send before: the old file, root with write.
    std::string block;
    for (size_t start = 0; start < before.size();) {
        size_t end = before.find("\r\n", start);
        if (end == std::string::npos) end = before.size();
        const std::string line = before.substr(start, end - start);
        block += (line.rfind('.', 0) == 0 ? "." : "") + line + "\r\n";
        start = end + 2;
    }
    block += ".\r\n";
    send(root, block.data(), block.size(), MSG_NOSIGNAL);
    EXPECT_EQ(ReadLine(root), "530 Not logged in: the account lost the write right since the login, log in again");
    EXPECT_EQ(Ask(ops, "SERVICE RELOAD CFG"),
              "530 Not logged in: the account was removed since the login, log in again");
    EXPECT_EQ(Ask(ops, "STATS"), "530 Not logged in: the account was removed since the login, log in again");
    EXPECT_TRUE(s.tree.Read("conf/vigilox.conf") == text) << "the refused text was stored";
    for (int fd : {root, ops}) close(fd);
}

// WRITE CONFIG of a well-formed fragment would replace the whole file:
// refused naming what it would remove, the file and every login stay.
TEST(AdminRightsProgram, AFragmentWrittenAsTheConfigurationIsRefused) {
    AdminService s;
    ASSERT_TRUE(s.Start()) << s.service.text;
    if (!s.isolated) GTEST_SKIP() << "no network namespace of its own for the program";
    const std::string before = s.tree.Read("conf/vigilox.conf");
    std::vector<std::string> answers;
    InNamespaceOf(s.service.pid, [&] {
        std::string login;
        const int root = Login("root", "Adm1n-pass", &login);
        ASSERT_EQ(login, "230 write Logged in");
        answers.push_back(Ask(root, "WRITE CONFIG"));
        const std::string fragment = "<SERVICES>\r\nhttp yes\r\n</SERVICES>\r\n.\r\n";
        send(root, fragment.data(), fragment.size(), MSG_NOSIGNAL);
        answers.push_back(ReadLine(root));
        close(root);
        for (const auto& [user, password] : {std::pair<std::string, std::string>{"root", "Adm1n-pass"},
                                             {"ops", kOpsPassword}, {"reader", "Read3r-pass"}}) {
            const int fd = Login(user, password, &login);
            // The write right with or without the lock (the closed session
            // may still hold it a moment).
            answers.push_back(login.rfind("230 write", 0) == 0 ? "230 write" : login.substr(0, login.find(' ', 4)));
            close(fd);
        }
    });
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_EQ(answers[0], "333 Receiving tree, end with <CR><LF>.<CR><LF>");
    EXPECT_EQ(answers[1].rfind("530 Configuration not applied: it would remove the sections ", 0), 0u) << answers[1];
    for (const char* section : {"<REMOTEMANAGER>", "<ACCESS>", "<LOG>"})
        EXPECT_NE(answers[1].find(section), std::string::npos) << answers[1];
    EXPECT_EQ(answers[1].find("<SERVICES>"), std::string::npos) << answers[1];
    EXPECT_EQ(std::vector<std::string>(answers.begin() + 2, answers.end()),
              (std::vector<std::string>{"230 write", "230 write", "230 read"}));
    EXPECT_TRUE(s.tree.Read("conf/vigilox.conf") == before) << "the file changed";
}

// A local user without an account (its socket owned by "nobody") gets no
// service command by announcing itself as the front-end; a line over the
// limit is refused whole, none of its pieces runs.
TEST(AdminRightsProgram, LocalUserWithoutAccountAndOverlongLines) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    AdminService s;
    ASSERT_TRUE(s.Start()) << s.service.text;
    if (!s.isolated) GTEST_SKIP() << "no network namespace of its own for the program";
    std::vector<std::string> answers;
    InNamespaceOf(s.service.pid, [&] {
        // Credentials are per thread: only this thread's sockets are
        // nobody's.
        setfsuid(65534);
        int fd = ConnectLoopback(15639);
        setfsuid(0);
        ASSERT_GE(fd, 0);
        timeval tv{60, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        answers.push_back(ReadLine(fd));
        for (const char* line : {"TMGVERSION 1.0", "STATS", "SERVICE RELOAD CFG", "SERVICE RELOAD UDB",
                                 "READ VERSIONFILE", "SUPPORTZIP"})
            answers.push_back(Ask(fd, line));
        // 8191 characters, then a tail that would run as a command of its
        // own; then exactly 8191 characters of a word, which fit.
        answers.push_back(Ask(fd, std::string(8191, 'A') + "GUIVERSION 1.9.0"));
        answers.push_back(Ask(fd, std::string(100000, 'B') + " QUIT"));
        answers.push_back(Ask(fd, "GUIVERSION " + std::string(8191 - 11, '9')));
        answers.push_back(Ask(fd, "GUIVERSION 1.9.0"));
        close(fd);
    });
    const std::string tooLong = "501 Syntax error in parameters or arguments; Line too long";
    EXPECT_EQ(answers, (std::vector<std::string>{
                           "220 ZORVEK Kestrane Remote-Manager for localhost",
                           kInsufficient,
                           kInsufficient,
                           kInsufficient,
                           kInsufficient,
                           kInsufficient,
                           kInsufficient,
                           tooLong,
                           tooLong,
                           "531 1.9.0 required",
                           "231 1.9.0 is compatible",
                       }));
    const std::string log = s.tree.Read("log/global/vxlogfile.log");
    EXPECT_EQ(log.find("ISA-UpdateConfig"), std::string::npos) << log;
}

// STARTTLS offers forward-secret AEAD suites only: python's ssl module as
// the client, limited to the suites given.
TEST(AdminRightsProgram, StartTlsOffersForwardSecretAeadSuitesOnly) {
    AdminService s;
    ASSERT_TRUE(s.Start()) << s.service.text;
    if (!s.isolated) GTEST_SKIP() << "no network namespace of its own for the program";
    const std::string script =
        "import socket,ssl,sys\n"
        "s=socket.create_connection(('127.0.0.1',15639),timeout=30)\n"
        "f=s.makefile('rb')\n"
        "f.readline()\n"
        "s.sendall(b'STARTTLS\\r\\n')\n"
        "f.readline()\n"
        "c=ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
        "c.check_hostname=False\n"
        "c.verify_mode=ssl.CERT_NONE\n"
        "if sys.argv[1]=='1.3':\n"
        "    c.minimum_version=ssl.TLSVersion.TLSv1_3\n"
        "else:\n"
        "    c.maximum_version=ssl.TLSVersion.TLSv1_2\n"
        "    c.set_ciphers(sys.argv[1])\n"
        "try:\n"
        "    t=c.wrap_socket(s)\n"
        "    print(t.version(),t.cipher()[0])\n"
        "except ssl.SSLError:\n"
        "    print('refused')\n";
    const fs::path path = s.tree.dir.path / "tls.py";
    InstallTree::WriteText(path, script);
    struct Case {
        const char* suites;
        const char* answer;
    } cases[] = {
        {"AES128-SHA:AES256-SHA256:AES128-GCM-SHA256:AES256-GCM-SHA384", "refused"},  // static RSA
        {"ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES128-SHA", "refused"},  // CBC
        {"ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256", "TLSv1.2 ECDHE-"},
        {"ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-CHACHA20-POLY1305", "TLSv1.2 ECDHE-"},
        {"1.3", "TLSv1.3 TLS_"},
    };
    for (const Case& c : cases) {
        Child client;
        StartInNamespaceOf(&client, s.service.pid, {"python3", path.string(), c.suites});
        client.WaitExit();
        EXPECT_EQ(client.text.rfind(c.answer, 0), 0u) << c.suites << ": " << client.text;
    }
}

}  // namespace
