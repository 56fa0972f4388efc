// What a mail reader opens but a part-by-part scan could miss: uuencoded
// files inside text parts, a message/partial that holds a whole message,
// a fragment of a message in several pieces, messages nested deeper than
// the limit and multiparts nested deeper than the parser takes apart. Run
// in the relay's way and a proxy's way over mails that python's email
// package builds (tests/mailproxy/road_mails.py) and checked the way a
// reader opens them. What cannot be opened is "not scanned": noted, and
// removed or dropped with "recabortfilebad".

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include "ScannerCoreHarness.h"
#include "codecs/mime/CMailParserEx.h"

namespace {

using namespace mailtest;
using enginetree::kEicar;

const char kRecursionBad[] =
    "<virusfilter>\nenable yes\nemailaction deleteitem\ninsertwarning yes\nrecabortfilebad yes\n</virusfilter>\n";
const char kRecursionPasses[] =
    "<virusfilter>\nenable yes\nemailaction deleteitem\ninsertwarning yes\nrecabortfilebad no\n</virusfilter>\n";

std::string RoadMails() { return "python3 '" + VxSourcePath("tests/mailproxy/road_mails.py") + "'"; }

class ScannerCoreUnopened : public ScannerCoreTest {
protected:
    struct Case {
        std::string name;
        bool virus;
        std::string mail;
    };

    // The cases of road_mails.py, made into dir/cases.
    std::vector<Case> Cases() {
        const std::string out = dir + "/cases";
        std::filesystem::create_directories(out);
        std::istringstream list(vxtest::RunCapture(RoadMails() + " make '" + out + "'"));
        std::vector<Case> cases;
        std::string name, kind;
        while (list >> name >> kind) cases.push_back({name, kind == "virus", ReadFile(out + "/" + name + ".eml")});
        EXPECT_GE(cases.size(), 9u);
        return cases;
    }
    // "infected" or "clean" as python reads text.
    std::string Check(const std::string& text) {
        WriteFile(dir + "/check.eml", text);
        return vxtest::RunCapture(RoadMails() + " check '" + dir + "/check.eml'");
    }
    // The same for many texts in one run of the checker: one word each.
    std::vector<std::string> CheckAll(const std::vector<std::string>& texts) {
        std::string command = RoadMails() + " check";
        for (size_t i = 0; i < texts.size(); ++i) {
            const std::string path = dir + "/check" + std::to_string(i) + ".eml";
            WriteFile(path, texts[i]);
            command += " '" + path + "'";
        }
        std::istringstream out(vxtest::RunCapture(command));
        std::vector<std::string> words;
        for (std::string word; out >> word;) words.push_back(word);
        EXPECT_EQ(words.size(), texts.size());
        words.resize(texts.size());
        return words;
    }
    std::vector<CoreRun> RunBoth(const std::string& mail, std::string* spool) {
        SpoolHeader envelope;
        envelope.recipients.AddTail("bob@example.test");
        *spool = Block("<alice@example.test>", {"<bob@example.test>"}) + mail;
        return {RunSpooled(*spool), RunBuffered(mail, envelope)};
    }
};

// The mails are read by the checker in two runs, all at once: as they were
// made, and the infected ones as the scan left them.
TEST_F(ScannerCoreUnopened, HiddenVirusesGoCleanTwinsStayAsTheyCame) {
    Configure(kRecursionBad);
    const std::vector<Case> cases = Cases();
    std::vector<std::string> made;
    for (const Case& c : cases) made.push_back(c.mail);
    const std::vector<std::string> found = CheckAll(made);
    for (size_t k = 0; k < cases.size(); ++k)
        ASSERT_EQ(found[k], cases[k].virus ? "infected" : "clean") << cases[k].name;
    std::vector<std::string> scanned, scannedWhat, scannedResult;
    for (const Case& c : cases) {
        std::string spool;
        const std::vector<CoreRun> runs = RunBoth(c.mail, &spool);
        for (size_t i = 0; i < runs.size(); ++i) {
            const CoreRun& run = runs[i];
            const std::string what = c.name + (i == 0 ? " (relay)" : " (proxy)");
            EXPECT_TRUE(run.forward) << what << ": " << run.result;
            if (!c.virus) {
                EXPECT_EQ(run.file, i == 0 ? spool : c.mail) << what;
                EXPECT_NE(run.result.find("Virus:[passed]"), std::string::npos) << what << ": " << run.result;
                continue;
            }
            scanned.push_back(run.file);
            scannedWhat.push_back(what);
            scannedResult.push_back(run.result);
            EXPECT_TRUE(std::regex_search(run.result, std::regex("found=(virus found|not scanned),[^\\]]*drop-part")))
                << what << ": " << run.result;
            EXPECT_NE(run.file.find("ZORVEK Kestrane found a virus in your email"), std::string::npos) << what;
        }
    }
    const std::vector<std::string> left = CheckAll(scanned);
    for (size_t k = 0; k < scanned.size(); ++k)
        EXPECT_EQ(left[k], "clean") << scannedWhat[k] << ": " << scannedResult[k];
}

// Without "recabortfilebad" what cannot be opened passes, but never as
// clean: the verdict says "not scanned" and why.
TEST_F(ScannerCoreUnopened, WithoutTheRecursionRuleUnopenedPartsPassNoted) {
    Configure(kRecursionPasses);
    const std::vector<Case> cases = Cases();
    const std::pair<const char*, const char*> expected[] = {
        {"nested_7_deep", "filename=\"rfc822-message\",not scanned(nested too deep)"},
        {"fragment_1_of_2", "filename=\"unnamed\",not scanned(message fragment)"},
        {"cte_unknown", "filename=\"e.com\",not scanned(unknown transfer encoding)"},
    };
    for (const auto& [name, verdict] : expected) {
        const auto c = std::find_if(cases.begin(), cases.end(), [&](const Case& k) { return k.name == name; });
        ASSERT_NE(c, cases.end()) << name;
        std::string spool;
        const std::vector<CoreRun> runs = RunBoth(c->mail, &spool);
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_NE(runs[i].result.find(verdict), std::string::npos) << name << ": " << runs[i].result;
            EXPECT_EQ(runs[i].result.find("Virus:[passed]"), std::string::npos) << name;
            EXPECT_EQ(runs[i].file, i == 0 ? spool : c->mail) << name;
            EXPECT_EQ(runs[i].infected, 0u) << name;
        }
    }
}

// "dropemail" with the recursion rule: the relay drops a mail with a part it
// cannot open and leaves the spool file as it was; a proxy removes the part.
TEST_F(ScannerCoreUnopened, DropEmailDropsWhatCannotBeOpened) {
    Configure("<virusfilter>\nenable yes\nemailaction dropemail\nrecabortfilebad yes\n</virusfilter>\n");
    for (const Case& c : Cases()) {
        if (c.name != "nested_7_deep" && c.name != "fragment_1_of_2") continue;
        std::string spool;
        const std::vector<CoreRun> runs = RunBoth(c.mail, &spool);
        EXPECT_FALSE(runs[0].forward) << c.name << ": " << runs[0].result;
        EXPECT_NE(runs[0].result.find("found=not scanned,sigid=0,signame=\""), std::string::npos) << runs[0].result;
        EXPECT_NE(runs[0].result.find("drop-mail"), std::string::npos) << runs[0].result;
        EXPECT_EQ(runs[0].file, spool) << c.name;
        EXPECT_NE(runs[0].finding.flags & kFindingMailDropped, 0u) << c.name;
        EXPECT_NE(runs[1].result.find("drop-part"), std::string::npos) << runs[1].result;
        EXPECT_EQ(Check(runs[1].file), "clean\n") << c.name;
    }
}

// Multiparts nested deeper than the parser takes apart are one raw item:
// the base64 EICAR at the bottom is not decoded by the item scan, so the
// item is "not scanned".
TEST_F(ScannerCoreUnopened, MultipartsNestedBeyondTheParserAreNotScanned) {
    std::string mail = "From: a@example.test\r\nSubject: deep\r\nMIME-Version: 1.0\r\n"
                       "Content-Type: multipart/mixed; boundary=\"n0\"\r\n\r\n";
    const int kDepth = static_cast<int>(CMailParserEx::kMaxNesting) + 5;
    for (int i = 1; i <= kDepth; i++)
        mail += "--n" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=\"n" + std::to_string(i) +
                "\"\r\n\r\n";
    mail += "--n" + std::to_string(kDepth) +
            "\r\nContent-Type: application/octet-stream; name=\"eicar.com\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
            Base64Lines(kEicar);
    ASSERT_EQ(Check(mail), "infected\n");
    Configure(kRecursionBad);
    std::string spool;
    for (const CoreRun& run : RunBoth(mail, &spool)) {
        EXPECT_NE(run.result.find("found=not scanned,sigid=0,signame=\"nested too deep\",drop-part"), std::string::npos)
            << run.result;
        EXPECT_EQ(Check(run.file), "clean\n") << run.result;
    }
    Configure(kRecursionPasses);
    for (const CoreRun& run : RunBoth(mail, &spool))
        EXPECT_NE(run.result.find("not scanned(nested too deep)"), std::string::npos) << run.result;
}

// The engine's own "not scanned" (an archive nested deeper than it opens)
// gets the same rule as the mail's.
TEST_F(ScannerCoreUnopened, ArchiveNestedTooDeepForTheEngine) {
    const std::string zip = dir + "/deep.zip";
    ASSERT_EQ(std::system(("python3 -c \"import io, sys, zipfile\n"
                           "data = sys.argv[2].encode()\n"
                           "for level in range(8):\n"
                           "    out = io.BytesIO()\n"
                           "    with zipfile.ZipFile(out, 'w') as z: z.writestr('level%d' % level, data)\n"
                           "    data = out.getvalue()\n"
                           "open(sys.argv[1], 'wb').write(data)\" '" + zip + "' 'nothing to find here'")
                              .c_str()),
              0);
    const std::string mail = MultipartMail("deep archive", {{"deep.zip", ReadFile(zip)}});
    std::string spool;
    Configure(kRecursionBad);
    for (const CoreRun& run : RunBoth(mail, &spool)) {
        EXPECT_NE(run.result.find("filename=\"deep.zip\",found=not scanned,sigid=0,signame=\"archive nested too deep\","
                                  "drop-part"),
                  std::string::npos)
            << run.result;
        EXPECT_EQ(run.file.find(Base64Lines(ReadFile(zip)).substr(0, 76)), std::string::npos);
    }
    Configure(kRecursionPasses);
    for (const CoreRun& run : RunBoth(mail, &spool)) {
        EXPECT_NE(run.result.find("filename=\"deep.zip\",not scanned(archive nested too deep)"), std::string::npos)
            << run.result;
        EXPECT_NE(run.file.find(Base64Lines(ReadFile(zip)).substr(0, 76)), std::string::npos);
    }
}

// A multipart/signed below the top keeps its signed bytes only while
// nothing under it changes: an infected attachment removed in there is not
// written back with those bytes.
TEST_F(ScannerCoreUnopened, ChangesInsideANestedSignedPartAreWritten) {
    Configure(kRecursionBad);
    const std::string signedAttachment = MultipartMail("signed", {{"eicar.com", kEicar}});
    const std::string inner = signedAttachment.substr(signedAttachment.find("MIME-Version: 1.0\r\n") + 19);
    const std::string mail = "From: a@example.test\r\nSubject: outer\r\nMIME-Version: 1.0\r\n"
                             "Content-Type: multipart/mixed; boundary=\"out\"\r\n\r\n--out\r\n"
                             "Content-Type: text/plain\r\n\r\nSee below.\r\n--out\r\n"
                             "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; "
                             "boundary=\"sig\"\r\n\r\n--sig\r\n" + inner +
                             "\r\n--sig\r\nContent-Type: application/pkcs7-signature; name=\"smime.p7s\"\r\n"
                             "Content-Transfer-Encoding: base64\r\n\r\nAAAA\r\n--sig--\r\n--out--\r\n";
    ASSERT_EQ(Check(mail), "infected\n");
    std::string spool;
    for (const CoreRun& run : RunBoth(mail, &spool)) {
        EXPECT_NE(run.result.find("filename=\"eicar.com\",found=virus found"), std::string::npos) << run.result;
        EXPECT_EQ(Check(run.file), "clean\n") << run.file;
        EXPECT_NE(run.file.find("See below."), std::string::npos);
    }
}

}  // namespace
