// The listener's test of what an HTTP client sent so far: a request waits
// for the end of its header, anything else is handed on at once.

#include <gtest/gtest.h>

#include <string>

#include "webproxy/HttpConnectionSetup.h"

namespace {

TEST(HttpRequestHeaderReady, WaitsForTheHeaderEndOfARequestOnly) {
    const struct {
        std::string bytes;
        bool ready;
    } cases[] = {
        {"G", false},
        {"GET http://10.77.0.2/files/hello HTTP/1.1", false},
        {"GET http://10.77.0.2/files/hello HTTP/1.1\r\n", false},
        {"GET http://10.77.0.2/files/hello HTTP/1.1\r\nHost: 10.77.0.2\r\n", false},
        {"GET http://10.77.0.2/files/hello HTTP/1.1\r\nHost: 10.77.0.2\r\n\r", false},
        {"GET http://10.77.0.2/files/hello HTTP/1.1\r\nHost: 10.77.0.2\r\n\r\n", true},
        {"GET http://10.77.0.2/files/hello HTTP/1.1\r\n\r\n", true},
        {"GET / HTTP/1.0\n\n", true},
        {"GET / HTTP/1.0\nHost: a\n\n", true},
        {"POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel", true},
        {"CONNECT 10.77.0.2:443 HTTP/1.1\r\nHost: 10.77.0.2:443\r\n", false},
        // No request line: the session decides at once.
        {"$ISAINFO frontend\r\n", true},
        {"GET /\r\n", true},
        {std::string("\x16\x03\x01\x02\x00", 5), true},
        {std::string("GET /\x01", 6), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HttpRequestHeaderReady(reinterpret_cast<const u8*>(c.bytes.data()), static_cast<u32>(c.bytes.size())),
                  c.ready)
            << c.bytes;
    }
}

}  // namespace
