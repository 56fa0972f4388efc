// FTPclient against a real FTP server (pyftpdlib on 127.0.0.1) and against a
// scripted server for hostile replies; the reply parser and the PASV/PORT
// address texts on their own.

#include "service/upstream/FTPclient.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "config/ConfigSnapshot.h"
#include "service/upstream/ProtoClientMgr.h"
#include "service/upstream/UpstreamProxyHook.h"
#include "streams/ffile/FLogFileRegistry.h"
#include "tests/net/FtpTestPeers.h"
#include "tests/net/SocketTestUtil.h"
#include "tests/streams/CfgTreeSupport.h"
#include "tests/support/CommandOutput.h"

namespace {

using ftptest::FakeFtp;
using ftptest::PyFtpServer;

const char kUser[] = "alice";
const char kPassword[] = "Secr3t-Pw";

void Prepare(GatewayRequestInfo& r, u16 port, const char* path, const char* user = "", const char* password = "") {
    r.method = 0;
    r.protocol = kProtoFtp;
    r.host.SetCStr("127.0.0.1");
    r.port = port;
    r.path.SetCStr(path);
    r.user.SetCStr(user);
    r.password.SetCStr(password);
}

FString_G Str(const char* text) {
    FString_G s;
    s.SetCStr(text);
    return s;
}

std::string Text(const FString& s) { return std::string(reinterpret_cast<const char*>(s.Data()), s.Length()); }

std::string FtpErrorText(const FX_NetworkError& e) { return e.GetText() ? e.GetText() : ""; }

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// sha256sum's digest of a file: the cross-check of the transferred bytes.
std::string Sha256OfFile(const std::string& path) {
    std::string out;
    if (RunCommandOutput("sha256sum '" + path + "'", &out) != 0) return "";
    return out.substr(0, 64);
}

std::string Sha256OfBytes(const std::string& bytes, const std::string& scratch) {
    WriteFile(scratch, bytes);
    return Sha256OfFile(scratch);
}

std::string FTPclientReadAll(FTPclient& c, u32 piece = 7000) {
    std::string body;
    std::string buf(piece, '\0');
    for (;;) {
        u32 n = c.ReadEntity(buf.data(), piece);
        if (n == 0) break;
        body.append(buf.data(), n);
    }
    return body;
}

struct Record {
    u32 type;
    u32 size;
    i64 time;
};

// The records of a parsed listing after its message record; the first is
// returned in *message, the order of names in *order.
std::map<std::string, Record> ReadListing(FTPclient& c, std::string* message, std::vector<std::string>* order) {
    std::map<std::string, Record> out;
    alignas(FtpDirEntry) char buf[sizeof(FtpDirEntry)];
    u32 n = c.ReadEntity(buf, sizeof buf);
    u32 length = 0;
    memcpy(&length, buf, 4);
    EXPECT_EQ(n, length + 4);
    message->assign(buf + 4, length);
    while ((n = c.ReadEntity(buf, sizeof buf)) != 0) {
        const FtpDirEntry* e = reinterpret_cast<const FtpDirEntry*>(buf);
        EXPECT_EQ(n, e->Esize);
        std::string name(e->name, e->Esize - 23);
        order->push_back(name);
        out[name] = Record{e->type, e->size, e->time};
    }
    return out;
}

// The gw log of this process, written into a temporary directory while an
// object lives.
struct GwLog {
    tlstest::TempDir dir;
    GwLog() { GetLogFileRegistry().Configure(1, dir.path.c_str(), 0); }
    ~GwLog() { GetLogFileRegistry().Configure(0, "", 0); }
    std::string Text() const {
        std::string all;
        if (DIR* d = opendir(dir.path.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string name = e->d_name;
                if (name.size() > 6 && name.compare(name.size() - 6, 6, "gw.log") == 0) all += ReadFile(dir / name);
            }
            closedir(d);
        }
        return all;
    }
};

void InstallFtpConfig(const std::string& body) {
    ConfigSnapshot* s = new ConfigSnapshot();
    ASSERT_TRUE(LoadCfg(s, "<FTP_PROXY>\n" + body + "</FTP_PROXY>\n"));
    ConfigSnapshot::SetCurrent(s);
}

// One pyftpdlib server for the suite, with a tree made before it starts.
class FTPclientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new PyFtpServer(kUser, kPassword);
        const std::string& root = server_->root.path;
        mkdir((root + "/dir").c_str(), 0755);
        mkdir((root + "/dir/sub").c_str(), 0755);
        mkdir((root + "/upload").c_str(), 0755);
        WriteFile(root + "/dir/hello.txt", "hello, ftp\n");
        WriteFile(root + "/dir/big.bin", RandomBytes(3 * 1024 * 1024 + 17, 42));
        WriteFile(root + "/dir/with space.txt", "spaced\n");
        WriteFile(root + "/dir/empty", "");
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        ASSERT_GT(server_->port, 0) << server_->child.Output();
        ConfigSnapshot::SetCurrent(nullptr);
    }
    void TearDown() override { ConfigSnapshot::SetCurrent(nullptr); }

    static u16 Port() { return static_cast<u16>(server_->port); }
    static std::string Root() { return server_->root.path; }

    static PyFtpServer* server_;
};

PyFtpServer* FTPclientTest::server_ = nullptr;

// The greeting of the test server is a multi-line reply whose inner lines
// begin with digits ("123 ...", "226 ..."): a client that ended the reply
// there would read the rest as the answer to USER and fail the login.
TEST_F(FTPclientTest, LogsInAnonymouslyAndWithPasswordPastDigitLedGreeting) {
    struct Case {
        const char* user;
        const char* password;
    };
    for (const Case& k : {Case{"", ""}, Case{kUser, kPassword}}) {
        GatewayRequestInfo r;
        Prepare(r, Port(), "/", k.user, k.password);
        FTPclient c(0, r, nullptr);
        EXPECT_EQ(Text(c.GetHomeDirectory()), "/") << k.user;
        EXPECT_NE(Text(c.GetLoginText()).find("ogin successful"),
                  std::string::npos)
            << k.user;
        EXPECT_EQ(c.Cwd(Str("/dir")), 250) << k.user;
        EXPECT_EQ(Text(c.Pwd()), "/dir") << k.user;
        FString_G home = Str("/");
        c.RestoreDirectory(home);
        EXPECT_EQ(Text(home), "/") << k.user;
        EXPECT_EQ(c.Relay(Str("noop"), FString_G()), 200) << k.user;
        EXPECT_EQ(c.checkConnection(), 0) << k.user;
    }
}

// A refused password gives "PASS-command failed", which the pool passes on
// unchanged (the pipeline turns a "pass-command" text into a 530 answer);
// other failures become "Error connecting to host: ...".
TEST_F(FTPclientTest, RefusedLoginKeepsThePassCommandText) {
    GatewayRequestInfo r;
    Prepare(r, Port(), "/", kUser, "wrong");
    try {
        FTPclient c(0, r, nullptr);
        ADD_FAILURE() << "login with a wrong password succeeded";
    } catch (const FX_NetworkError& e) {
        EXPECT_EQ(FtpErrorText(e), "PASS-command failed");
    }

    ProtoClientMgr pool;
    pool.SetFtpClientFactory(CreateFtpClient);
    try {
        pool.getClient(r, nullptr, true);
        ADD_FAILURE() << "pool login with a wrong password succeeded";
    } catch (const FX_NetworkError& e) {
        EXPECT_EQ(FtpErrorText(e), "PASS-command failed");
    }
    GatewayRequestInfo closed;
    Prepare(closed, nettest::UnusedPort(), "/");
    try {
        pool.getClient(closed, nullptr, true);
        ADD_FAILURE() << "connect to a closed port succeeded";
    } catch (const FX_NetworkError& e) {
        EXPECT_EQ(FtpErrorText(e).rfind("Error connecting to host: ", 0), 0u) << FtpErrorText(e);
    }

    // A good login is pooled and handed out again.
    GatewayRequestInfo good;
    Prepare(good, Port(), "/dir/hello.txt", kUser, kPassword);
    ProtoClient* first = pool.getClient(good, nullptr, true);
    ASSERT_TRUE(first->IsFtp());
    pool.releaseClient(first, false);
    ProtoClient* again = pool.getClient(good, nullptr, true);
    EXPECT_EQ(again, first);
    pool.releaseClient(again, true);
}

// A directory URL lists as records: the CWD message, "..", then every entry
// once (the server's own "." and ".." are dropped), with the sizes and types
// of the files on disk.
TEST_F(FTPclientTest, ListingRecordsMatchTheDirectory) {
    GatewayRequestInfo r;
    Prepare(r, Port(), "/dir/");
    FTPclient c(0, r, nullptr);
    c.OpenResource(r);
    EXPECT_EQ(c.GetStatus(), 200);
    EXPECT_STREQ(c.GetHeaders().contentType.CStr(), "x-zurivid/ftp-directory");
    EXPECT_NE(std::string(c.GetHeaders().otherLines.CStr()).find("Last-Modified: "), std::string::npos);
    std::string message;
    std::vector<std::string> order;
    std::map<std::string, Record> records = ReadListing(c, &message, &order);
    EXPECT_EQ(c.GetEntityState(), kEntityDone);
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), "..");
    EXPECT_EQ(std::count(order.begin(), order.end(), ".."), 1);
    EXPECT_EQ(std::count(order.begin(), order.end(), "."), 0);
    struct Expect {
        const char* name;
        u32 type;
    };
    for (const Expect& k : {Expect{"hello.txt", kFtpFile}, Expect{"big.bin", kFtpFile},
                            Expect{"with space.txt", kFtpFile}, Expect{"empty", kFtpFile},
                            Expect{"sub", kFtpDirectory}}) {
        auto it = records.find(k.name);
        ASSERT_NE(it, records.end()) << k.name;
        EXPECT_EQ(it->second.type, k.type) << k.name;
        if (k.type == kFtpFile) {
            struct stat st;
            ASSERT_EQ(stat((Root() + "/dir/" + k.name).c_str(), &st), 0);
            EXPECT_EQ(it->second.size, static_cast<u32>(st.st_size)) << k.name;
        }
    }
    EXPECT_EQ(records.size(), 6u);  // ".." and the five entries
}

// Files come byte-identical (checked with sha256sum), with the size from the
// listing as Content-Length; a name with an escaped blank is decoded; the
// same client serves request after request.
TEST_F(FTPclientTest, RetrievesFilesByteIdenticalOnOneClient) {
    tlstest::TempDir scratch;
    GatewayRequestInfo r;
    Prepare(r, Port(), "/dir/big.bin", kUser, kPassword);
    FTPclient c(0, r, nullptr);
    struct Case {
        const char* path;
        const char* file;
        u32 piece;
    };
    for (const Case& k : {Case{"/dir/big.bin", "big.bin", 65536}, Case{"/dir/hello.txt", "hello.txt", 3},
                          Case{"/dir/with%20space.txt", "with space.txt", 4096}, Case{"/dir/empty", "empty", 100},
                          Case{"/dir/big.bin", "big.bin", 1000}}) {
        GatewayRequestInfo q;
        Prepare(q, Port(), k.path, kUser, kPassword);
        c.OpenResource(q);
        const std::string disk = Root() + "/dir/" + k.file;
        struct stat st;
        ASSERT_EQ(stat(disk.c_str(), &st), 0);
        EXPECT_STREQ(c.GetHeaders().contentType.CStr(), "application/octet-stream") << k.path;
        EXPECT_EQ(c.GetHeaders().contentLength, static_cast<u64>(st.st_size)) << k.path;
        std::string other = c.GetHeaders().otherLines.CStr();
        EXPECT_NE(other.find("Last-Modified: "), std::string::npos) << k.path;
        EXPECT_NE(other.find("Expires: "), std::string::npos) << k.path;
        std::string body = FTPclientReadAll(c, k.piece);
        EXPECT_EQ(c.GetEntityState(), kEntityDone) << k.path;
        EXPECT_EQ(body.size(), static_cast<size_t>(st.st_size)) << k.path;
        EXPECT_EQ(Sha256OfBytes(body, scratch / "got"), Sha256OfFile(disk)) << k.path;
        EXPECT_FALSE(c.CheckConnectionOnce()) << k.path;
        c.Reset();
    }
    EXPECT_GE(c.GetBytesReceived(), 2u * (3 * 1024 * 1024 + 17));

    GatewayRequestInfo missing;
    Prepare(missing, Port(), "/dir/none.txt", kUser, kPassword);
    try {
        c.OpenResource(missing);
        ADD_FAILURE() << "a missing file opened";
    } catch (const FX_NetworkError& e) {
        EXPECT_EQ(FtpErrorText(e), "no such file or directory");
    }
}

// With outgoing passive mode off the same bytes move (the server is on this
// host, so the data connection is still opened passively); the FTP
// gateway's raw listing (listing flag and command template) comes as text.
TEST_F(FTPclientTest, ActiveModeAndRawListing) {
    InstallFtpConfig("USE_OUTGOING_PASSIVE no\n");
    GatewayRequestInfo r;
    Prepare(r, Port(), "/dir/hello.txt");
    FTPclient c(0, r, nullptr);
    c.OpenResource(r);
    EXPECT_EQ(FTPclientReadAll(c), "hello, ftp\n");
    EXPECT_EQ(c.GetEntityState(), kEntityDone);
    c.Reset();

    GatewayRequestInfo raw;
    Prepare(raw, Port(), "/dir");
    raw.headers.flags = 1;
    raw.headers.commandText.SetCStr("LIST %s");
    c.OpenResource(raw);
    std::string text = FTPclientReadAll(c);
    EXPECT_NE(text.find("hello.txt\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("with space.txt"), std::string::npos) << text;
    EXPECT_EQ(c.GetEntityState(), kEntityDone);
}

// STOR stores the bytes (sha256sum of the stored file); anonymous is read
// only here, so its upload is refused when it starts.
TEST_F(FTPclientTest, UploadsAndRefusedUpload) {
    const std::string data = RandomBytes(1024 * 1024 + 5, 7);
    tlstest::TempDir scratch;
    GatewayRequestInfo r;
    Prepare(r, Port(), "/upload/up.bin", kUser, kPassword);
    r.method = 4;
    FTPclient c(0, r, nullptr);
    c.OpenResource(r);
    EXPECT_EQ(c.GetStatus(), 200);
    for (size_t at = 0; at < data.size(); at += 81920) {
        u32 n = static_cast<u32>(std::min<size_t>(81920, data.size() - at));
        ASSERT_EQ(c.WriteEntity(data.data() + at, n), static_cast<i32>(n));
    }
    EXPECT_EQ(c.WriteEntity(nullptr, 0), 0);
    EXPECT_EQ(c.GetStatus(), 226);
    EXPECT_EQ(Sha256OfFile(Root() + "/upload/up.bin"), Sha256OfBytes(data, scratch / "sent"));
    c.Reset();
    // The client goes on after the upload.
    GatewayRequestInfo q;
    Prepare(q, Port(), "/dir/hello.txt", kUser, kPassword);
    c.OpenResource(q);
    EXPECT_EQ(FTPclientReadAll(c), "hello, ftp\n");

    GatewayRequestInfo anon;
    Prepare(anon, Port(), "/upload/anon.bin");
    anon.method = 4;
    FTPclient a(0, anon, nullptr);
    try {
        a.OpenResource(anon);
        ADD_FAILURE() << "anonymous upload started";
    } catch (const FX_NetworkError& e) {
        EXPECT_EQ(FtpErrorText(e), "failed to initiate upload");
    }
    struct stat st;
    EXPECT_NE(stat((Root() + "/upload/anon.bin").c_str(), &st), 0);
}

// A download abandoned after its first piece: Reset closes the data
// connection and takes the server's reply to it, so that the next request on
// the same client (as the FTP gateway's own client in transparent mode 2)
// gets its own reply and the right bytes.
TEST_F(FTPclientTest, AbortedDownloadLeavesNothingBehind) {
    GatewayRequestInfo r;
    Prepare(r, Port(), "/dir/big.bin");
    FTPclient c(0, r, nullptr);
    c.OpenResource(r);
    char buf[4096];
    ASSERT_GT(c.ReadEntity(buf, sizeof buf), 0u);
    c.Reset();
    EXPECT_FALSE(c.CheckConnectionOnce());
    EXPECT_EQ(c.dataSocket, nullptr);
    GatewayRequestInfo q;
    Prepare(q, Port(), "/dir/hello.txt");
    c.OpenResource(q);
    EXPECT_EQ(FTPclientReadAll(c), "hello, ftp\n");
    EXPECT_EQ(c.GetEntityState(), kEntityDone);
}

// No PASS argument reaches the log, whoever sends it (login or relay).
TEST_F(FTPclientTest, PasswordsAreMaskedInTheLog) {
    GwLog log;
    GatewayRequestInfo r;
    Prepare(r, Port(), "/", kUser, kPassword);
    {
        FTPclient c(0, r, nullptr);
        c.Relay(Str("pass"), Str(kPassword));
    }
    std::string text = log.Text();
    EXPECT_NE(text.find(">> 'USER alice'"), std::string::npos) << text;
    EXPECT_NE(text.find(">> 'PASS ****'"), std::string::npos) << text;
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
}

// A PASV reply naming another host is logged and not followed: the data
// connection goes to the control connection's peer. A reply with a
// parenthesis that holds no host and port fails.
TEST(FTPclientFake, PasvNamingAnotherHostIsNotFollowed) {
    GwLog log;
    FakeFtp server("220 fake\r\n", [](const std::string& cmd, FakeFtp& s) {
        if (cmd.rfind("USER", 0) == 0) return s.Send("230 in\r\n");
        if (cmd == "PWD") return s.Send("257 \"/\" is current\r\n");
        if (cmd.rfind("TYPE", 0) == 0) return s.Send("200 ok\r\n");
        if (cmd == "PASV") {
            unsigned short p = s.OpenDataListener();
            // 127.0.0.2 is another host: the fake listens on 127.0.0.1 only.
            return s.Send("227 Entering Passive Mode (127,0,0,2," + std::to_string(p >> 8) + "," +
                          std::to_string(p & 255) + ").\r\n");
        }
        if (cmd == "RETR /f") {
            s.Send("150 Opening BINARY mode data connection for /f (11 bytes)\r\n");
            s.SendData("hello world");
            return s.Send("226 done\r\n");
        }
        s.Send("500 unknown\r\n");
    });
    GatewayRequestInfo r;
    Prepare(r, server.Port(), "/f");
    r.headers.flags = 1;
    FTPclient c(0, r, nullptr);
    c.OpenResource(r);
    EXPECT_EQ(c.GetHeaders().contentLength, 11u);
    EXPECT_EQ(FTPclientReadAll(c), "hello world");
    EXPECT_EQ(c.GetEntityState(), kEntityDone);
    EXPECT_EQ(server.DataPeers(), std::vector<std::string>{"127.0.0.1"});
    EXPECT_NE(log.Text().find("PASV-response names 127.0.0.2, not followed"), std::string::npos) << log.Text();
}

// A server on this host shares its address with every local user: with
// outgoing passive mode off, a listener of ours would be open to any of them
// (here uid 65534 connects to the PORT address before the server and sends
// bytes of its own). The client asks for PASV all the same and the bytes
// are the server's.
TEST(FTPclientFake, ServerOnThisHostIsReachedPassivelyOnly) {
    GwLog log;
    InstallFtpConfig("USE_OUTGOING_PASSIVE no\n");
    tlstest::Child server({ftptest::kPython, VxSourcePath("tests/net/ftp_raced_port_server.py")});
    const int port = server.PortAfter("PORT ");
    ASSERT_GT(port, 0) << server.Output();
    GatewayRequestInfo r;
    Prepare(r, static_cast<u16>(port), "/f");
    r.headers.flags = 1;
    FTPclient c(0, r, nullptr);
    try {
        c.OpenResource(r);
        EXPECT_EQ(FTPclientReadAll(c), "from the server\n") << server.Output();
        EXPECT_EQ(c.GetEntityState(), kEntityDone);
    } catch (const FX_NetworkError& e) {
        ADD_FAILURE() << FtpErrorText(e) << "\n" << server.Output() << log.Text();
    }
    ConfigSnapshot::SetCurrent(nullptr);
    EXPECT_EQ(server.Output().find("INTRUDER"), std::string::npos) << server.Output();
}

// A file download is framed by the length the listing (or the RETR reply's
// "(n bytes)") announced, on the web proxy's road and the FTP gateway's
// (its empty command template is a RETR): a server that sends more never
// gets the extra bytes past it (the client would read them as its next
// answer), and the transfer counts as cut. The client must see that cut:
// it gets fewer bytes than announced, never the announced length as if the
// file were whole.
TEST(FTPclientFake, DownloadNeverExceedsTheAnnouncedLength) {
    struct Case {
        const char* listing;  // the LIST answer for /d
        const char* retrReply;
        u32 flags;            // request.headers.flags
        const char* data;
        size_t announced;     // 0: the whole data is the file
    };
    const Case cases[] = {
        {"-rw-r--r-- 1 u g 3 Jan 01 2024 f\r\n", "150 go\r\n", 0, "0123456789", 3},
        {"-rw-r--r-- 1 u g 10 Jan 01 2024 f\r\n", "150 go\r\n", 0, "0123456789", 0},
        {"", "150 go (4 bytes)\r\n", 0, "0123456789", 4},
        {"", "150 go (4 bytes)\r\n", FTPclient::kListingFlag, "0123456789", 4},
    };
    for (const Case& k : cases) {
        FakeFtp server("220 ok\r\n", [&](const std::string& cmd, FakeFtp& s) {
            if (cmd.rfind("USER", 0) == 0) return s.Send("230 in\r\n");
            if (cmd == "PWD") return s.Send("257 \"/d\"\r\n");
            if (cmd == "CWD /d") return s.Send("250 ok\r\n");
            if (cmd.rfind("TYPE", 0) == 0) return s.Send("200 ok\r\n");
            if (cmd == "PASV") {
                unsigned short p = s.OpenDataListener();
                return s.Send("227 ok (127,0,0,1," + std::to_string(p >> 8) + "," + std::to_string(p & 255) + ")\r\n");
            }
            if (cmd == "LIST -a") {
                s.Send("150 list\r\n");
                s.SendData(k.listing);
                return s.Send("226 done\r\n");
            }
            if (cmd == "RETR /d/f") {
                s.Send(k.retrReply);
                s.SendData(k.data);
                return s.Send("226 done\r\n");
            }
            s.Send("550 no\r\n");
        });
        GatewayRequestInfo r;
        Prepare(r, server.Port(), "/d/f");
        r.headers.flags = k.flags;
        FTPclient c(0, r, nullptr);
        c.OpenResource(r);
        const std::string got = FTPclientReadAll(c, 4096);
        const std::string data = k.data;
        if (k.announced == 0) {
            EXPECT_EQ(got, data) << k.listing << k.retrReply;
            EXPECT_EQ(c.GetEntityState(), kEntityDone) << k.listing << k.retrReply;
        } else {
            EXPECT_LT(got.size(), k.announced) << got << " " << k.listing << k.retrReply;
            EXPECT_EQ(got, data.substr(0, got.size())) << k.listing << k.retrReply;
            EXPECT_EQ(c.GetEntityState(), kEntityCut) << k.listing << k.retrReply;
        }
    }
}

// Replies that break the reply rules, and a server that speaks while idle.
TEST(FTPclientFake, HostileRepliesFailCleanly) {
    struct Case {
        const char* greeting;
        const char* afterUser;
        const char* error;
    };
    const Case cases[] = {
        {"22\r\n", "", "status-text too short"},
        {"220x hello\r\n", "", "invalid character in status-text"},
        {"abc hello\r\n", "", "invalid character in status-text"},
        {"421 busy\r\n", "", "Invalid status-code on connect"},
        {"220 ok\r\n", "530 no\r\n", "USER-command failed"},
        {"220 ok\r\n", "331 pw\r\n", "PASS-command failed"},  // the PASS gets 530 below
        {"220 ok\r\n", "230 in\r\n", "no path found in 257-status-text"},
    };
    for (const Case& k : cases) {
        std::string afterUser = k.afterUser;
        FakeFtp server(k.greeting, [&](const std::string& cmd, FakeFtp& s) {
            if (cmd.rfind("USER", 0) == 0) return s.Send(afterUser);
            if (cmd.rfind("PASS", 0) == 0) return s.Send("530 wrong\r\n");
            if (cmd == "PWD") return s.Send("257 no quotes here\r\n");
            s.Send("500 ?\r\n");
        });
        GatewayRequestInfo r;
        Prepare(r, server.Port(), "/");
        try {
            FTPclient c(0, r, nullptr);
            ADD_FAILURE() << k.error << ": login succeeded";
        } catch (const FX_NetworkError& e) {
            EXPECT_EQ(FtpErrorText(e), k.error) << k.greeting;
        }
    }

    // An idle pooled client whose server sent 421 is dropped.
    FakeFtp server("220 ok\r\n", [](const std::string& cmd, FakeFtp& s) {
        if (cmd.rfind("USER", 0) == 0) return s.Send("230 in\r\n");
        if (cmd == "PWD") return s.Send("257 \"/home\"\r\n");
        if (cmd == "NOOP") return s.Send("200 ok\r\n421 Timeout.\r\n");
        s.Send("500 ?\r\n");
    });
    GatewayRequestInfo r;
    Prepare(r, server.Port(), "/");
    FTPclient c(0, r, nullptr);
    EXPECT_EQ(Text(c.GetHomeDirectory()), "/home");
    EXPECT_EQ(c.checkConnection(), 0);
    EXPECT_EQ(c.SendCommandText("NOOP"), 200);
    EXPECT_EQ(c.checkConnection(), 1);
}

// A server that refuses the file after its data (quota, disk full): the
// upload fails with the server's reply, not as finished.
TEST(FTPclientFake, UploadRefusedAfterTheDataFails) {
    std::string received;
    FakeFtp server("220 ok\r\n", [&](const std::string& cmd, FakeFtp& s) {
        if (cmd.rfind("USER", 0) == 0) return s.Send("230 in\r\n");
        if (cmd == "PWD") return s.Send("257 \"/\"\r\n");
        if (cmd.rfind("TYPE", 0) == 0) return s.Send("200 ok\r\n");
        if (cmd == "PASV") {
            unsigned short p = s.OpenDataListener();
            return s.Send("227 ok (127,0,0,1," + std::to_string(p >> 8) + "," + std::to_string(p & 255) + ")\r\n");
        }
        if (cmd == "STOR /up") {
            s.Send("150 go\r\n");
            received = s.ReceiveData();
            return s.Send("552 Quota exceeded\r\n");
        }
        s.Send("500 ?\r\n");
    });
    GatewayRequestInfo r;
    Prepare(r, server.Port(), "/up");
    r.method = 4;
    FTPclient c(0, r, nullptr);
    c.OpenResource(r);
    ASSERT_EQ(c.WriteEntity("abc", 3), 3);
    EXPECT_EQ(c.WriteEntity(nullptr, 0), -1);
    EXPECT_EQ(c.GetStatus(), 552);
    EXPECT_EQ(Text(c.GetStatusMessage()), "Quota exceeded\n");
    EXPECT_EQ(c.GetEntityState(), kEntityCut);
    EXPECT_EQ(received, "abc");
}

unsigned short g_ftpProxyPort = 0;
bool FtpProxyLookup(const char* entry, const FString&, UpstreamProxyEntry* out) {
    if (strcmp(entry, "ftp_native") != 0) return false;
    out->host.SetCStr("127.0.0.1");
    out->port = g_ftpProxyPort;
    return true;
}

// Through an upstream FTP proxy the real server goes into the user name:
// user@host, and user@host:port for a port other than 21.
TEST(FTPclientFake, UpstreamProxyLearnsTheServerFromUser) {
    struct Case {
        const char* user;
        u16 port;
        const char* command;
    };
    for (const Case& k : {Case{"", 21, "USER anonymous@ftp.example.test"},
                          Case{"carol", 2121, "USER carol@ftp.example.test:2121"}}) {
        FakeFtp proxy("220 proxy\r\n", [](const std::string& cmd, FakeFtp& s) {
            if (cmd.rfind("USER", 0) == 0) return s.Send("230 in\r\n");
            if (cmd == "PWD") return s.Send("257 \"/\"\r\n");
            s.Send("500 ?\r\n");
        });
        g_ftpProxyPort = proxy.Port();
        SetUpstreamProxyLookup(FtpProxyLookup);
        GatewayRequestInfo r;
        Prepare(r, k.port, "/", k.user);
        r.host.SetCStr("ftp.example.test");
        {
            FTPclient c(0, r, nullptr);
            EXPECT_TRUE(c.IsUsingProxy());
        }
        SetUpstreamProxyLookup(nullptr);
        ASSERT_FALSE(proxy.Commands().empty());
        EXPECT_EQ(proxy.Commands()[0], k.command);
    }
}

// Commands never carry a line end from a path: "RETR a\r\nDELE b" would be
// two commands.
// The FTP gateway's listing template holds its client's options as sent: a
// "%s" among them stays text, and the path goes to the template's end.
TEST(FTPclientFake, ListingOptionsWithPercentSKeepThePathLast) {
    FakeFtp server("220 ok\r\n", [](const std::string& cmd, FakeFtp& s) {
        if (cmd.rfind("USER", 0) == 0) return s.Send("230 in\r\n");
        if (cmd == "PWD") return s.Send("257 \"/\"\r\n");
        if (cmd.rfind("TYPE", 0) == 0) return s.Send("200 ok\r\n");
        if (cmd == "PASV") {
            unsigned short p = s.OpenDataListener();
            return s.Send("227 Entering Passive Mode (127,0,0,1," + std::to_string(p >> 8) + "," +
                          std::to_string(p & 255) + ").\r\n");
        }
        s.Send("550 no\r\n");
    });
    GatewayRequestInfo r;
    Prepare(r, server.Port(), "/pub");
    r.headers.flags = 1;
    r.headers.commandText.SetCStr("NLST -x%s %s");
    FTPclient c(0, r, nullptr);
    EXPECT_THROW(c.OpenResource(r), FX_NetworkError);
    const std::vector<std::string> commands = server.Commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), "NLST -x%s /pub"), commands.end());
    for (const std::string& cmd : commands) EXPECT_NE(cmd, "NLST -x/pub %s");
}

TEST(FTPclientFake, LineEndsInPathsAreRefused) {
    FakeFtp server("220 ok\r\n", [](const std::string& cmd, FakeFtp& s) {
        if (cmd.rfind("USER", 0) == 0) return s.Send("230 in\r\n");
        if (cmd == "PWD") return s.Send("257 \"/\"\r\n");
        s.Send("550 no\r\n");
    });
    GatewayRequestInfo r;
    Prepare(r, server.Port(), "/a%0D%0ADELE%20b");
    FTPclient c(0, r, nullptr);
    try {
        c.OpenResource(r);
        ADD_FAILURE() << "a command with a line end was sent";
    } catch (const FX_NetworkError& e) {
        EXPECT_EQ(FtpErrorText(e), "invalid character in FTP-command");
    }
    for (const std::string& cmd : server.Commands()) EXPECT_NE(cmd.rfind("DELE", 0), 0u) << cmd;
}

TEST(FtpReplyParser, MultiLineRepliesEndOnlyAtTheirCodeAndABlank) {
    struct Case {
        std::vector<std::string> lines;  // fed until done
        int result;                      // the last Feed's result
        int code;
        const char* text;
        size_t consumed;  // lines fed
    };
    const Case cases[] = {
        {{"220 ready"}, FtpReplyParser::kDone, 220, "ready\n", 1},
        {{"230"}, FtpReplyParser::kDone, 230, "", 1},
        {{"220-first", "  indented", "\tinner", "220 last"}, FtpReplyParser::kDone, 220, "first\nindented\ninner\nlast\n",
         4},
        // Digit-led lines and other codes inside do not end the reply.
        {{"220-a", "123 not the end", "221 nor this", "220-still", "", "220 end", "x"}, FtpReplyParser::kDone, 220,
         "a\n123 not the end\n221 nor this\nstill\n\nend\n", 6},
        {{"211-a", "211"}, FtpReplyParser::kDone, 211, "a\n", 2},
        {{"21"}, FtpReplyParser::kTooShort, 0, "", 1},
        {{""}, FtpReplyParser::kTooShort, 0, "", 1},
        {{"2x0 no"}, FtpReplyParser::kInvalidCode, 0, "", 1},
        {{"220:no"}, FtpReplyParser::kInvalidCode, 0, "", 1},
    };
    int n = 0;
    for (const Case& k : cases) {
        FtpReplyParser p;
        FString_G text = Str("junk");
        p.Start(text);
        int result = FtpReplyParser::kMore;
        size_t fed = 0;
        while (result == FtpReplyParser::kMore && fed < k.lines.size()) {
            result = p.Feed(k.lines[fed].data(), static_cast<u32>(k.lines[fed].size()), text);
            ++fed;
        }
        EXPECT_EQ(result, k.result) << "case " << n;
        EXPECT_EQ(fed, k.consumed) << "case " << n;
        if (k.result == FtpReplyParser::kDone) {
            EXPECT_EQ(p.GetCode(), k.code) << "case " << n;
            EXPECT_EQ(Text(text), k.text) << "case " << n;
        }
        ++n;
    }
}

TEST(FtpReplyParser, LongRepliesAreCapped) {
    FtpReplyParser p;
    FString_G text;
    p.Start(text);
    std::string line = "220-" + std::string(20000, 'a');
    ASSERT_EQ(p.Feed(line.data(), static_cast<u32>(line.size()), text), FtpReplyParser::kMore);
    EXPECT_EQ(text.Length(), FtpReplyParser::kMaxText + 1);  // the text and its LF
    for (int i = 0; i < 40000; ++i) ASSERT_EQ(p.Feed("x", 1, text), FtpReplyParser::kMore);
    EXPECT_LE(text.Length(), FtpReplyParser::kMaxStored);
    EXPECT_EQ(p.Feed("220 end", 7, text), FtpReplyParser::kDone);
}

TEST(FtpHostPort, ParseAndFormat) {
    struct Case {
        const char* text;
        int ok;
        u32 ip;
        u16 port;
    };
    const Case cases[] = {
        {"10,0,0,1,1,4", 1, 0x0A000001, 260},
        {"127,0,0,1,255,255,9", 1, 0x7F000001, 65535},
        {" 192,168,1,2, 0,21", 1, 0xC0A80102, 21},
        {"10,0,0,1,1", 0, 0, 0},
        {"10,0,0,256,1,4", 0, 0, 0},
        {"10,0,0,1,0,0", 0, 0, 0},
        {"0,0,0,0,1,4", 0, 0, 0},
        {"10,0,0,1,1,4x", 0, 0, 0},
        {"10,,0,1,1,4", 0, 0, 0},
        {"10,0,0,1,99999999999999999999,4", 0, 0, 0},
    };
    for (const Case& k : cases) {
        u32 ip = 0;
        u16 port = 0;
        EXPECT_EQ(FtpParseHostPort(k.text, static_cast<u32>(strlen(k.text)), &ip, &port), k.ok) << k.text;
        EXPECT_EQ(ip, k.ip) << k.text;
        EXPECT_EQ(port, k.port) << k.text;
    }
    FString_G out;
    FtpFormatHostPort(0x0A000001, 260, out);
    EXPECT_STREQ(out.CStr(), "(10,0,0,1,1,4)");
}

TEST(FtpReplyLength, NumberInTheLastParenthesis) {
    struct Case {
        const char* text;
        i64 length;
    };
    const Case cases[] = {
        {"Opening BINARY mode data connection for f (1234 bytes)\n", 1234},
        {"Opening data connection (1234)\n", 1234},
        {"Opening (x) data connection ( 77 Bytes )\n", 77},
        {"Opening data connection (size 1234)\n", -1},
        {"Opening data connection\n", -1},
        {")(12)", 12},
        {"(bytes)", -1},
        {"(99999999999999999999 bytes)", -1},
    };
    for (const Case& k : cases) {
        FString_G text = Str(k.text);
        EXPECT_EQ(FTPclient::LengthInReplyText(text), k.length) << k.text;
    }
}

}  // namespace
