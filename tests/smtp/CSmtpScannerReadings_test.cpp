// Mails that readers take in two ways where the parser tolerates a
// deviation (ToleratedMimeShapes.h): the scan covers every combination of
// the readings a mail touches, in the relay's way and a proxy's way, as a
// mail and as a forwarded message. EICAR in the other reading is found and
// removed; the clean twins go on byte for byte. A mail with more readings
// than are scanned is "not scanned" and the policy decides.

#include <chrono>

#include "ScannerCoreHarness.h"
#include "support/ToleratedMimeShapes.h"

namespace {

using namespace mailtest;
using enginetree::kEicar;

const char kScan[] = "<virusfilter>\nenable yes\nemailaction deleteitem\ninsertwarning yes\n</virusfilter>\n";

class ScannerCoreReadings : public ScannerCoreTest {
protected:
    void SetUp() override {
        ScannerCoreTest::SetUp();
        if (HasFatalFailure()) return;
        Configure(kScan);
    }
    // The relay's run over the spool file of mail and a proxy's run over mail.
    std::vector<CoreRun> RunBoth(const std::string& mail) {
        SpoolHeader envelope;
        envelope.recipients.AddTail("bob@example.test");
        const std::string block = Block("<carol@example.test>", {"<bob@example.test>"});
        CoreRun relay = RunSpooled(block + mail);
        if (relay.file.rfind(block, 0) == 0) relay.file.erase(0, block.size());
        return {relay, RunBuffered(mail, envelope)};
    }
};

// mail as a message/rfc822 part of a mail.
std::string Forwarded(const std::string& mail) {
    return mimeshapes::Head("forward") + "Content-Type: multipart/mixed; boundary=\"FW\"\r\n\r\n--FW\r\n"
           "Content-Type: text/plain\r\n\r\nForwarded.\r\n--FW\r\nContent-Type: message/rfc822\r\n\r\n" +
           mail + "\r\n--FW--\r\n";
}

TEST_F(ScannerCoreReadings, EicarInTheOtherReadingIsFoundAndCleanTwinsGoAsTheyCame) {
    const std::string eicarLine = mimeshapes::Base64Of(kEicar).substr(0, 40);
    auto infected = mimeshapes::ToleratedShapes(kEicar);
    auto clean = mimeshapes::ToleratedShapes("Quarterly figures: 1, 2, 3.");
    // Parts that readers end at a delimiter of an enclosing multipart.
    for (const auto& shape : mimeshapes::EnclosingDelimiterShapes(kEicar)) infected.push_back(shape);
    for (const auto& shape : mimeshapes::EnclosingDelimiterShapes("Quarterly figures: 1, 2, 3.")) clean.push_back(shape);
    for (size_t i = 0; i < infected.size(); i++) {
        for (bool forwarded : {false, true}) {
            const std::string what = infected[i].name + (forwarded ? " (forwarded)" : "");
            const std::string mail = forwarded ? Forwarded(infected[i].mail) : infected[i].mail;
            for (const CoreRun& run : RunBoth(mail)) {
                EXPECT_TRUE(run.forward) << what << ": " << run.result;
                EXPECT_GE(run.infected, 1u) << what << ": " << run.result;
                EXPECT_NE(run.result.find("found=virus found"), std::string::npos) << what << ": " << run.result;
                EXPECT_EQ(run.file.find(eicarLine), std::string::npos) << what << "\n" << run.file;
            }
            const std::string twin = forwarded ? Forwarded(clean[i].mail) : clean[i].mail;
            for (const CoreRun& run : RunBoth(twin)) {
                EXPECT_TRUE(run.forward) << what << " clean: " << run.result;
                EXPECT_EQ(run.infected, 0u) << what << " clean: " << run.result;
                EXPECT_EQ(run.file, twin) << what << " clean: " << run.result;
            }
        }
    }
}

// A signed part still open when a delimiter of the enclosing multipart
// comes: readers end it there, and the attachment after the delimiter is
// the enclosing multipart's. Removed, it must not come back inside the
// signed bytes written for the signed part.
TEST_F(ScannerCoreReadings, AttachmentAfterAnOpenSignedPartStaysRemoved) {
    const std::string eicar = mimeshapes::Base64Of(kEicar);
    const std::string mail =
        mimeshapes::Head("signed open") + "Content-Type: multipart/mixed; boundary=\"OUT\"\r\n\r\n--OUT\r\n"
        "Content-Type: multipart/signed; boundary=\"SIG\"; protocol=\"application/pkcs7-signature\"\r\n\r\n"
        "--SIG\r\nContent-Type: text/plain\r\n\r\nsigned text\r\n--OUT\r\n"
        "Content-Type: application/octet-stream; name=\"e.com\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
        eicar + "\r\n--SIG\r\nContent-Type: application/pkcs7-signature\r\n\r\nAAAA\r\n--SIG--\r\n--OUT--\r\n";
    for (const CoreRun& run : RunBoth(mail)) {
        EXPECT_GE(run.infected, 1u) << run.result;
        EXPECT_EQ(run.file.find(eicar.substr(0, 40)), std::string::npos) << run.file;
        EXPECT_NE(run.file.find("signed text"), std::string::npos) << run.file;
    }
}

// A mail that touches five switches: a duplicate boundary, a delimiter
// with more after it, a lone CR, a duplicate Content header and Base64
// past its padding.
std::string FiveSwitchMail() {
    return mimeshapes::Head("five") + "Content-Type: multipart/mixed; boundary=\"B1\"; boundary=\"B2\"\r\n\r\n"
           "--B1junk\r\n--B2\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\n"
           "Content-Type: text/plain\r\nX-A: 1\rX-B: 2\r\nContent-Transfer-Encoding: base64\r\n\r\n"
           "eA==eA==\r\n--B2--\r\n";
}

TEST_F(ScannerCoreReadings, MoreReadingsThanScannedIsNotScanned) {
    for (const CoreRun& run : RunBoth(FiveSwitchMail())) {
        EXPECT_TRUE(run.forward) << run.result;
        EXPECT_NE(run.result.find("filename=\"mail\",not scanned(too many readings)"), std::string::npos) << run.result;
        EXPECT_EQ(run.infected, 0u);
    }
    // With "recabortfilebad" the policy acts: nothing of the mail's parts
    // is left, and the warning says why.
    Configure("<virusfilter>\nenable yes\nemailaction deleteitem\ninsertwarning yes\nrecabortfilebad yes\n"
              "</virusfilter>\n");
    for (const CoreRun& run : RunBoth(FiveSwitchMail())) {
        EXPECT_TRUE(run.forward) << run.result;
        EXPECT_NE(run.result.find("found=not scanned"), std::string::npos) << run.result;
        EXPECT_EQ(run.infected, 1u) << run.result;
        EXPECT_EQ(run.file.find("eA==eA=="), std::string::npos) << run.file;
    }
}

}  // namespace

namespace {

// A mail that touches five switches and holds inner as a forwarded message
// (boundaries of its own: level).
std::string FiveSwitchForward(const std::string& inner, int level) {
    const std::string one = "B1-" + std::to_string(level), two = "B2-" + std::to_string(level);
    return mimeshapes::Head("five forward") + "Content-Type: multipart/mixed; boundary=\"" + one + "\"; boundary=\"" +
           two + "\"\r\n\r\n--" + one + "junk\r\n--" + two + "\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\n"
           "Content-Type: text/plain\r\nX-A: 1\rX-B: 2\r\nContent-Transfer-Encoding: base64\r\n\r\n"
           "eA==eA==\r\n--" + two + "\r\nContent-Type: message/rfc822\r\n\r\n" + inner + "\r\n--" + two + "--\r\n";
}

}  // namespace

TEST_F(ScannerCoreReadings, ReadingsOfNestedMessagesShareOneBound) {
    // Each forwarded message is read again in every reading of the one
    // around it: without a bound for the whole mail the readings multiply
    // with the depth. A few kilobytes must not cost more than a large mail.
    std::string mail = FiveSwitchMail();
    for (int level = 0; level < 4; level++) mail = FiveSwitchForward(mail, level);
    const auto start = std::chrono::steady_clock::now();
    for (const CoreRun& run : RunBoth(mail)) {
        EXPECT_TRUE(run.forward) << run.result;
        EXPECT_NE(run.result.find("not scanned(too many readings)"), std::string::npos) << run.result;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(seconds.count(), 60) << "readings multiplied";
}
