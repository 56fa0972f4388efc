// Outside text for log lines: control bytes escaped, URL user information
// masked, everything else kept.

#include <string>

#include <gtest/gtest.h>

#include "net/httpproto/LogSafeText.h"

namespace {

TEST(LogSafeTextTest, EscapesControlsAndMasksUrlUserInfo) {
    struct Case {
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1", "GET / HTTP/1.1"},
        {"a\r\nb\tc\x01\x7f", "a\\r\\nb\\tc\\x01\\x7F"},
        {"GET http://user:pw@host:8080/x HTTP/1.1", "GET http://****@host:8080/x HTTP/1.1"},
        {"GET http://user@host/", "GET http://****@host/"},
        // Only the authority's last "@" ends the user information; an "@"
        // in the path stays.
        {"http://a@b@host/p@q", "http://****@host/p@q"},
        {"http://host/p@q?x=a@b", "http://host/p@q?x=a@b"},
        {"ftp://u:p@one/ and https://v:q@two/", "ftp://****@one/ and https://****@two/"},
        {"http://u:p\n@host/", "http://u:p\\n@host/"},
        {"trailing ://", "trailing ://"},
        {"a:b::c:/ :/x", "a:b::c:/ :/x"},
        {"long plain run\x1bthen more:\x7f", "long plain run\\x1Bthen more:\\x7F"},
        {"x://", "x://"},
    };
    for (const Case& c : cases) {
        FString_G out;
        AppendLogSafeCStr(out, c.in);
        EXPECT_EQ(std::string(out.CStr(), out.Length()), c.want) << "input: " << c.in;
    }
    // Zero bytes inside a counted text are escaped too.
    FString_G out;
    AppendLogSafeText(out, "a\0b", 3);
    EXPECT_EQ(std::string(out.CStr(), out.Length()), "a\\x00b");
}

}  // namespace
