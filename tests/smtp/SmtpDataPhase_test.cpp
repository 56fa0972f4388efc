// The DATA phase of the receiver: spool files with the header block and the
// trace lines, dot-unstuffing, route groups, the hop and size limits, lost
// connections, and messages whose end another mail system would read
// differently (bare CR or LF).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ReceiverTestSupport.h"
#include "support/TraceSelf.h"

namespace {

using smtptest::ListFiles;
using smtptest::ReadFile;
using smtptest::ReceiverConfig;
using smtptest::ReceiverTest;
using smtptest::Session;

// Fixture for the DATA tests. The usual path is InstallConfig, a Session, Envelope to bring it to
// the point where message data is expected, then the data itself and a look at the spool
// directories and the mail log. The strace helpers run the same path under a trace and turn the
// log into lines whose indexes stand for the order of the system calls, so "before" and "after"
// become comparisons of numbers.
class SmtpDataPhase : public ReceiverTest {
protected:
    // HELO, MAIL FROM and the recipients; true when all were accepted.
    static bool Envelope(Session& s, const std::string& sender, const std::vector<std::string>& recipients) {
        // The chain stops at the first refusal: once ok is false no further command is sent, so
        // DATA goes out only after every recipient was accepted. After a true result the receiver
        // takes whatever is sent next as message content, not as a command.
        bool ok = s.Ask("HELO client.example") == "250 OK";
        ok = ok && s.Ask("MAIL FROM:<" + sender + ">").rfind("250 ", 0) == 0;
        for (const std::string& r : recipients) ok = ok && s.Ask("RCPT TO:<" + r + ">").rfind("250 ", 0) == 0;
        return ok && s.Ask("DATA") == "354 Send data.  End with CRLF.CRLF";
    }
    // Sends a mail of two route groups while strace, with the given filter
    // arguments, traces this process into log; *reply gets the answer to
    // the data. False when strace is missing or cannot attach here.
    static bool SendTraced(const std::string& log, const std::vector<std::string>& filter, std::string* reply) {
        // The trace is attached before the session exists, so that it sees the whole mail, and
        // being declared first it is destroyed after the session.
        TraceSelf trace(log, filter);
        if (!trace.attached) return false;
        Session s;
        // The two recipient domains are what makes two route groups, and so two spool files. If
        // the envelope is refused, *reply stays as it was and the function still returns true, so
        // callers have to check the reply themselves.
        if (Envelope(s, "a@origin.example", {"u1@example.test", "u2@other.test"}))
            *reply = s.Ask("Subject: t\r\n\r\nbody\r\n.");
        s.Finish();
        return true;
    }
    // The lines of an strace log, and the index of the first of them from
    // from on that matches pattern (the count of lines when none does).
    static std::vector<std::string> TraceLines(const std::string& log) {
        std::vector<std::string> lines;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Returning the count of lines for "not found" lets an order check fail by itself: a flush
    // that never happened gets an index behind every real line, so "flushed < renamed" is false
    // without a separate test.
    static size_t FirstMatch(const std::vector<std::string>& lines, const std::regex& pattern, size_t from) {
        for (size_t i = from; i < lines.size(); ++i)
            if (std::regex_search(lines[i], pattern)) return i;
        return lines.size();
    }
    // The eight hex digits and the "@" set the answer to the data apart from the other positive
    // replies: "250 OK 1a2b3c4d@" matches, while "250 OK - mail from <...>" and the plain "250 OK"
    // to HELO do not.
    inline static const std::regex kAcceptingReply{"(write|sendto|sendmsg)\\(.*\"250 OK [0-9a-f]{8}@"};
    // The base class fills in the snapshot first, so a scan directory set here replaces the one it
    // chose.
    void PrepareSnapshot(ConfigSnapshot* snapshot) override {
        ReceiverTest::PrepareSnapshot(snapshot);
        if (!scanOverride.empty()) snapshot->dirs.spoolScan.SetCStr(scanOverride.c_str());
    }
    // Empty means the base class's directory is kept. A value stays in force for every later
    // InstallConfig of the same test, while Scan() goes on naming the original directory.
    std::string scanOverride;  // another scan queue for the next InstallConfig
    // Gives full paths, so the result can be passed straight to unlink or remove. A directory set
    // through scanOverride is not searched.
    std::vector<std::string> AllSpoolFiles() const {
        std::vector<std::string> all;
        for (const std::string& d : {In(), Scan(), Out()})
            for (const std::string& f : ListFiles(d)) all.push_back(d + f);
        return all;
    }
};

// Three recipients in two domains: u1 and u3 share a group and must share a file, u2 gets its own.
// Both files must carry the same sender, id, trace lines and body.
TEST_F(SmtpDataPhase, AcceptedMailIsSpooledWithItsEnvelopeAndTraceLines) {
    InstallConfig(ReceiverConfig());
    Session s;
    ASSERT_TRUE(Envelope(s, "Sender@Origin.Example", {"u1@example.test", "u2@other.test", "u3@example.test"}));
    // Two lines are dot-stuffed: ".hidden" must be stored as "hidden" and ".." as ".". The stored
    // lone dot also shows that a stuffed line does not end the message.
    s.Send("From: a@origin.example\r\nSubject: t\r\n\r\n.hidden\r\n..\r\nplain\r\n.\r\n");
    const std::string reply = s.ReadReply();
    std::smatch m;
    // The id from the reply is looked for again in each file's header block, in its Received line
    // and in the log, which ties all of them to this one mail.
    ASSERT_TRUE(std::regex_match(reply, m, std::regex("250 OK ([0-9a-f]{8})@gw\\.example\\.test"))) << reply;
    const std::string id = m[1];
    EXPECT_EQ(s.Ask("QUIT"), "221 closing connection");
    s.Finish();

    EXPECT_TRUE(ListFiles(In()).empty());
    const std::vector<std::string> files = ListFiles(Scan());
    ASSERT_EQ(files.size(), 2u) << "one file per route group";
    std::vector<std::string> rcpts;
    for (const std::string& f : files) {
        EXPECT_TRUE(std::regex_match(f, std::regex("EMail_\\d{8}_\\d{6}_[0-9A-Fa-f]{8}_0000\\.wait"))) << f;
        const std::string text = ReadFile(Scan() + f);
        const std::string head = "FROM-HOST-NAME:localhost\r\nFROM-HOST-IP:127.0.0.1\r\nMAIL-FROM:Sender@Origin.Example\r\n";
        EXPECT_EQ(text.substr(0, head.size()), head) << text;
        // What lies between the fixed head and MESSAGE-ID is kept as the recipient part. An
        // unexpected header line in that place would therefore show up in the comparison of rcpts
        // below.
        const size_t end = text.find("MESSAGE-ID:" + id + "\r\nEND-POSTVELD-HEADER:\r\n");
        ASSERT_NE(end, std::string::npos) << text;
        rcpts.push_back(text.substr(head.size(), end - head.size()));
        EXPECT_EQ(text.find("SPF-QUERY:"), std::string::npos);
        // 22 is the length of the end marker with its CR LF, so body starts at the first trace
        // line.
        const std::string body = text.substr(text.find("END-POSTVELD-HEADER:\r\n") + 22);
        EXPECT_TRUE(std::regex_search(
            body, std::regex("^Received: from client\\.example \\(localhost\\[127\\.0\\.0\\.1\\]\\)\r\n\tby "
                             "gw\\.example\\.test \\(Kestrane\\) with SMTP id " + id +
                             "; (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d+ [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n")))
            << body;
        EXPECT_NE(body.find("\r\nReceived-SPF: none (gw.example.test: domain of Sender@Origin.Example does\r\n\tnot "
                            "designate permitted sender hosts)\r\nFrom: a@origin.example\r\nSubject: t\r\n\r\nhidden\r\n.\r\n"
                            "plain\r\n"),
                  std::string::npos)
            << body;
        // Seven characters are "plain" and its CR LF; the final dot line must not have been
        // stored.
        EXPECT_EQ(body.substr(body.size() - 7), "plain\r\n") << "nothing after the message";
    }
    // Sorting makes the comparison independent of which group's file is listed first.
    std::sort(rcpts.begin(), rcpts.end());
    EXPECT_EQ(rcpts, (std::vector<std::string>{"RCPT-TO:u1@example.test\r\nRCPT-TO:u3@example.test\r\n",
                                                "RCPT-TO:u2@other.test\r\n"}));
    const std::string log = MailLog();
    // The log has one entry for the mail, not one per file: it names the recipients of both groups
    // together, in the order they were given.
    EXPECT_NE(log.find("Receiver[" + id + "]: Accepted, \"" + reply +
                       "\", Client=127.0.0.1, HELO=\"client.example\", From=\"Sender@Origin.Example\", "
                       "To=\"u1@example.test,u2@other.test,u3@example.test\""),
              std::string::npos)
        << log;
}

// The second transaction starts with MAIL FROM and no new HELO, so the greeting has to outlast the
// first message, while its sender and recipient must not leak into the second file.
TEST_F(SmtpDataPhase, NullSenderAndASecondTransactionOnTheSameConnection) {
    InstallConfig(ReceiverConfig());
    Session s;
    ASSERT_TRUE(Envelope(s, "", {"u@example.test"}));
    EXPECT_EQ(s.Ask("Subject: one\r\n\r\n.").substr(0, 7), "250 OK ");
    EXPECT_EQ(s.Ask("MAIL FROM:<b@origin.example>"), "250 OK - mail from <b@origin.example>");
    EXPECT_EQ(s.Ask("RCPT TO:<v@example.test>"), "250 OK - Recipient <v@example.test>");
    EXPECT_EQ(s.Ask("DATA"), "354 Send data.  End with CRLF.CRLF");
    EXPECT_EQ(s.Ask("Subject: two\r\n\r\n.").substr(0, 7), "250 OK ");
    s.Finish();
    std::vector<std::string> texts;
    for (const std::string& f : ListFiles(Scan())) texts.push_back(ReadFile(Scan() + f));
    ASSERT_EQ(texts.size(), 2u);
    // Puts the first mail's file at index 0 whatever the file names are. The second condition
    // makes the comparison false for two equal elements, as std::sort requires.
    std::sort(texts.begin(), texts.end(), [](const std::string& a, const std::string& b) {
        return a.find("Subject: one") != std::string::npos && b.find("Subject: one") == std::string::npos;
    });
    // A null sender keeps its header line with an empty value; the line is not left out.
    EXPECT_NE(texts[0].find("\r\nMAIL-FROM:\r\nRCPT-TO:u@example.test\r\n"), std::string::npos) << texts[0];
    EXPECT_NE(texts[1].find("\r\nMAIL-FROM:b@origin.example\r\nRCPT-TO:v@example.test\r\n"), std::string::npos);
    EXPECT_NE(MailLog().find("From=\"\", To=\"u@example.test\""), std::string::npos);
}

// The 250 promises that the mail survives a crash or a power loss: strace,
// attached to this process, records the receiver's flushes, renames and
// replies for a mail of two route groups. Each file's content must be
// flushed under its in/ name before the rename that puts it into scan/,
// and scan/ flushed after the last rename, all before the 250 goes out.
TEST_F(SmtpDataPhase, TheAcceptingReplyComesAfterTheMailAndItsQueueNameAreOnDisk) {
    InstallConfig(ReceiverConfig());
    const std::string log = dir + "/strace.log";
    std::string reply;
    if (!SendTraced(log, {"-e", "trace=fsync,fdatasync,rename,renameat,renameat2,write,writev,sendto,sendmsg"}, &reply))
        GTEST_SKIP() << "strace is missing or cannot attach to a process here";
    ASSERT_EQ(reply.substr(0, 7), "250 OK ") << reply;

    const std::vector<std::string> lines = TraceLines(log);
    const auto first = [&](const std::regex& pattern, size_t from) { return FirstMatch(lines, pattern, from); };
    const size_t replied = first(kAcceptingReply, 0);
    ASSERT_LT(replied, lines.size()) << "no 250 in the trace";
    const std::vector<std::string> queued = ListFiles(Scan());
    ASSERT_EQ(queued.size(), 2u);
    size_t lastRename = 0;
    for (const std::string& name : queued) {
        // The file's name may change with the move, so the rename is found by its name in scan/
        // and the name it had in in/ is then taken from that same line.
        const size_t renamed = first(std::regex("rename\\w*\\(.*\"[^\"]*/in/([^\"/]+)\".*/scan/" + name + "\""), 0);
        ASSERT_LT(renamed, lines.size()) << name << ": no rename into scan/";
        std::smatch m;
        std::regex_search(lines[renamed], m, std::regex("/in/([^\"/]+)\""));
        // Either fsync or fdatasync will do for the content. The pattern needs the path that the
        // trace prints in angle brackets behind the descriptor number, since the number alone does
        // not tell which file was flushed.
        const size_t flushed = first(std::regex("f(data)?sync\\(\\d+</.*/in/" + m[1].str() + ">"), 0);
        EXPECT_LT(flushed, renamed) << name << ": its content is not flushed before the rename";
        // The directory flush has to cover both entries, so it is measured from the later of the
        // two renames.
        lastRename = std::max(lastRename, renamed);
    }
    const size_t queueFlushed = first(std::regex("fsync\\(\\d+</.*/mail/scan>"), lastRename);
    EXPECT_LT(queueFlushed, replied) << "scan/ is not flushed between the last rename and the 250";
}

// A reload that moves the scan queue between the moves of a mail's two
// route groups (strace holds the receiver for 5 s after its first move):
// each file's new directory is flushed after its move and before the 250.
TEST_F(SmtpDataPhase, EveryDirectoryThatTookAFileIsFlushedBeforeThe250) {
    InstallConfig(ReceiverConfig());
    const std::string other = dir + "/mail/scan2/";
    ASSERT_TRUE(std::filesystem::create_directories(other));
    std::atomic<bool> sent{false};
    // The first file in scan/ is the sign that the first move is done. The receiver is then held
    // for 5000000 microseconds, and the new configuration is installed within that time, so the
    // second move goes to scan2/.
    std::thread reload([&] {
        while (!sent && ListFiles(Scan()).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        scanOverride = other;
        InstallConfig(ReceiverConfig());
    });
    const std::string log = dir + "/strace.log";
    std::string reply;
    const bool traced = SendTraced(
        log, {"-e", "trace=fsync,renameat2,write,writev,sendto,sendmsg", "-e", "inject=renameat2:delay_exit=5000000:when=1"},
        &reply);
    // Without this the thread would wait for ever when no file reached scan/, as when strace could
    // not attach. The join comes before the skip and the assertions because these return, and
    // destroying a thread that was not joined ends the process.
    sent = true;
    reload.join();
    if (!traced) GTEST_SKIP() << "strace is missing or cannot attach to a process here";
    ASSERT_EQ(reply.substr(0, 7), "250 OK ") << reply;
    // One file in each directory proves that the reload hit the gap; with both in one place the
    // checks below would not test two directories.
    ASSERT_EQ(ListFiles(Scan()).size(), 1u);
    ASSERT_EQ(ListFiles(other).size(), 1u) << "the reload did not come between the moves";

    const std::vector<std::string> lines = TraceLines(log);
    const size_t replied = FirstMatch(lines, kAcceptingReply, 0);
    ASSERT_LT(replied, lines.size()) << "no 250 in the trace";
    for (const char* queue : {"scan", "scan2"}) {
        const std::string name = ListFiles(dir + "/mail/" + queue + "/")[0];
        const size_t renamed = FirstMatch(lines, std::regex("renameat2\\(.*/mail/" + std::string(queue) + "/" + name), 0);
        ASSERT_LT(renamed, lines.size()) << queue << ": no rename";
        // The search begins at the move into this same directory. The closing ">" keeps "scan"
        // from matching a flush of scan2.
        const size_t flushed = FirstMatch(lines, std::regex("fsync\\(\\d+</.*/mail/" + std::string(queue) + ">"), renamed);
        EXPECT_LT(flushed, replied) << queue << " is not flushed between the move into it and the 250";
    }
}

// A mail whose content or queue name cannot be put on disk is refused with
// a 421 and leaves no file behind, also when one route group was already
// flushed or moved: strace makes the receiver's flush of the second file,
// the rename of the second file, or the flush of scan/ fail.
TEST_F(SmtpDataPhase, AFailingFlushOrRenameAnswers421AndKeepsNothing) {
    InstallConfig(ReceiverConfig());
    struct Case {
        const char* what;
        std::vector<std::string> filter;
    };
    // The path filter gets the directory's path without its trailing slash.
    const std::string scanDirectory = Scan().substr(0, Scan().size() - 1);
    // "when=2" lets the first file's call succeed, so the receiver has finished work to undo when
    // the second fails. The last case has no count: the path filter already limits it to calls on
    // scan/, so flushes elsewhere go through.
    const std::vector<Case> cases = {
        {"second file's flush", {"-e", "trace=fdatasync", "-e", "inject=fdatasync:error=EIO:when=2"}},
        {"second file's rename", {"-e", "trace=renameat2", "-e", "inject=renameat2:error=EIO:when=2"}},
        {"flush of scan/", {"-P", scanDirectory, "-e", "trace=fsync", "-e", "inject=fsync:error=EIO"}},
    };
    for (const Case& c : cases) {
        const std::string log = dir + "/strace.log";
        std::string reply;
        if (!SendTraced(log, c.filter, &reply)) GTEST_SKIP() << "strace is missing or cannot attach to a process here";
        EXPECT_EQ(reply, "421 Service not available") << c.what;
        // Shows that the fault was really injected; a 421 for some other reason would otherwise
        // pass the case.
        EXPECT_NE(ReadFile(log).find("(INJECTED)"), std::string::npos) << c.what << ": " << ReadFile(log);
        EXPECT_EQ(AllSpoolFiles(), std::vector<std::string>{}) << c.what;
        // Leftovers of a failed case are removed so that they are not counted against the next
        // one.
        for (const std::string& f : AllSpoolFiles()) unlink(f.c_str());
    }
}

// Message data whose end is not CR LF "." CR LF exactly: another system
// could end the message earlier and read the rest as commands.
TEST_F(SmtpDataPhase, BareLineEndsInTheDataRefuseTheMessageAndEndTheSession) {
    InstallConfig(ReceiverConfig());
    struct Case {
        const char* name;
        const char* data;
        const char* reply;
        bool closed;
    };
    // Every case ends in a proper CR LF "." CR LF, so the receiver can find an end even if it
    // overlooks the bare CR or LF. The last case is the counterpart with correct line ends, which
    // must still be accepted.
    const Case cases[] = {
        {"LF . LF then commands",
         "Subject: a\r\n\r\nbody\n.\nMAIL FROM:<evil@x.example>\r\nRCPT TO:<v@example.test>\r\nDATA\r\nforged\r\n.\r\n",
         "554 5.6.11 Bare CR or LF in message data not allowed", true},
        {"CR LF . LF", "Subject: a\r\n\r\nbody\r\n.\nNOOP\r\n.\r\n", "554 5.6.11 Bare CR or LF in message data not allowed",
         true},
        {"LF . CR LF", "Subject: a\r\n\r\nbody\n.\r\nNOOP\r\n.\r\n",
         "554 5.6.11 Bare CR or LF in message data not allowed", true},
        {"CR . CR", "Subject: a\r\n\r\nbody\r.\rNOOP\r\n.\r\n", "554 5.6.11 Bare CR or LF in message data not allowed",
         true},
        {"bare CR inside a line", "Subject: a\r\n\r\nab\rcd\r\n.\r\n",
         "554 5.6.11 Bare CR or LF in message data not allowed", true},
        {"CR LF . CR LF only", "Subject: a\r\n\r\nbody\r\n.\r\n", "250 OK ", false},
    };
    for (const Case& c : cases) {
        Session s;
        ASSERT_TRUE(Envelope(s, "a@origin.example", {"u@example.test"})) << c.name;
        s.Send(c.data);
        const std::string reply = s.ReadReply();
        // Only the beginning is compared, because the accepting reply goes on with an id that
        // differs from mail to mail.
        EXPECT_EQ(reply.substr(0, strlen(c.reply)), c.reply) << c.name;
        if (c.closed) {
            // In the first case, a receiver that ended the message at the bare LF lines would
            // answer the embedded MAIL FROM here instead of closing.
            EXPECT_EQ(s.ReadLine(), "<closed>") << c.name << ": nothing after the refusal was read as a command";
            EXPECT_TRUE(AllSpoolFiles().empty()) << c.name;
        }
        s.Finish();
        for (const std::string& f : AllSpoolFiles()) std::remove(f.c_str());
    }
}

// The limit lies between 24 and 25 lines. The third case has 49 Received lines in all, but 25 of
// them stand below From, so it counts as 24 and is accepted.
TEST_F(SmtpDataPhase, HopLimitCountsReceivedLinesAboveTheFromLine) {
    InstallConfig(ReceiverConfig());
    std::string hops25, hops24;
    for (int i = 0; i < 25; ++i) hops25 += "Received: from h" + std::to_string(i) + "\r\n";
    for (int i = 0; i < 24; ++i) hops24 += "received: from h" + std::to_string(i) + "\r\n";
    struct Case {
        const char* name;
        std::string data;
        bool accepted;
    };
    const Case cases[] = {
        {"25 hops", hops25 + "From: a@b.example\r\n\r\nx\r\n.\r\n", false},
        {"24 hops", hops24 + "From: a@b.example\r\n\r\nx\r\n.\r\n", true},
        {"24 hops and more after From", hops24 + "From: a@b.example\r\n" + hops25 + "\r\nx\r\n.\r\n", true},
    };
    for (const Case& c : cases) {
        Session s;
        ASSERT_TRUE(Envelope(s, "a@origin.example", {"u@example.test"})) << c.name;
        s.Send(c.data);
        const std::string reply = s.ReadReply();
        if (c.accepted) {
            EXPECT_EQ(reply.substr(0, 7), "250 OK ") << c.name;
            // A single recipient means a single route group, hence one file.
            EXPECT_EQ(ListFiles(Scan()).size(), 1u) << c.name;
        } else {
            EXPECT_EQ(reply, "554 5.4.6 Too many hops") << c.name;
            EXPECT_EQ(s.ReadLine(), "<closed>") << c.name;
            EXPECT_TRUE(AllSpoolFiles().empty()) << c.name;
        }
        s.Finish();
        for (const std::string& f : AllSpoolFiles()) std::remove(f.c_str());
    }
    EXPECT_NE(MailLog().find("error: \"too many Hops\""), std::string::npos);
}

TEST_F(SmtpDataPhase, SizeLimitRefusesTheMessageAndKeepsTheSession) {
    // The first message has 16 bytes of header and blank line, 300 of text and 2 of line end, 318
    // in all against 200; the second has 21.
    InstallConfig(ReceiverConfig("max_size 200\n"));
    Session s;
    ASSERT_TRUE(Envelope(s, "a@origin.example", {"u@example.test"}));
    EXPECT_EQ(s.Ask("Subject: big\r\n\r\n" + std::string(300, 'x') + "\r\n."),
              "552 5.3.4 Message size exceeds fixed maximum message size");
    // The partly written file must be gone by the time the 552 is read, before the next
    // transaction begins.
    EXPECT_TRUE(AllSpoolFiles().empty());
    // The sender and recipient have to be given again, but not HELO: the refusal ends the
    // transaction and not the session.
    EXPECT_EQ(s.Ask("MAIL FROM:<a@origin.example>"), "250 OK - mail from <a@origin.example>");
    EXPECT_EQ(s.Ask("RCPT TO:<u@example.test>"), "250 OK - Recipient <u@example.test>");
    EXPECT_EQ(s.Ask("DATA"), "354 Send data.  End with CRLF.CRLF");
    EXPECT_EQ(s.Ask("Subject: small\r\n\r\nx\r\n.").substr(0, 7), "250 OK ");
    s.Finish();
    EXPECT_EQ(ListFiles(Scan()).size(), 1u);
}

TEST_F(SmtpDataPhase, AConnectionLostInTheDataLeavesNoFile) {
    InstallConfig(ReceiverConfig());
    Session s;
    ASSERT_TRUE(Envelope(s, "a@origin.example", {"u@example.test", "v@other.test"}));
    // The data stops inside a line, with no final dot, so no reply comes that the test could wait
    // for; it polls in/ for up to 2 s instead (200 times 10 ms).
    s.Send("Subject: cut\r\n\r\nhalf a mess");
    // The files exist in in/ while the data comes.
    for (int i = 0; i < 200 && ListFiles(In()).size() < 2; ++i) usleep(10000);
    // Without this check the test could pass although no file had been created yet when the
    // connection was dropped.
    EXPECT_EQ(ListFiles(In()).size(), 2u);
    // The checks that follow do not poll, so they rely on the receiver being done with the
    // connection when Finish returns.
    s.Finish();
    EXPECT_TRUE(AllSpoolFiles().empty());
    EXPECT_NE(MailLog().find("error: \"Connection closed unexpectedly\", Client=127.0.0.1"), std::string::npos)
        << MailLog();
}

}  // namespace
