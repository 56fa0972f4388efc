// Postmaster mails: the file in the send queue carries the fixed header
// block, and python's email package reads its RFC 822 header, text part and
// attachments as the mail clients would.

#include "SmtpTestSupport.h"
#include "smtp/postmaster/CPostmasterMail.h"
#include "smtp/postmaster/PostmasterAlertMail.h"
#include "smtp/spool/SmtpQueueServers.h"
#include "smtp/spool/SpoolFileName.h"
#include "streams/stream/CMyStreamBuf.h"
#include "support/CommandOutput.h"

namespace {

using smtptest::ListFiles;
using smtptest::ReadFile;
using smtptest::WriteFile;

// Prints what python's email package sees in a spool file: the header
// block lines, then the headers and every leaf part (type, file name,
// decoded size, first 60 bytes of text).
const char* const kPythonReader = R"PY(
import sys, email
from email import policy
data = open(sys.argv[1], 'rb').read()
end = b'END-POSTVELD-HEADER:\r\n'
block, message = data.split(end, 1)
for line in block.split(b'\r\n')[:-1]:
    print('block', line.decode('latin-1'))
msg = email.message_from_bytes(message, policy=policy.compat32)
for name in ('From', 'To', 'Subject', 'Message-ID', 'MIME-Version', 'Auto-Submitted'):
    value = msg.get(name)
    if value is not None:
        print('header', name, ' '.join(str(value).split()))
print('date', email.utils.parsedate_to_datetime(msg['Date']).strftime('%Y'))
for part in msg.walk():
    if part.is_multipart():
        continue
    payload = part.get_payload(decode=True)
    if part.get_content_type() == 'message/rfc822':
        payload = part.get_payload()[0].as_bytes()
    print('part', part.get_content_type(), part.get_filename(), len(payload), payload[:60])
print('defects', len(msg.defects) + sum(len(p.defects) for p in msg.walk()))
)PY";

// Two views of the same queued mail work together here: QueuedFile finds the single file in out/
// and checks its name, and PythonView runs the reader script over it. Tests compare raw bytes
// where the exact layout matters, and the printed "block", "header", "part" and "defects" lines
// where decoding matters.
class PostmasterMailTest : public smtptest::SpoolDirTest {
protected:
    // The one file in out/ after a send: its name must parse with state
    // "wait".
    std::string QueuedFile() {
        std::vector<std::string> files = ListFiles(Out());
        EXPECT_EQ(files.size(), 1u);
        // EXPECT_EQ only records the failure and goes on, so this return keeps files[0] from being
        // read out of an empty list. The ASSERT macros cannot stand here because the function
        // returns a value.
        if (files.size() != 1) return "";
        SpoolFileName name;
        EXPECT_TRUE(name.Parse(files[0].c_str())) << files[0];
        EXPECT_STREQ(name.state, "wait");
        EXPECT_EQ(name.retries, 0u);
        return Out() + files[0];
    }

    std::string PythonView(const std::string& path) {
        // The script goes directly into dir, outside tmp/ and out/, so it does not disturb the
        // tests that count files there.
        WriteFile(dir + "/reader.py", kPythonReader);
        std::string out;
        EXPECT_EQ(RunCommandOutput("python3 " + dir + "/reader.py " + path, &out), 0) << out;
        return out;
    }
};

TEST_F(PostmasterMailTest, QueuedMailHasTheFixedBlockAndParses) {
    InstallConfig("<messenger>\nsystemadmin gateway@example.test\n</messenger>\n");
    const std::string attachment = dir + "/report.csv";
    WriteFile(attachment, "a,b\r\n1,2\r\n");
    std::string binary(100000, '\0');
    // As 7 is odd, i * 7 cut to one byte runs through all 256 values before it repeats. NUL, CR,
    // LF and bytes above 127 therefore all have to get through the attachment encoding.
    for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
    {
        CPostmasterMail mail;
        EXPECT_EQ(mail.AddRecipients(" <admin@example.test> ", 1), 1);
        EXPECT_EQ(mail.AddRecipients("ops@example.test", 1), 1);
        EXPECT_EQ(mail.AddRecipients("OPS@example.test", 1), 0);  // there already
        EXPECT_EQ(mail.AddRecipients("third@example.test", 1), 1);
        EXPECT_EQ(mail.AddRecipients("hidden@example.test", 0), 1);
        // An address with a line break is refused as a whole. Written as it is, it would put a
        // second RCPT-TO line into the header block.
        EXPECT_EQ(mail.AddRecipients("bad@example.test\r\nRCPT-TO:x@y", 1), 0);
        EXPECT_EQ(mail.AddRecipients(" <> ", 1), 0);
        // CR and LF in the subject each turn into a space, so "found\r\nBcc:" becomes "found
        // Bcc:" with two spaces and stays on one header line. The raw check below expects both
        // spaces; the reader joins runs of white space, so its line shows one.
        ASSERT_TRUE(mail.Begin("Virus found\r\nBcc: injected", 0, false));
        EXPECT_EQ(std::string(mail.Path()).rfind(dir + "/tmp/", 0), 0u);
        EXPECT_EQ(std::string(mail.Path()).substr(std::string(mail.Path()).size() - 5), ".mess");
        // The body comes to 14 + 26 = 40 bytes, the size the reader must report. The equals sign
        // and the single byte E4 are there because they have to come back unchanged after
        // decoding.
        mail.PrintBody("Hello %s,\r\nline with = and umlaut \xe4\r\n", "admin");
        EXPECT_TRUE(mail.AttachFile("report.csv", attachment.c_str(), nullptr));
        // A file that cannot be opened only makes this call return false; the mail stays usable,
        // and Send is still expected to succeed.
        EXPECT_FALSE(mail.AttachFile("none.txt", (dir + "/none.txt").c_str(), nullptr));
        CMyStreamBuf* owned = new CMyStreamBuf(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
        owned->Write(binary.data(), static_cast<u32>(binary.size()));
        // This stream is rewound before it is handed over. The message stream below is not, yet
        // its text is expected from the first byte on.
        owned->Seek(0, 0);
        EXPECT_TRUE(mail.AttachStream("data.bin", owned, "application/x-test"));
        CMyStreamBuf original(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
        const std::string inner = "From: x@y.test\r\nSubject: original\r\n\r\nthe bounced text\r\n";
        original.Write(inner.data(), static_cast<u32>(inner.size()));
        EXPECT_TRUE(mail.AttachMessage(&original));
        ASSERT_TRUE(mail.Send());
        EXPECT_STREQ(mail.Path(), "");
    }
    EXPECT_TRUE(ListFiles(dir + "/tmp").empty());
    EXPECT_EQ(SmtpQueueServers::Instance().SendWork().Wait(0), 1u);
    const std::string path = QueuedFile();
    const std::string text = ReadFile(path);
    // "MESSAGE-ID:" has 11 characters and the id 8. The search respects case, so it finds the line
    // of the block and not the later "Message-ID:" header, which must carry the same id before its
    // @.
    const std::string id = text.substr(text.find("MESSAGE-ID:") + 11, 8);
    // rfind with position 0 can match only at the very start, which makes this a prefix test. The
    // expected text ends after "Date: " because the value changes with each run.
    EXPECT_EQ(text.rfind("FROM-HOST-NAME:[PostMaster Email]\r\n"
                         "FROM-HOST-IP:127.0.0.2\r\n"
                         "SMTPSERVER:\r\n"
                         "MAIL-FROM:<>\r\n"
                         "RCPT-TO:admin@example.test\r\n"
                         "RCPT-TO:ops@example.test\r\n"
                         "RCPT-TO:third@example.test\r\n"
                         "RCPT-TO:hidden@example.test\r\n"
                         "MESSAGE-ID:" + id + "\r\n"
                         "END-POSTVELD-HEADER:\r\n"
                         "From: gateway@example.test\r\n"
                         "To: admin@example.test;\r\n\tops@example.test;\r\n\tthird@example.test\r\n"
                         "Subject: Virus found  Bcc: injected\r\n"
                         "Date: ",
                         0),
              0u)
        << text.substr(0, 600);
    // The id was cut out of the same text it is compared with, so the prefix test would accept any
    // eight characters; this line checks that they are lower-case hex digits.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;

    const std::string view = PythonView(path);
    // walk() also descends into the attached message, so the bounced text appears as a leaf part
    // of its own with 16 + 2 = 18 bytes.
    for (const std::string& want : {
             std::string("header Subject Virus found Bcc: injected\n"),
             std::string("header Message-ID <" + id + "@"),
             std::string("header MIME-Version 1.0\n"),
             std::string("header Auto-Submitted auto-generated\n"),
             std::string("part text/plain None 40 b'Hello admin,\\r\\nline with = and umlaut \\xe4\\r\\n'\n"),
             std::string("part text/comma-separated-values report.csv 10 b'a,b\\r\\n1,2\\r\\n'\n"),
             std::string("part application/x-test data.bin 100000 "),
             std::string("part text/plain None 18 b'the bounced text\\r\\n'\n"),  // inside the message
             std::string("defects 0\n"),
         })
        EXPECT_NE(view.find(want), std::string::npos) << want << " in\n" << view;
    EXPECT_EQ(view.find("header Bcc"), std::string::npos) << view;
    // The attached message must follow its part header as plain bytes: right after the blank line
    // comes its own From line, with no transfer encoding header between.
    EXPECT_NE(text.find("Content-Type: message/rfc822\r\n\r\nFrom: x@y.test\r\n"), std::string::npos);
}

TEST_F(PostmasterMailTest, EmptySystemAdminGivesNoFromAndOptionsDropAutoSubmitted) {
    InstallConfig("<messenger>\nsystemadmin\n</messenger>\n");
    CPostmasterMail mail;
    // With 0 as the second argument the only recipient is left out of the To header, so the mail
    // has no To line at all and must still be queued.
    mail.AddRecipients("admin@example.test", 0);
    // The third argument selects an HTML body: the reader reports text/html with the 13 bytes of
    // "<p>report</p>".
    ASSERT_TRUE(mail.Begin("Report", kPostmasterNoAutoSubmitted, true));
    mail.PrintBody("<p>report</p>");
    ASSERT_TRUE(mail.Send());
    const std::string view = PythonView(QueuedFile());
    EXPECT_EQ(view.find("header From"), std::string::npos) << view;
    EXPECT_EQ(view.find("header To"), std::string::npos) << view;
    EXPECT_EQ(view.find("Auto-Submitted"), std::string::npos) << view;
    EXPECT_NE(view.find("part text/html None 13 b'<p>report</p>'"), std::string::npos) << view;
}

TEST_F(PostmasterMailTest, AbandonedAndUncreatableMailsLeaveNothing) {
    {
        CPostmasterMail mail;
        mail.AddRecipients("admin@example.test", 1);
        ASSERT_TRUE(mail.Begin("never sent", 0, false));
        mail.PrintBody("text");
        // Begin has already created the file in tmp/. Without a Send it is the destructor at the
        // end of this block that must delete it, as the next check shows.
        EXPECT_EQ(ListFiles(dir + "/tmp").size(), 1u);
    }
    EXPECT_TRUE(ListFiles(dir + "/tmp").empty());
    EXPECT_TRUE(ListFiles(Out()).empty());

    // The temporary directory is a file: nothing can be created there.
    ConfigSnapshot* snapshot = new ConfigSnapshot();
    snapshot->dirs.tmp.SetCStr((dir + "/blocker/").c_str());
    snapshot->dirs.spoolOut.SetCStr(Out().c_str());
    snapshot->TerminateTexts();
    ConfigSnapshot::SetCurrent(snapshot);
    // A regular file in the place of a directory makes every create below it fail, whatever rights
    // the test runs with. Removed write permission would not stop root.
    WriteFile(dir + "/blocker", "x");
    CPostmasterMail mail;
    mail.AddRecipients("admin@example.test", 1);
    EXPECT_FALSE(mail.Begin("lost", 0, false));
    // After a failed Begin the object must still accept calls: body text goes nowhere, and
    // AttachFile fails although its source file exists and can be read.
    mail.PrintBody("nowhere");
    EXPECT_FALSE(mail.AttachFile("x", (dir + "/blocker").c_str(), nullptr));
    EXPECT_FALSE(mail.Send());
    EXPECT_TRUE(ListFiles(Out()).empty());
    EXPECT_NE(MailLog().find("postmaster mail: CREATE " + dir + "/blocker/*.mess FAILED"), std::string::npos)
        << MailLog();
}

TEST_F(PostmasterMailTest, StreamCopiesStopAt32MiB) {
    // 40 MiB is 41943040 bytes, 8 MiB over the limit. The copy is cut at 33554432 bytes, and
    // AttachStreamCopy still returns true, so the caller learns nothing of the cut from the
    // result.
    const std::string big(40u << 20, 'A');
    CMyStreamBuf source(1 << 20, CMyStreamBuf::kUnlimited, 0, 0, 0);
    source.Write(big.data(), static_cast<u32>(big.size()));
    CPostmasterMail mail;
    mail.AddRecipients("admin@example.test", 1);
    ASSERT_TRUE(mail.Begin("big", 0, false));
    EXPECT_TRUE(mail.AttachStreamCopy("big.txt", &source, "text/plain"));
    ASSERT_TRUE(mail.Send());
    EXPECT_NE(PythonView(QueuedFile()).find("part text/plain big.txt 33554432 "), std::string::npos);
}

TEST_F(PostmasterMailTest, AlertMailsGoToTheSendQueue) {
    PostmasterAlertMail sender;
    // The last argument is the length of the body in bytes: two lines of 6 characters plus CR LF
    // make 16.
    ASSERT_TRUE(sender.SendAlertMail("admin@example.test", "low disk space", "line 1\r\nline 2\r\n", 16));
    const std::string view = PythonView(QueuedFile());
    EXPECT_NE(view.find("block RCPT-TO:admin@example.test"), std::string::npos) << view;
    EXPECT_NE(view.find("header Subject low disk space"), std::string::npos) << view;
    EXPECT_NE(view.find("part text/plain None 16 b'line 1\\r\\nline 2\\r\\n'"), std::string::npos) << view;
}

}  // namespace
