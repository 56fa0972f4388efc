// HTTP version texts, query parameters, the user/host splitters and
// SetNumberAt.

#include "net/httpproto/HttpText.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <string>

#include "net/httpproto/HTTPexception.h"

namespace {

// Runs the text helpers for versions, user and host strings, hosts, paths, query parameters and
// numbers over tables of input and expected output. The helpers return results through reference
// arguments, and several cases preset these to show whether they are overwritten or left alone.
// For numeric hosts the system resolver serves as a second opinion on the table. Paths are
// normalised twice from the same input, without and with encoded separators read as slashes.
std::string TextStr(const FString& s) { return std::string(reinterpret_cast<const char*>(s.Data()), s.Length()); }

TEST(HttpText, Version) {
    struct Case {
        const char* in;
        u32 version;
        const char* error;
    };
    // The result is major * 256 + minor, so 1.0 gives 256 and 1.1 gives 257. The prefix is matched
    // in lower case only, so a caller has to lower-case the text first. A trailing blank already
    // counts as too many characters.
    const Case cases[] = {
        {"http/1.0", 256, ""},
        {"http/1.1", 257, ""},
        {"http/1.2", 0, "HTTP-Version not supported"},
        {"http/2", 0, "HTTP-Version not supported"},
        {"http/257.0", 0, "HTTP-Version not supported"},  // must not wrap into 1.1
        {"http/1.1.0", 0, "To many characters in HTTP-Version-String"},
        {"http/1.1 ", 0, "To many characters in HTTP-Version-String"},
        {"HTTP/1.1", 0, "Not a HTTP-Version-String"},
        {"htt", 0, "Not a HTTP-Version-String"},
    };
    for (const Case& c : cases) {
        FString s;
        s.AssignCStr(c.in);
        try {
            u32 v = ParseHttpVersion(s);
            EXPECT_EQ(v, c.version) << c.in;
            // Fails when a row that names an error gets through without an exception.
            EXPECT_STREQ("", c.error) << c.in;
        } catch (const HTTPexception& e) {
            EXPECT_STREQ(e.GetText(), c.error) << c.in;
        }
    }
}

TEST(HttpText, UserInfoHostPort) {
    struct Case {
        const char* in;
        const char* user;
        const char* password;
        const char* host;
        u16 port;
        bool valid = true;
    };
    // The last "@" ends the user part and the first ":" in it ends the user name, so "p@ss:w@rd"
    // survives as a password. A suffix that starts with a letter, as in "host:abc", stays part of
    // the host; one that starts with a digit must be a port from 1 to 65535, or the result is
    // false with port 0. Colons inside brackets do not count.
    const Case cases[] = {
        {"user:secret@ftp.example.org:2121", "user", "secret", "ftp.example.org", 2121},
        {"user:p@ss:w@rd@host:21", "user", "p@ss:w@rd", "host", 21},
        {"host:abc", "", "", "host:abc", 0},
        {"anon@host", "anon", "", "host", 0},
        {"host", "", "", "host", 0},
        {"host:99999", "", "", "host", 0, false},
        {"host:65536", "", "", "host", 0, false},
        {"host:0", "", "", "host", 0, false},
        {"host:80x", "", "", "host", 0, false},
        {"host:65535", "", "", "host", 65535},
        {"[::1]:8080", "", "", "[::1]", 8080},
        {"", "", "", "", 0},
    };
    for (const Case& c : cases) {
        FString src, user, password, host;
        src.AssignCStr(c.in);
        // The old text and port 1 must be gone afterwards, even when the source has no user or
        // port.
        user.AssignCStr("stale");
        u16 port = 1;
        EXPECT_EQ(SplitUserInfoHostPort(src, user, password, host, port), c.valid) << c.in;
        EXPECT_EQ(TextStr(user), c.user) << c.in;
        EXPECT_EQ(TextStr(password), c.password) << c.in;
        EXPECT_EQ(TextStr(host), c.host) << c.in;
        EXPECT_EQ(port, c.port) << c.in;
    }
}

// Every form in which the resolver reads an address is matched as the one
// address: a deny entry for 10.77.0.2 cannot be passed by writing it
// another way. Brackets hold IPv6 literals only.
TEST(HttpText, NormalizeUrlHost) {
    struct Case {
        const char* in;
        bool valid;
        const char* out;
    };
    // The last number fills all remaining bytes: in "10.5046274" it is 77 * 65536 + 2, giving
    // 77.0.2, and 172818434 adds 10 * 2^24 to that. A leading 0 means octal, so 0115 is 77. IPv4
    // addresses mapped into IPv6 come out as plain IPv4, and a zone such as "%eth0" is cut off.
    const Case cases[] = {
        {"10.77.0.2", true, "10.77.0.2"},
        {"0x0a4d0002", true, "10.77.0.2"},
        {"0X0A4D0002", true, "10.77.0.2"},
        {"172818434", true, "10.77.0.2"},
        {"012.0115.0.02", true, "10.77.0.2"},
        {"10.77.2", true, "10.77.0.2"},
        {"10.5046274", true, "10.77.0.2"},
        {"10.77.0.2.", true, "10.77.0.2"},
        {"[::ffff:10.77.0.2]", true, "10.77.0.2"},
        {"[::FFFF:a4d:2]", true, "10.77.0.2"},
        {"[0:0:0:0:0:ffff:10.77.0.2]", true, "10.77.0.2"},
        {"[0:0:0:0:0:0:0:1]", true, "[::1]"},
        {"[2001:DB8::1]", true, "[2001:db8::1]"},
        {"[fe80::1%25eth0]", true, "[fe80::1]"},
        {"[fe80::1%eth0]", true, "[fe80::1]"},
        {"[10.77.0.2]", false, ""},
        {"[blocked.example]", false, ""},
        {"[::1", false, ""},
        {"a]b.example", false, ""},
        {"[]", false, ""},
        {"BLOCKED.Example.", true, "blocked.example"},
        {"10.77.0.256", true, "10.77.0.256"},   // no address: a name
        {"0x1.example", true, "0x1.example"},
        {"08.1.1.1", true, "08.1.1.1"},          // 8 is no octal digit
        {"", true, ""},
    };
    for (const Case& c : cases) {
        FString host;
        host.AssignCStr(c.in);
        const bool valid = NormalizeUrlHost(host);
        EXPECT_EQ(valid, c.valid) << c.in;
        if (c.valid) {
            EXPECT_EQ(TextStr(host), c.out) << c.in;
        }
        // The resolver agrees: what is kept as an address is the address
        // getaddrinfo reads from the form the client wrote.
        if (c.valid && c.in[0] != '[' && std::string(c.out).find_first_not_of("0123456789.") == std::string::npos &&
            c.out[0] != 0) {
            addrinfo hints = {};
            hints.ai_family = AF_INET;
            // Keeps getaddrinfo from looking up names, so the test needs no network.
            hints.ai_flags = AI_NUMERICHOST;
            addrinfo* result = nullptr;
            std::string text = c.in;
            while (!text.empty() && text.back() == '.') text.pop_back();
            if (getaddrinfo(text.c_str(), nullptr, &hints, &result) == 0) {
                char back[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr, back, sizeof back);
                EXPECT_STREQ(back, c.out) << c.in;
                // The list belongs to the caller only after a successful call, so it is freed in
                // this branch alone.
                freeaddrinfo(result);
            } else {
                EXPECT_EQ(std::string(c.out), std::string(c.in)) << c.in << ": not an address to the resolver";
            }
        }
    }
}

TEST(HttpText, UserHashServer) {
    struct Case {
        const char* in;
        const char* name;
        const char* server;
        u16 port;
    };
    // The last "#" separates the server, so "a#b" can be a name. As with hosts above, ":pop" is no
    // port and stays in the server text.
    const Case cases[] = {
        {"alice", "alice", "", 0},
        {"alice#mail.example.org", "alice", "mail.example.org", 0},
        {"a#b#pop.example.org:995", "a#b", "pop.example.org", 995},
        {"alice#host:pop", "alice", "host:pop", 0},
    };
    for (const Case& c : cases) {
        FString src, name, server;
        src.AssignCStr(c.in);
        u16 port = 7;
        SplitUserHashServer(src, name, server, port);
        EXPECT_EQ(TextStr(name), c.name) << c.in;
        EXPECT_EQ(TextStr(server), c.server) << c.in;
        EXPECT_EQ(port, c.port) << c.in;
    }
}

TEST(HttpText, QueryParams) {
    FString user, pass, url;
    // The row of null pointers ends the table; the parser gets no count.
    QueryParam table[] = {{"user", &user}, {"pass", &pass}, {"url", &url}, {nullptr, nullptr}};
    FString request;
    // Names match in any case but in full, so "users=x" does not overwrite user, and "flag"
    // without a value is passed over. Splitting at "&" comes before decoding, which lets "%26" end
    // up inside pass.
    request.AssignCStr("/login?USER=J%C3%BCrgen+M&flag&pass=a%26b&users=x&url=http%3A%2F%2Fa.example%2F");
    ParseUrlQueryParams(table, request);
    EXPECT_EQ(TextStr(user), "J\xC3\xBCrgen M");
    EXPECT_EQ(TextStr(pass), "a&b");
    EXPECT_EQ(TextStr(url), "http://a.example/");

    // Out of table order: the search wraps around.
    FString a, b;
    QueryParam t2[] = {{"a", &a}, {"b", &b}, {nullptr, nullptr}};
    // The 7 is the length of the text in bytes.
    ParseQueryParams(t2, "b=2&a=1", 7);
    EXPECT_EQ(TextStr(a), "1");
    EXPECT_EQ(TextStr(b), "2");

    FString none;
    none.AssignCStr("/no-query");
    a.AssignCStr("kept");
    ParseUrlQueryParams(t2, none);
    EXPECT_EQ(TextStr(a), "kept");
}

TEST(HttpText, SetNumberAt) {
    FString s;
    s.AssignCStr("size=XXXXXXXX");
    // Writes the digits from the given offset and ends the string behind them: 20 digits outgrow
    // the eight X's, "ff" at 0 cuts off all the rest, and a zero at offset 2 still yields one
    // digit.
    SetNumberAt(s, 18446744073709551615ull, 10, 5);
    EXPECT_EQ(TextStr(s), "size=18446744073709551615");
    SetNumberAt(s, 255, 16, 0);
    EXPECT_EQ(TextStr(s), "ff");
    SetNumberAt(s, 0, 2, 2);
    EXPECT_EQ(TextStr(s), "ff0");
}

// The path as rules compare it, and as a server that decodes encoded
// separators serves it: a deny entry for "/blockme" sees through both.
TEST(HttpText, NormalizeUrlPath) {
    struct Case {
        const char* in;
        const char* plain;       // unreserved characters decoded
        const char* separators;  // "%2F", "%5C" and "\\" read as "/" too
    };
    // Both columns decode "%62" to "b", merge double slashes and resolve dot segments, and neither
    // climbs above the root. Only the last one also drops segment parameters:
    // "/x;a=b/..;c/blockme" becomes "/x/../blockme" and then "/blockme". Text from the "?" on
    // stays as it came, even with "%2f.." or ";" in it.
    const Case cases[] = {
        {"/blockme", "/blockme", "/blockme"},
        {"/%62lockme", "/blockme", "/blockme"},
        {"//blockme", "/blockme", "/blockme"},
        {"/x/../blockme", "/blockme", "/blockme"},
        {"/%2e%2E/blockme", "/blockme", "/blockme"},
        {"/x/..%2fblockme", "/x/..%2fblockme", "/blockme"},
        {"/x/..%2Fblockme", "/x/..%2Fblockme", "/blockme"},
        {"/%2fblockme", "/%2fblockme", "/blockme"},
        {"/x%2f..%2fblockme", "/x%2f..%2fblockme", "/blockme"},
        {"/x/..%5cblockme", "/x/..%5cblockme", "/blockme"},
        {"/x/..\\blockme", "/x/..\\blockme", "/blockme"},
        {"/a/b/..%2f..%2fblockme?q=%2f..", "/a/b/..%2f..%2fblockme?q=%2f..", "/blockme?q=%2f.."},
        // Double encoding is a "%" and "2f" to a server that decodes once.
        {"/x/..%252fblockme", "/x/..%252fblockme", "/x/..%252fblockme"},
        {"/x/..%2", "/x/..%2", "/x/..%2"},
        {"/..%2f..%2f", "/..%2f..%2f", "/"},
        // Segment parameters, which some servers drop before resolving.
        {"/x/..;/blockme", "/x/..;/blockme", "/blockme"},
        {"/x;a=b/..;c/blockme", "/x;a=b/..;c/blockme", "/blockme"},
        {"/blockme;jsessionid=1?a=;b", "/blockme;jsessionid=1?a=;b", "/blockme?a=;b"},
        {"/x/.;/..;/blockme", "/x/.;/..;/blockme", "/blockme"},
    };
    for (const Case& c : cases) {
        FString path, out;
        path.AssignCStr(c.in);
        NormalizeUrlPath(path, out);
        EXPECT_EQ(TextStr(out), c.plain) << c.in;
        // The second call starts from path again, not from the first result, and must replace what
        // out still holds.
        NormalizeUrlPath(path, out, true);
        EXPECT_EQ(TextStr(out), c.separators) << c.in;
    }
}

}  // namespace
