// Where the mail parser tolerates a deviation from the grammar it reads the
// mail one way and notes the switch; the parse option of the switch gives
// the other reading. Over all the readings MailReadings hands out, every
// shape of ToleratedMimeShapes.h gives its attachment, as python's email
// package gives it where python reads that way too.

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "codecs/MimeTestSupport.h"
#include "codecs/mime/CMailParserEx.h"
#include "codecs/mime/MailReadings.h"
#include "support/CodecTestFiles.h"
#include "support/CommandOutput.h"
#include "support/SourceDir.h"
#include "support/ToleratedMimeShapes.h"

using namespace mimetest;

namespace {

const char kFile[] = "PAYLOAD-7f3a";

// Whether a leaf of mail holds kFile decoded.
bool HoldsFile(const CMimeMail& mail) {
    for (CMimePart* p : Parts(mail))
        if (!p->IsMultipart() && BodyOf(p).find(kFile) != std::string::npos) return true;
    return false;
}

struct ReadAll {
    bool firstHolds = false;  // the first reading gives the file
    bool anyHolds = false;    // some reading does
    u32 firstFlags = 0;
    u32 readings = 0;
};

ReadAll ReadEveryWay(const std::string& text) {
    ReadAll out;
    MailReadings readings(CMailParserEx::PARSE_NO_HEADER_BLOCK);
    u32 options = CMailParserEx::PARSE_NO_HEADER_BLOCK;
    for (bool first = true;; first = false) {
        CMimeMail mail;
        u32 flags = 0;
        Parse(text, &mail, options, &flags);
        readings.Touched(flags);
        const bool holds = HoldsFile(mail);
        if (first) {
            out.firstHolds = holds;
            out.firstFlags = flags;
        }
        out.anyHolds = out.anyHolds || holds;
        if (!readings.Next(&options)) break;
    }
    out.readings = readings.Count();
    return out;
}

// For each mail "1" when python's email package decodes kFile from a part.
std::vector<bool> PythonFindsFile(const std::vector<std::string>& mails) {
    vxtest::TempDir dir;
    std::string args;
    for (size_t i = 0; i < mails.size(); i++) {
        const std::string path = dir.path() + "/m" + std::to_string(i) + ".eml";
        codectest::WriteBytes(path, mails[i]);
        args += " " + path;
    }
    std::string out;
    std::vector<bool> found;
    if (RunCommandOutput("python3 -c 'import email,sys\n"
                         "for f in sys.argv[1:]:\n"
                         "    m = email.message_from_binary_file(open(f, \"rb\"))\n"
                         "    print(int(any(b\"" + std::string(kFile) + "\" in (p.get_payload(decode=True) or b\"\")"
                         " for p in m.walk() if not p.is_multipart())))' " + args,
                         &out) != 0)
        return found;
    for (char c : out)
        if (c == '0' || c == '1') found.push_back(c == '1');
    if (found.size() != mails.size()) found.clear();
    return found;
}

}  // namespace

TEST(MailParserReadings, EveryToleratedDeviationIsReadBothWays) {
    const std::vector<mimeshapes::Shape> shapes = mimeshapes::ToleratedShapes(kFile);
    std::vector<std::string> mails;
    for (const auto& shape : shapes) {
        const ReadAll all = ReadEveryWay(shape.mail);
        // The first reading misses the file: only the other one gives it.
        EXPECT_FALSE(all.firstHolds) << shape.name;
        EXPECT_TRUE(all.anyHolds) << shape.name << " (readings: " << all.readings << ")";
        EXPECT_NE(CMailParserEx::TouchedSwitches(all.firstFlags), 0u) << shape.name;
        mails.push_back(shape.mail);
    }
    const std::vector<bool> python = PythonFindsFile(mails);
    if (python.empty()) GTEST_SKIP() << "python3 with the email package is not installed";
    // Where python takes the other reading, so does one of ours; python
    // does for the duplicate and extended boundaries at least.
    for (size_t i = 0; i < shapes.size(); i++) {
        if (python[i]) {
            EXPECT_TRUE(ReadEveryWay(shapes[i].mail).anyHolds) << shapes[i].name;
        }
    }
    EXPECT_TRUE(python[0]) << shapes[0].name;
}

TEST(MailParserReadings, CleanMailTouchesNoSwitch) {
    // A well-formed multipart, also with a boundary that is the start of
    // a nested one's, reads one way only.
    const std::string mail = mimeshapes::Head("clean") + "Content-Type: multipart/mixed; boundary=\"B1\"\r\n\r\n"
                             "--B1\r\nContent-Type: text/plain\r\n\r\nHello.\r\n--B1\r\n" +
                             mimeshapes::kAttachmentHeaders + "\r\n" + mimeshapes::Base64Of(kFile) + "--B1--\r\n";
    const ReadAll all = ReadEveryWay(mail);
    EXPECT_TRUE(all.firstHolds);
    EXPECT_EQ(CMailParserEx::TouchedSwitches(all.firstFlags), 0u);
    EXPECT_EQ(all.readings, 1u);
}

TEST(MailParserReadings, SwitchesFoundInOtherReadingsAreCombined) {
    // The duplicate encoding shows only once the lone CR ends a line: the
    // file needs both switches at once.
    const auto shapes = mimeshapes::ToleratedShapes(kFile);
    for (const auto& shape : shapes) {
        if (shape.name != "lone CR between two encodings") continue;
        CMimeMail mail;
        u32 flags = 0;
        Parse(shape.mail, &mail, CMailParserEx::PARSE_NO_HEADER_BLOCK, &flags);
        EXPECT_EQ(CMailParserEx::TouchedSwitches(flags), CMailParserEx::PARSE_LONE_CR_ENDS_LINE);
        for (u32 one : {CMailParserEx::PARSE_LONE_CR_ENDS_LINE, CMailParserEx::PARSE_LAST_CONTENT_HEADER}) {
            CMimeMail single;
            Parse(shape.mail, &single, CMailParserEx::PARSE_NO_HEADER_BLOCK | one);
            EXPECT_FALSE(HoldsFile(single)) << one;
        }
        EXPECT_TRUE(ReadEveryWay(shape.mail).anyHolds);
    }
}

TEST(MailParserReadings, ReadingsAreBoundedFewestSwitchesFirst) {
    struct Case {
        u32 switchesFound;
        u32 readings;  // handed out, the first included
        bool exceeded;
    };
    const Case cases[] = {{0, 1, false}, {1, 2, false}, {3, 8, false}, {4, 16, false}, {5, MailReadings::kMaxReadings, true}};
    const u32 kFlags[] = {CMailParserEx::MIME_LONE_CR, CMailParserEx::MIME_DUPLICATE_CONTENT,
                          CMailParserEx::MIME_BASE64_PAST_PAD, CMailParserEx::MIME_DUPLICATE_PARAM,
                          CMailParserEx::MIME_BOUNDARY_PREFIX, CMailParserEx::MIME_NON_HEADER_LINE};
    for (const Case& c : cases) {
        MailReadings readings(CMailParserEx::PARSE_NO_HEADER_BLOCK);
        u32 flags = CMailParserEx::MIME_LONG_LINE;  // no switch
        for (u32 i = 0; i < c.switchesFound; i++) flags |= kFlags[i];
        readings.Touched(flags);
        int last = 0;
        std::vector<u32> seen;
        for (u32 options; readings.Next(&options);) {
            EXPECT_TRUE(options & CMailParserEx::PARSE_NO_HEADER_BLOCK);
            const int count = std::popcount(options & ~CMailParserEx::PARSE_NO_HEADER_BLOCK);
            EXPECT_GE(count, last);
            last = count;
            for (u32 s : seen) EXPECT_NE(s, options);
            seen.push_back(options);
        }
        EXPECT_EQ(readings.Count(), c.readings) << c.switchesFound;
        EXPECT_EQ(readings.Exceeded(), c.exceeded) << c.switchesFound;
    }
}

TEST(MailParserReadings, EnclosingDelimiterEndsNestedPartsAsReadersDo) {
    const std::vector<mimeshapes::Shape> shapes = mimeshapes::EnclosingDelimiterShapes(kFile);
    std::vector<std::string> mails;
    for (const auto& shape : shapes) {
        CMimeMail mail;
        u32 flags = 0;
        Parse(shape.mail, &mail, CMailParserEx::PARSE_NO_HEADER_BLOCK, &flags);
        EXPECT_TRUE(HoldsFile(mail)) << shape.name;
        // The attachment is a part of the outermost multipart.
        bool topLevel = false;
        for (CMimePart* p : Children(mail.topPart))
            topLevel = topLevel || (!p->IsMultipart() && BodyOf(p).find(kFile) != std::string::npos);
        EXPECT_TRUE(topLevel) << shape.name;
        mails.push_back(shape.mail);
    }
    // The reading that runs a nested part on to its own boundary is the
    // other one, where the delimiter ends a part it keeps open.
    for (size_t i = 0; i < 5; i++) {
        CMimeMail own;
        u32 flags = 0;
        Parse(shapes[i].mail, &own, CMailParserEx::PARSE_NO_HEADER_BLOCK, &flags);
        EXPECT_NE(CMailParserEx::TouchedSwitches(flags) & CMailParserEx::PARSE_OWN_DELIMITER_ONLY, 0u) << shapes[i].name;
        Parse(shapes[i].mail, &own,
              CMailParserEx::PARSE_NO_HEADER_BLOCK | CMailParserEx::PARSE_OWN_DELIMITER_ONLY);
        EXPECT_FALSE(HoldsFile(own)) << shapes[i].name;
    }
    const std::vector<bool> python = PythonFindsFile(mails);
    if (python.empty()) GTEST_SKIP() << "python3 with the email package is not installed";
    for (size_t i = 0; i < shapes.size(); i++) EXPECT_TRUE(python[i]) << shapes[i].name;
}

// The signed bytes a multipart/signed keeps (and writes back for its first
// part) end where the parse ends that part: at a delimiter of the
// enclosing multipart in the reading that ends nested parts there, so
// that a part of the enclosing multipart (removed, say) never comes back
// inside the kept bytes; at its own delimiter in the other reading.
TEST(MailParserReadings, SignedBytesEndWhereTheSignedPartEnds) {
    const std::string mail =
        mimeshapes::Head("signed open") + "Content-Type: multipart/mixed; boundary=\"OUT\"\r\n\r\n--OUT\r\n"
        "Content-Type: multipart/signed; boundary=\"SIG\"; protocol=\"application/pkcs7-signature\"\r\n\r\n"
        "--SIG\r\nContent-Type: text/plain\r\n\r\nsigned text\r\n--OUT\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" + std::string(kFile) +
        "\r\n--SIG\r\nContent-Type: application/pkcs7-signature\r\n\r\nAAAA\r\n--SIG--\r\n--OUT--\r\n";
    for (const bool own : {false, true}) {
        CMimeMail parsed;
        Parse(mail, &parsed,
              CMailParserEx::PARSE_NO_HEADER_BLOCK | (own ? CMailParserEx::PARSE_OWN_DELIMITER_ONLY : 0));
        const std::vector<CMimePart*> top = Children(parsed.topPart);
        ASSERT_FALSE(top.empty());
        ASSERT_TRUE(top[0]->IsSMime()) << own;
        const CMimePartSMime* smime = static_cast<const CMimePartSMime*>(top[0]);
        ASSERT_NE(smime->signedContent, nullptr);
        const std::string kept = StreamText(smime->signedContent);
        if (own) {
            EXPECT_NE(kept.find(kFile), std::string::npos) << kept;
        } else {
            EXPECT_EQ(kept, "Content-Type: text/plain\r\n\r\nsigned text");
            EXPECT_EQ(top.size(), 2u);
        }
    }
}

TEST(MailParserReadings, RestOfAnOverlongHeaderLineIsNoHeader) {
    // Readers read a header line of any length whole: what stands past the
    // parser's line size is still that header's text, never a header of
    // its own that would make the body read another way.
    for (const std::string tail : {"Content-Transfer-Encoding: base64", "Content-Type: multipart/mixed; boundary=Q",
                                   "\r\nContent-Transfer-Encoding: base64"}) {
        const std::string name = "X-Long: ";
        const std::string header = name + std::string(CMailParserEx::kLineSize - 1 - name.size(), 'a') + tail;
      // In a part's headers and in the mail's own.
      for (bool top : {false, true}) {
        const std::string mail =
            top ? mimeshapes::Head("long") + "Content-Type: application/octet-stream; name=\"e.bin\"\r\n" + header +
                      "\r\n\r\n" + kFile + "\r\n"
                : mimeshapes::Head("long") + "Content-Type: multipart/mixed; boundary=\"B1\"\r\n\r\n"
                      "--B1\r\nContent-Type: application/octet-stream; name=\"e.bin\"\r\n" + header +
                      "\r\n\r\n" + kFile + "\r\n--B1--\r\n";
        const bool folded = tail[0] == '\r';
        const ReadAll all = ReadEveryWay(mail);
        // A header of its own on a line of its own is one.
        EXPECT_EQ(all.firstHolds, !folded) << tail;
        if (folded) continue;
        EXPECT_TRUE(all.anyHolds) << tail;
        EXPECT_EQ(all.readings, 1u) << tail;
        std::vector<std::string> mails = {mail};
        const std::vector<bool> python = PythonFindsFile(mails);
        if (!python.empty()) {
            EXPECT_TRUE(python[0]) << tail;
        }
      }
    }
}

TEST(MailParserReadings, ReadingsSharingABudgetStopWhenItIsSpent) {
    u32 budget = 3;
    const u32 twoSwitches = CMailParserEx::MIME_LONE_CR | CMailParserEx::MIME_DUPLICATE_PARAM;  // 3 other readings
    MailReadings outer(CMailParserEx::PARSE_NO_HEADER_BLOCK, &budget);
    outer.Touched(twoSwitches);
    u32 options = 0;
    ASSERT_TRUE(outer.Next(&options));
    ASSERT_TRUE(outer.Next(&options));
    // An inner message takes the last one; neither gets more.
    MailReadings inner(CMailParserEx::PARSE_NO_HEADER_BLOCK, &budget);
    inner.Touched(twoSwitches);
    EXPECT_TRUE(inner.Next(&options));
    EXPECT_FALSE(inner.Next(&options));
    EXPECT_TRUE(inner.Exceeded());
    EXPECT_FALSE(outer.Next(&options));
    EXPECT_TRUE(outer.Exceeded());
    EXPECT_EQ(budget, 0u);
    // Without a budget the same switches read every way within the bound.
    MailReadings alone(CMailParserEx::PARSE_NO_HEADER_BLOCK);
    alone.Touched(twoSwitches);
    while (alone.Next(&options)) {}
    EXPECT_FALSE(alone.Exceeded());
    EXPECT_EQ(alone.Count(), 4u);
}
