// The shipped service program forwarding through its download pipeline, in
// a network namespace of its own with a python origin server
// (tests/peers/http_origin.py) beside it, driven by curl and by raw sockets:
// clean bodies arrive byte-identical around the memory-scan and spool
// limits, chunked answers reach HTTP/1.1 clients chunked and HTTP/1.0
// clients delimited by the close, EICAR gives the infected page (and a
// URL rule the block page), both naming the URL with its port, and is
// logged as denied, an infection found after the header ends the body
// without its terminator, a
// chunked request body reaches the server re-framed without its trailer and
// without the proxy's own headers, a server that closes without an answer
// gives the error page on GET and a reset on POST, and a proxy-auth rule
// answers 407 without credentials and 200 with them.

#include "ProxyWithOrigin.h"

namespace {

TEST(ForwardProgram, RelaysScansAndFramesResponses) {
    ProxyWithOrigin proxy(
        "<ACCESS>\n<PERMISSIONS>\n<permission_all>\n<URLS>\n899 deny url http://127.0.0.1:18080/files/blocked\n"
        "</URLS>\n</permission_all>\n</PERMISSIONS>\n</ACCESS>\n");
    const size_t sizes[] = {1024, 65535, 65536, 10 << 20};
    unsigned seed = 1;
    for (const size_t size : sizes) {
        // Random bytes pass unscanned; "%PDF" makes them scannable: from
        // memory up to 65535 bytes, spooled from 65536 on.
        proxy.AddFile("plain" + std::to_string(size), Content(size, "", seed++));
        proxy.AddFile("pdf" + std::to_string(size), Content(size, "%PDF-1.4\n", seed++));
    }
    proxy.AddFile("eicar.com", kEicar);
    // An infection at the end of a body too long to hold back whole: found
    // after the header and most of the body went out.
    proxy.AddFile("late.pdf", Content(300000, "%PDF-1.4\n", 99) + kEicar);
    // The same under another URL: an infected URL is remembered, and its
    // next request is answered with the page at once.
    proxy.AddFile("late2.pdf", Content(300000, "%PDF-1.4\n", 99) + kEicar);
    proxy.Start();

    const fs::path got = proxy.tree.dir.path / "got";
    for (const size_t size : sizes) {
        for (const char* kind : {"plain", "pdf"}) {
            const std::string name = kind + std::to_string(size);
            fs::remove(got);
            const auto [status, out] = proxy.Curl({"-o", got.string(), proxy.Url("/files/" + name)});
            EXPECT_EQ(status, 0) << name;
            EXPECT_EQ(Sha256(got), Sha256(proxy.files / name)) << name;
        }
    }

    // Chunked from the server: chunked to HTTP/1.1, delimited by the close
    // to HTTP/1.0.
    for (const char* name : {"pdf65536", "plain1024"}) {
        const std::string file = ReadFile(proxy.files / name);
        const std::string answer11 = proxy.Raw("GET " + proxy.Url(std::string("/chunked/") + name) +
                                               " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\nConnection: close\r\n\r\n");
        const size_t head11 = answer11.find("\r\n\r\n");
        ASSERT_NE(head11, std::string::npos) << answer11.substr(0, 500);
        EXPECT_NE(answer11.substr(0, head11).find("Transfer-Encoding: chunked"), std::string::npos) << name;
        bool complete = false;
        EXPECT_TRUE(Dechunk(answer11, head11 + 4, &complete) == file) << name << "\n" << answer11.substr(0, 600);
        EXPECT_TRUE(complete) << name;

        const std::string answer10 =
            proxy.Raw("GET " + proxy.Url(std::string("/chunked/") + name) + " HTTP/1.0\r\nHost: 127.0.0.1:18080\r\n\r\n");
        const size_t head10 = answer10.find("\r\n\r\n");
        ASSERT_NE(head10, std::string::npos) << answer10.substr(0, 500);
        const std::string header10 = answer10.substr(0, head10);
        EXPECT_EQ(header10.find("Transfer-Encoding"), std::string::npos) << header10;
        EXPECT_EQ(header10.find("Content-Length"), std::string::npos) << header10;
        EXPECT_NE(header10.find("Connection: Close"), std::string::npos) << header10;
        EXPECT_TRUE(answer10.substr(head10 + 4) == file) << name << "\n" << answer10.substr(0, 600);
    }

    // EICAR: the infected page naming the signature and the URL with its
    // port; the URL rule's block page names it so too.
    const auto [eicarStatus, eicarPage] = proxy.Curl({proxy.Url("/files/eicar.com")});
    EXPECT_EQ(eicarStatus, 0);
    EXPECT_NE(eicarPage.find("EICAR-Test-File"), std::string::npos) << eicarPage;
    EXPECT_EQ(eicarPage.find("EICAR-STANDARD-ANTIVIRUS"), std::string::npos) << eicarPage;
    EXPECT_NE(eicarPage.find("http://127.0.0.1:18080/files/eicar.com"), std::string::npos) << eicarPage;
    proxy.AddFile("blocked", "not for you\n");
    const auto [blockedStatus, blockedPage] = proxy.Curl({"-i", proxy.Url("/files/blocked")});
    EXPECT_EQ(blockedStatus, 0);
    EXPECT_EQ(blockedPage.rfind("HTTP/1.1 403 ", 0), 0u) << blockedPage;
    EXPECT_NE(blockedPage.find("http://127.0.0.1:18080/files/blocked"), std::string::npos) << blockedPage;

    // Found after the header went out: the chunked body stops without its
    // terminator and the connection closes.
    const std::string late =
        proxy.Raw("GET " + proxy.Url("/chunked/late.pdf") + " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\n\r\n");
    const size_t lateHead = late.find("\r\n\r\n");
    ASSERT_NE(lateHead, std::string::npos) << late.substr(0, 500);
    EXPECT_NE(late.substr(0, lateHead).find("Transfer-Encoding: chunked"), std::string::npos);
    bool lateComplete = true;
    const std::string lateBody = Dechunk(late, lateHead + 4, &lateComplete);
    EXPECT_FALSE(lateComplete);
    EXPECT_EQ(lateBody.find("EICAR-STANDARD-ANTIVIRUS"), std::string::npos);
    EXPECT_LT(lateBody.size(), 300000u);
    // curl sees the cut transfer as an error.
    const auto [lateStatus, lateOut] = proxy.Curl({"-o", "/dev/null", proxy.Url("/chunked/late2.pdf")});
    EXPECT_NE(lateStatus, 0);

    proxy.Stop();
    const std::string log = proxy.ProxyLog();
    // The page's request is denied under its block state, like the cut ones.
    EXPECT_NE(log.find("DENY(BLOCKED_INFECTED) \"GET http://127.0.0.1:18080/files/eicar.com HTTP/1.1\" "
                       "\"403 Forbidden\""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("DENY(BLOCKED_INFECTED) \"GET http://127.0.0.1:18080/chunked/late.pdf HTTP/1.1\""),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Gateway-Error"), std::string::npos) << log;
    EXPECT_NE(log.find("\"Infection blocked\""), std::string::npos) << log;
    EXPECT_EQ(proxy.ReportCount("BLOCKED_INFECTED"), "3\n");
}

// Downloads in turn through the service, whose download threads keep
// their spool file for the next download: long infected bodies, bodies that
// end in the first half of an EICAR string whose second half the kept file
// still holds right behind them (plain, chunked and executable), a cut
// body and short infected and clean ones. Each is judged by its own bytes:
// the clean ones arrive whole, the infected ones are cut short, and only
// they are reported.
TEST(ForwardProgram, DownloadsInTurnAreJudgedByTheirOwnBytes) {
    ProxyWithOrigin proxy("");
    const size_t size = 3 << 20;
    const size_t at = size - 5000;
    const size_t half = 34;  // of the EICAR string, at the end of a body
    auto infected = [](std::string data, size_t where) { return data.replace(where, sizeof kEicar - 1, kEicar); };
    auto endsInHalf = [&](const std::string& lead, unsigned seed) {
        std::string data = Content(at + half, lead, seed);
        return data.replace(at, half, kEicar, half);
    };
    struct Step {
        std::string path;
        bool clean;
    };
    std::vector<Step> steps;
    for (int round = 0; round < 2; round++) {
        const std::string r = std::to_string(round);
        const unsigned seed = 100 + 10 * static_cast<unsigned>(round);
        proxy.AddFile("bad-long" + r, infected(Content(size, "%PDF-1.4\n", seed), at));
        proxy.AddFile("split" + r, endsInHalf("%PDF-1.4\n", seed + 1));
        proxy.AddFile("bad-long-b" + r, infected(Content(size, "%PDF-1.4\n", seed + 2), at));
        proxy.AddFile("split-exe" + r, endsInHalf("MZ\x90", seed + 3));
        proxy.AddFile("cut" + r, infected(Content(size, "%PDF-1.4\n", seed + 4), at));
        proxy.AddFile("split-chunked" + r, endsInHalf("%PDF-1.4\n", seed + 5));
        proxy.AddFile("clean" + r, Content(300000, "%PDF-1.4\n", seed + 6));
        proxy.AddFile("bad-short" + r, infected(Content(300000, "%PDF-1.4\n", seed + 7), 250000));
        steps.insert(steps.end(), {{"/files/bad-long" + r, false},
                                   {"/files/split" + r, true},
                                   {"/files/bad-long-b" + r, false},
                                   {"/files/split-exe" + r, true},
                                   {"/chunkcut/cut" + r, false},
                                   {"/chunked/split-chunked" + r, true},
                                   {"/files/clean" + r, true},
                                   {"/files/bad-short" + r, false}});
    }
    proxy.Start();

    const fs::path got = proxy.tree.dir.path / "got";
    size_t infectedCount = 0;
    for (const Step& step : steps) {
        fs::remove(got);
        const auto [status, out] = proxy.Curl({"-o", got.string(), proxy.Url(step.path)});
        const fs::path source = proxy.files / fs::path(step.path).filename();
        if (step.clean) {
            EXPECT_EQ(status, 0) << step.path;
            EXPECT_EQ(Sha256(got), Sha256(source)) << step.path;
        } else {
            EXPECT_NE(status, 0) << step.path;
            const std::string body = ReadFile(got);
            EXPECT_LT(body.size(), fs::file_size(source)) << step.path;
            EXPECT_EQ(body.find("EICAR-STANDARD-ANTIVIRUS"), std::string::npos) << step.path;
            if (step.path.rfind("/files/", 0) == 0) infectedCount++;
        }
    }

    // The download threads keep their files with no name; none is left in
    // the directory.
    size_t kept = 0;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(proxy.program.pid) + "/fd")) {
        std::error_code error;
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (target.find("/content-") != std::string::npos && target.find(" (deleted)") != std::string::npos) kept++;
    }
    EXPECT_GE(kept, 1u);
    for (const auto& entry : fs::recursive_directory_iterator(proxy.tree.dir.path))
        EXPECT_NE(entry.path().filename().string().rfind("content-", 0), 0u) << entry.path();

    proxy.Stop();
    const std::string log = proxy.ProxyLog();
    EXPECT_EQ(CountIn(log, "Infection blocked: \"EICAR-Test-File\""), infectedCount) << log;
}

TEST(ForwardProgram, RequestBodiesAndServerFailures) {
    ProxyWithOrigin proxy("");
    proxy.Start();

    // A chunked body with an extension and a trailer, and the headers that
    // are the proxy's own: the server sees the chunks re-framed
    // (lower-case sizes), the zero chunk and an empty trailer, and none of
    // those headers.
    const std::string data26 = "abcdefghijklmnopqrstuvwxyz";
    const std::string echo = proxy.Raw("POST " + proxy.Url("/echo") +
                                       " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\nTransfer-Encoding: chunked\r\n"
                                       "Proxy-Authorization: Basic YWxpY2U6c2VjcmV0\r\n"
                                       "X-VEZ-Forwarded-For: 10.1.2.3\r\nX-AuthorizedUser: mallory\r\n"
                                       "Connection: close\r\n\r\n"
                                       "1A;ext=1\r\n" +
                                       data26 + "\r\n5\r\nhello\r\n0\r\nX-Trailer: yes\r\n\r\n");
    EXPECT_NE(echo.find("\r\n\r\n1a\r\n" + data26 + "\r\n5\r\nhello\r\n0\r\n\r\n"), std::string::npos) << echo;
    for (const char* header : {"Proxy-Authorization", "X-VEZ-Forwarded-For", "X-AuthorizedUser", "X-Trailer"})
        EXPECT_EQ(echo.find(header), std::string::npos) << header << "\n" << echo;

    // A Content-Length body, then a second request on the same connection.
    const std::string two = proxy.Raw("POST " + proxy.Url("/echo") +
                                      " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\nContent-Length: 7\r\n\r\nsevenxx"
                                      "GET " + proxy.Url("/reset") +
                                      " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\nConnection: close\r\n\r\n");
    EXPECT_NE(two.find("\r\n\r\nsevenxx"), std::string::npos) << two;

    // The server closes without an answer: GET gets the error page
    // (after the echo above), POST a reset.
    const auto [getStatus, getPage] = proxy.Curl({proxy.Url("/reset")});
    EXPECT_EQ(getStatus, 0);
    EXPECT_NE(getPage.find("<"), std::string::npos) << getPage;
    int error = 0;
    const std::string post = proxy.Raw("POST " + proxy.Url("/reset") +
                                           " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\nContent-Length: 3\r\n\r\nabc",
                                       &error);
    EXPECT_EQ(post, "");
    EXPECT_EQ(error, ECONNRESET);
}

TEST(ForwardProgram, ProxyAuthenticationRule) {
    ProxyWithOrigin proxy(
        "<ACCESS>\n<PERMISSIONS>\n<user_alice>\npassword secret\n<URLS>\n000 allow url http://127.0.0.1:18080\n"
        "</URLS>\n</user_alice>\n</PERMISSIONS>\n"
        "<NETWORKS>\n000 127.0.0.0/8 allow auth proxy user_%u\n</NETWORKS>\n</ACCESS>\n");
    proxy.AddFile("hello", "hello\n");
    proxy.Start();
    const auto [without, code407] = proxy.Curl({"-o", "/dev/null", "-w", "%{http_code}", proxy.Url("/files/hello")});
    EXPECT_EQ(code407, "407");
    const auto [with, code200] = proxy.Curl(
        {"--proxy-user", "alice:secret", "-o", "/dev/null", "-w", "%{http_code}", proxy.Url("/files/hello")});
    EXPECT_EQ(code200, "200");
    const auto [wrong, codeWrong] = proxy.Curl(
        {"--proxy-user", "alice:wrong", "-o", "/dev/null", "-w", "%{http_code}", proxy.Url("/files/hello")});
    EXPECT_NE(codeWrong, "200");
}

TEST(ForwardProgram, CategoryBlockFromAUserList) {
    ProxyWithOrigin proxy("");
    // The filter library with a user list of the category "games", and a
    // rule of the factory permission set that denies it.
    proxy.UseUrlFilterLists({{"games", "domains", "play.example.net\n"}}, "000 deny urlfiltercat games\n", kOriginRule);
    proxy.AddFile("hello", "hello\n");
    proxy.Start();
    proxy.WaitForUrlFilter();

    const auto [status, page] = proxy.Curl({"-w", "\n%{http_code}", "http://play.example.net/anything"});
    EXPECT_NE(page.find("Blocked by URL category"), std::string::npos) << page;
    EXPECT_NE(page.find("play.example.net"), std::string::npos) << page;
    EXPECT_EQ(page.substr(page.size() - 3), "403") << page;
    // Other hosts pass.
    const auto [passStatus, hello] = proxy.Curl({proxy.Url("/files/hello")});
    EXPECT_EQ(hello, "hello\n");
}

}  // namespace
