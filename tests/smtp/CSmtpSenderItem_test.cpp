// The sender item against a scripted next hop on 127.0.0.1: header reading
// and routing, the client dialogue, and what becomes of the spool file
// (deleted, retried, split, bad, bounced, kept as a dead letter).

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "ScriptedSmtpPeer.h"
#include "net/SocketTestUtil.h"
#include "support/CommandOutput.h"
#include "support/ServiceProgram.h"
#include "support/TraceSelf.h"
#include "SmtpTestSupport.h"
#include "smtp/relay/CSmtpSenderItem.h"
#include "smtp/relay/SenderConnectionPool.h"
#include "smtp/settings/SmtpSettings.h"
#include "smtp/spool/SpoolFileName.h"

namespace {

using smtptest::ListFiles;
using smtptest::ReadFile;
using smtptest::ScriptedSmtpPeer;
using smtptest::SmtpScript;
using smtptest::WriteFile;

// The body holds a line that starts with a dot and a line that is a single dot. Sent without
// dot-stuffing, the lone dot would end DATA before "last". It also marks where the lines quoted in
// an error notice stop. Tests compare it byte for byte, so a change here reaches most of them.
const char kMessage[] =
    "From: a@origin.test\r\nTo: b@example.test\r\nSubject: hello\r\n\r\nline one\r\n.x starts with a dot\r\n"
    ".\r\nlast\r\n";

std::string SenderBlock(const std::string& from, const std::vector<std::string>& to, const std::string& extra = "") {
    std::string b = "FROM-HOST-NAME:client.origin.test\r\nFROM-HOST-IP:192.0.2.7\r\n" + extra + "MAIL-FROM:" + from +
                    "\r\n";
    for (const auto& r : to) b += "RCPT-TO:" + r + "\r\n";
    return b + "MESSAGE-ID:m0042\r\nEND-POSTVELD-HEADER:\r\n";
}

// What one attempt left behind, copied out of the sender item so that a test can check it after
// the item is gone.
struct Delivery {
    std::string result;
    u32 outcome = 0;
    u32 code = 0;
    std::vector<std::string> hosts;
    std::string summary;
};

// A test calls Configure, then Spool, then Run, and afterwards reads what is left in out/. Spool
// must come right before the Run for its file, because both go through the member "name".
class SenderItemTest : public smtptest::SpoolDirTest {
protected:
    // Loads the SMTP section from the snapshot being prepared and then hangs the result on that
    // same snapshot, which is where the code under test finds the routes and retry times. The
    // pointer is handed over, and nothing here deletes it.
    void PrepareSnapshot(ConfigSnapshot* snapshot) override {
        auto* settings = new SmtpSettings;
        FString_G error;
        settings->Load(snapshot, error);
        snapshot->smtpSettings = settings;
    }

    // Routes: example.test to the first peer, other.test to the second,
    // plain.test to 127.0.0.1 without a port.
    void Configure(u16 port, u16 otherPort, const std::string& send = "retrytimes 5,10\n") {
        // The default "5,10" gives two retries: a mail with retry count 0 or 1 waits again, and
        // one with count 2 is given up. Tests that use just the first route pass 1 as the other
        // port, which they never send to.
        InstallConfig("<smtp>\n<send>\n" + send +
                      "</send>\n<scansettings>\n<Simple>\n</Simple>\n</scansettings>\n<routes>\n"
                      "000 @example.test simple static 127.0.0.1:" + std::to_string(port) + "\n"
                      "001 @other.test simple static 127.0.0.1:" + std::to_string(otherPort) + "\n"
                      "002 @plain.test simple static 127.0.0.1\n</routes>\n</smtp>\n"
                      "<messenger>\nsystemadmin postmaster@gw.example.test\n</messenger>\n");
    }

    // A spool file in out/ in state "send" with the retry count.
    std::string Spool(const std::string& text, u32 retries = 0) {
        // Overwrites the fixture's name, so after a second Spool the first file's name is lost.
        // Format adds the file name to the directory already in path, which is why path is filled
        // with Out() first.
        name.SetNow("send");
        name.retries = retries;
        FString_G path;
        path.AssignCStr(Out().c_str());
        name.Format(path);
        WriteFile(path.CStr(), text);
        return path.CStr();
    }

    // Opens the spooled file and lets one sender item deliver it. The descriptor goes to the item
    // and is not closed here. The open is checked with EXPECT because gtest's ASSERT macros cannot
    // be used in a function that returns a value. All results are copied before the item goes out
    // of scope.
    Delivery Run(const std::string& path) {
        Delivery d;
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path;
        CSmtpSenderItem item(nullptr, fd, path.c_str(), name);
        FString_G result;
        result.AssignCStr("");
        item.Deliver(result);
        d.result = result.CStr();
        d.outcome = item.Outcome();
        d.code = item.ReplyCode();
        for (u32 i = 0; i < item.HostCount(); ++i) d.hosts.push_back(item.HostAt(i));
        d.summary = item.Summary();
        return d;
    }

    // Notices (postmaster mails) and other files waiting in out/.
    std::vector<std::string> Waiting() {
        // The length test comes first because size() is unsigned: for a name of three characters,
        // size() - 5 would wrap to a huge position and substr would throw. The names come back
        // without the directory, so callers put Out() in front.
        std::vector<std::string> files;
        for (const auto& f : ListFiles(Out()))
            if (f.size() > 5 && f.substr(f.size() - 5) == ".wait") files.push_back(f);
        return files;
    }
    // Each notice as python's email package reads it: the envelope block,
    // then the Subject line, then the decoded text.
    std::vector<std::string> Notices() {
        // Retry files of client mails carry the same ".wait" ending as notices, so the two are
        // told apart by the first line of the envelope block. The block is split off at the first
        // end marker alone, so a marker quoted in the message does no harm.
        std::vector<std::string> notices;
        for (const auto& f : Waiting()) {
            const std::string text = ReadFile(Out() + f);
            if (text.find("FROM-HOST-NAME:[PostMaster Email]") != 0) continue;
            std::string decoded;
            // A python failure is recorded here, yet the text is still added, so the number of
            // notices stays right and a caller's count check does not fail for a second,
            // misleading reason.
            EXPECT_EQ(RunCommandOutput("python3 -c \"import email,sys\n"
                                       "d=open(sys.argv[1],'rb').read()\n"
                                       "h,m=d.split(b'END-POSTVELD-HEADER:\\r\\n',1)\n"
                                       "e=email.message_from_bytes(m)\n"
                                       "sys.stdout.write(h.decode()+'Subject: '+e['Subject']+'\\n'+"
                                       "e.get_payload(decode=True).decode('latin-1'))\" '" + Out() + f + "'",
                                       &decoded),
                      0);
            notices.push_back(decoded);
        }
        return notices;
    }

    // The name of the file spooled last. Run passes it to the sender item, and the retry test
    // compares its counter with that of the wait file.
    SpoolFileName name;
};

TEST_F(SenderItemTest, DeliversTheMessageWithoutItsBlockInReverseRecipientOrder) {
    ScriptedSmtpPeer peer(SmtpScript{});
    Configure(peer.port, 1);
    const std::string path = Spool(SenderBlock("a@origin.test", {"a@example.test", "b@example.test", "c@example.test"}) +
                                   kMessage);
    const Delivery d = Run(path);

    EXPECT_EQ(d.outcome, CSmtpSenderItem::kDelivered) << d.result;
    // The connection waits for another mail until it is closed.
    CloseIdleSenderConnections();
    // Waits until the peer has finished the session. Without it the QUIT might not be recorded yet
    // when the commands are read.
    ASSERT_TRUE(peer.WaitFinished(1));
    const std::vector<std::string> commands = peer.Commands();
    // Seven commands: EHLO, MAIL FROM, three RCPT TO, DATA and QUIT. The count is asserted before
    // the list is indexed, as a shorter list would be read past its end.
    ASSERT_EQ(commands.size(), 7u);
    EXPECT_EQ(commands[0], "EHLO gw.example.test");
    EXPECT_EQ(commands[1], "MAIL FROM:<a@origin.test>");
    EXPECT_EQ(commands[2], "RCPT TO:<c@example.test>");
    EXPECT_EQ(commands[3], "RCPT TO:<b@example.test>");
    EXPECT_EQ(commands[4], "RCPT TO:<a@example.test>");
    EXPECT_EQ(commands[5], "DATA");
    EXPECT_EQ(commands.back(), "QUIT");
    // The peer undoes the dot-stuffing: it must see the message unchanged.
    ASSERT_EQ(peer.Messages().size(), 1u);
    EXPECT_EQ(peer.Messages()[0], kMessage);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(Waiting().empty());
    // The result line lists the recipients in the order of the spool file, a, b, c, although they
    // were offered to the next hop as c, b, a.
    EXPECT_EQ(d.result, "From=\"a@origin.test\", To=\"a@example.test,b@example.test,c@example.test\", Server=\"127.0.0.1:" +
                            std::to_string(peer.port) + "\", Accepted, \"250 queued as 1\"");
}

TEST_F(SenderItemTest, RoutingBuildsTheHostListAndBoundsTheSummary) {
    Configure(2600, 2601);
    // A static route without a port goes to port 25 (the peer is not
    // reached: nothing listens there in a test, so only the list is read).
    std::string path = Spool(SenderBlock("<a@origin.test>", {"x@plain.test"}) + kMessage);
    {
        // ReadHeaderAndRoute is called directly here, without Deliver, so the host list can be
        // read with no connection attempt. The braces end this item before its file is removed.
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        CSmtpSenderItem item(nullptr, fd, path.c_str(), name);
        ASSERT_EQ(item.ReadHeaderAndRoute(), CSmtpSenderItem::kReadySingle);
        ASSERT_EQ(item.HostCount(), 1u);
        EXPECT_STREQ(item.HostAt(0), "127.0.0.1:25");
    }
    std::filesystem::remove(path);
    // Long recipients: the summary stays within its field and says it was cut.
    std::vector<std::string> many;
    // Each address has 300 + 13 = 313 characters, so twenty of them with commas come to 6279, more
    // than the summary takes. A different letter for each makes it visible which ones were kept.
    for (int i = 0; i < 20; ++i) many.push_back(std::string(300, static_cast<char>('a' + i)) + "@example.test");
    path = Spool(SenderBlock("a@origin.test", many) + kMessage);
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    CSmtpSenderItem item(nullptr, fd, path.c_str(), name);
    // All twenty belong to the example.test route, so the mail needs no split and is ready as a
    // single one.
    ASSERT_EQ(item.ReadHeaderAndRoute(), CSmtpSenderItem::kReadySingle);
    const std::string summary = item.Summary();
    EXPECT_LE(summary.size(), CSmtpSenderItem::kSummaryMax);
    EXPECT_EQ(summary.substr(summary.size() - 4), ",...") << summary;
    // rfind with position 0 is a "starts with" test. At least the first two addresses must be
    // there whole and in file order, so the cut does not simply empty the field.
    EXPECT_EQ(summary.rfind(many[0] + "," + many[1], 0), 0u);
    // The cut concerns the summary text alone: all twenty recipients are still there for the
    // dialogue.
    EXPECT_EQ(item.DialogueRecipients().count, 20u);
}

TEST_F(SenderItemTest, BadHeaderBlocksEndInStateBad) {
    Configure(2600, 2601);
    // Must be longer than kFromHostNameMax for the last case to mean anything: the host name is
    // expected back as exactly its first kFromHostNameMax characters, while the header as a whole
    // still counts as good.
    const std::string longName(500, 'n');
    struct Case {
        const char* what;
        std::string text;
        int result;
    } cases[] = {
        {"no FROM-HOST-IP after FROM-HOST-NAME",
         "FROM-HOST-NAME:x\r\nMAIL-FROM:a@o.test\r\nRCPT-TO:b@example.test\r\nEND-POSTVELD-HEADER:\r\nbody\r\n",
         CSmtpSenderItem::kBadHeader},
        {"no end marker", "FROM-HOST-NAME:x\r\nFROM-HOST-IP:192.0.2.1\r\nMAIL-FROM:a@o.test\r\nRCPT-TO:b@example.test\r\n",
         CSmtpSenderItem::kBadHeader},
        {"no recipient", "FROM-HOST-NAME:x\r\nFROM-HOST-IP:192.0.2.1\r\nMAIL-FROM:a@o.test\r\nEND-POSTVELD-HEADER:\r\nb\r\n",
         CSmtpSenderItem::kBadHeader},
        {"address too long for the IP field",
         "FROM-HOST-NAME:x\r\nFROM-HOST-IP:192.000.002.0001\r\nMAIL-FROM:a@o.test\r\nRCPT-TO:b@example.test\r\n"
         "END-POSTVELD-HEADER:\r\nb\r\n",
         CSmtpSenderItem::kBadHeader},
        {"overlong host name is cut, not overflowed",
         "FROM-HOST-NAME:" + longName + "\r\nFROM-HOST-IP:192.0.2.1\r\nMAIL-FROM:a@o.test\r\nRCPT-TO:b@example.test\r\n"
         "END-POSTVELD-HEADER:\r\nb\r\n",
         CSmtpSenderItem::kReadySingle},
    };
    // The address in the IP case, "192.000.002.0001", has 16 characters, one more than the longest
    // dotted IPv4 address, such as 255.255.255.255. Unlike the long host name, which is cut, an
    // overlong address makes the whole header bad.
    for (const Case& c : cases) {
        const std::string path = Spool(c.text);
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        CSmtpSenderItem item(nullptr, fd, path.c_str(), name);
        EXPECT_EQ(item.ReadHeaderAndRoute(), c.result) << c.what;
        if (c.result == CSmtpSenderItem::kReadySingle) {
            EXPECT_EQ(std::string(item.FromHostName()), longName.substr(0, CSmtpSenderItem::kFromHostNameMax));
        }
        // Each case clears its own file, because the check after the loop expects exactly one file
        // in out/.
        std::filesystem::remove(path);
    }
    // Deliver moves a bad one into the send queue in state "bad".
    const std::string path = Spool(cases[0].text);
    // The same text as the first case, now through Deliver. One file left in out/, ending in
    // ".bad", shows that the original was renamed or replaced and not kept beside a copy.
    const Delivery d = Run(path);
    EXPECT_EQ(d.result, "Error=\"No or invalid PostVeld-Header found\"");
    const std::vector<std::string> files = ListFiles(Out());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0], std::regex("EMail_\\d{8}_\\d{6}_[0-9A-F]{8}_0000\\.bad"))) << files[0];
}

// The 500 to EHLO only leads to HELO on the way, and the 501 to HELO decides the outcome: no retry
// file, but a notice to the sender.
TEST_F(SenderItemTest, EhloRefusedFallsBackToHeloAndAHeloRefusalEndsForGood) {
    SmtpScript script;
    script.ehlo = "500 what";
    script.helo = "501 no such greeting";
    ScriptedSmtpPeer peer(script);
    Configure(peer.port, 1);
    const std::string path = Spool(SenderBlock("a@origin.test", {"b@example.test"}) + kMessage);
    const Delivery d = Run(path);
    const std::vector<std::string> commands = peer.Commands();
    // Asserted before commands[1] is read, since a client that gave up after EHLO would leave a
    // list of one.
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[1], "HELO gw.example.test");
    EXPECT_EQ(d.outcome, CSmtpSenderItem::kPermanent);
    EXPECT_EQ(d.code, 501u);
    EXPECT_FALSE(std::filesystem::exists(path));
    const std::vector<std::string> notices = Notices();
    ASSERT_EQ(notices.size(), 1u);
    // The notice swaps the roles: the sender of the failed mail becomes the recipient in the
    // notice's envelope.
    EXPECT_NE(notices[0].find("\r\nRCPT-TO:a@origin.test\r\n"), std::string::npos) << notices[0];
    EXPECT_NE(notices[0].find("Subject: Returned mail: delivery error\n"), std::string::npos);
    // "errmsg" in the result goes with a notice having been written. The dead letter test checks
    // the other side, where neither appears.
    EXPECT_NE(d.result.find("Permanent-Error=\"501 no such greeting\",errmsg"), std::string::npos) << d.result;
}

// Reply codes and retry counts against what becomes of the file.
TEST_F(SenderItemTest, OutcomesDecideRetryBounceOrDelete) {
    // Each case spoils one step of the dialogue and leaves the others at a good reply. With
    // "retrytimes 5,10", counts 0 and 1 lead to a retry and counts 2 and 3 to a notice. Note the
    // wording once retries are used up: a 451 to MAIL FROM is reported as "Permanent-Error", while
    // a 421 greeting stays "Temporary-Error" with ",errmsg,drop-mail" added.
    struct Case {
        const char* what;
        std::string mail;
        std::string dot;
        std::string greeting;
        u32 retries;
        bool retried;  // a wait file of the mail with retries + 1
        bool noticed;  // a delivery-error notice
        const char* resultPart;
    } cases[] = {
        {"550 at the end of DATA", "250 ok", "550 5.7.1 refused", "220 hi", 0, false, true,
         "Permanent-Error=\"550 5.7.1 refused\",errmsg"},
        {"451 to MAIL FROM, early retry", "451 try later", "250 ok", "220 hi", 0, true, false,
         "Temporary-Error=\"451 try later\""},
        {"451 to MAIL FROM after the third retry", "451 try later", "250 ok", "220 hi", 3, false, true,
         "Permanent-Error=\"451 try later\",errmsg"},
        {"421 greeting with retries left", "250 ok", "250 ok", "421 busy", 1, true, false,
         "Temporary-Error=\"421 busy\""},
        {"421 greeting, retries exhausted", "250 ok", "250 ok", "421 busy", 2, false, true,
         "Temporary-Error=\"421 busy\",errmsg,drop-mail"},
    };
    for (const Case& c : cases) {
        SmtpScript script;
        script.mail = c.mail;
        script.dot = c.dot;
        script.greeting = c.greeting;
        ScriptedSmtpPeer peer(script);
        Configure(peer.port, 1);
        const std::string path = Spool(SenderBlock("a@origin.test", {"b@example.test"}) + kMessage, c.retries);
        // Taken before the run as the lower bound for the due time; the upper bound is taken after
        // it, so a slow run does not fail the check.
        const time_t before = time(nullptr);
        const Delivery d = Run(path);
        EXPECT_NE(d.result.find(c.resultPart), std::string::npos) << c.what << ": " << d.result;
        EXPECT_FALSE(std::filesystem::exists(path)) << c.what;
        const std::vector<std::string> notices = Notices();
        EXPECT_EQ(notices.size(), c.noticed ? 1u : 0u) << c.what;
        if (c.noticed && !notices.empty()) {
            EXPECT_NE(notices[0].find("Permanent error forwarding your email to\r\n\r\n  b@example.test\r\n"),
                      std::string::npos)
                << c.what << notices[0];
            // Picks the reply the notice must quote, the first one that failed in dialogue order:
            // "421 busy" from the greeting, else "451 try later" from MAIL FROM, else "550 5.7.1
            // refused" after the final dot.
            EXPECT_NE(notices[0].find("\r\nError: " + (c.greeting[0] == '4' ? c.greeting : c.mail[0] == '4' ? c.mail : c.dot)),
                      std::string::npos)
                << c.what << notices[0];
            // The returned lines stop at the line of a single dot.
            EXPECT_NE(notices[0].find("Maildata:\r\n  From: a@origin.test\r\n  To: b@example.test\r\n"
                                      "  Subject: hello\r\n  \r\n  line one\r\n  .x starts with a dot\r\n"),
                      std::string::npos)
                << c.what << notices[0];
            EXPECT_EQ(notices[0].find("  last"), std::string::npos) << c.what;
        }
        // Notices wait in out/ too, so retries are recognised by the client's host name at the
        // very start of the file.
        std::vector<std::string> retries;
        for (const auto& f : Waiting())
            if (ReadFile(Out() + f).find("FROM-HOST-NAME:client.origin.test") == 0) retries.push_back(f);
        ASSERT_EQ(retries.size(), c.retried ? 1u : 0u) << c.what;
        if (c.retried) {
            SpoolFileName later;
            ASSERT_TRUE(later.Parse(retries[0].c_str())) << retries[0];
            // The retry count goes up by one and the counter stays, so the renamed file can still
            // be matched to the mail it came from.
            EXPECT_EQ(later.retries, c.retries + 1) << c.what;
            EXPECT_EQ(later.counter, name.counter) << c.what;
            // retrytimes "5,10": 5 or 10 minutes from now, as local time.
            struct tm when = {};
            // The name holds the full year and a month from 1 to 12, while struct tm counts years
            // from 1900 and months from 0. Year 2025, month 3 becomes 125 and 2.
            when.tm_year = later.time.wYear - 1900;
            when.tm_mon = later.time.wMonth - 1;
            when.tm_mday = later.time.wDay;
            when.tm_hour = later.time.wHour;
            when.tm_min = later.time.wMinute;
            when.tm_sec = later.time.wSecond;
            // Lets mktime work out whether daylight saving time applies. With 0, a due time in
            // summer would come out an hour off in zones that have it.
            when.tm_isdst = -1;
            const time_t due = mktime(&when);
            // The retry count indexes the list: count 0 takes the 5, which is 300 seconds, and
            // count 1 takes the 10, which is 600. The two seconds of slack below cover the
            // fractions that a name in whole seconds drops.
            const time_t wait = c.retries == 0 ? 300 : 600;
            EXPECT_GE(due, before + wait - 2) << c.what;
            EXPECT_LE(due, time(nullptr) + wait + 2) << c.what;
        }
        // Clears retries and notices alike, since the next case counts the files in the same
        // directory.
        for (const auto& f : ListFiles(Out())) std::filesystem::remove(Out() + f);
    }
}

TEST_F(SenderItemTest, RejectedRecipientsAreRetriedOrReported) {
    // Two recipients, b and c, share one next hop, and their replies decide what follows. A 4xx
    // puts the recipient in a retry file, and a 5xx leads to a notice unless "report5XXtosender
    // no" is set. With 450 for both, the outcome is kRejected; with 450 and 550 it is kDelivered
    // although nobody accepted, because each recipient has been dealt with separately.
    struct Case {
        const char* what;
        std::string send;
        std::string bReply;
        std::string cReply;  // "" : c accepted
        u32 outcome;
        bool retryFile;
        u32 notices;
        const char* counts;
    } cases[] = {
        {"452 for one of two", "retrytimes 5\n", "452 mailbox full", "", CSmtpSenderItem::kDelivered, true, 0,
         "Permanently-Rejected=0,Temporarily-Rejected=1,Accepted=1, \"250 queued as 1\""},
        {"550 for one, notices on", "retrytimes 5\n", "550 no such user", "", CSmtpSenderItem::kDelivered, false, 1,
         "Permanently-Rejected=1,Temporarily-Rejected=0,Accepted=1"},
        {"550 for one, notices off", "retrytimes 5\nreport5XXtosender no\n", "550 no such user", "",
         CSmtpSenderItem::kDelivered, false, 0, "Permanently-Rejected=1,Temporarily-Rejected=0,Accepted=1"},
        {"450 for all", "retrytimes 5\n", "450 later", "450 later", CSmtpSenderItem::kRejected, true, 0,
         "Temporary-Error=\"450 later\""},
        {"450 and 550, none accepted", "retrytimes 5\n", "450 later", "550 never", CSmtpSenderItem::kDelivered, true,
         1, "Permanently-Rejected=1,Temporarily-Rejected=1,Accepted=0"},
    };
    // Each case with a next hop that answers command by command and with one
    // that takes the envelope pipelined (and DATA with 354 even when no
    // recipient was accepted, so that the client must end it with a lone dot).
    for (const char* ehlo : {"250-peer.test\r\n250 8BITMIME", "250-peer.test\r\n250 PIPELINING"})
    for (const Case& c : cases) {
        // Every case runs twice with the same description, so the EHLO reply is added to failure
        // messages to tell the two runs apart.
        SCOPED_TRACE(ehlo);
        SmtpScript script;
        script.ehlo = ehlo;
        // The lambda refers to the case and does not copy it. That holds because the peer,
        // declared inside the loop body, is destroyed before the case goes away.
        script.rcpt = [&c](const std::string& address) {
            if (address == "b@example.test") return c.bReply;
            return c.cReply.empty() ? std::string("250 ok") : c.cReply;
        };
        ScriptedSmtpPeer peer(script);
        Configure(peer.port, 1, c.send);
        const std::string path = Spool(SenderBlock("a@origin.test", {"b@example.test", "c@example.test"}) + kMessage);
        const Delivery d = Run(path);
        EXPECT_EQ(d.outcome, c.outcome) << c.what << ": " << d.result;
        // The message goes out only to accepted recipients.
        const std::vector<std::string> messages = peer.Messages();
        // Counts exact copies and not the number of messages: a peer that accepts DATA without any
        // recipient gets a lone dot and may record an empty message, which must not count as a
        // delivery.
        EXPECT_EQ(std::count(messages.begin(), messages.end(), std::string(kMessage)),
                  std::string(c.counts).find("Accepted=1") != std::string::npos ? 1 : 0)
            << c.what;
        EXPECT_NE(d.result.find(c.counts), std::string::npos) << c.what << ": " << d.result;
        EXPECT_FALSE(std::filesystem::exists(path)) << c.what;
        std::vector<std::string> retried;
        for (const auto& f : Waiting()) {
            const std::string text = ReadFile(Out() + f);
            if (text.find("FROM-HOST-NAME:client.origin.test") == 0) retried.push_back(text);
        }
        ASSERT_EQ(retried.size(), c.retryFile ? 1u : 0u) << c.what;
        // The split into accepted and deferred recipients is checked only here. With 450 for all,
        // the outcome is kRejected and c is due for a retry as well, so its absence must not be
        // demanded.
        if (c.retryFile && c.outcome == CSmtpSenderItem::kDelivered) {
            // Only the temporarily rejected recipient, every other line kept.
            EXPECT_NE(retried[0].find("RCPT-TO:b@example.test\r\n"), std::string::npos) << c.what;
            EXPECT_EQ(retried[0].find("RCPT-TO:c@example.test"), std::string::npos) << c.what;
            EXPECT_NE(retried[0].find("MESSAGE-ID:m0042\r\n"), std::string::npos) << c.what;
            EXPECT_NE(retried[0].find("END-POSTVELD-HEADER:\r\n" + std::string(kMessage)), std::string::npos)
                << c.what;
        }
        const std::vector<std::string> notices = Notices();
        EXPECT_EQ(notices.size(), c.notices) << c.what;
        if (c.notices == 1 && !notices.empty()) {
            EXPECT_NE(notices[0].find("Subject: Returned mail: invalid recipient"), std::string::npos) << c.what;
            // The notice must name the recipient that got the 550. In the last case that is c, as
            // b only got a 450; in the other case with a notice it is b.
            const std::string refused = c.cReply.rfind("550", 0) == 0 ? "c@example.test" : "b@example.test";
            EXPECT_NE(notices[0].find("\r\n  " + refused + "\r\n"), std::string::npos) << c.what << notices[0];
        }
        // Both the next case and the second EHLO round count the files in out/, so nothing may be
        // left over.
        for (const auto& f : ListFiles(Out())) std::filesystem::remove(Out() + f);
    }
}

TEST_F(SenderItemTest, TwoRoutesSplitTheMailKeepingItsHeaderLines) {
    Configure(2600, 2601);
    // The recipients of the two routes are interleaved, b, x, c, so the split must gather b and c
    // into one file across x. The extra SMTPSERVER line is there to show that lines the split has
    // no use for are carried over in place.
    const std::string path =
        Spool(SenderBlock("a@origin.test", {"b@example.test", "x@other.test", "c@example.test"}, "SMTPSERVER:\r\n") + kMessage);
    const Delivery d = Run(path);
    EXPECT_FALSE(std::filesystem::exists(path));
    // The split itself contacts no server; each part waits in out/ as a mail of its own.
    EXPECT_NE(d.result.find("Server=\"not-defined\""), std::string::npos) << d.result;
    const std::vector<std::string> parts = Waiting();
    ASSERT_EQ(parts.size(), 2u);
    std::vector<std::string> texts = {ReadFile(Out() + parts[0]), ReadFile(Out() + parts[1])};
    // find returns npos, the largest value, where the address is missing, so the file for
    // other.test sorts first. The order of the directory listing therefore does not matter.
    std::sort(texts.begin(), texts.end(), [](const std::string& a, const std::string& b) {
        return a.find("x@other.test") < b.find("x@other.test");
    });
    for (const std::string& text : texts) {
        EXPECT_NE(text.find("FROM-HOST-NAME:client.origin.test\r\nFROM-HOST-IP:192.0.2.7\r\nSMTPSERVER:\r\n"
                            "MAIL-FROM:a@origin.test\r\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("MESSAGE-ID:m0042\r\n"), std::string::npos);
        EXPECT_NE(text.find("END-POSTVELD-HEADER:\r\n" + std::string(kMessage)), std::string::npos);
    }
    const bool firstIsOther = texts[0].find("RCPT-TO:x@other.test") != std::string::npos;
    const std::string& other = firstIsOther ? texts[0] : texts[1];
    const std::string& example = firstIsOther ? texts[1] : texts[0];
    EXPECT_EQ(other.find("RCPT-TO:b@example.test"), std::string::npos);
    EXPECT_EQ(example.find("RCPT-TO:x@other.test"), std::string::npos);
    // Newest first within a group.
    EXPECT_NE(example.find("RCPT-TO:c@example.test\r\nRCPT-TO:b@example.test\r\nEND-POSTVELD-HEADER"), std::string::npos)
        << example;
}

TEST_F(SenderItemTest, AFailedTlsHandshakeReconnectsWithoutTls) {
    SmtpScript script;
    script.ehlo = "250-peer.test\r\n250-STARTTLS\r\n250 8BITMIME";
    // The peer offers STARTTLS and then hangs up as soon as the command arrives, so the handshake
    // cannot even start.
    script.closeOn = "STARTTLS";
    ScriptedSmtpPeer peer(script);
    Configure(peer.port, 1);
    const std::string path = Spool(SenderBlock("a@origin.test", {"b@example.test"}) + kMessage);
    const Delivery d = Run(path);
    EXPECT_EQ(d.outcome, CSmtpSenderItem::kDelivered) << d.result;
    // One connection was lost to STARTTLS and a second delivered the mail. The peer offers
    // STARTTLS again on the second, so the count of one below shows that the client remembers the
    // failure within the attempt.
    EXPECT_EQ(peer.Connections(), 2);
    const std::vector<std::string> commands = peer.Commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "STARTTLS"), 1);
    ASSERT_EQ(peer.Messages().size(), 1u);
    EXPECT_EQ(peer.Messages()[0], kMessage);
}

TEST_F(SenderItemTest, AMailGivenUpWithoutANoticeIsKeptAsADeadLetter) {
    SmtpScript script;
    script.dot = "554 rejected";
    ScriptedSmtpPeer peer(script);
    Configure(peer.port, 1);
    // A notice itself: its sender is empty, so nobody can be told.
    const std::string path = Spool(SenderBlock("<>", {"b@example.test"}) + kMessage);
    const Delivery d = Run(path);
    EXPECT_EQ(d.outcome, CSmtpSenderItem::kPermanent);
    // No "errmsg", as no notice was written: the empty sender leaves no address to send one to,
    // and bouncing it anyway could start a loop of notices.
    EXPECT_EQ(d.result.find("errmsg"), std::string::npos) << d.result;
    EXPECT_EQ(peer.Commands()[1], "MAIL FROM:<>");
    EXPECT_TRUE(Notices().empty());
    EXPECT_FALSE(std::filesystem::exists(path));
    // The dead letter keeps its spool file name and its full content, envelope block included, so
    // the mail can still be identified and its recipients read.
    const std::string kept = dir + "/mail/deadletter/" + std::filesystem::path(path).filename().string();
    EXPECT_EQ(ReadFile(kept), SenderBlock("<>", {"b@example.test"}) + kMessage);
    EXPECT_NE(GlobalLog().find("gave up a mail without a notice"), std::string::npos) << GlobalLog();
}

TEST_F(SenderItemTest, AnUnreachableHostIsRetriedAndNoRouteIsRetriedThenKept) {
    // Nothing listens on this port, so the connection attempt fails before any SMTP is spoken and
    // the outcome is kNoConnection, with a retry file as for a temporary refusal.
    const u16 closed = nettest::UnusedPort();
    Configure(closed, 1);
    std::string path = Spool(SenderBlock("a@origin.test", {"b@example.test"}) + kMessage);
    Delivery d = Run(path);
    EXPECT_EQ(d.outcome, CSmtpSenderItem::kNoConnection);
    EXPECT_NE(d.result.find("Temporary-Error=\"error connect to server\""), std::string::npos) << d.result;
    ASSERT_EQ(Waiting().size(), 1u);
    // Removes the retry file, since the second half checks that nothing is waiting.
    std::filesystem::remove(Out() + Waiting()[0]);

    // No route at all, retries exhausted: not deleted unseen.
    path = Spool(SenderBlock("a@origin.test", {"b@nowhere.test"}) + kMessage, 2);
    d = Run(path);
    EXPECT_EQ(d.result, "Error=\"No routing-entry found\"");
    EXPECT_TRUE(Waiting().empty());
    EXPECT_TRUE(std::filesystem::exists(dir + "/mail/deadletter/" + std::filesystem::path(path).filename().string()));
}

// The service's own mails (automatic reports, alerts) have nobody to tell
// when they do not go out: each failed attempt is a line with its reason in
// the global log; other mails leave that to the mail log.
TEST_F(SenderItemTest, EveryFailedAttemptOfTheServicesOwnMailIsInTheGlobalLog) {
    const u16 closed = nettest::UnusedPort();
    Configure(closed, 1);
    // Stands for a mail of the service itself: an empty sender and an SMTPSERVER line. The
    // client's mail at the end of the test has neither.
    const std::string own = SenderBlock("<>", {"b@example.test"}, "SMTPSERVER:\r\n") + kMessage;
    struct Case {
        u32 retries;
        const char* line;
    };
    // The attempt number is the retry count plus one, so count 0 is logged as attempt 1. At count
    // 2 both retry times are used up, and the line ends in "given up".
    const Case cases[] = {
        {0, "SMTP relay: the service's own mail to b@example.test (alert, report or notice) failed, attempt 1: "
            "error connect to server - retrying later"},
        {1, "SMTP relay: the service's own mail to b@example.test (alert, report or notice) failed, attempt 2: "
            "error connect to server - retrying later"},
        {2, "SMTP relay: the service's own mail to b@example.test (alert, report or notice) failed, attempt 3: "
            "error connect to server - given up"},
    };
    for (const Case& c : cases) {
        Run(Spool(own, c.retries));
        // The log keeps growing through the loop. The attempt number in each line keeps an earlier
        // case from satisfying a later check.
        EXPECT_NE(GlobalLog().find(c.line), std::string::npos) << c.retries << "\n" << GlobalLog();
        for (const auto& f : Waiting()) std::filesystem::remove(Out() + f);
    }
    // Without a route it says so too.
    Run(Spool(SenderBlock("<>", {"b@nowhere.test"}, "SMTPSERVER:\r\n") + kMessage));
    EXPECT_NE(GlobalLog().find("own mail (alert, report or notice) failed, attempt 1: No routing-entry found - "
                               "retrying later"),
              std::string::npos)
        << GlobalLog();
    // A client's mail: the mail log's business.
    const std::string before = GlobalLog();
    // Compares the number of lines before and after, so any new line fails the test, whatever its
    // text. The client's mail fails just as the others did, on the same closed port.
    const size_t lines = std::count(before.begin(), before.end(), '\n');
    Run(Spool(SenderBlock("a@origin.test", {"b@example.test"}) + kMessage));
    const std::string after = GlobalLog();
    EXPECT_EQ(static_cast<size_t>(std::count(after.begin(), after.end(), '\n')), lines) << after;
}

// A python aiosmtpd sink on a free port of 127.0.0.1, with STARTTLS when
// given a certificate and key.
struct PythonSink {
    PythonSink(const std::string& directory, const std::string& certificate = "", const std::string& key = "") {
        // Port 0 makes the system choose a free one, so parallel runs do not collide. The sink
        // prints the number it got, which is read back below.
        std::vector<std::string> argv = {VxPython(), VxSourcePath("tests/peers/smtp_sink.py"), "0", directory};
        if (!certificate.empty()) argv.insert(argv.end(), {certificate, key});
        StartCommand(&child, argv);
        // Waits for the line end as well, because output arrives in pieces and half a port number
        // would still convert. "listening " has 10 characters, hence at + 10. If either wait
        // fails, port stays 0, and the test checks for that.
        if (child.WaitFor("listening ", 30) && child.WaitFor("\n", 5)) {
            const size_t at = child.text.find("listening ");
            port = static_cast<u16>(std::stoi(child.text.substr(at + 10)));
        }
    }
    ~PythonSink() {
        // The check matters because kill with pid 0 signals the caller's whole process group, and
        // -1 every process it may signal. WaitExit after the signal keeps the sink from outliving
        // its test.
        if (child.pid > 0) {
            kill(child.pid, SIGTERM);
            child.WaitExit();
        }
    }
    Child child;
    u16 port = 0;
};

// A test CA, a certificate it signed for 127.0.0.1, one it signed for
// another name, and a self-signed one for 127.0.0.1, made by openssl.
struct TestCertificates {
    explicit TestCertificates(const std::string& directory) : dir(directory) {
        // Elliptic curve keys are made quickly, and -nodes leaves them without a passphrase, so
        // the sink can load them without a prompt.
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        std::string out;
        ok = RunCommandOutput("cd '" + dir + "' && "
                              "openssl req -x509" + ec + "-keyout ca.key -out ca.pem -days 2 -subj /CN=Test-CA "
                              "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign "
                              "2>&1 && "
                              "printf 'subjectAltName=IP:127.0.0.1\\n' > good.ext && "
                              "printf 'subjectAltName=DNS:other.test\\n' > wrong.ext && "
                              "for n in good wrong; do openssl req" + ec + "-keyout $n.key -out $n.csr "
                              "-subj /CN=127.0.0.1 2>&1 && openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key "
                              "-CAcreateserial -out $n.pem -days 2 -extfile $n.ext 2>&1 || exit 1; done && "
                              "openssl req -x509" + ec + "-keyout self.key -out self.pem -days 2 -subj /CN=127.0.0.1 "
                              "-addext subjectAltName=IP:127.0.0.1 2>&1",
                              &out) == 0;
        log = out;
    }
    // Pem and Key take one of the base names made above: ca, good, wrong or self.
    std::string Pem(const std::string& name) const { return dir + "/" + name + ".pem"; }
    std::string Key(const std::string& name) const { return dir + "/" + name + ".key"; }
    std::string dir;
    bool ok = false;
    std::string log;
};

TEST_F(SenderItemTest, ARouteThatRequiresTlsDeliversOnlyToAVerifiedNextHop) {
    if (access(VxPython(), X_OK) != 0) GTEST_SKIP() << "needs python3 with aiosmtpd (python3-aiosmtpd)";
    std::string probe;
    if (RunCommandOutput(std::string(VxPython()) + " -c 'import aiosmtpd' 2>&1", &probe) != 0)
        GTEST_SKIP() << "needs python3-aiosmtpd";
    const std::string certDir = dir + "/certs";
    std::filesystem::create_directories(certDir);
    const TestCertificates certs(certDir);
    ASSERT_TRUE(certs.ok) << certs.log;

    // Each case pairs a certificate with a source of trust. The refusals cover a name that does
    // not match, an unknown issuer, a server without STARTTLS and a CA file that is not there. The
    // last case sets no option and reuses the self-signed certificate refused above, so the option
    // alone makes the difference.
    struct Case {
        const char* name;
        const char* certificate;  // "" for a sink without STARTTLS
        const char* options;      // route options; CA stands for the test CA file
        const char* systemStore;  // SSL_CERT_FILE for the system's store; null leaves it
        bool delivered;
        const char* reason;  // in the result and the mail log when refused
    } cases[] = {
        {"CA file, good certificate", "good", "tlsca=CA", nullptr, true, ""},
        {"CA file, wrong name", "wrong", "tlsca=CA", nullptr, false, "certificate verify failed"},
        {"CA file, self-signed", "self", "tlsca=CA", nullptr, false, "certificate verify failed"},
        {"system store trusts the CA", "good", "requiretls", "CA", true, ""},
        {"system store without the CA", "good", "requiretls", "/nonexistent/ca.pem", false,
         "certificate verify failed"},
        {"no STARTTLS offered", "", "requiretls", nullptr, false, "offers no STARTTLS"},
        {"CA file missing", "good", "tlsca=/nonexistent/ca.pem", nullptr, false,
         "CA file /nonexistent/ca.pem cannot be read"},
        // Without the option any certificate will do.
        {"opportunistic, self-signed", "self", "", nullptr, true, ""},
    };
    const char* savedStore = getenv("SSL_CERT_FILE");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The position of the case in the array gives each sink its own directory, so the check
        // for an empty one is not upset by a mail stored in an earlier case.
        const std::string sinkDir = dir + "/sink-" + std::to_string(&c - cases);
        std::filesystem::create_directories(sinkDir);
        const bool tls = *c.certificate != '\0';
        PythonSink sink(sinkDir, tls ? certs.Pem(c.certificate) : "", tls ? certs.Key(c.certificate) : "");
        ASSERT_NE(sink.port, 0) << sink.child.text;
        std::string options = c.options;
        // The search is case-sensitive, so it hits the placeholder in "tlsca=CA" but neither the
        // "ca" of "tlsca" nor "/nonexistent/ca.pem", which must stay as it is.
        const size_t ca = options.find("CA");
        if (ca != std::string::npos) options.replace(ca, 2, certs.Pem("ca"));
        InstallConfig("<smtp>\n<send>\nretrytimes 5,10\n</send>\n<scansettings>\n<Simple>\n</Simple>\n"
                      "</scansettings>\n<routes>\n000 @example.test simple outbound static 127.0.0.1:" +
                      std::to_string(sink.port) + " " + options + "\n</routes>\n</smtp>\n");
        // OpenSSL takes its default CA file from this variable. Pointing it at the test CA makes
        // the system store trust the sink; pointing it at a missing file removes that trust.
        if (c.systemStore != nullptr)
            setenv("SSL_CERT_FILE", std::string(c.systemStore) == "CA" ? certs.Pem("ca").c_str() : c.systemStore, 1);
        const std::string path = Spool(SenderBlock("a@origin.test", {"b@example.test"}) + kMessage);
        const Delivery d = Run(path);
        // The environment belongs to the whole process, so it is put back before the checks: a
        // failed ASSERT below returns at once and would leave the changed store to later tests.
        if (savedStore != nullptr)
            setenv("SSL_CERT_FILE", savedStore, 1);
        else
            unsetenv("SSL_CERT_FILE");

        if (c.delivered) {
            EXPECT_EQ(d.outcome, CSmtpSenderItem::kDelivered) << d.result;
            // The sink is a separate process, so its report may arrive after Run has returned;
            // hence the wait. "tls=1" is required in the opportunistic case too: a certificate
            // nobody verifies still gives an encrypted connection.
            ASSERT_TRUE(sink.child.WaitFor("stored 0001", 20)) << sink.child.text;
            EXPECT_NE(sink.child.text.find("stored 0001 tls=1"), std::string::npos) << sink.child.text;
            EXPECT_TRUE(Waiting().empty());
        } else {
            // Retried later like a temporary refusal; nothing went out in the clear.
            EXPECT_EQ(d.outcome, CSmtpSenderItem::kNoConnection) << d.result;
            EXPECT_NE(d.result.find("Temporary-Error=\"TLS required"), std::string::npos) << d.result;
            EXPECT_NE(d.result.find(c.reason), std::string::npos) << d.result;
            EXPECT_NE(MailLog().find(c.reason), std::string::npos) << MailLog();
            const std::vector<std::string> waiting = Waiting();
            ASSERT_EQ(waiting.size(), 1u);
            // The waiting file must equal the original to the byte, so the retry starts with the
            // same recipients and message.
            EXPECT_EQ(ReadFile(Out() + waiting[0]), SenderBlock("a@origin.test", {"b@example.test"}) + kMessage);
            std::filesystem::remove(Out() + waiting[0]);
            EXPECT_EQ(sink.child.text.find("stored"), std::string::npos) << sink.child.text;
            EXPECT_TRUE(std::filesystem::is_empty(sinkDir));
        }
    }
}

TEST_F(SenderItemTest, WithPipeliningTheEnvelopeAndDataGoOutInOneWrite) {
    // Idle connections outlive the sender item that opened them. Closing them first keeps one left
    // by earlier work out of the counts below.
    CloseIdleSenderConnections();
    SmtpScript script;
    script.ehlo = "250-peer.test\r\n250-PIPELINING\r\n250 8BITMIME";
    script.mail = "250 sender ok";
    ScriptedSmtpPeer peer(script);
    Configure(peer.port, 1);
    const std::string body = SenderBlock("a@origin.test", {"a@example.test", "b@example.test"}) + kMessage;
    EXPECT_EQ(Run(Spool(body)).outcome, CSmtpSenderItem::kDelivered);
    // The second mail reuses the connection: its RSET leads the group.
    EXPECT_EQ(Run(Spool(body)).outcome, CSmtpSenderItem::kDelivered);
    CloseIdleSenderConnections();
    ASSERT_TRUE(peer.WaitFinished(1));
    EXPECT_EQ(peer.Connections(), 1);
    const std::vector<std::string> commands = peer.Commands();
    // One flag for each command, in the same order as the commands: true when the next command had
    // already arrived before the peer answered this one.
    const std::vector<bool> ahead = peer.SentAhead();
    const std::vector<std::string> expected = {
        "EHLO gw.example.test", "MAIL FROM:<a@origin.test>", "RCPT TO:<b@example.test>", "RCPT TO:<a@example.test>",
        "DATA", "RSET", "MAIL FROM:<a@origin.test>", "RCPT TO:<b@example.test>", "RCPT TO:<a@example.test>", "DATA",
        "QUIT"};
    ASSERT_EQ(commands, expected);
    // Every command of a group but its DATA had the next one behind it
    // before the peer answered; EHLO and DATA waited for their replies.
    const std::vector<bool> expectedAhead = {false, true, true, true, false, true, true, true, true, false, false};
    EXPECT_EQ(ahead, expectedAhead);
    ASSERT_EQ(peer.Messages().size(), 2u);
    EXPECT_EQ(peer.Messages()[1], kMessage);

    // A refused sender: the message itself never goes out, and a DATA the
    // server took anyway is ended with a lone dot.
    SmtpScript refusing = script;
    // Only the reply to MAIL FROM changes. By the time the client reads the 550, the recipients
    // and DATA are already on their way and cannot be taken back.
    refusing.mail = "550 sender refused";
    ScriptedSmtpPeer refuser(refusing);
    Configure(refuser.port, 1);
    const Delivery d = Run(Spool(body));
    EXPECT_EQ(d.outcome, CSmtpSenderItem::kPermanent) << d.result;
    EXPECT_EQ(d.code, 550u) << d.result;
    EXPECT_NE(d.result.find("\"550 sender refused\""), std::string::npos) << d.result;
    const std::vector<std::string> sent = refuser.Messages();
    // Exactly one message, and an empty one: the peer entered DATA and got nothing but the closing
    // dot.
    EXPECT_EQ(sent, std::vector<std::string>{""});
    CloseIdleSenderConnections();
}

TEST_F(SenderItemTest, QueuedMailsToOneHostShareAConnectionAndAFailureIsNotCarriedOver) {
    CloseIdleSenderConnections();
    SmtpScript script;
    // The reply depends on the address, so one peer can accept and refuse in turn without a new
    // script, and the connection count spans the whole test.
    script.rcpt = [](const std::string& address) {
        return address.rfind("reject@", 0) == 0 ? "550 no such user" : "250 recipient ok";
    };
    ScriptedSmtpPeer peer(script);
    Configure(peer.port, 1);
    const std::string body = SenderBlock("a@origin.test", {"b@example.test"}) + kMessage;
    // Two mails, one connection: RSET before the second, no second greeting.
    EXPECT_EQ(Run(Spool(body)).outcome, CSmtpSenderItem::kDelivered);
    EXPECT_EQ(Run(Spool(body)).outcome, CSmtpSenderItem::kDelivered);
    EXPECT_EQ(peer.Connections(), 1);
    std::vector<std::string> commands = peer.Commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "RSET"), 1);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "EHLO gw.example.test"), 1);
    EXPECT_EQ(peer.Messages().size(), 2u);

    // A refused mail on the shared connection ends it; the next mail opens
    // a new one and is delivered.
    const Delivery refused = Run(Spool(SenderBlock("a@origin.test", {"reject@example.test"}) + kMessage));
    // The sole recipient is refused, so the whole mail fails with kPermanent, not as a delivery
    // with a rejected recipient.
    EXPECT_EQ(refused.outcome, CSmtpSenderItem::kPermanent) << refused.result;
    EXPECT_EQ(Run(Spool(body)).outcome, CSmtpSenderItem::kDelivered);
    EXPECT_EQ(peer.Connections(), 2);
    EXPECT_EQ(peer.Messages().size(), 3u);

    // The next hop closed the idle connection: the RSET fails unseen and the
    // mail goes out on a new connection.
    peer.DropSession();
    // The session must really be over before the next Run; otherwise the mail could still go
    // through on the old connection, and the count of three would depend on timing.
    ASSERT_TRUE(peer.WaitFinished(2));
    const Delivery after = Run(Spool(body));
    EXPECT_EQ(after.outcome, CSmtpSenderItem::kDelivered) << after.result;
    EXPECT_EQ(peer.Connections(), 3);
    // Two mails on the first connection, one on the second and one on the third. The refused mail
    // adds none, and the one caught by the dropped connection is counted once, so it was not sent
    // twice.
    EXPECT_EQ(peer.Messages().size(), 4u);
    commands = peer.Commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "QUIT"), 1);  // after the refusal only
    CloseIdleSenderConnections();
    ASSERT_TRUE(peer.WaitFinished(3));
    commands = peer.Commands();
    EXPECT_EQ(commands.back(), "QUIT");
}

// A read of the spool file that fails in the middle of the message (strace
// makes the second read of the body fail with EIO) must not end the message
// with its final dot: the next hop takes nothing, and the mail stays for a
// later attempt.
TEST_F(SenderItemTest, AReadErrorInTheMiddleOfTheMessageNeverEndsItsData) {
    CloseIdleSenderConnections();
    ScriptedSmtpPeer peer(SmtpScript{});
    Configure(peer.port, 1);
    // At 300 KB the body needs several reads, so there is a later one to break after part of the
    // message has gone out.
    std::string message = "From: a@origin.test\r\nSubject: big\r\n\r\n";
    while (message.size() < 300 * 1024) message += std::string(76, 'x') + "\r\n";
    const std::string path = Spool(SenderBlock("a@origin.test", {"b@example.test"}) + message);
    Delivery d;
    {
        // "-P" limits the tracing to reads of this spool file, and "when=3" counts among those:
        // the first covers the header, the third is the second of the body. The block ends the
        // tracing before the control mail below is sent.
        TraceSelf trace(dir + "/strace.log", {"-P", path, "-e", "trace=read", "-e", "inject=read:error=EIO:when=3"});
        if (!trace.attached) GTEST_SKIP() << "strace is missing or cannot attach to a process here";
        d = Run(path);
    }
    const std::string log = ReadFile(dir + "/strace.log");
    // Shows that the error was injected. Without this check, a change in how the file is read
    // could leave the test checking nothing.
    ASSERT_NE(log.find("(INJECTED)"), std::string::npos) << log;
    EXPECT_EQ(d.outcome, CSmtpSenderItem::kAborted) << d.result;
    CloseIdleSenderConnections();
    ASSERT_TRUE(peer.WaitFinished(1));
    EXPECT_TRUE(peer.Messages().empty()) << "a cut message was ended: " << peer.Messages()[0].size() << " bytes";
    // Accepts either form, the original file or a wait file, since what matters is that the mail
    // still exists.
    EXPECT_TRUE(std::filesystem::exists(path) || !Waiting().empty()) << "the mail is gone";

    // Without the failing read the same mail goes out whole.
    ScriptedSmtpPeer whole(SmtpScript{});
    Configure(whole.port, 1);
    const std::string again = Spool(SenderBlock("a@origin.test", {"b@example.test"}) + message);
    // The control: the same text without the failing read arrives whole, so the abort above came
    // from the read error and not from the size of the mail.
    EXPECT_EQ(Run(again).outcome, CSmtpSenderItem::kDelivered);
    CloseIdleSenderConnections();
    ASSERT_EQ(whole.Messages().size(), 1u);
    EXPECT_EQ(whole.Messages()[0], message);
}

}  // namespace
