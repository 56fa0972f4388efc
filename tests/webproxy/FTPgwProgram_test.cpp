// The shipped service program as an FTP proxy, in a network namespace of
// its own with a pyftpdlib server on 127.0.0.1:2121 beside it, driven by
// python's ftplib with "USER anonymous@127.0.0.1:2121": LIST, RETR and STOR
// arrive byte-identical, RETR of EICAR answers the infected reply and the
// access log says so, and no password reaches a log.

#include <sys/resource.h>

#include <map>
#include <random>

#include "support/BoundConnect.h"
#include "support/SanitizerScale.h"
#include "support/ServiceProgram.h"
#include "support/SpawnInNamespace.h"

namespace {

constexpr u16 kServerPort = 2121;
constexpr u16 kProxyPort = 2100;
const char* const kPython = VxPython();

// The test server is pyftpdlib's.
bool HasPyftpdlib() {
    return system((std::string(kPython) + " -c 'import pyftpdlib' >/dev/null 2>&1").c_str()) == 0;
}
const char kFtpgwEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

std::string PeerScript() { return std::string(VxSourceDir()) + "/tests/webproxy/ftp_peer.py"; }

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string FtpgwFindAndRead(const fs::path& root, const std::string& name) {
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename() == name) return ReadAll(entry.path());
    return "";
}

// The value of "name: value" in a client's output.
std::string Step(const std::string& out, const std::string& name) {
    const std::string all = "\n" + out;
    const size_t at = all.find("\n" + name + ": ");
    if (at == std::string::npos) return "<missing>";
    const size_t begin = at + name.size() + 3;
    return all.substr(begin, all.find('\n', begin) - begin);
}

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

struct ProxyWithServer {
    InstallTree tree;
    Child program;
    Child server;
    int serverInput = -1;
    fs::path root, work;

    ProxyWithServer() {
        root = tree.dir.path / "ftproot";
        work = tree.dir.path / "client";
        fs::create_directories(root / "sub");
        fs::create_directories(work);
        // Every client gets permission_all; its rule names the local server,
        // which the proxy would otherwise refuse as an internal target.
        InstallTree::WriteText(tree.dir.path / "conf" / "local.conf",
                               "hostname gw.example.test\n<ACCESS>\n<PERMISSIONS>\n<permission_all>\n<URLS>\n"
                               "000 allow url ftp://127.0.0.1:2121\n</URLS>\n</permission_all>\n</PERMISSIONS>\n"
                               "</ACCESS>\n");
    }
    void Start() {
        ::Start(&program, {"-run"}, "/", false, [] { LoopbackNamespace(false); });
        ASSERT_TRUE(program.WaitFor("Service FTP listening on")) << program.text;
        server.pid = SpawnIn(program.pid, {kPython, PeerScript(), "server", root.string(), std::to_string(kServerPort)},
                             &server.out, &serverInput);
        ASSERT_GT(server.pid, 0);
        ASSERT_TRUE(server.WaitFor("PORT ", 30)) << server.text;
    }
    ~ProxyWithServer() {
        if (serverInput >= 0) close(serverInput);
        if (server.pid > 0) server.WaitExit();
        if (program.pid > 0) Stop();
    }
    void Stop() {
        kill(program.pid, SIGTERM);
        const int status = program.WaitExit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program.text;
        program.pid = -1;
    }
    std::string Client(const std::string& scenario) {
        Child c;
        c.pid = SpawnIn(program.pid,
                        {kPython, PeerScript(), "client", std::to_string(kProxyPort), std::to_string(kServerPort),
                         scenario, work.string()},
                        &c.out, nullptr);
        c.WaitExit();
        return c.text;
    }
    std::string Log(const char* name) const { return FtpgwFindAndRead(tree.dir.path / "log", name); }
};

TEST(FTPgwProgram, TransfersScanAndLog) {
    if (!HasPyftpdlib()) GTEST_SKIP() << "python3-pyftpdlib is not installed";
    ProxyWithServer proxy;
    const std::string big = RandomBytes(3 << 20, 11);
    const std::string upload = RandomBytes(500000, 12);
    InstallTree::WriteText(proxy.root / "big.bin", big);
    InstallTree::WriteText(proxy.root / "hello.txt", "hello\n");
    InstallTree::WriteText(proxy.root / "eicar.com", kFtpgwEicar);
    InstallTree::WriteText(proxy.work / "send.bin", upload);
    proxy.Start();
    if (HasFatalFailure()) return;

    // The greeting, read by a plain socket in the program's namespace.
    std::string greeting;
    InNamespaceOf(proxy.program.pid, [&] {
        const int fd = ConnectLoopback(kProxyPort);
        ASSERT_GE(fd, 0);
        char buf[256] = {};
        const ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
        if (n > 0) greeting.assign(buf, static_cast<size_t>(n));
        close(fd);
    });
    EXPECT_EQ(greeting, "220 ZORVEK Kestrane FTP-Gateway ready.\r\n");

    const std::string out = proxy.Client("transfers");
    EXPECT_EQ(Step(out, "list"), "big.bin|eicar.com|hello.txt|sub") << out;
    EXPECT_EQ(Step(out, "retr"), "226 Transfer complete.") << out;
    EXPECT_EQ(Step(out, "stor"), "226 Transfer complete.") << out;
    EXPECT_EQ(Step(out, "size"), "213 " + std::to_string(big.size())) << out;
    EXPECT_TRUE(ReadAll(proxy.work / "got.bin") == big) << "download differs";

    // The server answers SIZE in binary mode only: the proxy, which tells
    // its clients that type I is always used, puts it there first.
    const std::string sizes = proxy.Client("size");
    EXPECT_EQ(Step(sizes, "size_first"), "213 6") << sizes;
    EXPECT_EQ(Step(sizes, "list"), "big.bin|eicar.com|hello.txt|sub|up2.bin") << sizes;
    EXPECT_EQ(Step(sizes, "size_after_list"), "213 " + std::to_string(big.size())) << sizes;

    // curl's default download asks SIZE before RETR.
    if (system("command -v curl >/dev/null 2>&1") == 0) {
        Child curl;
        const fs::path got = proxy.work / "curl.txt";
        curl.pid = SpawnIn(proxy.program.pid,
                           {"/usr/bin/curl", "-sS", "-o", got.string(),
                            "ftp://anonymous%40127.0.0.1%3A" + std::to_string(kServerPort) + ":x@127.0.0.1:" +
                                std::to_string(kProxyPort) + "/hello.txt"},
                           &curl.out, nullptr);
        const int status = curl.WaitExit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << curl.text;
        EXPECT_EQ(ReadAll(got), "hello\n") << curl.text;
    }
    EXPECT_TRUE(ReadAll(proxy.root / "sub" / "up.bin") == upload) << "upload differs";

    const std::string infected = proxy.Client("eicar");
    EXPECT_EQ(Step(infected, "eicar"), "ERR 550 File is infected by a virus.") << infected;
    EXPECT_EQ(Step(infected, "eicar_bytes"), "0") << infected;
    EXPECT_EQ(Step(infected, "after").substr(0, 3), "200") << infected;

    proxy.Stop();
    const std::string log = proxy.Log("proxy.log");
    EXPECT_NE(log.find("\"RETR /big.bin\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"RETR /eicar.com\""), std::string::npos) << log;
    EXPECT_NE(log.find("550 File is infected by a virus."), std::string::npos) << log;
    // The infected file is logged as refused, with its finding.
    const size_t at = log.find("\"RETR /eicar.com\"");
    if (at != std::string::npos) {
        const size_t begin = log.rfind('\n', at) + 1;
        const std::string line = log.substr(begin, log.find('\n', at) - begin);
        EXPECT_EQ(line.find("ALLOW"), std::string::npos) << line;
        EXPECT_NE(line.find("DENY(Virus:"), std::string::npos) << line;
    }
    const size_t bigAt = log.find("\"RETR /big.bin\"");
    if (bigAt != std::string::npos) {
        const size_t begin = log.rfind('\n', bigAt) + 1;
        EXPECT_NE(log.substr(begin, bigAt - begin).find("ALLOW(-)"), std::string::npos) << log;
    }
    for (const char* name : {"proxy.log", "global.log"}) {
        const std::string text = proxy.Log(name);
        EXPECT_EQ(text.find("guest@example.test"), std::string::npos) << name << " holds a password";
    }
}

// RETR in turn on one connection, through the service whose download
// threads keep their spool file for the next download: long infected
// files, files that end in the first half of an EICAR string whose second
// half the kept file still holds right behind them (plain and executable),
// and short ones. The clean ones arrive whole, the infected ones are
// refused, each judged by its own bytes.
TEST(FTPgwProgram, DownloadsInTurnAreJudgedByTheirOwnBytes) {
    if (!HasPyftpdlib()) GTEST_SKIP() << "python3-pyftpdlib is not installed";
    ProxyWithServer proxy;
    const size_t size = 3 << 20;
    const size_t at = size - 5000;
    const size_t half = 34;  // of the EICAR string, at the end of a file
    auto make = [](const std::string& lead, size_t n, unsigned seed) {
        std::string data = RandomBytes(n, seed);
        return data.replace(0, lead.size(), lead);
    };
    auto infected = [](std::string data, size_t where) { return data.replace(where, sizeof kFtpgwEicar - 1, kFtpgwEicar); };
    struct File {
        std::string name;
        std::string data;
        bool clean;
    };
    const std::vector<File> files = {
        {"bad-long.pdf", infected(make("%PDF-1.4\n", size, 1), at), false},
        {"split.pdf", make("%PDF-1.4\n", at + half, 2).replace(at, half, kFtpgwEicar, half), true},
        {"bad-long-b.pdf", infected(make("%PDF-1.4\n", size, 3), at), false},
        {"split.exe", make("MZ\x90", at + half, 4).replace(at, half, kFtpgwEicar, half), true},
        {"clean.pdf", make("%PDF-1.4\n", 300000, 5), true},
        {"bad-short.pdf", infected(make("%PDF-1.4\n", 300000, 6), 250000), false},
        {"clean-b.pdf", make("%PDF-1.4\n", 300001, 7), true},
    };
    std::string sequence;
    for (const File& f : files) {
        InstallTree::WriteText(proxy.root / f.name, f.data);
        sequence += f.name + "\n";
    }
    InstallTree::WriteText(proxy.work / "sequence.txt", sequence);
    proxy.Start();
    if (HasFatalFailure()) return;

    const std::string out = proxy.Client("sequence");
    for (const File& f : files) {
        const std::string got = ReadAll(proxy.work / ("got-" + f.name));
        if (f.clean) {
            EXPECT_EQ(Step(out, f.name), "226 Transfer complete.") << out;
            EXPECT_TRUE(got == f.data) << f.name << " differs";
        } else {
            EXPECT_EQ(Step(out, f.name).substr(0, 4), "ERR ") << out;
            EXPECT_LT(got.size(), f.data.size()) << f.name;
            EXPECT_EQ(got.find("EICAR-STANDARD-ANTIVIRUS"), std::string::npos) << f.name;
        }
    }
    EXPECT_EQ(Step(out, "quit").substr(0, 3), "221") << out;
}

// A URL path entry that refuses the server's file "blockme", beside
// "hello.txt" that the rules let through.
void RefuseBlockme(ProxyWithServer& proxy) {
    InstallTree::WriteText(proxy.tree.dir.path / "conf" / "local.conf",
                           "hostname gw.example.test\n<ACCESS>\n<PERMISSIONS>\n<permission_all>\n<URLS>\n"
                           "000 deny url ftp://127.0.0.1:2121/blockme\n001 allow url ftp://127.0.0.1:2121\n</URLS>\n"
                           "</permission_all>\n</PERMISSIONS>\n</ACCESS>\n");
    InstallTree::WriteText(proxy.root / "blockme", "secret file\n");
    InstallTree::WriteText(proxy.root / "hello.txt", "hello\n");
}

// One step of a client's output and the start of the reply it must show.
struct StepRow {
    const char* step;
    const char* expected;
};

template <size_t N>
void ExpectSteps(const std::string& out, const StepRow (&rows)[N]) {
    for (const StepRow& row : rows)
        EXPECT_EQ(Step(out, row.step).substr(0, strlen(row.expected)), row.expected) << row.step << "\n" << out;
}

// A URL path entry that refuses the server's directory "private", which
// holds "secret.txt".
void RefusePrivate(ProxyWithServer& proxy) {
    InstallTree::WriteText(proxy.tree.dir.path / "conf" / "local.conf",
                           "hostname gw.example.test\n<ACCESS>\n<PERMISSIONS>\n<permission_all>\n<URLS>\n"
                           "000 deny url ftp://127.0.0.1:2121/private\n001 allow url ftp://127.0.0.1:2121\n</URLS>\n"
                           "</permission_all>\n</PERMISSIONS>\n</ACCESS>\n");
    fs::create_directories(proxy.root / "private");
    InstallTree::WriteText(proxy.root / "private" / "secret.txt", "secret file\n");
}

// The rules judge the path of every file command on the FTP proxy as they
// judge an ftp:// URL's: a URL entry that refuses a file refuses it however
// curl reaches it (a doubled slash, a dot segment, each CWD method), for
// RETR and for SIZE; other files of the same server still come.
TEST(FTPgwProgram, UrlPathEntriesApplyToFileCommands) {
    if (!HasPyftpdlib()) GTEST_SKIP() << "python3-pyftpdlib is not installed";
    ProxyWithServer proxy;
    RefuseBlockme(proxy);
    proxy.Start();
    if (HasFatalFailure()) return;
    const std::string base = "ftp://anonymous%40127.0.0.1%3A2121:x@127.0.0.1:2100";
    const fs::path out = proxy.work / "got";
    auto curl = [&](const std::string& method, const std::string& path, std::string* said) {
        fs::remove(out);
        Child c;
        c.pid = SpawnIn(proxy.program.pid,
                        {"/usr/bin/curl", "-s", "-S", "-v", "--max-time", "30", "--path-as-is", "--ftp-method",
                         method, "-o", out.string(), base + path},
                        &c.out, nullptr);
        const int status = c.WaitExit(60);
        *said = c.text;
        return status == -1 ? -1 : WEXITSTATUS(status);
    };
    for (const char* method : {"multicwd", "singlecwd", "nocwd"}) {
        for (const char* path : {"/blockme", "//blockme", "/sub/../blockme", "/sub/%2e%2e/blockme"}) {
            std::string said;
            const int status = curl(method, path, &said);
            EXPECT_NE(status, 0) << method << " " << path << "\n" << said;
            EXPECT_NE(ReadAll(out), "secret file\n") << method << " " << path;
            // Refused by the rules, or (an absolute path with "/../") as no
            // valid path at all.
            EXPECT_TRUE(said.find("550 Access denied by the proxy's rules.") != std::string::npos ||
                        said.find("550 Invalid pathname") != std::string::npos)
                << method << " " << path << "\n" << said;
        }
        std::string said;
        EXPECT_EQ(curl(method, "/hello.txt", &said), 0) << said;
        EXPECT_EQ(ReadAll(out), "hello\n") << method;
    }
}

// Relayed commands run in their own session's directory, whichever pooled
// upstream client they get: a session at "/" is not answered from another
// session's "sub".
TEST(FTPgwProgram, ConcurrentSessionsKeepTheirOwnDirectories) {
    if (!HasPyftpdlib()) GTEST_SKIP() << "python3-pyftpdlib is not installed";
    ProxyWithServer proxy;
    InstallTree::WriteText(proxy.root / "same.txt", "top\n");
    InstallTree::WriteText(proxy.root / "sub" / "same.txt", "in the sub directory\n");
    proxy.Start();
    if (HasFatalFailure()) return;
    const std::string out = proxy.Client("twosessions");
    EXPECT_EQ(Step(out, "a_cwd").substr(0, 3), "250") << out;
    EXPECT_EQ(Step(out, "b_size"), "213 4") << out;
    EXPECT_EQ(Step(out, "a_size"), "213 21") << out;
    EXPECT_EQ(Step(out, "b_size2"), "213 4") << out;
}

// Rules on the file are evaluated for each download with its name and the
// type detected from its bytes: the login passes them (no file yet), a
// program under a harmless name and a file the mask names are refused,
// the others pass on the same connection.
TEST(FTPgwProgram, DownloadsMeetTheFileRules) {
    if (!HasPyftpdlib()) GTEST_SKIP() << "python3-pyftpdlib is not installed";
    ProxyWithServer proxy;
    InstallTree::WriteText(proxy.tree.dir.path / "conf" / "local.conf",
                           "hostname gw.example.test\n<ACCESS>\n<PERMISSIONS>\n<permission_all>\n<URLS>\n"
                           "000 deny contenttype Executables\n001 deny file *.bat\n"
                           "002 allow url ftp://127.0.0.1:2121\n</URLS>\n</permission_all>\n</PERMISSIONS>\n"
                           "</ACCESS>\n");
    std::string program(2048, '\0');
    program[0] = 'M';
    program[1] = 'Z';
    program[4] = 3;      // pages of the DOS image
    program[24] = 0x40;  // new-format header at 0x80
    program[60] = '\x80';
    program.replace(0x80, 4, std::string("PE\0\0", 4));
    program[0x80 + 24] = 0x0B;
    program[0x80 + 25] = 0x01;
    const struct {
        const char* name;
        std::string data;
        bool allowed;
    } files[] = {
        {"tool.txt", program, false},
        {"report.pdf", "%PDF-1.4\n1 0 obj << >> endobj\n%%EOF\n", true},
        {"run.bat", "echo hello\r\n", false},
        {"notes.txt", "just words\n", true},
    };
    std::string sequence;
    for (const auto& f : files) {
        InstallTree::WriteText(proxy.root / f.name, f.data);
        sequence += std::string(f.name) + "\n";
    }
    InstallTree::WriteText(proxy.work / "sequence.txt", sequence);
    proxy.Start();
    if (HasFatalFailure()) return;

    const std::string out = proxy.Client("sequence");
    for (const auto& f : files) {
        const std::string got = ReadAll(proxy.work / ("got-" + std::string(f.name)));
        if (f.allowed) {
            EXPECT_EQ(Step(out, f.name), "226 Transfer complete.") << out;
            EXPECT_EQ(got, f.data) << f.name;
        } else {
            EXPECT_EQ(Step(out, f.name), "ERR 550 Access denied by the proxy's rules.") << out;
            EXPECT_EQ(got, "") << f.name;
        }
    }
    EXPECT_EQ(Step(out, "quit").substr(0, 3), "221") << out;
    proxy.Stop();
    const std::string log = proxy.Log("proxy.log");
    // The refusal's log line says so.
    const size_t at = log.find("RETR /tool.txt");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find("550 Access denied by the proxy's rules."), std::string::npos) << line;
}

// Servers that read "~/name" in the login's home directory (ProFTPD,
// Pure-FTPd; the test server does too) take the commands the FTP proxy
// relays as written (SIZE, RNFR, DELE...) on the file a URL path entry
// refuses: the proxy judges that reading as well. RETR of a directory
// opened as a URL answers 550, never the pipeline's listing records as a
// file. Before, "SIZE ~/blockme" and "RNFR ~/blockme" reached the refused
// file, and "RETR /sub" sent binary listing records with 226.
TEST(FTPgwProgram, HomeNamesAndDirectoriesOnTheFileCommands) {
    if (!HasPyftpdlib()) GTEST_SKIP() << "python3-pyftpdlib is not installed";
    ProxyWithServer proxy;
    RefuseBlockme(proxy);
    InstallTree::WriteText(proxy.root / "sub" / "inner.txt", "inner\n");
    proxy.Start();
    if (HasFatalFailure()) return;
    const std::string out = proxy.Client("homenames");
    EXPECT_EQ(Step(out, "retr_dir"), "ERR 550 resource is not a file.") << out;
    for (const char* name : {"~/blockme", "~/sub/../blockme"})
        EXPECT_EQ(Step(out, std::string("size ") + name), "ERR 550 Access denied by the proxy's rules.") << out;
    EXPECT_EQ(Step(out, "rnfr"), "ERR 550 Access denied by the proxy's rules.") << out;
    EXPECT_EQ(Step(out, "size ~/hello.txt"), "213 6") << out;
    EXPECT_EQ(out.find("secret file"), std::string::npos) << out;
}

// The names a server reads from SITE commands (ProFTPD's mod_copy and
// mod_site_misc: CPFR/CPTO, SYMLINK, CHMOD), from MFMT, and from names in
// a user's home ("~user/") meet the rules as RETR's do: the refused file
// is neither copied, linked nor touched under another name, a SITE command
// whose names the proxy cannot tell is refused, and a name in another
// user's home, which the proxy cannot place, is refused; allowed files
// still take those commands. Before, "SITE SYMLINK blockme link.txt" gave
// the refused file under an allowed name (so did "SITE CPFR blockme" with
// "SITE CPTO" wherever one server connection carries both), and "SIZE
// ~ftp/blockme" reached it.
TEST(FTPgwProgram, SiteCommandsAndHomeNamesMeetTheRules) {
    if (!HasPyftpdlib()) GTEST_SKIP() << "python3-pyftpdlib is not installed";
    ProxyWithServer proxy;
    RefuseBlockme(proxy);
    proxy.Start();
    if (HasFatalFailure()) return;
    const std::string out = proxy.Client("sitenames");
    const char* const kDenied = "ERR 550 Access denied by the proxy's rules.";
    const StepRow rows[] = {
        {"SITE CPFR blockme", kDenied},
        {"SITE CPTO stolen.txt", "ERR 503"},
        {"SITE CPFR ~/blockme", kDenied},
        {"SITE CPFR ~anonymous/blockme", kDenied},
        {"SITE CPFR ~ftp/blockme", kDenied},
        {"SITE CPFR sub/../blockme", kDenied},
        {"SITE SYMLINK blockme link.txt", kDenied},
        {"SITE symlink /hello.txt /blockme", kDenied},
        {"SITE CHMOD 600 blockme", kDenied},
        {"MFMT 20200101000000 blockme", kDenied},
        {"SIZE ~ftp/blockme", kDenied},
        {"SIZE ~ftp/hello.txt", kDenied},
        {"SITE EXEC cat blockme", "ERR 502 Command not implemented."},
        // Servers that split at tabs read these as commands on blockme.
        {"SIZE\tblockme", "ERR 502 Command not implemented."},
        {"SITE CHMOD 600\tblockme", kDenied},
        // Allowed files: the same commands go through.
        {"SITE CPFR hello.txt", "350"},
        {"SITE CPTO blockme", kDenied},
        {"SITE SYMLINK hello.txt link2.txt", "200"},
        {"SITE CHMOD 644 hello.txt", "200"},
        {"SIZE ~anonymous/hello.txt", "213 6"},
        {"SITE HELP", "214"},
        {"retr link2", "226"},
        {"link2", "hello"},
    };
    ExpectSteps(out, rows);
    EXPECT_EQ(out.find("secret file"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(proxy.root / "stolen.txt"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(proxy.root / "link.txt")));
    EXPECT_EQ(ReadAll(proxy.root / "blockme"), "secret file\n");
    EXPECT_TRUE(fs::is_symlink(proxy.root / "link2.txt"));
}

// What everyday FTP clients send still works through the proxy (a rename
// too: before, RNTO went to another server connection than its RNFR and
// every rename ended in 503), while a refused file is reached neither by a
// rename from or onto it nor by a home name in another spelling.
TEST(FTPgwProgram, OrdinaryCommandsAndRenamesAroundARefusedFile) {
    if (!HasPyftpdlib()) GTEST_SKIP() << "python3-pyftpdlib is not installed";
    ProxyWithServer proxy;
    RefuseBlockme(proxy);
    proxy.Start();
    if (HasFatalFailure()) return;
    const std::string out = proxy.Client("ordinary");
    const char* const kDenied = "ERR 550 Access denied by the proxy's rules.";
    const StepRow rows[] = {
        {"FEAT", "211"}, {"HELP", "214"}, {"NOOP", "200"}, {"ALLO 100", "202"}, {"TYPE A", "200"},
        {"TYPE I", "200"}, {"SIZE hello.txt", "213 6"}, {"MDTM hello.txt", "213"}, {"MDTM blockme", kDenied},
        {"MLST hello.txt", "250"}, {"STAT", "211"}, {"CWD sub", "250"}, {"PWD", "257 \"/sub\""},
        {"CDUP", "250"}, {"ABOR", "225"}, {"stor", "226"}, {"retr", "226"}, {"got", "uploaded"},
        // pyftpdlib's own answer, relayed.
        {"OPTS UTF8 ON", "ERR 501"},
        // A refused RNTO ends the rename; a refused RNFR begins none.
        {"RNFR hello.txt", "350"}, {"RNTO blockme", kDenied}, {"RNTO hello2.txt", "ERR 503"},
        {"RNFR blockme", kDenied}, {"RNTO stolen.txt", "ERR 503"},
        {"RNTO renamed.txt", "250"}, {"RNFR renamed.txt", "350"}, {"SYST", "215"}, {"RNTO again.txt", "ERR 503"},
        {"site  cpfr blockme", kDenied}, {"SiTe CpFr blockme", kDenied}, {"SIZE ~FTP/blockme", kDenied},
        {"SIZE ~%66tp/blockme", kDenied}, {"SIZE ~anonymous/../blockme", kDenied},
        {"SIZE ~/sub/../blockme", kDenied},
    };
    ExpectSteps(out, rows);
    EXPECT_EQ(ReadAll(proxy.root / "blockme"), "secret file\n");
    EXPECT_TRUE(fs::exists(proxy.root / "renamed.txt"));
    EXPECT_FALSE(fs::exists(proxy.root / "stolen.txt"));
    EXPECT_FALSE(fs::exists(proxy.root / "hello2.txt"));
}

// A server that expands wildcards in listings, and lists recursively with
// -R, reaches every name that a wildcard or a subtree holds: the rules judge
// such a listing by all of them, so the refused directory's names are not
// listed through "priv*", "/p?ivate", "[p]rivate" or a recursive listing of
// a directory above it, while wildcards and recursion elsewhere still
// list; STAT, which lists over the control connection, the same. Before,
// each listing named /private/secret.txt.
TEST(FTPgwProgram, WildcardAndRecursiveListingsMeetTheRules) {
    if (!HasPyftpdlib()) GTEST_SKIP() << "python3-pyftpdlib is not installed";
    ProxyWithServer proxy;
    RefusePrivate(proxy);
    fs::create_directories(proxy.root / "pub" / "deep");
    InstallTree::WriteText(proxy.root / "pub" / "a.txt", "a\n");
    InstallTree::WriteText(proxy.root / "pub" / "deep" / "b.txt", "b\n");
    proxy.Start();
    if (HasFatalFailure()) return;
    const std::string out = proxy.Client("wildcards");
    const std::string denied = "ERR 550 Access denied by the proxy's rules.";
    for (const char* step : {"NLST priv*", "NLST /p?ivate", "NLST [p]rivate", "LIST -R", "NLST -R /",
                             "NLST -lR sub/..", "STAT -R /", "STAT -lR", "STAT priv*",
                             // Options end at tabs too; glob(3) reads
                             // escapes and braces; several names are listed
                             // each. Before, these four listed "private".
                             "NLST -l\tprivate", "NLST -l\t-R", "NLST pr\\iv*", "NLST {x,private}",
                             "NLST pub private", "NLST -l pub\tprivate", "STAT pub private",
                             // ".*" matches "..": the parent and beneath.
                             "NLST pub/.*/private", "NLST -R pub/.*"})
        EXPECT_EQ(Step(out, step), denied) << step << "\n" << out;
    EXPECT_EQ(Step(out, "NLST pub*"), "/pub/a.txt") << out;
    EXPECT_EQ(Step(out, "NLST -R pub"), "/pub/a.txt|/pub/deep/b.txt") << out;
    EXPECT_EQ(Step(out, "NLST pub/*.txt"), "/pub/a.txt") << out;
    EXPECT_EQ(Step(out, "NLST pub/{a,b}.txt"), "/pub/a.txt") << out;
    EXPECT_EQ(Step(out, "NLST pub pub/deep"), "/pub/a.txt|/pub/deep/b.txt") << out;
    EXPECT_EQ(out.find("secret.txt"), std::string::npos) << out;
}

// A rule that refuses a directory ("ftp://host/private/", with its slash)
// refuses every command that names it: listings of it by relative,
// absolute and dot-segment paths and behind white space a server skips
// (tab, vertical tab, form feed), STAT of it, a listing after CWD into it,
// and through the HTTP proxy its ftp:// URL without the slash, with an
// encoded letter, a dot segment and ";type=d" (an encoded ";" names no
// type: "private%3Btype=d" is another name). Its siblings, "privately"
// among them, are still listed. Before, all but the slashed forms listed
// "secret.txt".
TEST(FTPgwProgram, ADirectoryRuleCoversEveryCommandThatNamesTheDirectory) {
    if (!HasPyftpdlib()) GTEST_SKIP() << "python3-pyftpdlib is not installed";
    ProxyWithServer proxy;
    InstallTree::WriteText(proxy.tree.dir.path / "conf" / "local.conf",
                           "hostname gw.example.test\n<ACCESS>\n<PERMISSIONS>\n<permission_all>\n<URLS>\n"
                           "000 deny url ftp://127.0.0.1:2121/private/\n001 allow url ftp://127.0.0.1:2121\n</URLS>\n"
                           "</permission_all>\n</PERMISSIONS>\n</ACCESS>\n");
    fs::create_directories(proxy.root / "private");
    InstallTree::WriteText(proxy.root / "private" / "secret.txt", "secret file\n");
    fs::create_directories(proxy.root / "pub");
    InstallTree::WriteText(proxy.root / "pub" / "a.txt", "a\n");
    fs::create_directories(proxy.root / "privately");
    InstallTree::WriteText(proxy.root / "privately" / "open.txt", "open\n");
    proxy.Start();
    if (HasFatalFailure()) return;
    const std::string out = proxy.Client("directories");
    const std::string denied = "ERR 550 Access denied by the proxy's rules.";
    for (const char* step : {"LIST private", "NLST private", "LIST /private", "NLST /private/", "NLST x/../private",
                             "NLST sub/../private", "LIST \tprivate", "NLST \x0bprivate", "LIST \f/private", "STAT private",
                             "LIST in private", "NLST in private"})
        EXPECT_EQ(Step(out, step), denied) << step << "\n" << out;
    for (const auto& [step, name] : {std::pair{"NLST pub", "a.txt"}, std::pair{"NLST privately", "open.txt"},
                                     std::pair{"STAT pub", "21"}, std::pair{"NLST in pub", "a.txt"}})
        EXPECT_NE(Step(out, step).find(name), std::string::npos) << step << "\n" << out;
    EXPECT_EQ(out.find("secret.txt"), std::string::npos) << out;

    // The same directory as ftp:// URLs through the HTTP proxy.
    auto fetch = [&](const std::string& path) {
        Child c;
        c.pid = SpawnIn(proxy.program.pid,
                        {"/usr/bin/curl", "-s", "--path-as-is", "--max-time", "30", "-x", "127.0.0.1:8080",
                         "ftp://127.0.0.1:2121" + path},
                        &c.out, nullptr);
        c.WaitExit(60);
        return c.text;
    };
    for (const char* path : {"/private", "/private/", "/%70rivate", "/x/../private", "/private;type=d",
                             "/private/;type=d", "//private"}) {
        const std::string page = fetch(path);
        EXPECT_EQ(page.find("secret.txt"), std::string::npos) << path << "\n" << page;
        EXPECT_NE(page.find("<h1>URL blocked</h1>"), std::string::npos) << path << "\n" << page.substr(0, 500);
    }
    // An encoded ";" is part of the name, not the start of a transfer type:
    // no listing of the directory under the name "private;type=d".
    for (const char* path : {"/private%3Btype=d", "/private%3btype=a"}) {
        const std::string page = fetch(path);
        EXPECT_EQ(page.find("secret.txt"), std::string::npos) << path << "\n" << page;
    }
    for (const char* path : {"/privately", "/pub"}) {
        const std::string page = fetch(path);
        EXPECT_NE(page.find(std::string(path) == "/pub" ? "a.txt" : "open.txt"), std::string::npos)
            << path << "\n" << page.substr(0, 500);
    }
}

}  // namespace

namespace {

// The older names of the directory commands (XCWD, XCUP, XPWD, XMKD, XRMD)
// and the commands that show a name over the control connection (STAT,
// MLST) meet the same rules as CWD, MKD, RMD and LIST: a refused directory
// is not reached through them, and the session's directory follows XCWD
// rather than the server's drifting behind the rules' back. A rename begun
// in one session is not finished by the next one on the same server
// connection.
TEST(FTPgwProgram, OlderCommandNamesAndStateLeftOnTheServer) {
    if (!HasPyftpdlib()) GTEST_SKIP() << "python3-pyftpdlib is not installed";
    ProxyWithServer proxy;
    RefusePrivate(proxy);
    fs::create_directories(proxy.root / "private" / "empty");
    InstallTree::WriteText(proxy.root / "secret.txt", "public\n");
    InstallTree::WriteText(proxy.root / "hello.txt", "hello\n");
    proxy.Start();
    if (HasFatalFailure()) return;
    const std::string out = proxy.Client("aliases");
    const StepRow rows[] = {
        {"xcwd", "250"},
        {"xpwd", "257 \"/private\""},
        // Judged as /private/secret.txt; before, the server was in
        // "private" while the rules judged "/secret.txt".
        {"size_after_xcwd", "ERR 550 Access denied by the proxy's rules."},
        {"xcup", "250"},
        {"size_top", "213 7"},
        {"xmkd", "ERR 550 Access denied by the proxy's rules."},
        {"xrmd", "ERR 550 Access denied by the proxy's rules."},
        {"stat", "ERR 550 Access denied by the proxy's rules."},
        {"mlst", "ERR 550 Access denied by the proxy's rules."},
        {"rnfr", "350"},
        // The second session's RNTO has no RNFR of its own.
        {"rnto", "ERR 503"},
    };
    ExpectSteps(out, rows);
    EXPECT_FALSE(fs::exists(proxy.root / "private" / "made"));
    EXPECT_TRUE(fs::exists(proxy.root / "private" / "empty"));
    EXPECT_TRUE(fs::exists(proxy.root / "hello.txt"));
    EXPECT_FALSE(fs::exists(proxy.root / "moved.txt"));
}

}  // namespace

namespace {

int OpenDescriptors(pid_t pid) {
    int count = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++count;
    return count;
}

// Reads one reply of the proxy (it writes each in one piece): "" when the
// connection ended or stayed silent.
std::string ReadReply(int fd) {
    std::string reply;
    char buf[512];
    while (reply.size() < 2 || reply.compare(reply.size() - 2, 2, "\r\n") != 0) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return "";
        reply.append(buf, static_cast<size_t>(n));
    }
    return reply;
}

int ConnectFrom(const char* source, u16 port) { return testsupport::ConnectBound(source, "127.0.0.1", port, 20); }

// A session of the proxy from source, logged in at the test server, with a
// passive data connection made and held: the reply to PASV (or the first
// that was not the expected one); fds gets the sockets kept open.
std::string SessionWithDataConnection(const char* source, std::vector<int>& fds) {
    const int control = ConnectFrom(source, kProxyPort);
    if (control < 0) return "connect failed";
    fds.push_back(control);
    const std::string steps[] = {"", "USER anonymous@127.0.0.1:" + std::to_string(kServerPort) + "\r\n",
                                 "PASS guest@example.test\r\n", "PASV\r\n"};
    const char* expected[] = {"220", "331", "230", "227"};
    std::string reply;
    for (size_t i = 0; i < 4; ++i) {
        if (!steps[i].empty()) send(control, steps[i].data(), steps[i].size(), MSG_NOSIGNAL);
        reply = ReadReply(control);
        if (reply.compare(0, 3, expected[i]) != 0) return reply.empty() ? "ended before " + std::string(expected[i]) : reply;
    }
    unsigned h[4], p[2];
    const size_t open = reply.find('(');
    if (open == std::string::npos ||
        sscanf(reply.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &h[0], &h[1], &h[2], &h[3], &p[0], &p[1]) != 6)
        return reply;
    const int data = ConnectFrom(source, static_cast<u16>(p[0] * 256 + p[1]));
    if (data < 0) return "data connect failed";
    fds.push_back(data);
    return reply.substr(0, 3);
}

}  // namespace

// One address opens FTP sessions, each logged in with a passive data
// connection made and held open, far more than the proxy's connections fit
// at an open-files limit of 1024. Their wait sets and data connections are
// charged to that address before they are opened, so the service's
// descriptors stop short of its reserve: a reload of the configuration
// reads its files, another address is greeted, and the service never runs
// out of descriptors.
TEST(FTPgwProgram, SessionsWithDataConnectionsOfOneAddressLeaveTheReserve) {
    if (!HasPyftpdlib()) GTEST_SKIP() << "python3-pyftpdlib is not installed";
    ProxyWithServer proxy;
    proxy.Start();
    if (HasFatalFailure()) return;
    const pid_t pid = proxy.program.pid;
    const rlimit lowered{1024, 1024};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr), 0);
    // The pool follows the limit at the next load of the configuration.
    const auto reload = [&](size_t count) {
        const auto [status, output] = RunProgram({"-reloadcfg"});
        EXPECT_EQ(status, 0) << output;
        EXPECT_TRUE(proxy.program.WaitForCount("VX-control: Configuration reloaded", count, 60)) << proxy.program.text;
    };
    reload(1);

    const size_t sessions = vxtest::Scaled(500, 420);
    std::vector<int> fds;
    std::map<std::string, size_t> outcomes;
    InNamespaceOf(pid, [&] {
        for (size_t i = 0; i < sessions; ++i) ++outcomes[SessionWithDataConnection("127.0.0.1", fds)];
    });
    std::string seen;
    for (const auto& [outcome, count] : outcomes) seen += "'" + outcome + "' x" + std::to_string(count) + "; ";
    // Many sessions got their data connection; those past the address's
    // share were refused on the way, not left to eat the reserve.
    EXPECT_GE(outcomes["227"], 30u) << seen;
    EXPECT_LT(outcomes["227"], sessions) << seen;
    EXPECT_LT(OpenDescriptors(pid), 1024 - 128) << seen;

    // Another address is greeted: the biggest holder gave way to it.
    InNamespaceOf(pid, [&] {
        for (int i = 0; i < 5; ++i) {
            const int fd = ConnectFrom("127.0.0.2", kProxyPort);
            ASSERT_GE(fd, 0);
            const std::string greeting = ReadReply(fd);
            close(fd);
            EXPECT_EQ(greeting, "220 ZORVEK Kestrane FTP-Gateway ready.\r\n") << "try " << i << "; " << seen;
        }
    });
    reload(2);
    for (int fd : fds) close(fd);
    EXPECT_EQ(proxy.program.text.find("Failed to open config-file"), std::string::npos) << proxy.program.text;
    EXPECT_EQ(proxy.program.text.find("Out of file descriptors"), std::string::npos) << proxy.program.text;
}

namespace {

// A PDF head, then a ZIP whose first member is EICAR (deflated) and
// 3 MiB of stored filler after it; or the same with a clean first member.
std::string PdfThenZip(const fs::path& work, bool infected) {
    fs::create_directories(work);
    InstallTree::WriteText(work / "first.com", infected ? std::string(kFtpgwEicar) : "release notes\n");
    InstallTree::WriteText(work / "filler.bin", RandomBytes(3u << 20, 70));
    const std::string make = "cd '" + work.string() + "' && " + kPython +
                             " -c \"import zipfile\nz = zipfile.ZipFile('made.zip', 'w')\n"
                             "z.write('first.com', compress_type=zipfile.ZIP_DEFLATED)\n"
                             "z.write('filler.bin', compress_type=zipfile.ZIP_STORED)\nz.close()\"";
    EXPECT_EQ(system(make.c_str()), 0);
    std::string lines = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    while (lines.size() < 400000) lines += "line " + std::to_string(lines.size()) + " of a long document\n";
    return lines + ReadAll(work / "made.zip");
}

}  // namespace

// A PDF with a ZIP further on, fetched through the FTP proxy (2100) and as
// an ftp:// URL through the HTTP proxy (8080): the infected one gives 7z
// nothing of EICAR on either road, the clean twin arrives byte-identical.
// Before, all but its last 64 KiB reached the client before the verdict.
TEST(FTPgwProgram, AnArchiveFurtherIntoADownloadIsHeldOnBothRoads) {
    if (!HasPyftpdlib()) GTEST_SKIP() << "python3-pyftpdlib is not installed";
    ProxyWithServer proxy;
    InstallTree::WriteText(proxy.root / "bad.pdf", PdfThenZip(proxy.work / "bad", true));
    InstallTree::WriteText(proxy.root / "clean.pdf", PdfThenZip(proxy.work / "clean", false));
    std::string out7z;
    {
        FILE* p = popen(("7z e -so '" + (proxy.root / "bad.pdf").string() + "' first.com 2>/dev/null").c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out7z.append(buf, n);
        pclose(p);
    }
    ASSERT_NE(out7z.find(kFtpgwEicar), std::string::npos) << "7z extracts EICAR from the file as it is";
    proxy.Start();
    if (HasFatalFailure()) return;
    const fs::path got = proxy.work / "got";
    const std::string roads[][2] = {{"ftp://anonymous%40127.0.0.1%3A2121:x@127.0.0.1:2100/", ""},
                                    {"ftp://anonymous:x@127.0.0.1:2121/", "127.0.0.1:8080"}};
    for (const auto& road : roads) {
        for (const char* name : {"bad.pdf", "clean.pdf"}) {
            fs::remove(got);
            std::vector<std::string> argv = {"/usr/bin/curl", "-s", "--max-time", "60", "-o", got.string()};
            if (!road[1].empty()) argv.insert(argv.end(), {"-x", road[1]});
            argv.push_back(road[0] + name);
            Child c;
            c.pid = SpawnIn(proxy.program.pid, argv, &c.out, nullptr);
            ASSERT_NE(c.WaitExit(90), -1) << road[0] << name;
            if (std::string(name) == "clean.pdf") {
                EXPECT_TRUE(ReadAll(got) == ReadAll(proxy.root / name)) << road[0] << name << ": differs";
                continue;
            }
            FILE* p = popen(("7z e -so '" + got.string() + "' first.com 2>/dev/null").c_str(), "r");
            ASSERT_NE(p, nullptr);
            std::string out;
            char buf[4096];
            for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
            pclose(p);
            EXPECT_EQ(out.find(kFtpgwEicar), std::string::npos) << road[0] << name;
            EXPECT_LT(ReadAll(got).size(), 3000000u) << road[0] << name;
        }
    }
}
