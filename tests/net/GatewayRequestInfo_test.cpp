// The request description: a fresh record and the file name of its path.

#include "net/httpproto/GatewayRequestInfo.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(GatewayRequestInfo, StartsEmptyWithAbsentLength) {
    GatewayRequestInfo r;
    EXPECT_EQ(r.method, 0u);
    EXPECT_EQ(r.port, 0u);
    EXPECT_EQ(r.headers.contentLength, HttpHeaderFields::kAbsent);
    FString out;
    r.headers.Write(out);
    EXPECT_EQ(out.Length(), 0u);
}

TEST(GatewayRequestInfo, UrlFileName) {
    struct Case {
        const char* path;
        const char* name;
    };
    const Case cases[] = {
        {"/dir/file.zip", "file.zip"},
        {"/dir/file.zip?x=/a/b", "file.zip"},
        {"/dir/", ""},
        {"file", "file"},
        {"/?q=1", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        GatewayRequestInfo r;
        r.path.AssignCStr(c.path);
        FString out;
        out.AssignCStr("stale");
        r.GetUrlFileName(out);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Data()), out.Length()), c.name) << c.path;
    }
}

}  // namespace
