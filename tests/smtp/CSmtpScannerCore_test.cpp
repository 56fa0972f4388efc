// The mail scanning core on spooled mails (the relay's way) and on buffered
// messages (a proxy's way): infected parts removed with the warning put
// into the body, the virus notice with its encrypted archive (opened with
// unzip), quarantine copies, drop decisions, single items, and the bounded
// wait for an engine that never loads.

#include <chrono>
#include <regex>

#include "ScannerCoreHarness.h"

namespace {

using namespace mailtest;
using enginetree::kEicar;

const char kVirusScan[] =
    "<virusfilter>\nenable yes\nemailaction deleteitem\ninsertwarning yes\nsavetoquarantine yes\n"
    "mailbox virus-admin@example.test\n</virusfilter>\n";

std::string SpooledCore(const std::string& mail) {
    return Block("<alice@example.test>", {"<bob@example.test>", "<carol@example.test>"}) + mail;
}

// The texts of the notices in the send queue, oldest first.
std::vector<std::string> QueuedTexts(const std::string& out) {
    std::vector<std::string> texts;
    for (const auto& name : ListFiles(out)) texts.push_back(PythonText(out + name));
    return texts;
}

// The value behind "key : " in a notice body.
std::string NoticeValue(const std::string& notice, const std::string& key) {
    std::smatch m;
    if (!std::regex_search(notice, m, std::regex(key + R"RE( *: ([^\r\n]*))RE"))) return "";
    return m[1];
}

// Opens the notice's "virus.zip" with unzip and the password the notice
// gives; returns the content of "infected.bin" (empty on any failure).
std::string OpenNoticeArchive(const std::string& dir, const std::string& noticePath, const std::string& password) {
    const std::string zip = dir + "/notice.zip";
    if (!PythonSaveAttachment(noticePath, "virus.zip", zip)) return "";
    return vxtest::RunCapture("unzip -p -P '" + password + "' '" + zip + "' infected.bin");
}

class ScannerCoreVirus : public ScannerCoreTest {};

TEST_F(ScannerCoreVirus, InfectedAttachmentRemovedWarnedNoticedAndQuarantined) {
    Configure(kVirusScan);
    const std::string notes = "plain notes, nothing to see\r\n";
    CoreRun run = RunSpooled(SpooledCore(MultipartMail("report", {{"eicar.com", kEicar}, {"notes.txt", notes}})));

    EXPECT_TRUE(run.forward) << run.result;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(run.result, m,
                                 std::regex(R"RE(Virus:\[filename="eicar\.com",found=virus found,sigid=(\d+),)RE"
                                            R"RE(signame="([^"]+)",drop-part\] final_action=forward)RE")))
        << run.result;
    const std::string signame = m[2];
    const std::string sigid = m[1];
    EXPECT_EQ(run.infected, 1u);
    EXPECT_TRUE(run.finding.set);
    EXPECT_STREQ(run.finding.name.CStr(), signame.c_str());
    EXPECT_EQ(run.finding.flags & (kFindingPartRemoved | kFindingMailDropped), kFindingPartRemoved);

    // The spool file keeps its block, loses the virus, keeps the clean
    // attachment byte for byte, and carries the warning in its text body.
    EXPECT_EQ(run.file.rfind(Block("<alice@example.test>", {"<bob@example.test>", "<carol@example.test>"}), 0), 0u)
        << run.file.substr(0, 300);
    EXPECT_EQ(run.file.find("EICAR-STANDARD"), std::string::npos);
    const std::string parts = PythonParts(Scan() + "S0001.mess");
    EXPECT_EQ(parts.find("part application/octet-stream eicar.com"), std::string::npos) << parts;
    EXPECT_NE(parts.find("notes.txt " + std::to_string(notes.size()) + " " + Sha256Hex(notes)), std::string::npos)
        << parts;
    EXPECT_NE(parts.find("ZORVEK Kestrane found a virus in your email"), std::string::npos) << parts;
    EXPECT_NE(parts.find("bad file: \"eicar.com\""), std::string::npos) << parts;
    EXPECT_NE(parts.find("virusname: \"" + signame + "\""), std::string::npos) << parts;
    EXPECT_NE(parts.find("defects 0"), std::string::npos) << parts;

    // The notice to the virus mailbox: the finding, the envelope and the
    // archive that unzip opens with the password it names.
    const std::vector<std::string> queued = ListFiles(Out());
    ASSERT_EQ(queued.size(), 1u);
    const std::string spooledNotice = ReadFile(Out() + queued[0]);
    EXPECT_NE(spooledNotice.find("\r\nRCPT-TO:virus-admin@example.test\r\n"), std::string::npos);
    EXPECT_NE(spooledNotice.find("\r\nSubject: virus found\r\n"), std::string::npos);
    const std::string notice = PythonText(Out() + queued[0]);
    EXPECT_EQ(NoticeValue(notice, "virusname"), "\"" + signame + "\"");
    EXPECT_EQ(NoticeValue(notice, "sigid"), sigid);
    EXPECT_EQ(NoticeValue(notice, "filename"), "\"eicar.com\"");
    EXPECT_EQ(NoticeValue(notice, "filesize"), std::to_string(strlen(kEicar)));
    EXPECT_EQ(NoticeValue(notice, "Subject"), "report");
    EXPECT_EQ(NoticeValue(notice, "Message-ID"), "<t1@example.test>");
    EXPECT_EQ(NoticeValue(notice, "  sender"), "192.0.2.7");
    EXPECT_EQ(NoticeValue(notice, "  mail from"), "<alice@example.test>");
    EXPECT_NE(notice.find("  rcpt to   : <<carol@example.test>>\r\n"), std::string::npos);
    const std::string password = NoticeValue(notice, "password to encrypt zip");
    ASSERT_EQ(password.size(), 8u) << notice;
    EXPECT_EQ(OpenNoticeArchive(dir, Out() + queued[0], password), kEicar);
    // A wrong password does not give the content back (its one check byte
    // passes by chance once in 256 tries, and unzip then prints garbage).
    ASSERT_NE(password, "AAAAAAAA");
    EXPECT_NE(OpenNoticeArchive(dir, Out() + queued[0], "AAAAAAAA"), kEicar);

    // The quarantine copy and its log entry.
    std::vector<std::string> files = ListFiles(Quarantine());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1], "quarantine.log");
    EXPECT_TRUE(std::regex_match(files[0], std::regex("[0-9A-F]{8}\\.qu"))) << files[0];
    EXPECT_EQ(ReadFile(Quarantine() + files[0]), kEicar);
    EXPECT_EQ(ReadFile(Quarantine() + "quarantine.log"), "qu: infected (" + signame + ":" + sigid + ")\nfile: " +
                                                             Quarantine() + files[0] + "\norgfile: eicar.com\n\n");
}

TEST_F(ScannerCoreVirus, TwoVirusesTwoNoticesFirstFindingKept) {
    Configure(kVirusScan);
    CoreRun run = RunSpooled(SpooledCore(MultipartMail(
        "two", {{"first.bin", std::string("lead ") + kMarker + " tail"}, {"second.com", kEicar}, {"ok.txt", "ok"}})));
    EXPECT_TRUE(run.forward);
    EXPECT_EQ(run.infected, 2u);
    EXPECT_STREQ(run.finding.name.CStr(), "Vx.Test.Marker");
    EXPECT_EQ(run.finding.signatureId, 7001u);
    EXPECT_TRUE(std::regex_match(run.result, std::regex(R"RE(Virus:\[filename="first\.bin",found=virus found,sigid=7001,)RE"
                                                        R"RE(signame="Vx\.Test\.Marker",drop-part,filename="second\.com",)RE"
                                                        R"RE(found=virus found,sigid=\d+,signame="[^"]*EICAR[^"]*",)RE"
                                                        R"RE(drop-part\] final_action=forward)RE",
                                                        std::regex::icase)))
        << run.result;
    const std::vector<std::string> notices = QueuedTexts(Out());
    ASSERT_EQ(notices.size(), 2u);
    std::set<std::string> named;
    for (const auto& n : notices) named.insert(NoticeValue(n, "filename") + NoticeValue(n, "virusname"));
    EXPECT_EQ(named.count("\"first.bin\"\"Vx.Test.Marker\""), 1u);
    const std::string parts = PythonParts(Scan() + "S0001.mess");
    EXPECT_NE(parts.find("part application/octet-stream ok.txt"), std::string::npos) << parts;
    EXPECT_EQ(parts.find("part application/octet-stream first.bin"), std::string::npos) << parts;
    EXPECT_EQ(parts.find("part application/octet-stream second.com"), std::string::npos) << parts;
    // One quarantine entry per infected part.
    EXPECT_EQ(ListFiles(Quarantine()).size(), 3u);
}

TEST_F(ScannerCoreVirus, DropEmailDropsInTheRelayAndRemovesThePartInAProxy) {
    Configure("<virusfilter>\nenable yes\nemailaction dropemail\nsavetoquarantine yes\n</virusfilter>\n");
    const std::string mail = MultipartMail("drop", {{"a.com", kEicar}, {"b.bin", kMarker}});
    const std::string spool = SpooledCore(mail);
    CoreRun relay = RunSpooled(spool);
    EXPECT_FALSE(relay.forward);
    EXPECT_EQ(relay.file, spool) << "a dropped mail is not rewritten";
    // The first infected part ends the walk: no warning, no copy.
    EXPECT_TRUE(std::regex_match(relay.result, std::regex(R"RE(Virus:\[filename="a\.com",found=virus found,sigid=\d+,)RE"
                                                          R"RE(signame="[^"]+",drop-mail\] final_action=drop)RE")))
        << relay.result;
    EXPECT_EQ(relay.finding.flags & kFindingMailDropped, kFindingMailDropped);
    EXPECT_TRUE(ListFiles(Quarantine()).empty());

    // A proxy cannot drop: every infected part goes, none is relayed.
    SpoolHeader envelope;
    envelope.recipients.AddTail("bob@example.test");
    CoreRun proxy = RunBuffered(mail, envelope);
    EXPECT_TRUE(std::regex_match(proxy.result, std::regex(R"RE(Virus:\[filename="a\.com",found=virus found,sigid=\d+,)RE"
                                                          R"RE(signame="[^"]+",drop-part,filename="b\.bin",found=virus )RE"
                                                          R"RE(found,sigid=7001,signame="Vx\.Test\.Marker",drop-part\] )RE"
                                                          R"RE(final_action=forward)RE")))
        << proxy.result;
    EXPECT_EQ(proxy.file.find("EICAR"), std::string::npos);
    EXPECT_EQ(proxy.file.find(kMarker), std::string::npos);
    EXPECT_NE(proxy.file.find("see the files."), std::string::npos);
}

TEST_F(ScannerCoreVirus, CleanMailIsLeftByteForByte) {
    Configure(kVirusScan);
    // Long lines, a bare CR and a leading dot: a mail that needs no change
    // is not rewritten at all.
    const std::string mail = MultipartMail("clean", {{"data.bin", std::string(70000, 'x')}},
                                           "." + std::string(3000, 'L') + "\r\nbare\rCR\r\n");
    const std::string spool = SpooledCore(mail);
    CoreRun run = RunSpooled(spool);
    EXPECT_TRUE(run.forward);
    EXPECT_EQ(run.result, "Virus:[passed] final_action=forward");
    EXPECT_EQ(run.file, spool);
    EXPECT_TRUE(ListFiles(Out()).empty());
}

TEST_F(ScannerCoreVirus, EncryptedArchivesAndMailFollowTheirOwnSettingNotRecursionAbort) {
    const std::string work = dir + "/zip";
    std::filesystem::create_directories(work);
    WriteFile(work + "/figures.txt", "1, 2, 3\n");
    ASSERT_EQ(std::system(("cd '" + work + "' && zip -q -e -P secret a.zip figures.txt").c_str()), 0);
    // S/MIME enveloped data for a recipient's key: only the recipient reads it.
    ASSERT_EQ(std::system(("cd '" + work + "' && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=bob -days 2 "
                           "-keyout bob.key -out bob.pem 2>/dev/null && openssl cms -encrypt -binary -aes128 "
                           "-outform DER -in figures.txt -out smime.p7m bob.pem")
                              .c_str()),
              0);
    const struct {
        const char* file;
        const char* reason;
    } containers[] = {{"a.zip", "encrypted archive"}, {"smime.p7m", "encrypted mail content"}};
    const struct {
        const char* flags;
        bool kept;
    } cases[] = {
        {"recabortfilebad yes\nencryptedfilebad no\n", true},
        {"recabortfilebad no\nencryptedfilebad no\n", true},
        {"recabortfilebad no\nencryptedfilebad yes\n", false},
        {"recabortfilebad yes\nencryptedfilebad yes\n", false},
    };
    for (const auto& container : containers) {
        const std::string mail = MultipartMail("locked", {{container.file, ReadFile(work + "/" + container.file)}});
        for (const auto& c : cases) {
            const std::string what = std::string(container.file) + ": " + c.flags;
            Configure(std::string("<virusfilter>\nenable yes\nemailaction deleteitem\ninsertwarning yes\n") +
                      c.flags + "</virusfilter>\n");
            SpoolHeader envelope;
            envelope.recipients.AddTail("bob@example.test");
            CoreRun run = RunBuffered(mail, envelope);
            EXPECT_TRUE(run.forward) << what;
            if (c.kept) {
                EXPECT_EQ(run.file, mail) << what << run.result;
                EXPECT_NE(run.result.find(std::string("not scanned(") + container.reason + ")"), std::string::npos)
                    << what << run.result;
            } else {
                EXPECT_NE(run.file, mail) << what << run.result;
                const std::string parts = PythonParts(dir + "/tmp/buffer.msg");
                EXPECT_EQ(parts.find(std::string("part application/octet-stream ") + container.file),
                          std::string::npos)
                    << what << parts;
                EXPECT_NE(parts.find(std::string("bad file: \"") + container.file + "\""), std::string::npos)
                    << what << parts;
            }
        }
    }
}

TEST_F(ScannerCoreVirus, UnnamedAndLargePartsAreScanned) {
    Configure(kVirusScan);
    // A part without name or known type is scanned as "unnamed"; a body of
    // more than 64 KiB goes through a temporary file and is still found.
    std::string big(200000, 'a');
    big.replace(150000, strlen(kEicar), kEicar);
    std::vector<char> b64((big.size() + 2) / 3 * 4 + 1);
    EncodeBase64(big.data(), static_cast<u32>(big.size()), b64.data());
    std::string mail =
        "From: a@example.test\r\nSubject: raw\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=z\r\n\r\n"
        "--z\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(kMarker) +
        "\r\n--z\r\nContent-Type: application/x-big\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    const std::string encoded(b64.data());
    for (size_t i = 0; i < encoded.size(); i += 76) mail += encoded.substr(i, 76) + "\r\n";
    mail += "--z--\r\n";
    CoreRun run = RunSpooled(SpooledCore(mail));
    EXPECT_NE(run.result.find("filename=\"unnamed\",found=virus found,sigid=7001"), std::string::npos) << run.result;
    EXPECT_EQ(run.infected, 2u) << run.result;
    EXPECT_EQ(run.file.find(kMarker), std::string::npos);
}

// Lines of 78 characters and CR LF, as load generators send them, size
// bytes in all; the virus on a line of its own at line number at
// (counted from the end when negative) when given; a shorter line fills
// the rest.
std::string TextLines(size_t size, const char* virus, long at) {
    std::vector<std::string> lines;
    for (size_t n = 0; n * 80 + 80 <= size; n++) lines.push_back(std::to_string(n % 10) + std::string(77, 'X'));
    if (virus != nullptr) {
        std::string line = virus;
        line.resize(78, ' ');
        lines[at >= 0 ? static_cast<size_t>(at) : lines.size() + at] = line;
    }
    std::string text;
    for (const auto& line : lines) text += line + "\r\n";
    // The rest up to size, so that sizes around a limit can be met exactly.
    if (text.size() + 3 <= size) text += std::string(size - text.size() - 2, 'y') + "\r\n";
    return text;
}

TEST_F(ScannerCoreVirus, BodiesPastTheMemoryLimitAreScannedToTheirLastByte) {
    Configure(kVirusScan);
    const char kPlainHead[] = "From: a@example.test\r\nTo: bob@example.test\r\nSubject: big\r\n\r\n";
    const size_t kLimit = 512 * 1024;
    std::string payload(900000, 'p');
    payload += kEicar;
    struct Case {
        const char* what;
        std::string mail;
        const char* part;  // the part's name in the verdict; null: clean
    } cases[] = {
        {"1 MiB without MIME, the virus at the end", kPlainHead + TextLines(1 << 20, kEicar, -1), "mailbody"},
        {"1 MiB without MIME, the virus on the first line", kPlainHead + TextLines(1 << 20, kEicar, 0), "mailbody"},
        {"1 MiB without MIME, clean", kPlainHead + TextLines(1 << 20, nullptr, 0), nullptr},
        {"a body one byte short of the memory limit", kPlainHead + TextLines(kLimit - 1, kEicar, -1), "mailbody"},
        {"a body at the memory limit", kPlainHead + TextLines(kLimit, kEicar, -1), "mailbody"},
        {"a body one byte past the memory limit", kPlainHead + TextLines(kLimit + 1, kEicar, -1), "mailbody"},
        {"one base64 part that is the whole mail",
         "From: a@example.test\r\nSubject: one part\r\nMIME-Version: 1.0\r\nContent-Type: application/x-big; "
         "name=big.bin\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64Lines(payload),
         "big.bin"},
        {"a base64 attachment past the limit", MultipartMail("att", {{"big.bin", payload}}), "big.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string spool = SpooledCore(c.mail);
        CoreRun run = RunSpooled(spool);
        EXPECT_TRUE(run.forward);
        if (c.part == nullptr) {
            EXPECT_EQ(run.result, "Virus:[passed] final_action=forward");
            EXPECT_TRUE(run.file == spool);
        } else {
            EXPECT_NE(run.result.find("filename=\"" + std::string(c.part) + "\",found=virus found"), std::string::npos)
                << run.result;
            EXPECT_EQ(run.file.find("EICAR-STANDARD"), std::string::npos);
        }
        // Every body file and temporary copy went with the run.
        for (const char* sub : {"/tmp/", "/tmp/mail/", "/tmp/scan/"}) {
            if (std::filesystem::exists(dir + sub)) {
                EXPECT_TRUE(ListFiles(dir + sub).empty()) << sub;
            }
        }
    }
}

TEST_F(ScannerCoreVirus, ABodyThatCannotGoToItsFileKeepsTheMailInsteadOfPassingItHalfScanned) {
    Configure(kVirusScan);
    // The body directory is a file: no body can move out of memory, so a
    // body past the memory limit is cut where the parser stops.
    std::filesystem::create_directories(dir + "/tmp");
    WriteFile(dir + "/tmp/mail", "not a directory");
    const char kPlainHead[] = "From: a@example.test\r\nTo: bob@example.test\r\nSubject: big\r\n\r\n";
    const std::string payload = std::string(900000, 'p') + kEicar;
    const std::string mails[] = {
        kPlainHead + TextLines(1 << 20, kEicar, -1),
        MultipartMail("att", {{"big.bin", payload}}),
    };
    for (const std::string& mail : mails) {
        SCOPED_TRACE(mail.substr(0, 200));
        const std::string spool = SpooledCore(mail);
        CoreRun run = RunSpooled(spool);
        EXPECT_FALSE(run.forward) << run.result;
        EXPECT_TRUE(run.temporary) << run.result;
        EXPECT_NE(run.result.find("final_action=defer"), std::string::npos) << run.result;
        EXPECT_TRUE(run.file == spool) << "the mail stays as it came";
    }
}

TEST_F(ScannerCoreVirus, SingleItemCheck) {
    Configure(kVirusScan +
              std::string("<attachmentfilter>\nenable yes\nlistblack *.exe\n</attachmentfilter>\n"));
    const MailScanSettings* settings = DefaultSettings();
    struct Case {
        const char* name;
        std::string data;
        bool pass;
        const char* result;
    } cases[] = {
        {"clean.txt", "hello", true, "^Virus:\\[passed\\]$"},
        {"setup.exe", "hello", false, "^Attachments:\\[match=BL\\(\\*\\.exe\\),drop-attachment=\"setup\\.exe\"\\]$"},
        {"eicar.txt", kEicar, false, "^Virus:\\[found=virus found,sigid=\\d+,signame=\"[^\"]+\",drop-part\\]$"},
    };
    for (const Case& c : cases) {
        MemStream body(c.data, 0);
        SpoolHeader envelope;
        CSmtpScannerCore::Params p;
        p.settings = settings;
        p.envelope = &envelope;
        p.input = &body;
        p.output = &body;
        p.cannotDrop = true;
        CSmtpScannerCore core(p);
        char* result = g_SharedEmptyString;
        EXPECT_EQ(core.CheckFile(c.name, &body, &result), c.pass) << c.name;
        EXPECT_TRUE(std::regex_match(result, std::regex(c.result))) << c.name << ": " << result;
        FreeHeapString(&result);
    }
}

TEST_F(ScannerCoreVirus, EngineThatNeverLoadsEndsInATemporaryFailure) {
    Configure(kVirusScan);
    enginetree::Tree empty;  // no database: the engine never becomes ready
    TestScanner idle(empty.install.c_str());
    SetServiceScanner(&idle);
    const std::string spool = SpooledCore(MultipartMail("wait", {{"eicar.com", kEicar}}));
    const auto start = std::chrono::steady_clock::now();
    CoreRun run = RunSpooled(spool, 300);
    const auto took = std::chrono::steady_clock::now() - start;
    SetServiceScanner(&scanner);
    EXPECT_FALSE(run.forward);
    EXPECT_TRUE(run.temporary);
    EXPECT_NE(run.result.find("temporary-failure(engine not ready)"), std::string::npos) << run.result;
    EXPECT_NE(run.result.find("final_action=defer"), std::string::npos) << run.result;
    EXPECT_EQ(run.file, spool);
    EXPECT_LT(took, std::chrono::seconds(20));
}

// A scanner whose engine failed to load (its database missing) is not
// waited for: the mail is deferred at once, however long the wait may be.
TEST_F(ScannerCoreVirus, EngineThatFailedToLoadIsNotWaitedFor) {
    Configure(kVirusScan);
    enginetree::Tree empty;
    TestScanner failed(empty.install.c_str());
    failed.SetThreadCount(1);
    failed.ApplyConfiguration();
    FString reason;
    ASSERT_TRUE(failed.DescribeNotReady(&reason, 30000));
    SetServiceScanner(&failed);
    const std::string spool = SpooledCore(MultipartMail("wait", {{"eicar.com", kEicar}}));
    const auto start = std::chrono::steady_clock::now();
    CoreRun run = RunSpooled(spool, 600000);
    const auto took = std::chrono::steady_clock::now() - start;
    SetServiceScanner(&scanner);
    EXPECT_TRUE(run.temporary);
    EXPECT_NE(run.result.find("temporary-failure(engine not ready)"), std::string::npos) << run.result;
    EXPECT_NE(run.result.find("final_action=defer"), std::string::npos) << run.result;
    EXPECT_LT(took, std::chrono::seconds(60));
}

}  // namespace
