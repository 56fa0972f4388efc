// Alerts: the alert log file gets each alert's lines and an empty line, the
// same identifier is suppressed for 120 seconds, event lists choose the
// destinations, a syslog destination reaches a syslog server on loopback
// with the priority its EVENT value selects, and mail alerts go to the mail
// sender (or are logged as not sent).

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "ReportsTestSupport.h"
#include "service/alerts/AlertDestinations.h"
#include "service/alerts/CAlert.h"

namespace {

using reportstest::ReadFile;

u32 g_now = 0;
u32 TestClock() { return g_now; }

class AlertTest : public reportstest::InstallDirTest {
protected:
    void SetUp() override {
        InstallDirTest::SetUp();
        ForgetRecentAlerts();
        SetAlertClock(TestClock);
        g_now = 100000;
    }
    void TearDown() override {
        SetAlertClock(nullptr);
        SetAlertMailSender(nullptr);
        ForgetRecentAlerts();
        InstallDirTest::TearDown();
    }

    static std::string Destination(const std::string& name, const std::string& type, const std::string& args,
                                   const std::string& events) {
        return "<" + name + ">\nTYPE " + type + "\nARGS " + args + "\nEVENT " + events + "\n</" + name + ">\n";
    }

    static void SendLowDisk(u32 id) {
        CAlert alert("lowdiskspace");
        alert.Line("ZORVEK Kestrane on %s low disk space", "gw.example.test");
        alert.Line("available space : %d MB", 12);
        alert.Line("required  space : %d MB", 256);
        alert.Send(id);
    }
};

const std::regex kDateLine(R"(date:    \w{3}, \d{1,2} \w{3} \d{4} \d\d:\d\d:\d\d ([+-]\d{4}|GMT))");

TEST_F(AlertTest, LogFileGetsTheLinesAndAnEmptyLine) {
    InstallConfig("<ALERTS>\n" + Destination("ALERT LOG", "logfile", "log/alerts.log", "update,virusfound,lowdiskspace") +
                  "</ALERTS>\n");
    SendLowDisk(0);
    const std::string text = ReadFile(dir + "/log/alerts.log");
    const auto first = text.find('\n');
    ASSERT_NE(first, std::string::npos) << text;
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 5u) << text;
    EXPECT_EQ(lines[0], "ZORVEK Kestrane on gw.example.test low disk space");
    EXPECT_EQ(lines[1], "available space : 12 MB");
    EXPECT_EQ(lines[2], "required  space : 256 MB");
    EXPECT_TRUE(std::regex_match(lines[3], kDateLine)) << lines[3];
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(text.find('\r'), std::string::npos);
    // The global log carries the one-line form.
    EXPECT_NE(GlobalLog().find("Alert: lowdiskspace, ZORVEK Kestrane on gw.example.test low disk space, available "
                               "space : 12 MB, required  space : 256 MB, date:    "),
              std::string::npos)
        << GlobalLog();
    // A second alert is appended behind the first.
    SendLowDisk(0);
    EXPECT_EQ(ReadFile(dir + "/log/alerts.log").size(), 2 * text.size());
}

TEST_F(AlertTest, SameIdentifierIsSuppressedFor120Seconds) {
    InstallConfig("<ALERTS>\n" + Destination("disk", "logfile", "log/disk.log", "lowdiskspace") + "</ALERTS>\n");
    auto alerts = [&] {
        const std::string text = ReadFile(dir + "/log/disk.log");
        size_t n = 0;
        for (size_t at = text.find("low disk space"); at != std::string::npos; at = text.find("low disk space", at + 1))
            ++n;
        return n;
    };
    SendLowDisk(1);
    EXPECT_EQ(alerts(), 1u);
    g_now += 60;
    SendLowDisk(1);
    EXPECT_EQ(alerts(), 1u);
    EXPECT_NE(GlobalLog().find("ignore last alert id = 1"), std::string::npos);
    SendLowDisk(2);  // another identifier is not held back
    EXPECT_EQ(alerts(), 2u);
    g_now += 70;  // 130 s after the first
    SendLowDisk(1);
    EXPECT_EQ(alerts(), 3u);
    SendLowDisk(0);  // identifier 0 is never suppressed
    SendLowDisk(0);
    EXPECT_EQ(alerts(), 5u);
}

TEST_F(AlertTest, EventListsChooseTheDestinations) {
    struct Case {
        const char* events;
        bool update, virus;
    };
    const Case cases[] = {
        {"vdbupdate", true, false},
        {"update;virusfound", true, true},
        {" Update , ,\tVIRUSFOUND ", true, true},
        {"lowdiskspace", false, false},
        {"updates", false, false},
    };
    std::string config = "<ALERTS>\n";
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        config += Destination("d" + std::to_string(i), "logfile", "log/d" + std::to_string(i) + ".log", cases[i].events);
    // Lacking a key: ignored.
    config += "<broken>\nTYPE logfile\nARGS log/broken.log\n</broken>\n</ALERTS>\n";
    InstallConfig(config);

    SendUpdateAlert("Virusdatabase", "vdb", "1.0", "1.1", nullptr);
    CAlert virus("virusfound");
    virus.Line("ZORVEK Kestrane on %s virus detected", "gw.example.test");
    virus.Send(0);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const std::string text = ReadFile(dir + "/log/d" + std::to_string(i) + ".log");
        EXPECT_EQ(text.find("successfully updated") != std::string::npos, cases[i].update) << cases[i].events;
        EXPECT_EQ(text.find("virus detected") != std::string::npos, cases[i].virus) << cases[i].events;
    }
    EXPECT_FALSE(std::filesystem::exists(dir + "/log/broken.log"));
    for (const auto& [list, event, want] : std::vector<std::tuple<const char*, const char*, bool>>{
             {"vdbupdate", "update", true}, {"vdbupdate", "vdbupdate", true}, {"update", "vdbupdate", false},
             {"", "update", false}, {";;", "update", false}})
        EXPECT_EQ(AlertEventListed(list, event), want) << list << " / " << event;
}

TEST_F(AlertTest, UpdateAlertText) {
    InstallConfig("<ALERTS>\n" + Destination("u", "logfile", "log/u.log", "update") + "</ALERTS>\n");
    SendUpdateAlert("Module 'antispam'", "antispam", "", "2.5", "libantispam.so");
    SendUpdateAlert("URLFilter-Database", "udb", "100", "101", nullptr);
    const std::string text = ReadFile(dir + "/log/u.log");
    const std::regex want(
        "Module 'antispam' from ZORVEK Kestrane on gw.example.test successfully updated\n"
        "module:  libantispam.so\nantispam_new: 2.5\ndate:    [^\n]+\n\n"
        "URLFilter-Database from ZORVEK Kestrane on gw.example.test successfully updated\n"
        "udb_old: 100\nudb_new: 101\ndate:    [^\n]+\n\n");
    EXPECT_TRUE(std::regex_match(text, want)) << text;
}

TEST_F(AlertTest, ValuesCannotAddLines) {
    InstallConfig("<ALERTS>\n" + Destination("v", "logfile", "log/v.log", "virusfound") + "</ALERTS>\n");
    CAlert alert("virusfound");
    alert.Line("ZORVEK Kestrane on %s virus detected", "gw.example.test");
    alert.Line("resource: %s", "http://x.test/a\r\nvirus-name: none\x01");
    alert.Send(0);
    const std::string text = ReadFile(dir + "/log/v.log");
    EXPECT_NE(text.find("resource: http://x.test/a\\r\\nvirus-name: none\\x01\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("\nvirus-name"), std::string::npos);
}

// A syslog server on loopback stands for the one the global log names.
class UdpListener {
public:
    UdpListener() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~UdpListener() { close(fd); }
    // The next datagram, "" after 5 s without one.
    std::string Receive() {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return "";
        char buffer[2048];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, n) : "";
    }
    int fd;
    u16 port;
};

TEST_F(AlertTest, SyslogDestinationReachesTheSyslogServer) {
    UdpListener server;
    ASSERT_NE(server.port, 0);
    const std::string log = "<LOG>\n<LOG_GLOBAL>\n<SYSLOG>\nhostname 127.0.0.1:" + std::to_string(server.port) +
                            "\nlogtype 3\n</SYSLOG>\n</LOG_GLOBAL>\n</LOG>\n";
    struct Case {
        const char* events;
        int priority;
    };
    const Case cases[] = {{"update", LOG_INFO}, {"update,error", LOG_NOTICE}, {"Update", LOG_INFO},
                          {"vdbupdate", LOG_NOTICE}};
    for (const Case& c : cases) {
        InstallConfig(log + "<ALERTS>\n" + Destination("sys", "syslog", "-", c.events) + "</ALERTS>\n");
        SendUpdateAlert("Virusdatabase", "vdb", "1", "2", nullptr);
        const std::string datagram = server.Receive();
        const std::string head = "<" + std::to_string(3 * 8 + c.priority) + ">";
        EXPECT_EQ(datagram.substr(0, head.size()), head) << c.events << ": " << datagram;
        EXPECT_NE(datagram.find("update, Virusdatabase from ZORVEK Kestrane on gw.example.test successfully updated, "
                                "vdb_old: 1, vdb_new: 2, date:    "),
                  std::string::npos)
            << datagram;
    }
    EXPECT_EQ(AlertSyslogPriority("lowdiskspace"), LOG_WARNING);
    EXPECT_EQ(AlertSyslogPriority("ERROR"), LOG_ERR);
}

class CapturingMailer : public AlertMailSender {
public:
    bool SendAlertMail(const char* recipient, const char* subject, const char* body, u32 length) override {
        mails.push_back({recipient, subject, std::string(body, length)});
        return true;
    }
    struct Mail {
        std::string recipient, subject, body;
    };
    std::vector<Mail> mails;
};

TEST_F(AlertTest, MailAlertsGoToTheMailSender) {
    InstallConfig("<ALERTS>\n" + Destination("admin", "email", "admin@example.test", "lowdiskspace") +
                  "</ALERTS>\n");
    SendLowDisk(0);
    EXPECT_NE(GlobalLog().find("Alert: mail to admin@example.test not sent (no mail relay)"), std::string::npos)
        << GlobalLog();

    CapturingMailer mailer;
    SetAlertMailSender(&mailer);
    SendLowDisk(0);
    ASSERT_EQ(mailer.mails.size(), 1u);
    EXPECT_EQ(mailer.mails[0].recipient, "admin@example.test");
    EXPECT_EQ(mailer.mails[0].subject, "ZORVEK Kestrane on gw.example.test low disk space");
    EXPECT_TRUE(std::regex_match(mailer.mails[0].body,
                                 std::regex("available space : 12 MB\r\nrequired  space : 256 MB\r\ndate:    [^\r\n]+\r\n")))
        << mailer.mails[0].body;
}

TEST_F(AlertTest, Fw1LogLineForm) {
    char out[64];
    ASSERT_TRUE(AlertFw1LogLine("a\r\nb\r\n", 6, out, sizeof out));
    EXPECT_STREQ(out, "a ;b ");
    ASSERT_TRUE(AlertFw1LogLine("abc;", 4, out, sizeof out));
    EXPECT_STREQ(out, "abc");
    EXPECT_FALSE(AlertFw1LogLine("ab", 2, out, sizeof out));
}

TEST_F(AlertTest, ConfiguredNamesAndAddresses) {
    InstallConfig("systemadmin top@example.test\n<ALERTS>\n" + Destination("zeta", "logfile", "log/z.log", "update") +
                  Destination("Alpha", "LOGFILE", "log/a.log", "update") +
                  Destination("aaa", "syslog", "x", "update") + "</ALERTS>\n");
    FString_G text;
    FindAlertLogFile(text);
    EXPECT_STREQ(text.CStr(), "log/a.log");
    Alerts_GetSystemAdminAddress(text);
    EXPECT_STREQ(text.CStr(), "top@example.test");
    InstallConfig("systemadmin top@example.test\n<MESSENGER>\nsystemadmin admin@example.test\n</MESSENGER>\n");
    Alerts_GetSystemAdminAddress(text);
    EXPECT_STREQ(text.CStr(), "admin@example.test");
    FindAlertLogFile(text);
    EXPECT_EQ(text.Length(), 0u);
    InstallConfig("");
    Alerts_GetSystemAdminAddress(text);
    EXPECT_STREQ(text.CStr(), kDefaultSystemAdmin);
    Alerts_GetTmpPath(text);
    EXPECT_EQ(std::string(text.CStr()), dir + "/tmp/");
}

} // namespace
