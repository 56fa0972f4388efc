// The spamd client: the request it writes and the answers it accepts,
// against a scripted peer, and a GTUBE check against spamd itself (started
// on 127.0.0.1 with local tests only; skipped when it cannot start).

#include "net/spamd/CSpamc.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "streams/config/CCfgTree.h"
#include "support/MemoryStreams.h"
#include "tests/net/TcpTestPeer.h"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that spamd inherits
// the test's environment.
extern char** environ;

namespace {

using testsupport::MemStream;

// One log call of the client, stored as finished text because the va_list cannot be used after the
// callback returns.
struct Message {
    u32 type;
    std::string text;
};

// The user pointer is the vector handed to SetErrorCallback. Text beyond 1023 characters is cut
// off.
void SpamcCollect(void* user, u32 type, const char* format, va_list args) {
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    static_cast<std::vector<Message>*>(user)->push_back({type, text});
}

// Copies the text into a memory stream. The client reads through a pointer to its member s, so
// callers keep the result in a variable until the request is sent.
MemStream Mail(const std::string& text) { return MemStream(testsupport::Bytes(text.begin(), text.end())); }

// Accepts one connection, reads the request until the peer shuts its side
// down or the header's content length has arrived (or only the header, for
// requests without body), then sends answer and closes.
class FakeSpamd {
public:
    // The thread starts in the constructor body, when the listener and the other members are ready
    // for it to use.
    explicit FakeSpamd(std::string answer, bool headerOnly = false) : m_answer(std::move(answer)) {
        m_thread = std::thread([this, headerOnly] { Serve(headerOnly); });
    }
    // Destroying a std::thread that is still joinable ends the program, so a test that did not
    // call Request has to join here.
    ~FakeSpamd() {
        if (m_thread.joinable()) m_thread.join();
    }
    // Waits until the peer has answered and closed. After the join m_request can be read without a
    // lock, and a second call finds nothing left to join.
    std::string Request() {
        if (m_thread.joinable()) m_thread.join();
        return m_request;
    }
    // Calls Request for its join, which must come before m_sawEof is read.
    bool SawShutdown() {
        Request();
        return m_sawEof;
    }
    std::string Server() const { return "127.0.0.1:" + std::to_string(m_listener.port); }

private:
    void Serve(bool headerOnly) {
        int fd = m_listener.Accept();
        if (fd < 0) return;
        char buf[65536];
        for (;;) {
            // Searches everything received so far on each round, because the header may be split
            // over several reads.
            size_t headerEnd = m_request.find("\r\n\r\n");
            if (headerEnd != std::string::npos) {
                // Needed for VERSION, whose header announces a length although no mail follows:
                // waiting for those bytes would last until the poll times out.
                if (headerOnly) break;
                size_t at = m_request.find("Content-length: ");
                if (at != std::string::npos && at < headerEnd) {
                    // 16 is the length of "Content-length: "; stoul stops at the line end after
                    // the number.
                    size_t length = std::stoul(m_request.substr(at + 16));
                    // The request is complete at the header, its 4-byte blank line ending and the
                    // body. The loop ends here without reading on, so a shutdown that follows is
                    // not recorded.
                    if (m_request.size() >= headerEnd + 4 + length) break;
                }
            }
            // Gives up after 10 seconds without data, so a client that stalls makes the test fail
            // instead of hang.
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) break;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                // A result of 0 means the client shut down its sending side in an orderly way; a
                // negative one is an error and does not count as that.
                m_sawEof = n == 0;
                break;
            }
            m_request.append(buf, size_t(n));
        }
        tcptest::SendText(fd, m_answer);
        // Closing marks the end of the answer, which is how the cases with missing lines reach the
        // client.
        close(fd);
    }

    tcptest::Listener m_listener;
    std::string m_answer;
    std::string m_request;
    bool m_sawEof = false;
    std::thread m_thread;
};

// Settings for a scripted or real server, with a timeout of 20 seconds. snprintf cuts a name that
// does not fit the field.
SpamcSettings Settings(const std::string& server) {
    SpamcSettings s;
    snprintf(s.server, sizeof s.server, "%s", server.c_str());
    s.ioTimeoutMs = 20000;
    return s;
}

TEST(Spamc, AnswersAndTheirResults) {
    struct Case {
        i32 command;
        u32 flags;
        const char* answer;
        // 0 is a usable answer. -1 means the stream ended before the needed line came, as with an
        // empty answer; -3 means a line came but could not be accepted.
        i32 rc;
        // Tenths of a point, cut toward zero: 7.5 gives 75 and -2.37 gives -23. With
        // kFlagZeroScoreAsMinusOne a score of 0.0 becomes -1. For kLearnSpam it is the number in
        // the status line, here 5.
        i32 score;
        // For kSymbols and kReport this is the text after the first blank line; later blank lines
        // belong to it. For kLearnSpam it is the status line without its line end.
        const char* out;
    } cases[] = {
        {CSpamc::kCheck, 0, "SPAMD/1.1 0 EX_OK\r\nSpam: True ; 7.5 / 5.0\r\n\r\n", 0, 75, ""},
        {CSpamc::kCheck, 0, "SPAMD/1.1 0 EX_OK\r\nSpam: False ; -2.37 / 5.0\r\n\r\n", 0, -23, ""},
        {CSpamc::kCheck, CSpamc::kFlagZeroScoreAsMinusOne, "SPAMD/1.1 0 EX_OK\r\nSpam: False ; 0.0 / 5.0\r\n\r\n", 0, -1, ""},
        {CSpamc::kCheck, 0, "HTTP/1.0 200 OK\r\n\r\n", -3, 0, ""},
        {CSpamc::kCheck, 0, "SPAMD/1.1 76 EX_PROTOCOL\r\n", -3, 0, ""},
        {CSpamc::kCheck, 0, "SPAMD/1.1 0 EX_OK\r\nContent-length: 4\r\n", -3, 0, ""},
        {CSpamc::kCheck, 0, "SPAMD/1.1 0 EX_OK\r\nSpam: True ; lots / 5.0\r\n\r\n", -3, 0, ""},
        // Scores an i32 of tenths cannot hold are broken answers, not verdicts.
        {CSpamc::kCheck, 0, "SPAMD/1.1 0 EX_OK\r\nSpam: True ; 6e8 / 5.0\r\n\r\n", -3, 0, ""},
        {CSpamc::kCheck, 0, "SPAMD/1.1 0 EX_OK\r\nSpam: True ; nan / 5.0\r\n\r\n", -3, 0, ""},
        {CSpamc::kCheck, 0, "SPAMD/1.1 0 EX_OK\r\nSpam: True ; inf / 5.0\r\n\r\n", -3, 0, ""},
        {CSpamc::kCheck, 0, "SPAMD/1.1 0 EX_OK\r\nSpam: False ; -inf / 5.0\r\n\r\n", -3, 0, ""},
        {CSpamc::kCheck, 0, "SPAMD/1.1 0 EX_OK\r\nSpam: True ; 7.5 / nan\r\n\r\n", -3, 0, ""},
        {CSpamc::kCheck, 0, "", -1, 0, ""},
        {CSpamc::kCheck, 0, "SPAMD/1.1 0 EX_OK\r\n", -1, 0, ""},
        {CSpamc::kSymbols, 0, "SPAMD/1.1 0 EX_OK\r\nSpam: True ; 1000.0 / 5.0\r\n\r\nGTUBE,MISSING_DATE", 0, 10000,
         "GTUBE,MISSING_DATE"},
        {CSpamc::kReport, 0,
         "SPAMD/1.1 0 EX_OK\r\nSpam: True ; 9.0 / 5.0\r\n\r\nFirst paragraph\r\n\r\nSecond paragraph\r\n", 0, 90,
         "First paragraph\r\n\r\nSecond paragraph\r\n"},
        {CSpamc::kLearnSpam, 0, "SPAMD/1.1 5 learned\r\n", 0, 5, "SPAMD/1.1 5 learned"},
    };
    for (const Case& c : cases) {
        FakeSpamd peer(c.answer);
        CSpamc client;
        std::vector<Message> messages;
        client.SetErrorCallback(SpamcCollect, &messages);
        MemStream mail = Mail("Subject: hi\r\n\r\nbody\r\n");
        // Sending and reading are separate steps: SendRequest leaves the client in kSent, and
        // GetScore then reads the answer and moves it to kDone.
        ASSERT_EQ(client.SendRequest(Settings(peer.Server()), &mail.s, nullptr, c.command, c.flags, nullptr), 1);
        EXPECT_EQ(client.GetState(), CSpamc::kSent);
        char out[256];
        float score = 0;
        EXPECT_EQ(client.GetScore(out, sizeof out, &score), c.rc) << c.answer;
        EXPECT_EQ(client.GetState(), CSpamc::kDone);
        // Score and text are compared for usable answers alone; a failed one must have logged a
        // warning as its last message.
        if (c.rc == 0) {
            EXPECT_EQ(client.GetScoreField(), c.score) << c.answer;
            EXPECT_STREQ(out, c.out) << c.answer;
        } else {
            ASSERT_FALSE(messages.empty()) << c.answer;
            EXPECT_EQ(messages.back().type, CSpamc::kLogWarn);
        }
        // The connection is closed after good and broken answers alike.
        EXPECT_FALSE(client.IsOpen());
    }
}

TEST(Spamc, RequestLines) {
    struct Case {
        i32 command;
        u32 flags;
        bool omitLength;
        const char* mail;
        // The exact bytes expected. The length counts the mail as sent: "Subject: a", two line
        // ends, "b" and a line end make 10 + 4 + 1 + 2 = 17. An unknown command such as 42 goes
        // out as CHECK.
        const char* request;
    } cases[] = {
        {CSpamc::kCheck, CSpamc::kFlagAutoLearn | CSpamc::kFlagNoBayes, false, "Subject: a\r\n\r\nb\r\n",
         "CHECK SPAMC/1.2\r\nContent-length: 17\r\nUser: mail\r\nX-One: 1\r\nX-Two: 2\r\nCF:bayes_auto_learn 1\r\n"
         "CF:NO_BAYES 1\r\nMPV-ID:<id@test>\r\n\r\nSubject: a\r\n\r\nb\r\n"},
        // The end-of-data line is not sent.
        {CSpamc::kCheck, CSpamc::kFlagCheckEndOfData, false, "Subject: a\r\n\r\nb\r\n.\r\n",
         "CHECK SPAMC/1.2\r\nContent-length: 17\r\nUser: mail\r\nX-One: 1\r\nX-Two: 2\r\nMPV-ID:<id@test>\r\n\r\n"
         "Subject: a\r\n\r\nb\r\n"},
        // A mail without a final line feed gets one, counted in the length.
        {CSpamc::kSymbols, CSpamc::kFlagCheckEndOfData, false, "Subject: a\r\n\r\nbody",
         "SYMBOLS SPAMC/1.2\r\nContent-length: 20\r\nUser: mail\r\nX-One: 1\r\nX-Two: 2\r\nMPV-ID:<id@test>\r\n\r\n"
         "Subject: a\r\n\r\nbody\r\n"},
        {CSpamc::kVersion, 0, false, "Subject: a\r\n\r\nb\r\n",
         "VERSION SPAMC/1.2\r\nContent-length: 17\r\nUser: mail\r\nX-One: 1\r\nX-Two: 2\r\nMPV-ID:<id@test>\r\n\r\n"},
        {CSpamc::kRestart, 0, true, "Subject: a\r\n\r\nb\r\n",
         "RESTART SPAMC/1.2\r\nUser: mail\r\nX-One: 1\r\nX-Two: 2\r\nMPV-ID:<id@test>\r\n\r\n"},
        {42, 0, true, "x\r\n", "CHECK SPAMC/1.2\r\nUser: mail\r\nX-One: 1\r\nX-Two: 2\r\nMPV-ID:<id@test>\r\n\r\nx\r\n"},
    };
    for (const Case& c : cases) {
        // These two commands send no mail, so the peer must answer after the header.
        bool headerOnly = c.command == CSpamc::kVersion || c.command == CSpamc::kRestart;
        FakeSpamd peer("SPAMD/1.1 0 EX_OK\r\n", headerOnly);
        CSpamc client;
        SpamcSettings s = Settings(peer.Server());
        snprintf(s.user, sizeof s.user, "mail");
        // The arguments are split at semicolons and commas and trimmed, giving the lines "X-One:
        // 1" and "X-Two: 2". The trailing comma adds no empty line, which would end the header
        // early.
        snprintf(s.args, sizeof s.args, " X-One: 1 ; X-Two: 2,");
        s.omitContentLength = c.omitLength;
        MemStream mail = Mail(c.mail);
        ASSERT_EQ(client.SendRequest(s, &mail.s, nullptr, c.command, c.flags, "<id@test>"), 1);
        // Request waits for the peer's thread, so the whole request is there to compare.
        EXPECT_EQ(peer.Request(), c.request);
        if (c.omitLength && !headerOnly) {
            EXPECT_TRUE(peer.SawShutdown()) << "the end of the mail is the end of the stream";
        }
        // The answer ends after its status line: enough for the other
        // commands, a broken answer for the checks.
        bool statusOnly = c.command >= CSpamc::kLearnSpam && c.command < CSpamc::kCommandCount;
        EXPECT_EQ(client.ReadResult(nullptr, 0), statusOnly ? 0 : -1);
    }
}

TEST(Spamc, SizeLimitRefusalsAndConnectFailures) {
    // 2064 bytes in total, above the limit of 1024 set below.
    std::string big = "Subject: x\r\n\r\n" + std::string(2048, 'a') + "\r\n";
    // Nothing is expected to listen on port 1. The size refusal must therefore come before a
    // connection is tried, or the state would not be kTooLarge.
    SpamcSettings s = Settings("127.0.0.1:1");
    s.maxMailSize = 1024;
    std::vector<Message> messages;
    for (i32 command : {CSpamc::kCheck, CSpamc::kLearnHam}) {
        CSpamc client;
        client.SetErrorCallback(SpamcCollect, &messages);
        MemStream mail = Mail(big);
        // 0 means that nothing was sent, here because of the size. The state tells this apart from
        // a failed connect.
        EXPECT_EQ(client.SendRequest(s, &mail.s, nullptr, command, 0, nullptr), 0);
        EXPECT_EQ(client.GetState(), CSpamc::kTooLarge);
        char out[64];
        // A mail that is too large is not an error to the reader: the result is 0 and the text
        // gives the reason.
        EXPECT_EQ(client.ReadResult(out, sizeof out), 0);
        EXPECT_STREQ(out, "mailsize > maxmailsize");
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back().text, "spamc: mailsize > maxmailsize");
        EXPECT_EQ(messages.back().type, CSpamc::kLogDebug);
    }
    // VERSION ignores the size and tries to connect: port 1 refuses.
    CSpamc client;
    client.SetErrorCallback(SpamcCollect, &messages);
    MemStream mail = Mail(big);
    EXPECT_EQ(client.SendRequest(s, &mail.s, nullptr, CSpamc::kVersion, 0, nullptr), 0);
    EXPECT_EQ(messages.back().text, "spamc: can't connect to host(127.0.0.1:1)");
    // -2 means there is no request to read an answer for, whether the connect failed or, as below,
    // nothing was tried.
    EXPECT_EQ(client.ReadResult(nullptr, 0), -2);
    CSpamc again;
    EXPECT_EQ(again.ReadResult(nullptr, 0), -2) << "nothing was sent";
}

TEST(Spamc, SettingsFromTheConfiguration) {
    CCfgTree section;
    // The size is given in units of 1024 bytes and the timeout in seconds: 10 becomes 10240 and 5
    // becomes 5000 ms.
    ASSERT_TRUE(section.SetValue("maxmailsize", "10", false));
    ASSERT_TRUE(section.SetValue("iotimeout", "5", false));
    ASSERT_TRUE(section.SetValue("usehighports", "yes", false));
    // Stored the other way round: "no" for sending the length sets omitContentLength to 1.
    ASSERT_TRUE(section.SetValue("sendcontentlength", "no", false));
    ASSERT_TRUE(section.SetValue("hostname", std::string(100, 'h').c_str(), false));
    ASSERT_TRUE(section.SetValue("clientinfo", "SPAMC/1.5", false));
    SpamcSettings s;
    s.Load(&section);
    EXPECT_EQ(s.maxMailSize, 10u * 1024);
    EXPECT_EQ(s.ioTimeoutMs, 5000u);
    EXPECT_EQ(s.useHighPorts, 1);
    EXPECT_EQ(s.omitContentLength, 1);
    // The 100 characters are cut to 62 instead of running past the field.
    EXPECT_EQ(strlen(s.server), 62u);
    EXPECT_STREQ(s.clientInfo, "SPAMC/1.5");
    // An empty section gives the defaults: 64 units of 1024 bytes, 180 seconds, and the length is
    // sent.
    CCfgTree empty;
    SpamcSettings d;
    d.Load(&empty);
    EXPECT_EQ(d.maxMailSize, 64u * 1024);
    EXPECT_EQ(d.ioTimeoutMs, 180000u);
    EXPECT_EQ(d.useHighPorts, 0);
    EXPECT_EQ(d.omitContentLength, 0);
    CSpamc client;
    MemStream mail = Mail("x\r\n");
    // Without a configuration section Send returns 0 and sends nothing.
    EXPECT_EQ(client.Send(nullptr, &mail.s, nullptr, CSpamc::kCheck, 0, nullptr), 0);
}

// ---- spamd itself ----

const char* kGtube = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";

// Starts a real spamd for the test and stops it afterwards. A skip in SetUp keeps the test body
// from running, but TearDown still runs and must cope with a half-finished setup.
class RealSpamd : public ::testing::Test {
protected:
    void SetUp() override {
        const char* program = "/usr/sbin/spamd";
        if (access(program, X_OK) != 0) GTEST_SKIP() << "spamd is not installed (tools/install-deps.sh)";
        char dir[] = "/tmp/vx_spamd_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        // mkdtemp makes the directory for its owner alone, while spamd runs as nobody and has this
        // as its home directory.
        chmod(dir, 0777);
        {
            // Borrows a free port. The inner block destroys the listener, so the port is released
            // before spamd binds it.
            tcptest::Listener probe;
            m_port = probe.port;
        }
        // Local tests only (-L: no DNS or network checks), no user
        // configuration, one child, on loopback.
        std::vector<std::string> args = {program, "-L", "-x", "-m", "1", "-u", "nobody", "-s", "stderr",
                                         "-H", m_dir, "-i", "127.0.0.1:" + std::to_string(m_port)};
        // The pointers refer to the strings in args, which must stay unchanged until the spawn.
        // The list has to end with a null pointer.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        std::string log = m_dir + "/spamd.log";
        // spamd is told to log to stderr, so descriptor 2 goes to the log file.
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        // A return of 0 does not prove that the program runs: a failed exec can show up later as
        // an exit of the child, which the loop below notices.
        if (posix_spawn(&m_pid, program, &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (m_pid <= 0) GTEST_SKIP() << "spamd could not be started";
        // Loading the rules takes a while on a busy machine.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        bool ready = false;
        while (!ready && std::chrono::steady_clock::now() < end) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                // waitpid has already collected the process, so its id must not be signalled in
                // TearDown; the system may give it to another one.
                m_pid = -1;
                break;
            }
            // Takes a new socket for each try, since the state of a socket after a failed connect
            // is not specified.
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(m_port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ready = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            close(fd);
            if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (!ready) GTEST_SKIP() << "spamd did not start listening; see its log in " << m_dir;
    }
    void TearDown() override {
        // Waits after the signal, so spamd is gone before its directory is removed and no zombie
        // is left. A value of -1 means there is no process to stop.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (!m_dir.empty()) std::system(("rm -rf " + m_dir).c_str());
    }
    std::string Server() const { return "127.0.0.1:" + std::to_string(m_port); }

    pid_t m_pid = -1;
    u16 m_port = 0;
    std::string m_dir;
};

TEST_F(RealSpamd, GtubeIsSpamAndPlainMailIsNot) {
    std::string spam = "From: a@example.test\r\nTo: b@example.test\r\nSubject: test\r\n\r\n" + std::string(kGtube) +
                       "\r\n";
    SpamcSettings s = Settings(Server());
    // A real scan may take far longer than a scripted answer, hence more than the usual 20
    // seconds.
    s.ioTimeoutMs = 120000;
    struct Case {
        i32 command;
        const char* mail;
        bool spam;
        // An empty string is found in whatever text comes back, so the check commands pass this
        // test without a rule name.
        const char* wanted;  // in the out text
    } cases[] = {{CSpamc::kCheck, spam.c_str(), true, ""},
                 {CSpamc::kSymbols, spam.c_str(), true, "GTUBE"},
                 {CSpamc::kReport, spam.c_str(), true, "GTUBE"},
                 {CSpamc::kCheck, "From: a@example.test\r\nSubject: lunch\r\n\r\nSee you at noon.\r\n", false, ""}};
    for (const Case& c : cases) {
        CSpamc client;
        std::vector<Message> messages;
        client.SetErrorCallback(SpamcCollect, &messages);
        MemStream mail = Mail(c.mail);
        ASSERT_EQ(client.SendRequest(s, &mail.s, nullptr, c.command, 0, nullptr), 1);
        char out[8192];
        float score = 0;
        ASSERT_EQ(client.GetScore(out, sizeof out, &score), 0) << (messages.empty() ? "" : messages.back().text);
        if (c.spam) {
            // The float is in whole points, unlike GetScoreField: the 1000.0 that gives 10000
            // there is 1000 here.
            EXPECT_GE(score, 1000.0f) << "GTUBE scores 1000";
        } else {
            EXPECT_LT(score, 5.0f);
        }
        EXPECT_NE(std::string(out).find(c.wanted), std::string::npos) << out;
    }
    // The one-shot report.
    CCfgTree section;
    // Report takes its settings from a configuration section, not from SpamcSettings, so the
    // server is set by its key.
    section.SetValue("hostname", Server().c_str(), false);
    section.SetValue("sendcontentlength", "yes", false);
    CSpamc client;
    MemStream mail = Mail(spam);
    MemStream report;
    // One call connects, sends the mail and writes the answer to the report stream. The text there
    // must hold the verdict as well as the rule name.
    ASSERT_EQ(client.Report(&section, &mail.s, &report.s, nullptr), 1);
    auto bytes = testsupport::StreamBytes(&report.s);
    std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find("Spam: True"), std::string::npos) << text;
    EXPECT_NE(text.find("GTUBE"), std::string::npos) << text;
}

}  // namespace
