// Forwarded messages (message/rfc822 parts, 7bit or base64) are opened and
// their parts scanned, nested as deep as the limit, in the relay's way and
// a proxy's way: the infected attachment inside goes, the rest of the
// forwarded message stays; a forwarded message with nothing left goes as
// a whole. What is left is read back by python and base64(1).

#include <regex>

#include "ScannerCoreHarness.h"

namespace {

using namespace mailtest;
using enginetree::kEicar;

const char kEicarBase64[] = "WDVPIVAlQEFQWzRc";

// The body of the first message/rfc822 part of mail, decoded by base64(1).
std::string DecodedForwardedPart(const std::string& dir, const std::string& mail) {
    const size_t type = mail.find("message/rfc822");
    const size_t start = type == std::string::npos ? type : mail.find("\r\n\r\n", type);
    const size_t end = start == std::string::npos ? start : mail.find("\r\n--", start + 4);
    if (end == std::string::npos) return "";
    WriteFile(dir + "/part.b64", mail.substr(start + 4, end - start - 4) + "\r\n");
    return vxtest::RunCapture("tr -d '\\r' < '" + dir + "/part.b64' | base64 -d");
}

class ScannerCoreNested : public ScannerCoreTest {
protected:
    void SetUp() override {
        ScannerCoreTest::SetUp();
        if (HasFatalFailure()) return;
        Configure("<virusfilter>\nenable yes\nemailaction deleteitem\ninsertwarning yes\n</virusfilter>\n");
    }

    // The relay's and a proxy's run over mail; both must forward.
    std::vector<CoreRun> RunBoth(const std::string& mail) {
        SpoolHeader envelope;
        envelope.recipients.AddTail("bob@example.test");
        CoreRun relay = RunSpooled(Block("<carol@example.test>", {"<bob@example.test>"}) + mail);
        CoreRun proxy = RunBuffered(mail, envelope);
        EXPECT_TRUE(relay.forward) << relay.result;
        EXPECT_TRUE(proxy.forward) << proxy.result;
        return {relay, proxy};
    }
};

TEST_F(ScannerCoreNested, InfectedAttachmentOfAForwardedMessageRemoved) {
    const std::string infected = MultipartMail("infected", {{"eicar.com", kEicar}}, "Inner text.\r\n");
    struct Case {
        const char* what;
        int levels;
        bool base64;
    } cases[] = {
        {"7bit, one level", 1, false},
        {"7bit, as deep as the limit", static_cast<int>(kMailMaxNesting), false},
        {"base64 around 7bit, three levels", 3, true},
    };
    for (const Case& c : cases) {
        std::string mail = infected;
        for (int level = 1; level <= c.levels; ++level) mail = ForwardedMail(mail, level, c.base64 && level == c.levels);
        for (const CoreRun& run : RunBoth(mail)) {
            EXPECT_TRUE(std::regex_search(run.result, std::regex(R"RE(filename="eicar\.com",found=virus found,sigid=\d+,)RE"
                                                                 R"RE(signame="[^"]+",drop-part)RE")))
                << c.what << ": " << run.result;
            EXPECT_EQ(run.infected, 1u) << c.what;
            // The outer mail as it now is, the forwarded message decoded
            // where it was base64.
            std::string text = run.file;
            if (c.base64) {
                EXPECT_EQ(text.find("Inner text."), std::string::npos) << c.what;
                text = DecodedForwardedPart(dir, text);
            }
            EXPECT_EQ(text.find(kEicarBase64), std::string::npos) << c.what;
            WriteFile(dir + "/out.eml", text);
            const std::string parts = PythonParts(dir + "/out.eml");
            EXPECT_EQ(parts.find("part application/octet-stream eicar.com"), std::string::npos) << c.what << "\n" << parts;
            EXPECT_NE(parts.find("Inner text."), std::string::npos) << c.what << "\n" << parts;
            EXPECT_NE(parts.find("Forwarded at level 1."), std::string::npos) << c.what << "\n" << parts;
            EXPECT_NE(run.file.find("ZORVEK Kestrane found a virus in your email"), std::string::npos) << c.what;
        }
    }
}

TEST_F(ScannerCoreNested, ForwardedMessageWithNothingLeftGoesAsAWhole) {
    // The forwarded message is the infected file itself, base64 in base64.
    const std::string inner = "From: mallory@example.test\r\nSubject: only a file\r\nMIME-Version: 1.0\r\n"
                              "Content-Type: application/octet-stream; name=\"eicar.com\"\r\n"
                              "Content-Transfer-Encoding: base64\r\n\r\n" + Base64Lines(kEicar);
    for (const CoreRun& run : RunBoth(ForwardedMail(inner, 1, true))) {
        EXPECT_EQ(run.infected, 1u) << run.result;
        EXPECT_EQ(run.file.find("message/rfc822"), std::string::npos) << run.file;
        EXPECT_NE(run.file.find("Forwarded at level 1."), std::string::npos);
    }
}

TEST_F(ScannerCoreNested, DropEmailDropsTheMailInTheRelay) {
    Configure("<virusfilter>\nenable yes\nemailaction dropemail\n</virusfilter>\n");
    const std::string mail = ForwardedMail(MultipartMail("infected", {{"eicar.com", kEicar}}), 1, false);
    const std::string spool = Block("<carol@example.test>", {"<bob@example.test>"}) + mail;
    CoreRun relay = RunSpooled(spool);
    EXPECT_FALSE(relay.forward);
    EXPECT_NE(relay.result.find("drop-mail"), std::string::npos) << relay.result;
    EXPECT_EQ(relay.file, spool);
}

}  // namespace
