// URL entries: the text form and the match against a request.

#include <gtest/gtest.h>

#include <string>

#include "AccessTestSupport.h"
#include "access/acl/UrlEntry.h"
#include "net/httpproto/HttpTables.h"
#include "net/httpproto/HttpText.h"

namespace {

// The parts of a request that an entry is compared with. An entry with a port needs exactly that
// port, so port 0 does not satisfy ":8080", while an entry without one accepts 0 as well as 21.
struct Req {
    u32 protocol;
    const char* user;
    const char* host;
    u16 port;
    const char* path;
};

// Compiles the entry, fills a request from r and reports whether at least one of the compiled URLs
// matches. allowing selects the stricter reading used for entries that allow, and tree marks the
// path as standing for all paths that begin with it.
bool Matches(const char* entry, const Req& r, bool allowing = false, bool tree = false) {
    FAccessControl::URL* last = nullptr;
    // No fault pointer is passed, so a text with an unknown scheme still compiles, as the "gopher"
    // row needs. The compiled chain belongs to the caller and runs from first to last.
    FAccessControl::URL* first = FAccessControl::CompileUrlEntry(entry, &last);
    GatewayRequestInfo info;
    info.protocol = r.protocol;
    info.user.SetCStr(r.user);
    info.host.SetCStr(r.host);
    info.port = r.port;
    info.path.SetCStr(r.path);
    // The two readings of the path, as the gateway fills them.
    NormalizeUrlPath(info.path, info.matchPath);
    NormalizeUrlPath(info.path, info.separatorMatchPath, true);
    // An empty second path means that there is only one reading. It is filled only when the two
    // differ, as for "/public/..%2fsecret".
    if (info.separatorMatchPath.Compare(info.matchPath.Data(), info.matchPath.Length()) == 0)
        info.separatorMatchPath.Empty();
    info.pathStandsForTree = tree;
    bool match = false;
    for (FAccessControl::ACLobject* n = first; n != nullptr;) {
        auto* url = static_cast<FAccessControl::URL*>(n);
        // Once one URL has matched, the others are no longer asked, but the loop goes on because
        // it also frees the chain.
        match = match || url->Matches(info, allowing);
        // The successor is read before the delete, since n is gone afterwards. The walk ends at
        // last and does not depend on what its next pointer holds.
        FAccessControl::ACLobject* next = n == last ? nullptr : n->next;
        delete n;
        n = next;
    }
    return match;
}

TEST(UrlEntryTest, MatchTable) {
    struct Case {
        const char* entry;
        Req request;
        bool match;
    };
    // Paths compare as prefixes without regard to case, so "/a" covers "/abc" and "/A/b", but
    // "/abc" does not cover "/ab". In hosts only "*" is a wildcard; "?" is not. "*.example.com"
    // needs something before the dot, while ".example.com" covers the bare name and its
    // subdomains, yet not "badexample.com".
    const Case cases[] = {
        {"www.example.com", {kProtoHttp, "", "www.example.com", 0, "/x"}, true},
        {"www.example.com", {kProtoFtp, "", "WWW.Example.COM", 21, "/pub"}, true},
        {"www.example.com", {kProtoHttp, "", "example.com", 0, "/"}, false},
        {"http://www.example.com", {kProtoFtp, "", "www.example.com", 0, "/"}, false},
        {"ftp://www.example.com", {kProtoFtp, "", "www.example.com", 0, "/"}, true},
        {"HTTP://www.example.com/a", {kProtoHttp, "", "www.example.com", 0, "/abc"}, true},
        {"www.example.com/a", {kProtoHttp, "", "www.example.com", 0, "/A/b"}, true},
        {"www.example.com/a", {kProtoHttp, "", "www.example.com", 0, "/b"}, false},
        {"www.example.com/abc", {kProtoHttp, "", "www.example.com", 0, "/ab"}, false},
        {"www.example.com:8080", {kProtoHttp, "", "www.example.com", 8080, "/"}, true},
        {"www.example.com:8080", {kProtoHttp, "", "www.example.com", 81, "/"}, false},
        {"www.example.com:8080", {kProtoHttp, "", "www.example.com", 0, "/"}, false},
        {"*.example.com", {kProtoHttp, "", "a.b.example.com", 0, "/"}, true},
        {"*.example.com", {kProtoHttp, "", "example.com", 0, "/"}, false},
        {"**.example.com", {kProtoHttp, "", "a.example.com", 0, "/"}, true},
        {"www.*.com", {kProtoHttp, "", "www.shop.com", 0, "/"}, true},
        {"www.?.com", {kProtoHttp, "", "www.a.com", 0, "/"}, false},
        {".example.com", {kProtoHttp, "", "example.com", 0, "/"}, true},
        {".example.com", {kProtoHttp, "", "x.example.com", 0, "/"}, true},
        {".example.com", {kProtoHttp, "", "badexample.com", 0, "/"}, false},
        {"anna@www.example.com", {kProtoFtp, "ANNA", "www.example.com", 0, "/"}, true},
        {"anna:pw@www.example.com", {kProtoFtp, "ben", "www.example.com", 0, "/"}, false},
        {"tcptunnel://secure.example.com:443", {kProtoTcpTunnel, "", "secure.example.com", 443, "/any/path"}, true},
        {"tcptunnel://secure.example.com:443", {kProtoTcpTunnel, "", "secure.example.com", 444, ""}, false},
        // An unknown scheme stays in the host: practically never matches.
        {"gopher://www.example.com", {kProtoHttp, "", "www.example.com", 0, "/"}, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("case " + std::to_string(i) + ": " + cases[i].entry + " vs " + cases[i].request.host);
        EXPECT_EQ(Matches(cases[i].entry, cases[i].request), cases[i].match);
        // The result must be the same for an allowing entry: these paths have a single reading and
        // stand for no tree, so the two modes have nothing to differ on.
        EXPECT_EQ(Matches(cases[i].entry, cases[i].request, true), cases[i].match);
    }
}

// A path that a server may read two ways ("%2F" kept or decoded): an entry
// that denies matches when either reading begins with its path, one that
// allows only when both do, so neither kind is widened by the reading the
// proxy did not take.
TEST(UrlEntryTest, DenyingEntriesMatchEitherReadingAllowingOnesBoth) {
    // Take "/public/..%2fsecret": with "%2f" kept it begins with "/public", decoded it becomes
    // "/secret", so only the deny matches. "/x/..%2fpublic/page" is the reverse, reaching
    // "/public" only when decoded. "/public/../secret" uses plain separators, resolves to
    // "/secret" in both readings and matches in neither mode.
    const struct {
        const char* path;
        bool denies;
        bool allows;
    } cases[] = {
        {"/public/page", true, true},
        {"/PUBLIC/a%2fb", true, true},
        {"/public%2fpage", true, true},
        {"/x/../public/page", true, true},
        {"/public/./page;a=b", true, true},
        {"/public/..%2fsecret", true, false},
        {"/public/..%2Fsecret", true, false},
        {"/public/..%5csecret", true, false},
        {"/public/..;/secret", true, false},
        {"/public%2f..%2fsecret", true, false},
        {"/x/..%2fpublic/page", true, false},
        {"/x/%2e%2e%2fpublic", true, false},
        {"/secret", false, false},
        {"/public/../secret", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Req request = {kProtoHttp, "", "www.example.com", 0, c.path};
        EXPECT_EQ(Matches("http://www.example.com/public", request), c.denies);
        EXPECT_EQ(Matches("http://www.example.com/public", request, true), c.allows);
    }
}

// A request path that stands for every path beginning with it (what a
// server's wildcard or recursive listing reaches): a denying entry beneath
// it matches too, an allowing one still only when it holds for all of them.
TEST(UrlEntryTest, PathsStandingForTheirTreeMeetDenyingEntriesBeneath) {
    // "/pub" stands for "/public" but also for paths outside it, so it meets the deny and not the
    // allow. "/x/../pu" is resolved to "/pu" first and behaves alike. "/publicity" matches both
    // because the comparison is by prefix, not by whole segment. "/pa" and "/pub%2f" neither begin
    // with "/public" nor are a beginning of it.
    const struct {
        const char* path;
        bool denies;
        bool allows;
    } cases[] = {
        {"/", true, false},
        {"/pub", true, false},
        {"/PUB", true, false},
        {"/public", true, true},
        {"/public/x", true, true},
        {"/x/../pu", true, false},
        {"/pub%2f", false, false},
        {"/pa", false, false},
        {"/publicity", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Req request = {kProtoFtp, "", "files.example.com", 0, c.path};
        EXPECT_EQ(Matches("ftp://files.example.com/public", request, false, true), c.denies);
        EXPECT_EQ(Matches("ftp://files.example.com/public", request, true, true), c.allows);
        // Another server's entry never matches.
        EXPECT_FALSE(Matches("ftp://other.example.com/public", request, false, true));
    }
}

TEST(UrlEntryTest, CompiledFields) {
    FAccessControl::URL* last = nullptr;
    FAccessControl::URL* url = FAccessControl::CompileUrlEntry("ftp://u:p@**files**.example.net:2121", &last);
    // The text must compile to a single entry, because the one delete at the end frees only that
    // one.
    ASSERT_EQ(url, last);
    EXPECT_EQ(url->protocol, static_cast<i32>(kProtoFtp));
    EXPECT_STREQ(reinterpret_cast<const char*>(url->user.Data()), "u");
    // Each run of stars is folded into one, so "**files**" is stored as "*files*".
    EXPECT_STREQ(reinterpret_cast<const char*>(url->host.Data()), "*files*.example.net");
    // An entry written without a path gets "/", which as a prefix covers every path that begins
    // with a slash.
    EXPECT_STREQ(reinterpret_cast<const char*>(url->path.Data()), "/");
    EXPECT_EQ(url->port, 2121);
    delete url;
}

}  // namespace

namespace {

// Texts that do not read as a URL are refused with a reason when the caller
// asks (the rule builder does): a deny of such a text would match nothing.
TEST(UrlEntryTest, TextsThatDoNotReadAsAUrlAreRefused) {
    const struct {
        const char* text;
        const char* fault;  // the reason's beginning; null: compiles
    } cases[] = {
        {"http://127.0.0.1:8000/secret", nullptr},
        {"HTTP://www.example.com", nullptr},
        {"tcptunnel://*.example.net:8443", nullptr},
        {"ftp://u:p@files.example.net:2121/pub", nullptr},
        {".example.com", nullptr},
        {"www.example.com/path:with:colons", nullptr},
        {"[::1]:8080/x", nullptr},
        {"htp://127.0.0.1:8000/secret", "unknown protocol in front of '://'"},
        {"https://www.example.com/", "unknown protocol in front of '://'"},
        {"://www.example.com/", "unknown protocol in front of '://'"},
        {"http:/127.0.0.1:8000/secret", "':' in the host that starts no port"},
        {"http:www.example.com", "':' in the host that starts no port"},
        {"www.example.com:/x", "':' in the host that starts no port"},
        {"www.example.com:99999", "the port is not a number from 1 to 65535"},
        {"www.example.com:80x", "the port is not a number from 1 to 65535"},
    };
    for (const auto& c : cases) {
        FAccessControl::URL* last = nullptr;
        // Starts as null so that a refusal which sets no reason is caught by the ASSERT below.
        const char* fault = nullptr;
        FAccessControl::URL* first = FAccessControl::CompileUrlEntry(c.text, &last, &fault);
        if (c.fault == nullptr) {
            EXPECT_NE(first, nullptr) << c.text << ": " << (fault != nullptr ? fault : "");
        } else {
            EXPECT_EQ(first, nullptr) << c.text;
            ASSERT_NE(fault, nullptr) << c.text;
            // Searching backwards from position 0 can only succeed at position 0, so this tests
            // that the reason begins with the expected text and leaves the rest of the wording
            // free.
            EXPECT_EQ(std::string(fault).rfind(c.fault, 0), 0u) << c.text << ": " << fault;
        }
        // Frees whatever was compiled, including the result of a text that should have been
        // refused. After a proper refusal first is null and the loop does nothing.
        while (first != nullptr) {
            FAccessControl::ACLobject* next = first->next;
            // Each entry is unlinked before it is deleted, so deleting it cannot involve the
            // entries behind it; next already holds the way on.
            first->next = nullptr;
            delete first;
            first = static_cast<FAccessControl::URL*>(next);
        }
    }
}

}  // namespace
