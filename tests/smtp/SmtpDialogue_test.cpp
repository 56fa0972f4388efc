// The inbound SMTP dialogue of the relay's receiver item: replies, command
// order, the address grammar and the line rules.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ReceiverTestSupport.h"

namespace {

using smtptest::ReceiverConfig;
using smtptest::ReceiverTest;
using smtptest::Session;

// Runs SMTP dialogues against the receiver and compares its replies as whole strings. The first
// test works through a table of Script entries, each a list of Step pairs played in order on a
// Session of its own, so what one step sets up is still there for the next step but not for the
// next script. The other tests write their dialogue out by hand, and two of them go on to read the
// spool file from Scan() to see what was stored. InstallConfig comes first in each test, before a
// session or receiver item exists.
struct Step {
    const char* send;   // sent with CR LF unless raw
    const char* reply;  // the whole reply, lines joined by "|"
    // A raw step carries its own line ends, which the bare CR and LF cases need, since Ask would
    // add a CR LF.
    bool raw = false;
};

// The order of the steps is part of the case: a reply may depend on the commands before it. The
// name only labels failure messages.
struct Script {
    const char* name;
    std::vector<Step> steps;
};

class SmtpDialogue : public ReceiverTest {};

TEST_F(SmtpDialogue, RepliesFollowTheCommandOrder) {
    InstallConfig(ReceiverConfig());
    // A refused MAIL leaves no sender behind, so one script can try many bad paths and still get
    // 250 for a good one, whereas a second MAIL after an accepted one gets 503. The size limit is
    // inclusive: 52428800 passes and 52428801 gets 552. In the strings a hex escape takes in every
    // hex digit after it, so it must be followed by a character such as "@" or ".", not by a
    // letter from a to f.
    const std::vector<Script> scripts = {
        {"lower-case keywords",
         {{"helo client.example", "250 OK"},
          {"mail from:<A@Sender.Example>", "250 OK - mail from <A@Sender.Example>"},
          {"rcpt to:<u@example.test>", "250 OK - Recipient <u@example.test>"},
          {"rset", "250 OK - Reset"},
          {"quit", "221 closing connection"}}},
        {"503 variants",
         {{"MAIL FROM:<a@b.example>", "503 Bad sequence of commands"},
          {"RCPT TO:<u@example.test>", "503 No originator: need MAIL"},
          {"DATA", "503 No originator: need RCPT"},
          {"HELO x", "250 OK"},
          {"DATA", "503 No originator: need RCPT"},
          {"MAIL FROM:<a@b.example>", "250 OK - mail from <a@b.example>"},
          {"MAIL FROM:<a@b.example>", "503 Bad sequence of commands"},
          {"DATA", "503 No originator: need RCPT"}}},
        {"null sender and missing colon",
         {{"EHLO x", "250-gw.example.test|250 SIZE 52428800"},
          {"MAIL FROM <a@b.example>", "502 command not implemented"},
          {"MAIL FROM:<>", "250 OK - mail from <>"},
          {"RCPT TO:<>", "501 Syntax Error"}}},
        {"path grammar",
         {{"HELO x", "250 OK"},
          {"MAIL FROM:a@b.example", "501 Syntax Error"},
          {"MAIL FROM:<a b@b.example>", "501 Syntax Error"},
          {"MAIL FROM:<a\x01@b.example>", "501 Syntax Error"},
          {"MAIL FROM:<a@b\x7f.example>", "501 Syntax Error"},
          {"MAIL FROM:<a..b@b.example>", "501 Syntax Error"},
          {"MAIL FROM:<a@-b.example>", "501 Syntax Error"},
          {"MAIL FROM:<a@b.example.>", "501 Syntax Error"},
          {"MAIL FROM:<a@b.example>x", "501 Syntax Error"},
          {"MAIL FROM:<a@b.example", "501 Syntax Error"},
          {"MAIL FROM:<\xc3\xa4@b.example>", "501 Syntax Error"},
          {"MAIL FROM:<@relay.example:\"a b\"@[10.0.0.1]>", "250 OK - mail from <\"a b\"@[10.0.0.1]>"},
          {"RCPT TO:<u@example.test> SIZE=10", "250 OK - Recipient <u@example.test>"},
          {"RCPT TO:<u@nowhere.example>", "550 invalid name (no route)"},
          // postmaster@gw.example.test: no route covers the gateway's host,
          // yet the gateway's postmaster is always taken.
          {"RCPT TO:<Postmaster>", "250 OK - Recipient <Postmaster>"}}},
        {"parameters that were not announced",
         {{"EHLO x", "250-gw.example.test|250 SIZE 52428800"},
          {"MAIL FROM:<a@b.example> BODY=8BITMIME", "555 5.5.4 MAIL FROM/RCPT TO parameters not recognized or not implemented"},
          {"MAIL FROM:<a@b.example> SIZE=10 RET=HDRS", "555 5.5.4 MAIL FROM/RCPT TO parameters not recognized or not implemented"},
          {"MAIL FROM:<a@b.example>  SIZE=10 ", "250 OK - mail from <a@b.example>"},
          {"RCPT TO:<u@example.test> NOTIFY=NEVER", "555 5.5.4 MAIL FROM/RCPT TO parameters not recognized or not implemented"},
          {"RCPT TO:<u@example.test>", "250 OK - Recipient <u@example.test>"}}},
        {"size announced over the limit",
         {{"EHLO x", "250-gw.example.test|250 SIZE 52428800"},
          {"MAIL FROM:<a@b.example> SIZE=52428801", "552 5.3.4 Message size exceeds fixed maximum message size"},
          {"MAIL FROM:<a@b.example> SIZE=x", "501 Syntax Error"},
          {"MAIL FROM:<a@b.example> SIZE=52428800", "250 OK - mail from <a@b.example>"}}},
        {"other commands",
         {{"HELP", "214-Commands:|214-     HELO     MAIL     RCPT     DATA     RSET|214-     NOOP     QUIT     "
                   "HELP|214 End of HELP info"},
          {"NOOP", "250 OK"},
          {"VRFY u", "252 Cannot verify user"},
          {"EXPN list", "502 command not implemented"},
          {"AUTH LOGIN", "502 command not implemented"},
          {"STARTTLS", "501 Syntax Error"}}},
        {"bare line ends",
         {{"NOOP\n", "500 5.5.2 Bare CR or LF not allowed; lines end with CR LF", true},
          {"NOOP\rQUIT\r\n", "500 5.5.2 Bare CR or LF not allowed; lines end with CR LF", true},
          {"NOOP\r\n", "250 OK", true}}},
    };
    for (const Script& script : scripts) {
        Session s;
        // A wrong greeting ends the whole test, while a wrong reply further down is only recorded
        // and the script goes on.
        ASSERT_EQ(s.greeting, "220 gw.example.test ZORVEK Kestrane SMTP-Server ready") << script.name;
        for (size_t i = 0; i < script.steps.size(); ++i) {
            const Step& step = script.steps[i];
            std::string got;
            // One reply is taken per step. For "NOOP\rQUIT\r\n" that is a single 500, and the 250
            // for the following NOOP shows that the QUIT inside the line was not carried out.
            if (step.raw) {
                s.Send(step.send);
                got = s.ReadReply();
            } else {
                got = s.Ask(step.send);
            }
            EXPECT_EQ(got, step.reply) << script.name << ", step " << i << ": " << step.send;
        }
    }
}

TEST_F(SmtpDialogue, TheRecipientAfterTheLimitIsRefusedAndTheEarlierOnesStay) {
    InstallConfig(ReceiverConfig());
    Session s;
    ASSERT_EQ(s.Ask("HELO x"), "250 OK");
    ASSERT_EQ(s.Ask("MAIL FROM:<a@b.example>"), "250 OK - mail from <a@b.example>");
    // u0 to u99 make 100 accepted recipients, so u100 below is the first one over the limit.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(s.Ask("RCPT TO:<u" + std::to_string(i) + "@example.test>"),
                  "250 OK - Recipient <u" + std::to_string(i) + "@example.test>");
    EXPECT_EQ(s.Ask("RCPT TO:<u100@example.test>"), "452 Too many recipients");
    // The 452 refuses one recipient only; the sender and the 100 earlier recipients still stand,
    // so DATA is accepted.
    EXPECT_EQ(s.Ask("DATA"), "354 Send data.  End with CRLF.CRLF");
    // Ask adds the last CR LF, which turns the closing "." into the end-of-data line. Only the
    // first 7 characters are compared because a transaction id that differs per mail follows them.
    EXPECT_EQ(s.Ask("Subject: many\r\n\r\nbody\r\n.").substr(0, 7), "250 OK ");
    const std::vector<std::string> files = smtptest::ListFiles(Scan());
    // Must stop the test on a mismatch, as files[0] is read next.
    ASSERT_EQ(files.size(), 1u);
    const std::string text = smtptest::ReadFile(Scan() + files[0]);
    EXPECT_NE(text.find("RCPT-TO:u99@example.test\r\n"), std::string::npos);
    EXPECT_EQ(text.find("u100@"), std::string::npos);
}

TEST_F(SmtpDialogue, TooLongCommandLinesAreRefusedWhole) {
    InstallConfig(ReceiverConfig());
    Session s;
    // The line starts with a valid NOOP, so the 500 shows that length decides before the command
    // does.
    EXPECT_EQ(s.Ask("NOOP " + std::string(9000, 'x')), "500 5.5.2 Line too long");
    // The rest of the long line was not read as a command.
    EXPECT_EQ(s.Ask("NOOP"), "250 OK");
}

TEST_F(SmtpDialogue, BannerDelayTurnsAwayAnEarlyTalker) {
    InstallConfig(ReceiverConfig("banner_delay 2\n"));
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Written before the item starts, so the text is already waiting when the banner delay begins.
    // 12 is the length of the command with its CR LF.
    send(fds[0], "EHLO early\r\n", 12, MSG_NOSIGNAL);
    auto* item = new CSmtpReceiverItem();
    // A socketpair has no IP peer, so a loopback address and a port are passed in, both in network
    // byte order.
    item->Attach(fds[1], htonl(INADDR_LOOPBACK), htons(40000), item->GetStopEvent(), 20000);
    item->Start();
    char buf[128] = {};
    timeval tv{20, 0};
    setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // MSG_WAITALL reads on until the peer closes, the buffer is full or the 20 s time-out expires,
    // so the comparison also proves that nothing follows the 421. An error or an empty read
    // becomes an empty string.
    ssize_t n = recv(fds[0], buf, sizeof buf - 1, MSG_WAITALL);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "421 Not ready to talk\r\n");
    close(fds[0]);
    item->IsStillRunning(30000);
    delete item;
}

TEST_F(SmtpDialogue, PostmasterWithoutADomainGoesToTheAdministratorAndHeloTextStays7Bit) {
    InstallConfig(ReceiverConfig() + "<messenger>\nsystemadmin admin@other.test\n</messenger>\n");
    Session s;
    // Replacement goes byte by byte: the two bytes of the accented letter and the control byte
    // 0x01 give three underscores, "caf___.example".
    ASSERT_EQ(s.Ask("HELO caf\xc3\xa9\x01.example"), "250 OK");
    ASSERT_EQ(s.Ask("MAIL FROM:<a@b.example>"), "250 OK - mail from <a@b.example>");
    EXPECT_EQ(s.Ask("RCPT TO:<Postmaster>"), "250 OK - Recipient <Postmaster>");
    EXPECT_EQ(s.Ask("DATA"), "354 Send data.  End with CRLF.CRLF");
    EXPECT_EQ(s.Ask("Subject: hello\r\n\r\nbody\r\n.").substr(0, 7), "250 OK ");
    s.Finish();
    const std::vector<std::string> files = smtptest::ListFiles(Scan());
    ASSERT_EQ(files.size(), 1u);
    const std::string text = smtptest::ReadFile(Scan() + files[0]);
    // The reply repeated the address as typed; only the stored recipient is the systemadmin
    // address.
    EXPECT_NE(text.find("\r\nRCPT-TO:admin@other.test\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nReceived: from caf___.example ("), std::string::npos) << text;
    // Covers the whole spool file, headers included. With unsigned char a failing byte prints as
    // 128 to 255 instead of a negative number.
    for (unsigned char c : text) EXPECT_TRUE(c == '\r' || c == '\n' || c == '\t' || (c >= 32 && c < 127)) << int(c);
    EXPECT_NE(MailLog().find("HELO=\"caf___.example\""), std::string::npos) << MailLog();
}

}  // namespace
