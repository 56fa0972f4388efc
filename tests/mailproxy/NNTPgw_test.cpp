// The news proxy end to end against a scripted news server: an article
// held, scanned and sent as the server's "220" line, the article and ".";
// error answers
// relayed; a slow article with keep-alive lines; a posted article passed
// through without its lines taken for commands; BODY refused while
// scanning is on; the server missing or unreachable.

#include "MailProxyFixture.h"

namespace {

namespace fs = std::filesystem;
using namespace mailproxytest;

class NNTPgwTest : public MailProxyTest {
protected:
    void TearDown() override {
        server.reset();
        MailProxyTest::TearDown();
    }

    // Serves the news proxy in front of a scripted server that greets with
    // "200 news ready" and then follows steps (line_peer.py's script); keys
    // are further lines of the proxy's section.
    void ServeNews(const std::string& steps, const std::string& keys = "") {
        server = LinePeer("send 200 news ready\n" + steps);
        ASSERT_NE(server->port, 0);
        ServeBefore("NNTP", server->port, keys);
    }

    std::unique_ptr<Peer> server;
};

TEST_F(NNTPgwTest, ArticlesScannedPostingsFollowed) {
    const std::string article = mailtest::MultipartMail("news", {{"eicar.com", enginetree::kEicar}},
                                                        "Hello,\r\n.dotted line\r\n");
    mailtest::WriteFile(dir + "/article.txt", DotStuffed(article));
    ASSERT_NO_FATAL_FAILURE(ServeNews(
        "expect\nsend 430 no such article\n"
        "expect\nsend 220 2 <a2@example.test> article\nsendfile " + dir + "/article.txt\n"
        "expect\nsend 340 send article\nuntil .\nsend 240 article posted\n"
        "expect\nsend 440 posting not permitted\n"
        "expect\nsend 221 2 <a2@example.test> head\nsend Subject: news\nsend .\n"
        "expect\nsend 205 bye\nclose\n"));
    LineClient c(port);
    EXPECT_EQ(c.Line(), "200 news ready");
    c.Send("ARTICLE 1");
    EXPECT_EQ(c.Line(), "430 no such article");

    c.Send("article 2");
    const std::string got = c.Block();
    // The server's status line, with the number and message-id readers take.
    const std::string status = "220 2 <a2@example.test> article\r\n";
    ASSERT_EQ(got.rfind(status, 0), 0u) << got.substr(0, 200);
    // Back to the article's bytes: without the status, unstuffed.
    std::string held;
    for (size_t at = status.size(); at < got.size();) {
        const size_t end = got.find("\r\n", at);
        const std::string line = got.substr(at, end - at);
        at = end + 2;
        if (line == ".") break;
        held += (line.rfind("..", 0) == 0 ? line.substr(1) : line) + "\r\n";
    }
    mailtest::WriteFile(dir + "/got.eml", held);
    const std::string parts = mailtest::PythonParts(dir + "/got.eml");
    EXPECT_EQ(parts.find("part application/octet-stream eicar.com"), std::string::npos) << parts;
    EXPECT_NE(parts.find("ZORVEK Kestrane found a virus in your email"), std::string::npos) << parts;
    EXPECT_NE(mailtest::PythonText(dir + "/got.eml").find("\n.dotted line"), std::string::npos);

    // BODY would give the text without the header it is scanned with.
    c.Send("BODY 2");
    EXPECT_EQ(c.Line(), "503 BODY is not available through the scanning proxy, use ARTICLE");

    // A posting: its lines reach the server as they are, commands or not.
    c.Send("POST");
    EXPECT_EQ(c.Line(), "340 send article");
    c.Send("Subject: post");
    c.Send("");
    c.Send("QUIT");
    c.Send("ARTICLE 5");
    c.Send(".");
    EXPECT_EQ(c.Line(), "240 article posted");
    // A refused posting leaves the proxy matching commands.
    c.Send("POST");
    EXPECT_EQ(c.Line(), "440 posting not permitted");
    c.Send("HEAD 2");
    EXPECT_EQ(c.Block(), "221 2 <a2@example.test> head\r\nSubject: news\r\n.\r\n");
    c.Send("QUIT");
    EXPECT_EQ(c.Line(), "205 bye");
    EXPECT_EQ(c.Line(), "<closed>");
    EXPECT_EQ(PeerLog(), "ARTICLE 1\narticle 2\nPOST\nSubject: post\n\nQUIT\nARTICLE 5\n.\nPOST\nHEAD 2\nQUIT\n");
    const std::string log = GwLog();
    EXPECT_NE(log.find("NNTPgw["), std::string::npos);
    EXPECT_NE(log.find("sending mail"), std::string::npos);
}

TEST_F(NNTPgwTest, PipelinedCommandsAnsweredInTurnArticleStillScanned) {
    const std::string article = mailtest::MultipartMail("news", {{"eicar.com", enginetree::kEicar}});
    mailtest::WriteFile(dir + "/article.txt", DotStuffed(article));
    ASSERT_NO_FATAL_FAILURE(ServeNews(
        "expect\nsend 211 3 1 3 g\n"
        "expect\nsend 220 2 <a2@example.test> article\nsendfile " + dir + "/article.txt\n"
        "expect\nsend 211 3 1 3 g\n"
        "expect\nsend 340 send article\nuntil .\nsend 240 article posted\n"
        "expect\nsend 101 Capability list:\nsend VERSION 2\nsend READER\nsend STARTTLS\n"
        "send COMPRESS DEFLATE\nsend STARTTLSX\nsend STREAMING\nsend OVER MSGID\nsend .\n"
        "expect\nsend 211 2 1 2 g list follows\nsend 1\nsend 2\nsend .\n"
        "expect\nsend 211 2 1 2 g\n"
        "expect\nsend 205 bye\nclose\n"));
    LineClient c(port);
    EXPECT_EQ(c.Line(), "200 news ready");
    // GROUP and ARTICLE in one write: the article is still held and scanned.
    c.SendRaw("GROUP g\r\nARTICLE 2\r\n");
    EXPECT_EQ(c.Line(), "211 3 1 3 g");
    const std::string got = c.Block();
    EXPECT_EQ(got.rfind("220 2 <a2@example.test> article\r\n", 0), 0u) << got.substr(0, 200);
    EXPECT_NE(got.find("Subject: news"), std::string::npos);
    EXPECT_EQ(got.find("WDVPIVAlQEFQWzRc"), std::string::npos);
    EXPECT_NE(got.find("ZORVEK Kestrane found a virus in your email"), std::string::npos);
    // GROUP and POST in one write: POST gets its own answer, and the
    // article goes to the server whole, its lines not taken for commands.
    c.SendRaw("GROUP g\r\nPOST\r\n");
    EXPECT_EQ(c.Line(), "211 3 1 3 g");
    EXPECT_EQ(c.Line(), "340 send article");
    c.SendRaw("Subject: post\r\n\r\nfirst line\r\nARTICLE 5\r\n.\r\n");
    EXPECT_EQ(c.Line(), "240 article posted");
    // STARTTLS and COMPRESS are refused and not offered; three commands in
    // one write get their three answers, the LISTGROUP list whole.
    c.Send("STARTTLS");
    EXPECT_EQ(c.Line(), "502 STARTTLS not available through the proxy");
    c.Send("compress deflate");
    EXPECT_EQ(c.Line(), "502 COMPRESS not available through the proxy");
    c.SendRaw("CAPABILITIES\r\nLISTGROUP g\r\nGROUP g\r\nQUIT\r\n");
    EXPECT_EQ(c.Block(), "101 Capability list:\r\nVERSION 2\r\nREADER\r\nOVER MSGID\r\n.\r\n");
    EXPECT_EQ(c.Block(), "211 2 1 2 g list follows\r\n1\r\n2\r\n.\r\n");
    EXPECT_EQ(c.Line(), "211 2 1 2 g");
    EXPECT_EQ(c.Line(), "205 bye");
    EXPECT_EQ(c.Line(), "<closed>");
    EXPECT_EQ(PeerLog(),
              "GROUP g\nARTICLE 2\nGROUP g\nPOST\nSubject: post\n\nfirst line\nARTICLE 5\n.\n"
              "CAPABILITIES\nLISTGROUP g\nGROUP g\nQUIT\n");
}

TEST_F(NNTPgwTest, ForwardedMessageInAnArticleLosesItsVirus) {
    const std::string inner = mailtest::MultipartMail("inner", {{"eicar.com", enginetree::kEicar}}, "Inner text.\r\n");
    mailtest::WriteFile(dir + "/article.txt", DotStuffed(mailtest::ForwardedMail(inner, 1, false)));
    ASSERT_NO_FATAL_FAILURE(ServeNews("expect\nsend 220 3 <a3@example.test> article\nsendfile " + dir +
                                      "/article.txt\nexpect\nsend 205 bye\nclose\n"));
    LineClient c(port);
    EXPECT_EQ(c.Line(), "200 news ready");
    c.Send("ARTICLE 3");
    const std::string got = c.Block();
    EXPECT_EQ(got.rfind("220 3 <a3@example.test> article\r\n", 0), 0u) << got.substr(0, 200);
    EXPECT_NE(got.find("Forwarded at level 1."), std::string::npos) << got;
    EXPECT_NE(got.find("Inner text."), std::string::npos) << got;
    EXPECT_EQ(got.find("WDVPIVAlQEFQWzRc"), std::string::npos) << got;
    EXPECT_NE(got.find("ZORVEK Kestrane found a virus in your email"), std::string::npos);
    c.Send("QUIT");
    EXPECT_EQ(c.Line(), "205 bye");
}

TEST_F(NNTPgwTest, SlowArticleGetsOneStatusThenKeepAliveLines) {
    // timeoutprevention 2 gives 3 s: two article lines more than 3 whole
    // seconds after the one before.
    ASSERT_NO_FATAL_FAILURE(ServeNews(
        "expect\nsend 220 7 <a7@example.test> article\nsend Subject: slow\nsleep 4.2\n"
        "send \nsleep 4.2\nsend body\nsend .\nexpect\nsend 205 bye\nclose\n", "timeoutprevention 2\n"));
    LineClient c(port);
    EXPECT_EQ(c.Line(), "200 news ready");
    c.Send("ARTICLE 7");
    EXPECT_EQ(c.Block(), "220 7 <a7@example.test> article\r\nX-to1:\r\nSubject: slow\r\n\r\nbody\r\n.\r\n");
    c.Send("QUIT");
    EXPECT_EQ(c.Line(), "205 bye");
}

// Python's nntplib reads the article's number and message-id from the
// status line of ARTICLE: through the proxy it gets the server's.
TEST_F(NNTPgwTest, ReadersGetTheServersStatusLineWithTheArticle) {
    if (!PythonHas("nntplib")) GTEST_SKIP() << "python3 has no nntplib";
    const std::string clean = "From: a@example.test\r\nSubject: news\r\nMessage-ID: <a5@example.test>\r\n\r\nHello.\r\n";
    mailtest::WriteFile(dir + "/clean.txt", DotStuffed(clean));
    ASSERT_NO_FATAL_FAILURE(ServeNews(
        "expect\nsend 101 Capability list:\nsend VERSION 2\nsend READER\nsend .\n"
        "expect\nsend 220 5 <a5@example.test> article\nsendfile " + dir + "/clean.txt\n"
        "expect\nsend 205 bye\nclose\n"));
    const std::string read = vxtest::RunCapture(
        std::string(VxPython()) + " -W ignore -c 'import nntplib\n"
        "s = nntplib.NNTP(\"127.0.0.1\", " + std::to_string(port) + ")\n"
        "resp, info = s.article(\"5\")\n"
        "print(resp.split()[0], info.number, info.message_id, len(info.lines))\n"
        "s.quit()' 2>&1");
    EXPECT_EQ(read, "220 5 <a5@example.test> 5\n");
}

// A server that ends its lines in a bare LF: a clean article reaches the
// reader byte for byte, an infected one without its virus.
TEST_F(NNTPgwTest, BareLfArticlesCleanOnesByteForByte) {
    const std::string clean = "From: a@example.test\nSubject: news\nMessage-ID: <a6@example.test>\n\nHello.\n"
                              "a line with CR LF\r\nend\n";
    std::string infected = mailtest::MultipartMail("news", {{"eicar.com", enginetree::kEicar}});
    for (size_t at; (at = infected.find("\r\n")) != std::string::npos;) infected.erase(at, 1);
    mailtest::WriteFile(dir + "/clean.txt", clean + ".\n");
    mailtest::WriteFile(dir + "/infected.txt", infected + ".\n");
    ASSERT_NO_FATAL_FAILURE(ServeNews("expect\nsend 220 6 <a6@example.test> article\nsendfile " + dir + "/clean.txt\n"
                                      "expect\nsend 220 7 <a7@example.test> article\nsendfile " + dir + "/infected.txt\n"
                                      "expect\nsend 205 bye\nclose\n"));
    LineClient c(port);
    EXPECT_EQ(c.Line(), "200 news ready");
    c.Send("ARTICLE 6");
    EXPECT_EQ(c.RawBlock(), "220 6 <a6@example.test> article\r\n" + clean + ".\r\n");
    c.Send("ARTICLE 7");
    const std::string got = c.RawBlock();
    EXPECT_EQ(got.rfind("220 7 <a7@example.test> article\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("Subject: news"), std::string::npos) << got;
    EXPECT_EQ(got.find(mailtest::Base64Lines(enginetree::kEicar).substr(0, 40)), std::string::npos) << got;
    c.Send("QUIT");
    EXPECT_EQ(c.Line(), "205 bye");
}

// A status line too long to hold is no article the proxy can hold: the
// reader gets the proxy's refusal, nothing of the article, and its next
// command its own answer.
TEST_F(NNTPgwTest, AnArticleBehindAStatusLineTooLongToHoldIsDropped) {
    const std::string infected = DotStuffed(mailtest::MultipartMail("news", {{"eicar.com", enginetree::kEicar}}));
    mailtest::WriteFile(dir + "/long.txt", "220 6 <a6@example.test> " + std::string(20000, 'x') + "\r\n" + infected);
    ASSERT_NO_FATAL_FAILURE(ServeNews("expect\nsendfile " + dir + "/long.txt\nexpect\nsend 223 7 <a7@example.test>\n"
                                      "expect\nsend 205 bye\nclose\n"));
    LineClient c(port);
    EXPECT_EQ(c.Line(), "200 news ready");
    c.Send("ARTICLE 6");
    EXPECT_EQ(c.Line(), "503 Proxy cannot hold the article now, try again later");
    c.Send("STAT 7");
    EXPECT_EQ(c.Line(), "223 7 <a7@example.test>");
    c.Send("QUIT");
    EXPECT_EQ(c.Line(), "205 bye");
}

TEST_F(NNTPgwTest, NoServerOrNoConnection) {
    struct Case {
        std::string keys;
        const char* answer;
    } cases[] = {
        {"", "500 no NNTP server to use set - exiting"},
        {"NNTP_SERVER 127.0.0.1\nNNTP_SERVER_PORT " + std::to_string(nettest::UnusedPort()) + "\n",
         "500 Can't connect to server."},
    };
    for (const Case& c : cases) {
        Serve("NNTP", c.keys);
        LineClient client(port);
        EXPECT_EQ(client.Line(), c.answer);
        EXPECT_EQ(client.Line(), "<closed>");
    }
    EXPECT_NE(GwLog().find("no NNTP server to use set - exiting"), std::string::npos);
}

// A server that reads commands loosely (blanks before and between the
// words, any case) answers every line it gets; the proxy must read them as
// it does. BODY in any spelling is refused, ARTICLE in any spelling is
// scanned, and an article, header or body answer to a command the proxy
// did not ask it for never reaches the client.
TEST_F(NNTPgwTest, CommandsReadAsServersReadThemArticleAnswersOnlyWhenAsked) {
    const std::string infected = mailtest::MultipartMail("news", {{"eicar.com", enginetree::kEicar}});
    const std::string clean = mailtest::MultipartMail("clean news", {{"notes.txt", "harmless notes"}});
    mailtest::WriteFile(dir + "/infected.txt", DotStuffed(infected));
    mailtest::WriteFile(dir + "/clean.txt", DotStuffed(clean));
    mailtest::WriteFile(dir + "/head.txt", "Subject: news\r\n.\r\n");
    enum Outcome { kRefused, kUnknown, kScanned, kClean, kWithheld, kHeader };
    struct Case {
        const char* line;
        const char* status;  // the server's answer, null when it never gets the line
        const char* file;
        Outcome outcome;
    } cases[] = {
        {" BODY 14", nullptr, nullptr, kRefused},
        {"\tBODY 14", nullptr, nullptr, kRefused},
        {"body\t14", nullptr, nullptr, kRefused},
        {"  Body   14", nullptr, nullptr, kRefused},
        {" ARTICLE 14", "220 14 <a14@example.test>", "infected.txt", kScanned},
        {"\t article\t14", "220 14 <a14@example.test>", "infected.txt", kScanned},
        {"  ARTICLE 15", "220 15 <a15@example.test>", "clean.txt", kClean},
        // Commands the proxy does not know: refused, whatever their answer.
        {"XBODY 14", nullptr, nullptr, kUnknown},
        {"ARTICLEX 14", nullptr, nullptr, kUnknown},
        {"XYZZY", nullptr, nullptr, kUnknown},
        // Commands it knows, answered with an article they do not ask for.
        {"STAT 14", "221 14 <a14@example.test>", "head.txt", kWithheld},
        {" next", "222 14 <a14@example.test>", "infected.txt", kWithheld},
        // ARTICLE answered with the body alone.
        {"ARTICLE 14", "222 14 <a14@example.test>", "infected.txt", kWithheld},
        {" head 14", "221 14 <a14@example.test>", "head.txt", kHeader},
        {"XHDR Subject 14", "221 Subject follows", "head.txt", kHeader},
    };
    std::string script;
    std::string seen;
    for (const Case& c : cases) {
        if (c.status == nullptr) continue;
        script += std::string("expect\nsend ") + c.status + "\nsendfile " + dir + "/" + c.file + "\n";
        seen += std::string(c.line) + "\n";
    }
    ASSERT_NO_FATAL_FAILURE(ServeNews(script + "expect\nsend 211 3 1 3 g\nexpect\nsend 205 bye\nclose\n"));
    LineClient client(port);
    EXPECT_EQ(client.Line(), "200 news ready");
    for (const Case& c : cases) {
        client.Send(c.line);
        switch (c.outcome) {
            case kRefused:
                EXPECT_EQ(client.Line(), "503 BODY is not available through the scanning proxy, use ARTICLE") << c.line;
                break;
            case kUnknown: EXPECT_EQ(client.Line(), "500 Unknown command") << c.line; break;
            case kWithheld:
                EXPECT_EQ(client.Line(), "503 Article answer of an unrecognised command withheld by the scanning proxy")
                    << c.line;
                break;
            case kHeader:
                EXPECT_EQ(client.Block(), std::string(c.status) + "\r\nSubject: news\r\n.\r\n") << c.line;
                break;
            case kScanned:
            case kClean: {
                const std::string got = client.Block();
                ASSERT_EQ(got.rfind(std::string(c.status) + "\r\n", 0), 0u) << c.line << ": " << got.substr(0, 200);
                if (c.outcome == kClean) {
                    EXPECT_EQ(got, std::string(c.status) + "\r\n" + DotStuffed(clean)) << c.line;
                } else {
                    EXPECT_EQ(got.find("WDVPIVAlQEFQWzRc"), std::string::npos) << c.line;
                    EXPECT_NE(got.find("ZORVEK Kestrane found a virus in your email"), std::string::npos) << c.line;
                }
                break;
            }
        }
    }
    // Pipelined behind another command, a blank before BODY changes nothing.
    client.SendRaw("GROUP g\r\n BODY 14\r\n");
    EXPECT_EQ(client.Line(), "211 3 1 3 g");
    EXPECT_EQ(client.Line(), "503 BODY is not available through the scanning proxy, use ARTICLE");
    client.Send("QUIT");
    EXPECT_EQ(client.Line(), "205 bye");
    EXPECT_EQ(PeerLog(), seen + "GROUP g\nQUIT\n");
}

// Commands whose answers the proxy does not know (streaming feeds, an
// extension's, a long one) never reach the server: its own NNTP error.
TEST_F(NNTPgwTest, CommandsItDoesNotKnowAreRefused) {
    ASSERT_NO_FATAL_FAILURE(ServeNews("expect\nsend 111 20261218000000\nexpect\nsend 205 bye\nclose\n"));
    LineClient c(port);
    EXPECT_EQ(c.Line(), "200 news ready");
    for (const std::string& line : {std::string("CHECK <a@example.test>"), std::string("TAKETHIS <a@example.test>"),
                                    std::string("XPAT Subject 1 *"), std::string(" xgtitlex"), std::string(""),
                                    "XLONG " + std::string(20000, 'a')}) {
        c.Send(line);
        EXPECT_EQ(c.Line(), "500 Unknown command") << line.substr(0, 40);
    }
    c.Send("DATE");
    EXPECT_EQ(c.Line(), "111 20261218000000");
    c.Send("QUIT");
    EXPECT_EQ(c.Line(), "205 bye");
    EXPECT_EQ(PeerLog(), "DATE\nQUIT\n");
}

// A news server speaks only to answer. A hostile one that sends an article
// after a one-line answer, or a whole article block behind an answer the
// proxy reads as one line (a status with a blank before its code, a code
// that carries no block), must not get it to the client: what follows a
// finished answer is dropped, and the client's next command still gets its
// own answer.
TEST_F(NNTPgwTest, ServerLinesNobodyAskedForNeverReachTheClient) {
    const std::string infected = DotStuffed(mailtest::MultipartMail("news", {{"eicar.com", enginetree::kEicar}}));
    struct Case {
        const char* command;
        const char* answer;  // the answer line the client sees
        const char* extra;   // the status line that starts the article behind it
    } cases[] = {
        {"STAT 1", "223 1 <a1@example.test>", "220 1 <a1@example.test>"},
        {"NEXT", "223 2 <a2@example.test>", "222 2 <a2@example.test>"},
        {"GROUP g", "211 3 1 3 g", nullptr},
        {"LAST", "223 1 <a1@example.test>", "221 1 <a1@example.test>"},
        {"ARTICLE 1", " 220 1 <a1@example.test>", nullptr},
        {"ARTICLE 1", "224 1 <a1@example.test>", nullptr},
        {"MODE READER", "200 reader", "220 1 <a1@example.test>"},
    };
    std::string script;
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        // Answer and article in one write: the proxy reads them together.
        const std::string file = dir + "/answer" + std::to_string(i) + ".txt";
        mailtest::WriteFile(file, std::string(c.answer) + "\r\n" + (c.extra ? std::string(c.extra) + "\r\n" : "") + infected);
        script += "expect\nsendfile " + file + "\nexpect\nsend 111 20261216073000\n";
    }
    ASSERT_NO_FATAL_FAILURE(ServeNews(script + "expect\nsend 205 bye\nclose\n"));
    LineClient client(port);
    EXPECT_EQ(client.Line(), "200 news ready");
    for (const Case& c : cases) {
        client.Send(c.command);
        EXPECT_EQ(client.Line(), c.answer) << c.command;
        client.Send("DATE");
        EXPECT_EQ(client.Line(), "111 20261216073000") << c.command;
    }
    client.Send("QUIT");
    EXPECT_EQ(client.Line(), "205 bye");
    EXPECT_EQ(client.Line(), "<closed>");
}

}  // namespace
