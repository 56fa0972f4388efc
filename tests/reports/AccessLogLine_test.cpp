// The access-log line of a request: its parts for generated answers, denials
// and server traffic, the escaping of outside texts and the masking of URL
// passwords, and where WriteAccessLogLine sends the line and the event.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "net/httpproto/ConnectionInfo.h"
#include "RingStore.h"
#include "service/log/FZvLogD.h"
#include "service/reporting/RequestLogRecord.h"

namespace {

using namespace ReportEvents;

std::string Line(RequestLogRecord& record) {
    FString_G out;
    record.FormatAccessLogLine(out);
    return std::string(out.CStr(), out.Length());
}

class AccessLogLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        connection.clientAddress.SetIPv4(0xC0A80005, 40000);  // 192.168.0.5
        record.sessionName.SetCStr("tcp_server_http_8080_127.0.0.1");
        record.clientProtocol = kLogProtoHttp;
        record.requestLine.SetCStr("GET http://www.example.com/ HTTP/1.1");
        record.statusLine.SetCStr("200 OK");
    }
    ConnectionInfo connection;
    RequestLogRecord record{&connection, 0};
};

TEST_F(AccessLogLineTest, GeneratedAnswerHasNoServerPart) {
    record.SetResultText("");
    record.clientReceivedEnd = 120;
    record.clientSentEnd = 800;
    EXPECT_EQ(Line(record),
              "tcp_server_http_8080_127.0.0.1[proxy] http 192.168.0.5 -=>\"-\" ALLOW(-) "
              "\"GET http://www.example.com/ HTTP/1.1\" \"200 OK\" 120 800 \"OK\" generated_message");
}

TEST_F(AccessLogLineTest, TableOfVerdictModeAndOrigin) {
    struct Case {
        const char* name;
        void (*set)(RequestLogRecord&, ConnectionInfo&);
        const char* want;  // the part after the session name
    };
    const Case cases[] = {
        {"denied with empty reason", [](RequestLogRecord& r, ConnectionInfo&) { r.SetDenyReason(""); },
         "[proxy] http 192.168.0.5 -=>\"-\" DENY() \"GET http://www.example.com/ HTTP/1.1\" \"200 OK\" 0 0 \"OK\" "
         "generated_message"},
        {"allow details, user and set, local store",
         [](RequestLogRecord& r, ConnectionInfo&) {
             r.AddExceptionNote("tan");
             r.AddExceptionNote("whitelist");
             r.SetUserAndPermissionSet("alice", "staff");
             r.origin = kOriginLocalStore;
         },
         "[proxy] http 192.168.0.5 alice=>\"staff\" ALLOW(-;tan; whitelist) \"GET http://www.example.com/ HTTP/1.1\" "
         "\"200 OK\" 0 0 \"OK\" local_store"},
        {"transparent mode with policy and second address",
         [](RequestLogRecord&, ConnectionInfo& c) {
             c.modeName.SetCStr("isa-tproxy");
             c.policyName.SetCStr("web");
             c.clientSecondIPv4 = 0x0A010203;
         },
         "[isa-tproxy:web] http 192.168.0.5|10.1.2.3 -=>\"-\" ALLOW(-) \"GET http://www.example.com/ HTTP/1.1\" "
         "\"200 OK\" 0 0 \"OK\" unknown"},
        {"tunnel the client closed early",
         [](RequestLogRecord& r, ConnectionInfo& c) {
             c.serverAddress.SetIPv4(0x0A000001, 443);
             r.clientProtocol = kLogProtoTcpTunnel;
             r.serverProtocol = kLogProtoTcpTunnel;
             r.serverSentEnd = 300;
             r.serverReceivedStart = 100;
             r.serverReceivedEnd = 4100;
             r.requestStatus = kRequestClientAborted;
         },
         "[proxy] tcptunnel 192.168.0.5 -=>\"-\" ALLOW(-) \"GET http://www.example.com/ HTTP/1.1\" \"200 OK\" 0 0 "
         "\"OK\" server (tcptunnel 10.0.0.1:443 300 4000) client_aborted"},
        {"invalid end state",
         [](RequestLogRecord& r, ConnectionInfo& c) {
             c.serverAddress.SetIPv4(0x0A000001, 80);
             r.serverProtocol = kLogProtoHttp;
             r.serverSentEnd = 1;
             r.requestStatus = 9;
         },
         "[proxy] http 192.168.0.5 -=>\"-\" ALLOW(-) \"GET http://www.example.com/ HTTP/1.1\" \"200 OK\" 0 0 \"OK\" "
         "server (http 10.0.0.1:80 1 0) requeststatus_is_invalid"},
    };
    for (const Case& c : cases) {
        ConnectionInfo info;
        info.clientAddress.SetIPv4(0xC0A80005, 40000);
        RequestLogRecord r(&info, 0);
        r.sessionName.SetCStr("s");
        r.clientProtocol = kLogProtoHttp;
        r.requestLine.SetCStr("GET http://www.example.com/ HTTP/1.1");
        r.statusLine.SetCStr("200 OK");
        c.set(r, info);
        EXPECT_EQ(Line(r), std::string("s") + c.want) << c.name;
    }
}

// Outside texts cannot start a line of their own, and no URL password
// reaches the log.
TEST_F(AccessLogLineTest, OutsideTextsAreEscapedAndUrlPasswordsMasked) {
    record.requestLine.SetCStr("GET ftp://bob:s3cret@files.example.com/a@b HTTP/1.1\r\nX: y");
    record.SetUserAndPermissionSet("eve\nDENY", "set\x01");
    record.SetDenyReason("bad\tthing");
    const std::string line = Line(record);
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    EXPECT_NE(line.find("\"GET ftp://****@files.example.com/a@b HTTP/1.1\\r\\nX: y\""), std::string::npos) << line;
    EXPECT_NE(line.find(" eve\\nDENY=>\"set\\x01\" DENY(bad\\tthing) "), std::string::npos) << line;
}

class AccessLogWriteTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/accesslog_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        for (FZvLogD* log : {&g_zvlogProxy, &g_zvlogWebApi}) {
            const std::string path = dir + (log == &g_zvlogProxy ? "/proxy.log" : "/webapi.log");
            log->Setup(0xFFFFFFFF, 0, path.c_str(), 1 << 20, nullptr, nullptr, 0, nullptr, nullptr, 2000, 10000);
        }
        RegisterConsumer(&store->Ring().commit, &consumer);
        connection.clientAddress.SetIPv4(0x7F000001, 40000);
    }
    void TearDown() override {
        g_zvlogProxy.CloseFile();
        g_zvlogWebApi.CloseFile();
        std::filesystem::remove_all(dir);
    }
    std::string Read(const char* name) {
        std::ifstream in(dir + "/" + name);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    int Events() {
        int n = 0;
        while (TakeEvent(&store->Ring(), &consumer, 0) != nullptr) ++n;
        return n;
    }

    std::string dir;
    std::unique_ptr<RingStore> store = std::make_unique<RingStore>();
    Consumer consumer;
    ConnectionInfo connection;
};

// Two requests on one connection: two lines, the second counting from the
// end of the first; each makes one event.
TEST_F(AccessLogWriteTest, ProxyLinesGoToTheProxyLogWithOneEventEach) {
    RequestLogRecord record(&connection, 0);
    record.sessionName.SetCStr("first");
    for (u64 end : {100, 250}) {
        record.clientProtocol = kLogProtoHttp;
        record.requestLine.SetCStr("GET / HTTP/1.1");
        record.ClientCountersAtEnd(end, end * 2);
        record.WriteAccessLogLine();
        EXPECT_FALSE(record.IsRecording());
    }
    record.WriteAccessLogLine();  // nothing recorded: no line, no event
    const std::string log = Read("proxy.log");
    EXPECT_NE(log.find("\"GET / HTTP/1.1\" \"\" 100 200 \"OK\" unknown"), std::string::npos) << log;
    EXPECT_NE(log.find("\"GET / HTTP/1.1\" \"\" 150 300 \"OK\" unknown"), std::string::npos) << log;
    EXPECT_EQ(Events(), 2);
    EXPECT_EQ(Read("webapi.log").find("GET"), std::string::npos);
}

TEST_F(AccessLogWriteTest, WebApiLinesGoToTheWebApiLogWithoutEvent) {
    RequestLogRecord record(&connection, 1);
    record.clientProtocol = kLogProtoHttp;
    record.requestLine.SetCStr("GET /api HTTP/1.1");
    record.WriteAccessLogLine();
    EXPECT_NE(Read("webapi.log").find("\"GET /api HTTP/1.1\""), std::string::npos);
    EXPECT_EQ(Read("proxy.log").find("GET"), std::string::npos);
    EXPECT_EQ(Events(), 0);
}

}  // namespace
