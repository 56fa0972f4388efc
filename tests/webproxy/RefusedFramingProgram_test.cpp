// Requests whose body framing the proxy refuses, against the shipped service
// program in a network namespace of its own with an origin that reports
// every request line it reads (tests/peers/tally_origin.py): the client gets
// its 400 and the origin never sees the refused head. Before, a transfer
// coding other than chunked was found only while the body was relayed, after
// the head had gone to the origin.

#include "ProxyWithOrigin.h"

namespace {

int FramingStatusOf(const std::string& text) {
    if (text.compare(0, 5, "HTTP/") != 0 || text.size() < 12) return 0;
    return atoi(text.c_str() + 9);
}

TEST(RefusedFramingProgram, RefusedHeadNeverReachesTheOrigin) {
    ProxyWithOrigin proxy("");
    ::Start(&proxy.program, {"-run"}, "/", false, [] { LoopbackNamespace(false); });
    ASSERT_TRUE(proxy.program.WaitFor("Service HTTP listening on 0.0.0.0:8080")) << proxy.program.text;
    StartInNamespaceOf(&proxy.origin, proxy.program.pid,
                       {"python3", std::string(VxSourceDir()) + "/tests/peers/tally_origin.py", "127.0.0.1",
                        std::to_string(kOriginPort)});
    ASSERT_TRUE(proxy.origin.WaitFor("listening", 30)) << proxy.origin.text;

    const std::string target = proxy.Url("/refused");
    struct Row {
        const char* what;
        const char* head;  // the header lines after Host, each ending in CRLF
        const char* body;
    } rows[] = {
        {"unknown coding", "Transfer-Encoding: xchunked\r\n", "5\r\nhello\r\n0\r\n\r\n"},
        {"unknown coding, 100-continue", "Transfer-Encoding: xchunked\r\nExpect: 100-continue\r\n", ""},
        {"gzip alone", "Transfer-Encoding: gzip\r\n", "hello"},
        {"gzip with a length", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "hello"},
        {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n", "5\r\nhello\r\n0\r\n\r\n"},
        {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"},
        {"length and chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"},
        {"two lengths", "Content-Length: 5\r\nContent-Length: 6\r\n", "hello!"},
        {"two codings", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"},
    };
    for (const Row& row : rows) {
        for (const char* method : {"POST", "GET"}) {
            const std::string request = std::string(method) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                        std::to_string(kOriginPort) + "\r\n" + row.head + "\r\n" + row.body;
            const std::string answer = proxy.Raw(request);
            EXPECT_EQ(FramingStatusOf(answer), 400) << row.what << " " << method << ": " << answer.substr(0, 200);
        }
    }
    // An allowed body on the same origin is relayed: the origin is there and
    // reports what it reads.
    const std::string ok = proxy.Raw("POST " + proxy.Url("/ok") + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                     std::to_string(kOriginPort) +
                                     "\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(FramingStatusOf(ok), 200) << ok.substr(0, 200);
    ASSERT_TRUE(proxy.origin.WaitFor("request POST /ok")) << proxy.origin.text;
    // What the origin printed is collected for two more seconds.
    proxy.origin.WaitForCount("/refused", 1, 2);
    EXPECT_EQ(proxy.origin.Occurrences("/refused"), 0u) << proxy.origin.text;
    EXPECT_EQ(proxy.origin.Occurrences("connection from"), 1u) << proxy.origin.text;
}

}  // namespace
