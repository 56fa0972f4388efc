// The service program with a stand-in decision that answers a fixed page,
// run as "vigilox_l64 -run" in a network namespace of its own: pipelined
// requests on one connection are both answered, each leaves an access-log
// line and an HTTP event in reportstore.sqlite3, and receive time-outs end
// connections with a reset.

#include <errno.h>

#include "ClientReads.h"
#include "ProgramFiles.h"
#include "support/ServiceProgram.h"

namespace {

const bool g_programSet = (g_program = VX_FIXEDPAGE_PROGRAM, true);

using webproxytest::FindAndRead;
using webproxytest::ReadToEnd;
using webproxytest::Sql;

TEST(FixedPageProgram, ServesPipelinedRequestsWithLogLinesReportEventsAndTimeOuts) {
    InstallTree tree;
    InstallTree::WriteText(tree.dir.path / "conf" / "local.conf",
                           "hostname gw.example.test\n<REPORTS>\nenable yes\n</REPORTS>\n"
                           "<HTTP_PROXY>\nprotoDetect_Timeout 500\nsessionIdle_Timeout 700\n</HTTP_PROXY>\n");
    Child c;
    Start(&c, {"-run"}, "/", false, [] { LoopbackNamespace(false); });
    ASSERT_TRUE(c.WaitFor("Service HTTP listening on 0.0.0.0:8080")) << c.text;
    InNamespaceOf(c.pid, [&] {
        const int fd = ConnectLoopback(8080);
        ASSERT_GE(fd, 0);
        timeval tv = {30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const std::string requests =
            "GET http://www.example.test/one HTTP/1.1\r\nHost: www.example.test\r\n\r\n"
            "GET http://www.example.test/two HTTP/1.1\r\nHost: www.example.test\r\n\r\n";
        ASSERT_EQ(send(fd, requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
        // Both answers arrive; then the idle connection gets its reset.
        const auto start = std::chrono::steady_clock::now();
        int error = -1;
        const std::string answers = ReadToEnd(fd, &error);
        EXPECT_EQ(error, ECONNRESET);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        size_t pages = 0;
        for (size_t at = answers.find("fixed page\n"); at != std::string::npos; at = answers.find("fixed page\n", at + 1))
            ++pages;
        EXPECT_EQ(pages, 2u) << answers;
        close(fd);
        // A client that never sends a request gets its reset too.
        const int silent = ConnectLoopback(8080);
        ASSERT_GE(silent, 0);
        setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        EXPECT_EQ(ReadToEnd(silent, &error), "");
        EXPECT_EQ(error, ECONNRESET);
        close(silent);
    });
    kill(c.pid, SIGTERM);
    const int status = c.WaitExit();
    ASSERT_TRUE(WIFEXITED(status)) << c.text;
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.text;

    const std::string log = FindAndRead(tree.dir.path / "log", "proxy.log");
    for (const char* path : {"one", "two"}) {
        const std::string line = std::string("tcp_server_http_8080_127.0.0.1[proxy] http 127.0.0.1 -=>\"-\" ALLOW(-) "
                                             "\"GET http://www.example.test/") +
                                 path + " HTTP/1.1\" \"200 OK\" 68 76 \"fixed page\" generated_message";
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    const fs::path db = tree.dir.path / "store" / "reportstore.sqlite3";
    EXPECT_EQ(Sql(db, "select sum(num), count(distinct SourceIP) from HTTP"), "2|1\n");
}

}  // namespace
