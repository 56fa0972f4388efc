// Block lists against the forms in which the resolver reads an address: the
// shipped service program in a network namespace of its own, joined by a
// veth pair (10.77.0.1) to a second one where the python origin listens on
// 10.77.0.2, a private address the proxy reaches without a rule. Nothing
// leaves the two namespaces.

#include "ProxyWithOrigin.h"
#include "support/NetNamespace.h"

namespace {

// Ends a server started in the far namespace when the test ends.
struct StopAtEnd {
    Child& server;
    ~StopAtEnd() {
        kill(server.pid, SIGTERM);
        server.WaitExit();
    }
};

int StatusOf(const std::string& text) {
    if (text.compare(0, 5, "HTTP/") != 0 || text.size() < 12) return 0;
    return atoi(text.c_str() + 9);
}

// Joins the proxy's namespace to far's by a veth pair: the proxy's side is
// 10.77.0.1, far's 10.77.0.2. False when this machine cannot.
bool JoinByVeth(pid_t near, Namespace& far) {
    const auto in = [](pid_t pid, std::vector<std::string> argv) { return RunIn(pid, std::move(argv)).first == 0; };
    return in(near, {"ip", "link", "add", "vxa", "type", "veth", "peer", "name", "vxb", "netns",
                     std::to_string(far.holder.pid)}) &&
           in(near, {"ip", "addr", "add", "10.77.0.1/24", "dev", "vxa"}) && in(near, {"ip", "link", "set", "vxa", "up"}) &&
           far.Run({"ip", "addr", "add", "10.77.0.2/24", "dev", "vxb"}) && far.Run({"ip", "link", "set", "vxb", "up"});
}

// A server that decodes "%2F" and resolves the dot segments after it, as
// common ones do: python's own file server over directory at
// 10.77.0.2:port in far.
void StartDecodingServer(Child* server, Namespace& far, const fs::path& directory, int port) {
    StartInNamespaceOf(server, far.holder.pid,
                       {"python3", "-u", "-m", "http.server", "--bind", "10.77.0.2", "--directory",
                        directory.string(), std::to_string(port)});
    ASSERT_TRUE(server->WaitFor("Serving HTTP", 30)) << server->text;
}

std::string Get(ProxyWithOrigin& proxy, const std::string& url) {
    return proxy.Raw("GET " + url + " HTTP/1.1\r\nConnection: close\r\n\r\n");
}

TEST(AddressFormsProgram, EveryFormOfADeniedAddressIsRefused) {
    ProxyWithOrigin proxy(
        "<ACCESS>\n<PERMISSIONS>\n<permission_all>\n<URLS>\n100 deny url http://10.77.0.2/blockme\n"
        "101 deny url http://blocked.example\n102 deny url ftp://10.77.0.2/blockme\n103 deny url 198.51.100.2\n"
        "</URLS>\n</permission_all>\n</PERMISSIONS>\n</ACCESS>\n");
    proxy.AddFile("hello", "hello\n");
    proxy.AddFile("blockme", "blocked content\n");
    proxy.Start();
    Namespace far;
    if (!far.Make()) GTEST_SKIP() << "network namespaces cannot be made here";
    if (!JoinByVeth(proxy.program.pid, far)) GTEST_SKIP() << "no veth pair between the namespaces";
    Child origin;
    StartInNamespaceOf(&origin, far.holder.pid,
                       {"python3", std::string(VxSourceDir()) + "/tests/peers/http_origin.py", "18080",
                        proxy.files.string(), "10.77.0.2"});
    StopAtEnd stopOrigin{origin};
    ASSERT_TRUE(origin.WaitFor("listening", 30)) << origin.text;
    Child decoding;
    StartDecodingServer(&decoding, far, proxy.files, 18081);
    StopAtEnd stopDecoding{decoding};

    const auto get = [&](const std::string& url) { return Get(proxy, url); };
    // The origin is reached: what is not denied passes, in any form.
    for (const char* url : {"http://10.77.0.2:18080/files/hello", "http://0x0a4d0002:18080/files/hello"}) {
        const std::string answer = get(url);
        EXPECT_EQ(StatusOf(answer), 200) << url << "\n" << answer.substr(0, 300);
    }
    const struct {
        const char* url;
        int status;
    } cases[] = {
        {"http://10.77.0.2:18080/blockme", 403},
        {"http://0x0a4d0002:18080/blockme", 403},
        {"http://172818434:18080/blockme", 403},
        {"http://012.0115.0.02:18080/blockme", 403},
        {"http://10.77.2:18080/blockme", 403},
        {"http://10.77.0.2.:18080/blockme", 403},
        {"http://[::ffff:10.77.0.2]:18080/blockme", 403},
        {"http://[::ffff:a4d:2]:18080/blockme", 403},
        // Brackets hold IPv6 literals only.
        {"http://[10.77.0.2]:18080/blockme", 400},
        {"http://[blocked.example]/x", 400},
        {"http://blocked.example/x", 403},
        // "ftp_host" asks for FTP through an HTTP-only client: the host
        // after the prefix is matched in its normalised form, by entries
        // for ftp:// and by those without a scheme.
        {"http://ftp_10.77.0.2/blockme", 403},
        {"http://ftp_0x0a4d0002/blockme", 403},
        {"http://ftp_172818434/blockme", 403},
        {"http://ftp_10.77.2/blockme", 403},
        {"http://ftp_012.0115.0.02/blockme", 403},
        {"http://FTP_0X0A4D0002./blockme", 403},
        {"http://ftp_0xc6336402/x", 403},
        {"http://ftp_198.51.100.2/x", 403},
        {"http://ftp_3325256706/x", 403},
        {"http://0xc6336402/x", 403},
        // Encoded separators: a server that decodes them serves the
        // denied path.
        {"http://10.77.0.2:18081/x/..%2fblockme", 403},
        {"http://10.77.0.2:18081/x/..%2Fblockme", 403},
        {"http://10.77.0.2:18081/%2fblockme", 403},
        {"http://10.77.0.2:18081/x%2f..%2fblockme", 403},
        {"http://10.77.0.2:18081/x%2F%2E%2E%2Fblockme", 403},
        {"http://10.77.0.2:18081/x/..%5cblockme", 403},
        {"http://10.77.0.2:18081/x/..\\blockme", 403},
        {"http://10.77.0.2:18081/x/y/..%2f..%2fblockme?a=1", 403},
        {"http://0x0a4d0002:18081/x/..%2fblockme", 403},
        {"http://ftp_10.77.0.2./blockme", 403},
        {"http://ftp_0X0A4D0002/BLOCKME", 403},
        {"http://ftp_[::ffff:10.77.0.2]/blockme", 400},
        {"http://10.77.0.2:18081/x/%2e%2e%2fblockme", 403},
        {"http://10.77.0.2:18081/x/%2E%2E/blockme", 403},
        {"http://10.77.0.2:18081/x%2f/..//..%2f/blockme", 403},
        // Segment parameters: servers that drop them read "..;" as "..".
        {"http://10.77.0.2:18081/x/..;/blockme", 403},
        {"http://10.77.0.2:18081/x;a=b/..;c/blockme", 403},
        {"http://10.77.0.2:18081/blockme;x", 403},
    };
    for (const auto& c : cases) {
        const std::string answer = get(c.url);
        EXPECT_EQ(StatusOf(answer), c.status) << c.url << "\n" << answer.substr(0, 300);
    }
    // The request goes to the server as the client wrote it: the decoding
    // server resolves the encoded separator itself, and what it reaches is
    // not denied.
    const std::string decoded = get("http://10.77.0.2:18081/x/..%2fhello");
    EXPECT_EQ(StatusOf(decoded), 200) << decoded.substr(0, 300);
    EXPECT_EQ(decoded.substr(decoded.size() - 6), "hello\n");
    // Double encoding names another file there ("%2f" is part of its name).
    const std::string twice = get("http://10.77.0.2:18081/x/..%252fblockme");
    EXPECT_EQ(StatusOf(twice), 404) << twice.substr(0, 300);
}

// An allowed path holds for what the server will serve: with everything
// else denied, a path below the allowed one that a decoding server reads as
// one outside it ("%2F..") is refused, while the allowed path and its
// harmless encodings pass. The same for a rule that exempts a path from the
// virus scan: the exemption covers only what is below the path in every
// reading.
TEST(AddressFormsProgram, AnAllowedPathHoldsForEveryReadingOfIt) {
    ProxyWithOrigin proxy(
        "<ACCESS>\n<PERMISSIONS>\n<permission_all>\n<URLS>\n100 allow url http://10.77.0.2:18081/public\n"
        "101 deny url http://10.77.0.2:18081\n102 check url http://10.77.0.2:18082/public\n"
        "</URLS>\n</permission_all>\n</PERMISSIONS>\n</ACCESS>\n");
    fs::create_directories(proxy.files / "public");
    proxy.AddFile("public/page", "public page\n");
    proxy.AddFile("secret", "secret content\n");
    proxy.AddFile("public/eicar.com", kEicar);
    proxy.AddFile("eicar.com", kEicar);
    proxy.Start();
    Namespace far;
    if (!far.Make()) GTEST_SKIP() << "network namespaces cannot be made here";
    if (!JoinByVeth(proxy.program.pid, far)) GTEST_SKIP() << "no veth pair between the namespaces";
    Child allowing, exempting;
    StartDecodingServer(&allowing, far, proxy.files, 18081);
    StopAtEnd stopAllowing{allowing};
    StartDecodingServer(&exempting, far, proxy.files, 18082);
    StopAtEnd stopExempting{exempting};

    const struct {
        const char* path;
        int status;
    } cases[] = {
        {"/public/page", 200},
        {"/public%2fpage", 200},
        {"/public%2Fpage", 200},
        {"/public/./page", 200},
        {"/x/../public/page", 200},
        {"/public/x%2f..%2fpage", 200},
        {"/public/page?a=%2f..%2fsecret", 200},
        {"/secret", 403},
        {"/public/../secret", 403},
        {"/public/..%2fsecret", 403},
        {"/public/..%2Fsecret", 403},
        {"/public%2f..%2fsecret", 403},
        {"/public/%2e%2e%2fsecret", 403},
        {"/public/..%5csecret", 403},
        {"/public/..;/secret", 403},
        {"/public/a/..%2f..%2fsecret", 403},
    };
    for (const auto& c : cases) {
        const std::string answer = Get(proxy, std::string("http://10.77.0.2:18081") + c.path);
        EXPECT_EQ(StatusOf(answer), c.status) << c.path << "\n" << answer.substr(0, 300);
        if (c.status == 200) {
            EXPECT_EQ(answer.substr(answer.size() - 12), "public page\n") << c.path;
        }
        EXPECT_EQ(answer.find("secret content"), std::string::npos) << c.path;
    }

    // The exempted path delivers its infected file; the same file reached
    // from there through "%2F.." is scanned and refused.
    const std::string exempt = Get(proxy, "http://10.77.0.2:18082/public/eicar.com");
    EXPECT_EQ(StatusOf(exempt), 200) << exempt.substr(0, 300);
    EXPECT_NE(exempt.find(kEicar), std::string::npos) << exempt.substr(0, 600);
    for (const char* path : {"/eicar.com", "/public/..%2feicar.com", "/public/..;/eicar.com"}) {
        const std::string answer = Get(proxy, std::string("http://10.77.0.2:18082") + path);
        EXPECT_EQ(answer.find(kEicar), std::string::npos) << path << "\n" << answer.substr(0, 600);
        EXPECT_NE(StatusOf(answer), 200) << path << "\n" << answer.substr(0, 600);
    }
}

// URL categories by path hold for what the server will serve: a denied
// category is refused also when the path reaches it through "%2F..", and an
// allowed one lets a path through only when it stays in the category in
// every reading.
TEST(AddressFormsProgram, PathCategoriesHoldForEveryReadingOfThePath) {
    ProxyWithOrigin proxy("");
    proxy.UseUrlFilterLists({{"games", "urls", "10.77.0.2/games/\n"}, {"news", "urls", "10.77.0.2/news/\n"}},
                            "000 deny urlfiltercat games\n001 allow urlfiltercat news\n"
                            "002 deny url http://10.77.0.2/secret\n",
                            "");
    for (const char* folder : {"games", "news", "x"}) fs::create_directories(proxy.files / folder);
    proxy.AddFile("games/play", "game content\n");
    proxy.AddFile("news/page", "news page\n");
    proxy.AddFile("secret", "secret content\n");
    proxy.Start();
    proxy.WaitForUrlFilter();
    Namespace far;
    if (!far.Make()) GTEST_SKIP() << "network namespaces cannot be made here";
    if (!JoinByVeth(proxy.program.pid, far)) GTEST_SKIP() << "no veth pair between the namespaces";
    Child decoding;
    StartDecodingServer(&decoding, far, proxy.files, 18081);
    StopAtEnd stopDecoding{decoding};

    const struct {
        const char* path;
        const char* body;  // what passes; null: refused
    } cases[] = {
        {"/news/page", "news page\n"},
        {"/news%2fpage", "news page\n"},
        {"/news/./page", "news page\n"},
        {"/x/../news/page", "news page\n"},
        {"/games/play", nullptr},
        {"/x/..%2fgames/play", nullptr},
        {"/news/..%2fgames/play", nullptr},
        {"/news/..%2Fsecret", nullptr},
        {"/news%2f..%2fsecret", nullptr},
        {"/secret", nullptr},
    };
    for (const auto& c : cases) {
        const std::string answer = Get(proxy, std::string("http://10.77.0.2:18081") + c.path);
        if (c.body != nullptr) {
            EXPECT_EQ(StatusOf(answer), 200) << c.path << "\n" << answer.substr(0, 300);
            EXPECT_EQ(answer.substr(answer.size() - strlen(c.body)), c.body) << c.path;
        } else {
            EXPECT_EQ(StatusOf(answer), 403) << c.path << "\n" << answer.substr(0, 300);
            EXPECT_EQ(answer.find("content\n"), std::string::npos) << c.path;
        }
    }
}

}  // namespace
