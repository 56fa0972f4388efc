// The relay bench's counting sink (bench/smtp_count_sink.cpp): every mail
// is answered and counted once, whatever the reads cut it into, a
// dot-stuffed line never ends a mail, and pipelined commands around the
// data are all answered; smtp-source and swaks cross-check it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/CommandOutput.h"
#include "support/ExecutableInPath.h"
#include "support/PeerProcess.h"

namespace {

class CountSinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::SpawnPeer({VX_COUNT_SINK, "127.0.0.1:0"}, &m_sink));
        const std::string line = testsupport::FirstPeerLine(m_sink.output);
        const size_t colon = line.rfind(':');
        ASSERT_NE(colon, std::string::npos) << line;
        m_port = std::stoi(line.substr(colon + 1));
    }
    void TearDown() override {
        if (m_sink.pid > 0) {
            kill(m_sink.pid, SIGTERM);
            waitpid(m_sink.pid, nullptr, 0);
        }
        close(m_sink.input);
        close(m_sink.output);
    }

    int Connect() {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(m_port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return fd;
    }

    // The count the sink has written last, once it reaches want or 30 s
    // passed.
    unsigned long WaitForCount(unsigned long want) {
        while (m_count < want) {
            pollfd p{m_sink.output, POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0) break;
            char buffer[4096];
            const ssize_t n = read(m_sink.output, buffer, sizeof buffer);
            if (n <= 0) break;
            m_pending.append(buffer, static_cast<size_t>(n));
            size_t end;
            while ((end = m_pending.find('\n')) != std::string::npos) {
                const std::string line = m_pending.substr(0, end);
                m_pending.erase(0, end + 1);
                EXPECT_EQ(line.rfind("mesg=", 0), 0u) << line;
                const unsigned long count = std::stoul(line.substr(5));
                EXPECT_EQ(count, m_count + 1) << "counts come one by one, in order";
                m_count = count;
            }
        }
        return m_count;
    }

    testsupport::PeerProcess m_sink;
    int m_port = 0;
    unsigned long m_count = 0;
    std::string m_pending;
};

// The reply codes of text, one per final line (a multi-line reply counts
// once).
std::string Codes(const std::string& text) {
    std::string codes;
    size_t line = 0;
    for (size_t at; (at = text.find("\r\n", line)) != std::string::npos; line = at + 2)
        if (at - line >= 4 && text[line + 3] == ' ') codes += (codes.empty() ? "" : " ") + text.substr(line, 3);
    return codes;
}

// Reads replies until want final lines have come, the peer closes or 30 s
// passed.
std::string ReadReplies(int fd, size_t want) {
    std::string text;
    while ((Codes(text).size() + 1) / 4 < want) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) break;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// Each write of pieces reaches the sink on its own: the writer pauses after
// it so that the sink's read takes it alone (the result must not depend on
// it, only the part of the test that crosses read boundaries does).
void SendPieces(int fd, const std::vector<std::string>& pieces) {
    for (const std::string& piece : pieces) {
        ASSERT_EQ(send(fd, piece.data(), piece.size(), MSG_NOSIGNAL), static_cast<ssize_t>(piece.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST_F(CountSinkTest, MailsEndAtTheDotLineWhereverTheReadsCutThem) {
    const std::string envelope = "MAIL FROM:<a@origin.test>\r\nRCPT TO:<b@dest.test>\r\nDATA\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> data;  // the pieces after the 354
    } cases[] = {
        {"one write", {"Subject: x\r\n\r\nbody\r\n.\r\n"}},
        {"cut before the CR", {"body", "\r\n.\r\n"}},
        {"cut after the CR", {"body\r", "\n.\r\n"}},
        {"cut before the dot", {"body\r\n", ".\r\n"}},
        {"cut after the dot", {"body\r\n.", "\r\n"}},
        {"cut inside the last CRLF", {"body\r\n.\r", "\n"}},
        {"byte by byte", {"b", "\r", "\n", ".", "\r", "\n"}},
        {"empty mail", {".\r\n"}},
        {"empty mail, cut", {".", "\r", "\n"}},
        {"dot-stuffed lines", {"..\r\n.x\r\n...\r\n", "..", "\r\n", ".", ".\r\n.\r\n"}},
        {"a lone CR before the dot is no end", {"a\r.\r\n", "b\r\n.\r\r\n", "c\n.\n", "\r\n.\r\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = Connect();
        ASSERT_EQ(Codes(ReadReplies(fd, 1)), "220");
        SendPieces(fd, {"EHLO client.test\r\n" + envelope});
        const std::string opened = ReadReplies(fd, 4);
        EXPECT_NE(opened.find("250-PIPELINING\r\n"), std::string::npos) << opened;
        EXPECT_NE(opened.find("250 8BITMIME\r\n"), std::string::npos) << opened;
        EXPECT_EQ(Codes(opened), "250 250 250 354");
        const unsigned long before = m_count;
        SendPieces(fd, c.data);
        EXPECT_EQ(Codes(ReadReplies(fd, 1)), "250");
        EXPECT_EQ(WaitForCount(before + 1), before + 1);
        SendPieces(fd, {"QUIT\r\n"});
        EXPECT_EQ(Codes(ReadReplies(fd, 1)), "221");
        close(fd);
    }
}

TEST_F(CountSinkTest, PipelinedCommandsAroundTheDataAreAllAnswered) {
    const int fd = Connect();
    ASSERT_EQ(Codes(ReadReplies(fd, 1)), "220");
    // The next mail's commands in the write that ends the first, a reset
    // transaction, commands it does not know, and QUIT in the same write as
    // the second mail's end.
    SendPieces(fd, {"HELO client.test\r\nNOOP\r\nMAIL FROM:<a@o.test>\r\nRSET\r\nMAIL FROM:<a@o.test>\r\n"
                    "RCPT TO:<b@d.test>\r\nDATA\r\n"});
    EXPECT_EQ(Codes(ReadReplies(fd, 7)), "250 250 250 250 250 250 354");
    SendPieces(fd, {"one\r\n.\r\nMAIL FROM:<a@o.test>\r\nRCPT TO:<c@d.test>\r\nVRFY x\r\nDATA\r\n"});
    EXPECT_EQ(Codes(ReadReplies(fd, 5)), "250 250 250 502 354");
    SendPieces(fd, {"two\r\n.\r\nQUIT\r\n"});
    EXPECT_EQ(Codes(ReadReplies(fd, 2)), "250 221");
    char byte;
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0) << "the sink closes after QUIT";
    close(fd);
    EXPECT_EQ(WaitForCount(2), 2u);
}

TEST_F(CountSinkTest, SmtpSourceAndSwaksMailsAreAllCounted) {
    const std::string smtpSource = FindInPath("smtp-source");
    const std::string swaks = FindInPath("swaks");
    if (smtpSource.empty() || swaks.empty()) GTEST_SKIP() << "smtp-source or swaks missing";
    const std::string target = "127.0.0.1:" + std::to_string(m_port);
    struct Case {
        int messages;
        int sessions;
        int size;
    } cases[] = {{200, 20, 1024}, {60, 20, 100 * 1024}, {10, 5, 1 << 20}};
    unsigned long want = 0;
    for (const Case& c : cases) {
        std::string out;
        const std::string command = smtpSource + " -m " + std::to_string(c.messages) + " -s " +
                                    std::to_string(c.sessions) + " -l " + std::to_string(c.size) +
                                    " -f a@origin.test -t b@dest.test " + target + " 2>&1";
        EXPECT_EQ(RunCommandOutput(command, &out), 0) << out;
        want += static_cast<unsigned long>(c.messages);
        EXPECT_EQ(WaitForCount(want), want) << c.size;
    }
    // swaks stuffs the dots that begin the body's lines.
    char bodyPath[] = "/tmp/vx-count-sink-body.XXXXXX";
    const int bodyFd = mkstemp(bodyPath);
    ASSERT_GE(bodyFd, 0);
    const std::string body = ".\n..\n.x\nend\n";
    ASSERT_EQ(write(bodyFd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    close(bodyFd);
    std::string out;
    EXPECT_EQ(RunCommandOutput(swaks + " --server " + target + " --from a@origin.test --to b@dest.test --pipeline --body " +
                                   bodyPath + " 2>&1",
                               &out),
              0)
        << out;
    unlink(bodyPath);
    EXPECT_NE(out.find("<-  250 2.0.0 Ok: queued"), std::string::npos) << out;
    EXPECT_EQ(WaitForCount(want + 1), want + 1);
}

}  // namespace
