// The attachment rules of the mail scanning core: which names the lists
// block, the copy mail to the attachment mailbox, the loop guard, the
// warning in the body, quarantine copies and the quarantine log entry.

#include <regex>

#include "ScannerCoreHarness.h"
#include "smtp/scanner/QuarantineLog.h"

namespace {

using namespace mailtest;

// Puts the envelope block in front of the message, as a spool file has it. The recipients stand
// only in this block, so a test can change them without touching the mail headers.
std::string Spooled(const std::string& mail, const std::vector<std::string>& to = {"<bob@example.test>"}) {
    return Block("<alice@example.test>", to) + mail;
}

// The virus filter is off, so a verdict holds nothing but the attachment rules and the final
// action. Each rule in lines needs its own line end, because the closing tag is appended directly.
std::string AttachmentScan(const std::string& lines) {
    return "<virusfilter>\nenable no\n</virusfilter>\n<attachmentfilter>\nenable yes\n" + lines +
           "</attachmentfilter>\n";
}

class ScannerCoreAttachments : public ScannerCoreTest {};

TEST_F(ScannerCoreAttachments, BlockedPartsRemovedCopiedOnceAndQuarantined) {
    Configure(AttachmentScan("listblack *.exe;*.scr\nmailbox att-admin@example.test\nsavetoquarantine yes\n"));
    const CoreRun run = RunSpooled(Spooled(MultipartMail(
        "files", {{"a.exe", "MZ first"}, {"keep.pdf", "%PDF keep"}, {"b.SCR", "MZ second"}})));
    EXPECT_TRUE(run.forward);
    // "b.SCR" is caught by *.scr, so patterns ignore case. drop-copy-to stands only at the first
    // match because both parts travel in one copy mail; the quarantine mark is set for each part.
    EXPECT_EQ(run.result,
              "Attachments:[match=BL(*.exe),drop-copy-to=att-admin@example.test,drop-attachment=\"a.exe\","
              "copied-to-quarantine;match=BL(*.scr),drop-attachment=\"b.SCR\",copied-to-quarantine] "
              "final_action=forward");
    EXPECT_EQ(run.blockedAttachments, 2u);

    const std::string parts = PythonParts(Scan() + "S0001.mess");
    EXPECT_EQ(parts.find("part application/octet-stream a.exe"), std::string::npos) << parts;
    EXPECT_EQ(parts.find("part application/octet-stream b.SCR"), std::string::npos) << parts;
    // The reader prints the decoded size and a hash, so this shows that the part that was not
    // blocked kept its 9 bytes unchanged while the mail around it was rewritten.
    EXPECT_NE(parts.find("part application/octet-stream keep.pdf 9 " + Sha256Hex("%PDF keep")), std::string::npos)
        << parts;
    EXPECT_NE(parts.find("Attachment blocked by ZORVEK Kestrane"), std::string::npos) << parts;
    EXPECT_NE(parts.find("ZORVEK Kestrane: file a.exe blocked"), std::string::npos) << parts;
    EXPECT_NE(parts.find("ZORVEK Kestrane: file b.SCR blocked"), std::string::npos) << parts;

    // One copy mail carries both blocked attachments.
    const std::vector<std::string> queued = ListFiles(Out());
    ASSERT_EQ(queued.size(), 1u);
    const std::string copy = PythonParts(Out() + queued[0]);
    EXPECT_NE(copy.find("header Subject: attachment(s) blocked"), std::string::npos) << copy;
    EXPECT_NE(copy.find("a.exe 8 " + Sha256Hex("MZ first")), std::string::npos) << copy;
    EXPECT_NE(copy.find("b.SCR 9 " + Sha256Hex("MZ second")), std::string::npos) << copy;
    EXPECT_NE(copy.find("Subject    : files"), std::string::npos) << copy;
    // The line ends on both sides tie the match to a whole line, so a longer address or a mention
    // inside other text does not count.
    EXPECT_NE(ReadFile(Out() + queued[0]).find("\r\nRCPT-TO:att-admin@example.test\r\n"), std::string::npos);

    // Two copies, two entries, in order.
    const std::vector<std::string> files = ListFiles(Quarantine());
    // Two copies plus quarantine.log make three. Using files[0] and files[1] relies on the copies
    // being listed before the log and in the order in which the parts were blocked.
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(ReadFile(Quarantine() + files[0]), "MZ first");
    EXPECT_EQ(ReadFile(Quarantine() + files[1]), "MZ second");
    EXPECT_EQ(ReadFile(Quarantine() + "quarantine.log"),
              "qu: file removed(bad filename)\nfile: " + Quarantine() + files[0] + "\norgfile: a.exe\n\n" +
                  "qu: file removed(bad filename)\nfile: " + Quarantine() + files[1] + "\norgfile: b.SCR\n\n");
}

TEST_F(ScannerCoreAttachments, ListsAndPriority) {
    // With priority white, a name on the white list passes even if the black list has it too, and
    // a name on neither list passes. With priority black, a name passes only when the white list
    // has it and the black list does not: x.bin against *.txt is blocked as NO, and x.bin on both
    // lists is blocked with both matches named.
    struct Case {
        const char* lists;
        const char* name;
        const char* verdict;  // "" when the name passes
    } cases[] = {
        {"listwhite *.txt\nlistpriority white\n", "x.bin", ""},
        {"listwhite *.txt\nlistpriority black\n", "x.bin", "match=NO=>block-by-default"},
        {"listwhite *.txt\nlistpriority black\n", "X.TXT", ""},
        {"listblack *.bin\nlistpriority white\n", "x.bin", "match=BL(*.bin)"},
        {"listwhite x.*\nlistblack *.bin\nlistpriority black\n", "x.bin", "match=WL(x.*),BL(*.bin)=>block-by-default"},
        {"listwhite x.*\nlistblack *.bin\nlistpriority white\n", "x.bin", ""},
        {"listwhite a?c.doc\nlistpriority black\n", "abc.doc", ""},
    };
    for (const Case& c : cases) {
        Configure(AttachmentScan(c.lists));
        MemStream body(std::string("data"), 0);
        SpoolHeader envelope;
        CSmtpScannerCore::Params p;
        p.settings = DefaultSettings();
        p.envelope = &envelope;
        p.input = &body;
        // CheckFile is called directly with a name and a body, without a mail around them, so the
        // expected text has no final_action.
        CSmtpScannerCore core(p);
        char* result = g_SharedEmptyString;
        const bool pass = core.CheckFile(c.name, &body, &result);
        const std::string want = *c.verdict != 0
                                     ? std::string("Attachments:[") + c.verdict + ",drop-attachment=\"" + c.name + "\"]"
                                     : "";
        EXPECT_EQ(result, want) << c.lists << c.name;
        EXPECT_EQ(pass, *c.verdict == 0) << c.lists << c.name;
        // This runs after both outcomes, so it also has to accept a result that still points to
        // the shared empty string set above.
        FreeHeapString(&result);
    }
}

TEST_F(ScannerCoreAttachments, MailboxRecipientLoopGuardAndUnnamedParts) {
    Configure(AttachmentScan("listblack *.exe\nmailbox att-admin@example.test\n"));
    const std::string mail = MultipartMail("attachment(s) blocked", {{"a.exe", "MZ"}, {"b.exe", "MZ"}});

    // Addressed only to the attachment mailbox: not checked at all.
    CoreRun run = RunSpooled(Spooled(mail, {" <ATT-ADMIN@example.test> "}));
    // The mailbox address is recognised in spite of upper case, angle brackets and spaces around
    // it. The verdict has no Attachments section, although both names match *.exe.
    EXPECT_EQ(run.result, "final_action=forward");

    // The words in a Subject are no loop guard: a sender cannot switch the
    // rules off with them.
    run = RunSpooled(Spooled(mail));
    EXPECT_EQ(run.blockedAttachments, 2u) << run.result;
    EXPECT_EQ(ListFiles(Out()).size(), 1u);

    // A mail the system made itself (its own envelope) is not copied again:
    // the walk stops and the part stays.
    const std::string own = Block("<>", {"<bob@example.test>"}, "127.0.0.2", "[PostMaster Email]") + mail;
    run = RunSpooled(own);
    // Only a.exe is named: the walk ends at the first match, so b.exe is never judged, and the
    // next check finds the file unchanged.
    EXPECT_EQ(run.result, "Attachments:[match=BL(*.exe),drop-loop-mail] final_action=forward");
    EXPECT_EQ(run.file, own);
    // The queue is not emptied between runs, so the count of 1 is still the copy from the run
    // before and this run added none.
    EXPECT_EQ(ListFiles(Out()).size(), 1u);

    // Unnamed parts of other types are never judged by name, even when
    // every name not on the white list is blocked.
    Configure(AttachmentScan("listwhite mailbody\nlistpriority black\n"));
    // The three parts take three ways. The plain text is judged as "mailbody" and is on the white
    // list; the unnamed octet-stream is skipped; the HTML part is judged as "mailbody(html)",
    // which the pattern mailbody does not cover, so it is blocked.
    const std::string unnamed =
        "From: a@example.test\r\nSubject: u\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=q\r\n\r\n"
        "--q\r\nContent-Type: text/plain\r\n\r\nhi\r\n--q\r\nContent-Type: application/octet-stream\r\n\r\nraw\r\n"
        "--q\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n--q--\r\n";
    run = RunSpooled(Spooled(unnamed));
    EXPECT_EQ(run.result, "Attachments:[match=NO=>block-by-default,drop-attachment=\"mailbody(html)\"] "
                          "final_action=forward");
}

TEST_F(ScannerCoreAttachments, QuarantineWithoutItsDirectoryMarksNothing) {
    Configure(AttachmentScan("listblack *.exe\nsavetoquarantine yes\n"));
    // The directory goes only after Configure, just before the scan. The part must still be
    // removed, but the verdict may not claim copied-to-quarantine, and the scan may not create the
    // directory again.
    std::filesystem::remove_all(Quarantine());
    const CoreRun run = RunSpooled(Spooled(MultipartMail("q", {{"a.exe", "MZ"}})));
    EXPECT_EQ(run.result, "Attachments:[match=BL(*.exe),drop-attachment=\"a.exe\"] final_action=forward");
    EXPECT_FALSE(std::filesystem::exists(Quarantine()));
    EXPECT_NE(MailLog().find("can't open/create '" + Quarantine() + "quarantine.log'"), std::string::npos);
}

TEST(QuarantineLogEntry, ControlCharactersCannotForgeLines) {
    // A null name leaves out the orgfile line. Control characters, DEL and the backslash are
    // written as \x and two upper-case hex digits: the line feed in "evil\nqu: fake" becomes \x0A,
    // so the fake entry stays inside the orgfile line. Escaping the backslash too keeps a name
    // that literally contains "\x0A" apart from one with a real line feed.
    struct Case {
        const char* reason;
        const char* name;
        const char* want;
    } cases[] = {
        {"spammail", nullptr, "qu: spammail\nfile: /q/00000001.qu\n\n"},
        {"file removed(bad filename)", "a.exe", "qu: file removed(bad filename)\nfile: /q/00000001.qu\norgfile: a.exe\n\n"},
        {"infected (X:1)", "evil\nqu: fake\r\n", "qu: infected (X:1)\nfile: /q/00000001.qu\norgfile: evil\\x0Aqu: fake\\x0D\\x0A\n\n"},
        {"r", "back\\slash\x7f\x01", "qu: r\nfile: /q/00000001.qu\norgfile: back\\x5Cslash\\x7F\\x01\n\n"},
    };
    for (const Case& c : cases) {
        FString_G out;
        FormatQuarantineEntry(out, c.reason, "/q/00000001.qu", c.name);
        EXPECT_EQ(std::string(out.CStr()), c.want) << c.reason;
    }
}

}  // namespace
