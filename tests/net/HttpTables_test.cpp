// The HTTP method, protocol and header tables and the HTML escapers.

#include "net/httpproto/HttpTables.h"

#include <gtest/gtest.h>

#include <string>

#include "net/httpproto/HtmlEscapers.h"
#include "support/HttpHeaderNames.h"

namespace {

// Checks the lookup tables row by row and the HTML escapers by exact output. The lookups turn a
// text into a row number that also indexes the matching table, so constants, table order and the
// separate list of header names have to stay in step. The escapers and the link check rewrite the
// string they are given, so each case works on fresh copies.
std::string TableStr(const FString& s) { return std::string(reinterpret_cast<const char*>(s.Data()), s.Length()); }

TEST(HttpTables, MethodLookupUpperCasesAndRefusesUnknown) {
    struct Case {
        const char* in;
        u32 row;
    };
    // The whole word has to match, so "GETX" is not GET. The text "UNKNOWN" gives the same row as
    // a method that is not listed, and so does an empty one.
    const Case cases[] = {
        {"get", kHttpGet},         {"Post", kHttpPost},          {"CONNECT", kHttpConnect},
        {"checkurl", kHttpCheckUrl}, {"UNKNOWN", kHttpMethodUnknown}, {"PATCH", kHttpMethodUnknown},
        {"GETX", kHttpMethodUnknown}, {"", kHttpMethodUnknown},
    };
    for (const Case& c : cases) {
        FString m;
        m.AssignCStr(c.in);
        EXPECT_EQ(LookupHttpMethod(m), c.row) << c.in;
    }
    EXPECT_EQ(TableStr(g_httpMethodTable[kHttpPropfind]), "PROPFIND");
}

TEST(HttpTables, ProtocolLookupLowerCasesAndRefusesUnknown) {
    struct Case {
        const char* in;
        u32 row;
    };
    const Case cases[] = {
        {"FTP", kProtoFtp}, {"http", kProtoHttp}, {"Smtp", kProtoSmtp},
        {"unknown", kProtoUnknown}, {"https", kProtoUnknown}, {"gopher", kProtoUnknown},
    };
    for (const Case& c : cases) {
        FString s;
        s.AssignCStr(c.in);
        EXPECT_EQ(LookupHttpProtocol(s), c.row) << c.in;
    }
    EXPECT_EQ(TableStr(g_httpProtocolTable[kProtoTcpTunnel]), "tcptunnel");
}

TEST(HttpTables, HeaderNamesMapToTheirRowsInAnyCase) {
    // The loop indexes both arrays with one counter, so unequal sizes must stop the test before it
    // starts.
    ASSERT_EQ(kHttpHeaderCount, kHttpHeaderRowCount);
    for (u32 row = 0; row < kHttpHeaderRowCount; ++row) {
        ASSERT_EQ(TableStr(g_httpHeaderTable[row].name), kHttpHeaderNames[row]);
        std::string upper = kHttpHeaderNames[row];
        // The cast to unsigned char matters because toupper is undefined for negative char values.
        for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        std::string line = upper + ": value";
        u32 len = 0;
        EXPECT_EQ(LookupHttpHeaderName(line.c_str(), &len), static_cast<int>(row)) << line;
        EXPECT_EQ(len, upper.size()) << line;
    }
    // Presetting 99 shows that a miss writes 0 to the length instead of leaving it alone.
    u32 len = 99;
    EXPECT_EQ(LookupHttpHeaderName("Hos: x", &len), -1);
    EXPECT_EQ(len, 0u);
    // The prefix match finds the name; the caller refuses "Content-Lengthy".
    EXPECT_EQ(LookupHttpHeaderName("Content-Lengthy: 1", &len), 8);  // row of Content-Length
    // The length covers the matched name only, so a caller can look at the character at index 14,
    // here "y", and see that the name goes on.
    EXPECT_EQ(len, 14u);
}

TEST(HttpTables, RowsKindsAndForwardingMarks) {
    for (u32 row = 0; row < kHttpHeaderRowCount; ++row) {
        const HttpHeaderRow& r = g_httpHeaderTable[row];
        std::string name = TableStr(r.name);
        bool dropped = name == "If-Range" || name == "Keep-Alive";
        // Comparing two booleans catches both mistakes: a listed header without the mark and an
        // unlisted one that carries it.
        EXPECT_EQ(r.kind == kHeaderDropped, dropped) << name;
        EXPECT_EQ(r.kind == kHeaderNumber64, name == "Content-Length") << name;
        bool internal = name == "Proxy-Authorization" || name == "X-VEZ-Forwarded-For" || name == "X-AuthorizedUser";
        EXPECT_EQ((r.flags & kHeaderNotForwarded) != 0, internal) << name;
    }
    EXPECT_EQ(g_httpHeaderTable[4].field, kFieldProxyConnection);
    EXPECT_EQ(g_httpHeaderTable[9].field, kFieldFrontEndForwardedFor);
}

TEST(HttpTables, Escapers) {
    struct Case {
        const char* in;
        const char* text;
        const char* attribute;
    };
    // In text a blank becomes "&nbsp;" and a line end gains a "<BR>"; in an attribute both become
    // numeric references, since a tag has no place there.
    const Case cases[] = {
        {"<script>alert(\"x\")</script>", "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;",
         "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;"},
        {"a b\r\nc&d", "a&nbsp;b<BR>\r\nc&amp;d", "a&#32;b&#13;&#10;c&amp;d"},
        {"plain", "plain", "plain"},
    };
    for (const Case& c : cases) {
        FString t, a;
        t.AssignCStr(c.in);
        a.AssignCStr(c.in);
        EscapeHtmlText(t);
        EscapeHtmlAttribute(a);
        EXPECT_EQ(TableStr(t), c.text) << c.in;
        EXPECT_EQ(TableStr(a), c.attribute) << c.in;
    }
}

TEST(HttpTables, LinkTargetsOnlyHttpAndHttps) {
    struct Case {
        const char* in;
        bool ok;
        const char* out;
    };
    // The scheme matches in any case and keeps its spelling, but "http:" with nothing behind it
    // fails. A refused target is emptied, so the old text cannot be used by mistake.
    const Case cases[] = {
        {"http://a.example/x?a=1&b=\"2\"", true, "http://a.example/x?a=1&amp;b=&quot;2&quot;"},
        {"HTTPS://a.example/", true, "HTTPS://a.example/"},
        {"javascript:alert(1)", false, ""},
        {"data:text/html,<b>", false, ""},
        {"//a.example/", false, ""},
        {"http:", false, ""},
    };
    for (const Case& c : cases) {
        FString u;
        u.AssignCStr(c.in);
        EXPECT_EQ(MakeSafeLinkTarget(u), c.ok) << c.in;
        EXPECT_EQ(TableStr(u), c.out) << c.in;
    }
}

}  // namespace
