// The log, data-collector and support-archive commands against the server
// of the fixture: log tails from a whole line, fixed log words only, the
// form export with its configuration errors, and the support archive as
// unzip sees it, without the password values of the configuration.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "RemoteManagerFixture.h"
#include "core/containers/CMyHashTable.h"
#include "remotemgr/RemoteManagerClient.h"
#include "config/SecretRedaction.h"
#include "reports/DataCollectorStore.h"
#include "service/log/FZvLogD.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamHandle.h"
#include "support/CommandOutput.h"

namespace {

namespace fs = std::filesystem;
using rmtest::ServerTest;

std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    return text.str();
}

void Append(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::app);
    f << text;
}

// text with every LF turned into CR LF, as a text block carries it.
std::string LogReportCommandsWithCrLf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::string WithoutCr(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

// What a log tail of length bytes is: the end of the file from the byte
// after the first LF inside it.
std::string Tail(const std::string& file, size_t length) {
    std::string tail = file.size() > length ? file.substr(file.size() - length) : file;
    const size_t lf = tail.find('\n');
    return lf == std::string::npos ? "" : tail.substr(lf + 1);
}

// A session logged in with the write right.
class Session : public rmtest::LineClient {
public:
    explicit Session(u16 port) {
        EXPECT_TRUE(Connect(port));
        greeting = Read();
        EXPECT_EQ(Ask("GUIVERSION 1.9.0"), "231 1.9.0 is compatible");
        EXPECT_EQ(Ask("LOGIN admin Secret-1"), "230 write Logged in");
    }
    // The dot block after a 331 line, with CR LF line ends, dots unstuffed.
    std::string Block() {
        std::string text;
        for (;;) {
            std::string line = ReadRaw();
            if (line == ".\r\n" || line.empty()) return text;
            if (line[0] == '.') line.erase(0, 1);
            text += line;
        }
    }
    std::string greeting;

private:
    // One line with its CR LF; "" at the end of input.
    std::string ReadRaw() {
        std::string line;
        char c;
        while (recv(Fd(), &c, 1, 0) == 1) {
            line += c;
            if (c == '\n') break;
        }
        return line;
    }
};

// Points the global log at a file of the test's directory and back.
class GlobalLogFile {
public:
    explicit GlobalLogFile(const std::string& path) : m_saved(g_zvlogGlobal.Path()) {
        fs::create_directories(fs::path(path).parent_path());
        g_zvlogGlobal.OpenFile(path.c_str());
    }
    ~GlobalLogFile() { g_zvlogGlobal.OpenFile(m_saved.c_str()); }

private:
    std::string m_saved;
};

TEST_F(ServerTest, ReadLogSendsTheTailFromAWholeLine) {
    const std::string globalPath = dir + "/log/global/vxlogfile.log";
    GlobalLogFile global(globalPath);
    WriteConfig(Section("") + "<ALERTS>\n<ALERT LOG>\nTYPE logfile\nARGS log/alerts-test.log\n</ALERT LOG>\n</ALERTS>\n");
    Reload();

    {
        rmtest::LineClient anonymous;
        ASSERT_TRUE(anonymous.Connect(port));
        anonymous.Read();
        EXPECT_EQ(anonymous.Ask("READ LOG GLOBAL"),
                  "501 Syntax error in parameters or arguments; Insufficient privileges");
    }

    Session s(port);
    // Logs not written yet are sent as empty texts.
    for (const char* request : {"READ LOG UPDATE", "READ LOG ALERTS"}) {
        ASSERT_EQ(s.Ask(request), "331 Transmitting text") << request;
        EXPECT_EQ(s.Block(), "") << request;
        EXPECT_EQ(s.Read(), "230 Transfer complete") << request;
    }
    // Words that are not log names (none reaches a path).
    struct Refusal {
        const char* request;
        const char* answer;
    };
    const Refusal refusals[] = {
        {"READ LOG", "501 Syntax error in parameters or arguments"},
        {"READ LOG ../conf/vigilox.conf", "501 Syntax error in parameters or arguments"},
        {"READ LOG /etc/passwd", "501 Syntax error in parameters or arguments"},
        {"READ LOG UPDATES", "501 Syntax error in parameters or arguments"},
    };
    for (const Refusal& r : refusals) EXPECT_EQ(s.Ask(r.request), r.answer) << r.request;

    // A file longer than the tail: the text starts at a line start inside
    // the last 256 KiB; a short one loses only its first line.
    std::string updateLog;
    for (int i = 0; updateLog.size() < 300000; ++i) updateLog += "update line " + std::to_string(i) + " of the test\n";
    Append(dir + "/log/update.log", updateLog);
    Append(dir + "/log/alerts-test.log", "first alert\n.dotted alert\nlast alert\n");
    struct Case {
        const char* request;
        std::string expected;
    };
    const Case cases[] = {
        {"READ LOG UPDATE", LogReportCommandsWithCrLf(Tail(updateLog, 262144))},
        {"READ LOG alerts", LogReportCommandsWithCrLf(".dotted alert\nlast alert\n")},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(s.Ask(c.request), "331 Transmitting text") << c.request;
        const std::string text = s.Block();
        EXPECT_EQ(s.Read(), "230 Transfer complete") << c.request;
        EXPECT_EQ(text.size(), c.expected.size()) << c.request;
        EXPECT_TRUE(text == c.expected) << c.request;
    }
    EXPECT_LT(cases[0].expected.size(), LogReportCommandsWithCrLf(updateLog).size());
    EXPECT_EQ(cases[0].expected.rfind("update line ", 0), 0u);

    // The global log: its current file, whatever the service logged into it.
    g_zvlogGlobal.Print(LOGT_INFO, "marker line of the global log");
    ASSERT_EQ(s.Ask("READ LOG GLOBAL"), "331 Transmitting text");
    const std::string text = s.Block();
    EXPECT_EQ(s.Read(), "230 Transfer complete");
    EXPECT_NE(text.find("marker line of the global log\r\n"), std::string::npos) << text;
    // Nothing logs while the session waits: the text is the file's tail.
    EXPECT_EQ(WithoutCr(text), WithoutCr(Tail(ReadAll(globalPath), 262144)));
}

class DataCollectorCommandTest : public ServerTest {
protected:
    static std::string Forms() {
        return "<ACCESS>\n<LOCKPAGE>\n<DATACOLLECTOR>\n<FORMS>\n"
               "<GUEST>\n<FIELDS>\n002 Phone Phone number\n001 name Name mandatory\n</FIELDS>\n</GUEST>\n"
               "<BROKEN>\n<FIELDS>\n001 name Name\n002 nolabel\n</FIELDS>\n</BROKEN>\n"
               "</FORMS>\n</DATACOLLECTOR>\n</LOCKPAGE>\n</ACCESS>\n";
    }
    static void AddSession(u8 fill, const char* name, const char* phone) {
        CMyHashTable fields;
        fields.Init(16, 1, ~0ull, -1);
        fields.SetText("email", "anna@example.test");
        fields.SetText("name", name);
        fields.SetText("phone", phone);
        DataCollectorStoreBase::Session session{};
        memset(session.token, fill, sizeof session.token);
        session.formName = "guest";
        session.clientAddress = 0xC0A80005;
        session.routerAddress = 0xC0A80001;
        session.fields = &fields;
        ASSERT_NE(DataCollectorStoreBase::Instance(), nullptr);
        ASSERT_TRUE(DataCollectorStoreBase::Instance()->AddSession(session));
    }
};

TEST_F(DataCollectorCommandTest, ExportListsTheFormsColumnsOrRefuses) {
    WriteConfig(Section("") + Forms());
    Reload();
    DataCollectorStore store;  // the process's store while it lives
    AddSession(0x11, "Anna", "123");
    AddSession(0x22, "Ben;Bob", "456");

    Session s(port);
    struct Refusal {
        const char* request;
        const char* answer;
    };
    const Refusal refusals[] = {
        {"DATACOLLECTOR EXPORT", "501 Syntax error in parameters or arguments"},
        {"DATACOLLECTOR EXPORT NoSuchForm", "530 nosuchform Form does not exist"},
        {"DATACOLLECTOR EXPORT guest/fields", "530 guest/fields Form does not exist"},
        {"DATACOLLECTOR EXPORT broken", "530 Configuration-error: form-field definition is invalid"},
    };
    for (const Refusal& r : refusals) EXPECT_EQ(s.Ask(r.request), r.answer) << r.request;

    ASSERT_EQ(s.Ask("DATACOLLECTOR EXPORT Guest"), "331 Transmitting text");
    const std::string text = s.Block();
    EXPECT_EQ(s.Read(), "230 Transfer complete");
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << text;
    // Columns in the order of the definitions' entry names.
    EXPECT_EQ(lines[0], "timestamp;email;email_confirmed;srcip;routerip;name;phone\r");
    EXPECT_NE(lines[1].find(";anna@example.test;0;3232235525;3232235521;Anna;123\r"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(";Ben;Bob;456\r"), std::string::npos) << lines[2];

    // A range that ends before today exports the header only.
    ASSERT_EQ(s.Ask("DATACOLLECTOR EXPORT guest start=2011-03-01 end=2011-03-01"), "331 Transmitting text");
    EXPECT_EQ(s.Block(), "timestamp;email;email_confirmed;srcip;routerip;name;phone\r\n");
    EXPECT_EQ(s.Read(), "230 Transfer complete");
}

// Files below conf/: password values ("Zq9-...") in the local overlay, and
// files that must stay out of the archive: only the configuration files the
// service reads go in.
void WriteConfFiles(const std::string& dir) {
    const std::string conf = dir + "/conf/";
    fs::create_directories(conf + "sub");
    Append(conf + "local.conf",
           "# proxy settings with passwords\r\n<PROXY>\r\n\tAUTH_PASS Zq9-Proxy\r\n\tUSE_OUTGOING_PASSIVE yes\r\n"
           "\tAUTH_USER proxyuser\r\n</PROXY>\r\nauthldapbindpassword    Zq9-Ldap bind\n  passwd Zq9-Rm");
    Append(conf + "sub/notes.txt", "Zq9-notes\n");
    Append(conf + "extra.conf", "Zq9-extra\n");
    Append(conf + "cluster.secret", "Zq9-cluster\n");
    Append(conf + "vxpasswd-new", "Zq9-passwd-new\n");
    Append(conf + "vxstore.dat", "Zq9-store\n");
    Append(conf + "vigilox_default.conf", "Zq9-default\n");
    Append(conf + "vxpasswd", "Zq9-passwd\n");
    Append(conf + "certs/extra.key", "Zq9-key\n");
    Append(dir + "/outside.txt", "Zq9-outside\n");
    fs::create_symlink(dir + "/outside.txt", conf + "linkedfile");
    fs::create_directories(dir + "/outside");
    Append(dir + "/outside/inner.txt", "Zq9-outside\n");
    fs::create_directory_symlink(dir + "/outside", conf + "linkeddir");
}

TEST_F(ServerTest, SupportArchiveHoldsConfigurationLogsAndReportWithoutSecrets) {
    GlobalLogFile global(dir + "/log/global/vxlogfile.log");
    // Through the log object: it writes at its own file position.
    // The log may start now: its first line does not come along.
    g_zvlogGlobal.Print(LOGT_INFO, "first entry of the global log");
    g_zvlogGlobal.Print(LOGT_INFO, "global log entry for support");
    Append(dir + "/log/update.log", "update head\nupdate log entry for support\n");
    // Password values in configuration files, and files that stay out.
    WriteConfFiles(dir);

    {
        Session s(port);
        EXPECT_EQ(s.Ask("SUPPORTZIP LOGS"), "501 Syntax error in parameters or arguments");
        EXPECT_EQ(s.Ask("SUPPORTZIP proxylog maillog updatelog nonsense"),
                  "501 Syntax error in parameters or arguments");
    }

    const std::string zipPath = dir + "/support.zip";
    {
        CMyStreamHandle file(CMyStream::kWriteBuffer, 0, CMyStreamHandle::kBufferSize);
        ASSERT_TRUE(CMyStream::CreateFile(&file, zipPath.c_str()));
        RemoteManagerClient client;
        client.SetLocalPort(port);
        CMyStringListT words;
        words.AddTail("updatelog");
        ASSERT_TRUE(client.SupportZip(&file, words)) << client.GetResponse().status;
        EXPECT_EQ(client.GetResponse().status, 230u);
        ASSERT_TRUE(file.Close());
    }
    // No temporary archive stays behind.
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().rfind("rm-", 0), std::string::npos) << entry.path();

    std::string listing;
    ASSERT_EQ(RunCommandOutput("unzip -Z1 " + zipPath, &listing), 0) << listing;
    EXPECT_EQ(listing, "conf/vigilox.conf\nconf/local.conf\nlog/vxlogfile.log\nlog/update.log\nreport.txt\n");

    const std::string out = dir + "/unzipped";
    std::string ignored;
    ASSERT_EQ(RunCommandOutput("unzip -q " + zipPath + " -d " + out, &ignored), 0);
    std::string found;
    RunCommandOutput("grep -rl 'Zq9-' " + out, &found);
    EXPECT_EQ(found, "") << "password values in the archive";
    const std::string extra = ReadAll(out + "/conf/local.conf");
    EXPECT_EQ(extra, "# proxy settings with passwords\r\n<PROXY>\r\n\tAUTH_PASS ********\r\n"
                     "\tUSE_OUTGOING_PASSIVE yes\r\n\tAUTH_USER proxyuser\r\n</PROXY>\r\n"
                     "authldapbindpassword    ********\n  passwd ********");
    EXPECT_NE(ReadAll(out + "/log/vxlogfile.log").find("global log entry for support"), std::string::npos)
        << ReadAll(out + "/log/vxlogfile.log") << "\n" << listing;
    EXPECT_EQ(ReadAll(out + "/log/update.log"), "update log entry for support\n");
    const std::string report = ReadAll(out + "/report.txt");
    EXPECT_EQ(report.rfind("ZORVEK Kestrane report\r\n=====================\r\n\r\nSystem information\r\n", 0), 0u)
        << report;
    for (const char* line : {"\r\nOperating system: ", "\r\nHostname: ", "\r\nProxy executable: ",
                             "\r\nVersion information\r\n-------------------\r\nProxy: ", "\r\nZvQ7: ", "\r\nVDB: ",
                             "\r\nAntispam: ", "\r\nSDB: ", "\r\nUDB: "})
        EXPECT_NE(report.find(line), std::string::npos) << line;
    // The client announced no version.
    EXPECT_EQ(report.find("Quillmere"), std::string::npos);
}

// Lines of configuration files as the support archive carries them.
TEST(ConfigRedactionTest, PasswordValuesAreReplacedAndTheRestKept) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"AUTH_PASS secret\n", "AUTH_PASS ********\n"},
        {"\t\tauthldapbindpassword two words\r\n", "\t\tauthldapbindpassword ********\r\n"},
        {"anonymous_password anonymous@example.test", "anonymous_password ********"},
        {"passwd x", "passwd ********"},
        {"USE_OUTGOING_PASSIVE yes\n", "USE_OUTGOING_PASSIVE yes\n"},
        {"AUTH_PASS\n", "AUTH_PASS\n"},
        {"# password secret\n", "# password secret\n"},
        {"<password>\n000 secret\n</password>\n", "<password>\n000 secret\n</password>\n"},
        {"passwords x\n", "passwords ********\n"},
        {"\tcluster_secret abc\n", "\tcluster_secret ********\n"},
        {"", ""},
    };
    for (const Case& c : cases) {
        CMyStreamBuf in(0, CMyStreamBuf::kUnlimited, CMyStream::kReadBuffer, 4096, 0);
        in.Write(c.in, static_cast<u32>(strlen(c.in)));
        in.Seek(0, 0);
        CMyStreamBuf out(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
        ASSERT_TRUE(CopyRedactedConfig(&in, &out)) << c.in;
        out.Seek(0, 0);
        std::string text(static_cast<size_t>(out.GetSize()), '\0');
        if (!text.empty()) out.Read(text.data(), static_cast<u32>(text.size()));
        EXPECT_EQ(text, c.out) << "input \"" << c.in << "\"";
    }
}

}  // namespace

namespace {

// A loopback peer owned by another user proves nothing: the exports and the
// support archive are closed to it.
TEST_F(ServerTest, LoopbackPeerOfAnotherUserGetsNoExportOrArchive) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    const std::string script =
        "import socket,sys\n"
        "s=socket.create_connection(('127.0.0.1'," + std::to_string(port) + "))\n"
        "f=s.makefile('rb')\n"
        "print(f.readline().decode().strip())\n"
        "for line in ['SUPPORTZIP','REPORT EXPORT http','REPORT IMPORT','DATACOLLECTOR EXPORT guest',"
        "'READ LOG GLOBAL']:\n"
        "    s.sendall((line+'\\r\\n').encode())\n"
        "    print(f.readline().decode().strip())\n";
    const std::string path = dir + "/peer.py";
    Append(path, script);
    std::string out;
    ASSERT_EQ(RunCommandOutput("setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 - < " + path, &out), 0)
        << out;
    const std::string refused = "501 Syntax error in parameters or arguments; Insufficient privileges\n";
    EXPECT_EQ(out, "220 ZORVEK Kestrane Remote-Manager for localhost\n" + refused + refused + refused + refused + refused);
}

}  // namespace
