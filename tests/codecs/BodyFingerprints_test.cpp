/*
 * Checks the three body prints of a mail: which ones are made, what leaves them unchanged and when
 * the body is too large. Compute loads a mail into a memory stream, calls BodyFingerprints once
 * and returns its result and strings as a Prints. The tests compare the prints of reworded mails,
 * check the symbols print against md5sum and try both sides of the size limit.
 */
#include <gtest/gtest.h>

#include <string>

#include "codecs/text/BodyFingerprints.h"
#include "streams/stream/CMyStreamBuf.h"
#include "support/CommandOutput.h"

namespace {

struct Prints {
    bool ok;
    std::string shape, punctuation, symbols;
};

Prints Compute(const std::string& mail) {
    CMyStreamBuf s(32768, CMyStreamBuf::kUnlimited,
                   CMyStream::kReadBuffer | CMyStream::kSharedBuffer, 65536, 0);
    s.Write(mail.data(), static_cast<u32>(mail.size()));
    s.Seek(0, 0);
    char a[kFingerprintSize], b[kFingerprintSize], c[kFingerprintSize];
    Prints p;
    p.ok = BodyFingerprints(&s, a, b, c);
    // The arrays start uninitialised, so the call has to terminate all three even when it fails;
    // the oversized mail below reads them after a false result.
    p.shape = a;
    p.punctuation = b;
    p.symbols = c;
    return p;
}

const char kBulk[] =
    "Subject: offer\r\nFrom: x@example.com\r\n\r\n"
    "Dear customer,\r\n"
    "our great offer (only today!) is waiting at http://example.com/a?id=1 for you.\r\n"
    "Click here: http://example.com/b <now>\r\n"
    "Regards, the team\r\n"
    "  P.S. do not miss it!\r\n";

} // namespace

TEST(BodyFingerprints, BulkVariantsShareFingerprints) {
    Prints base = Compute(kBulk);
    ASSERT_TRUE(base.ok);
    EXPECT_EQ(base.shape.size(), 32u);
    EXPECT_EQ(base.punctuation.size(), 32u);
    EXPECT_EQ(base.symbols, ""); // only made when one of the others is missing

    // Other words, other links, other letter case, other headers: same prints.
    std::string variant =
        "Subject: another\r\n\r\n"
        "DEAR friend,\r\n"
        "your small gift (only monday!) is ready at http://other.example/x?id=7 for me.\r\n"
        "Look there: http://other.example/y <soon>\r\n"
        "Thanks, the crew\r\n"
        "  P.S. do not lose it!\r\n";
    Prints other = Compute(variant);
    EXPECT_EQ(other.shape, base.shape);
    EXPECT_EQ(other.punctuation, base.punctuation);

    // Different punctuation changes the second print only.
    std::string changed = variant;
    // Swaps one character for another, so the text keeps its length and line layout.
    changed.replace(changed.find("(only"), 1, "[");
    Prints third = Compute(changed);
    EXPECT_EQ(third.shape, base.shape);
    EXPECT_NE(third.punctuation, base.punctuation);
}

TEST(BodyFingerprints, ShortTextAndSizeLimit) {
    // Too little text for the shape and the punctuation: only the symbols.
    Prints small = Compute("Subject: x\r\n\r\nhello world again and again\r\n");
    EXPECT_TRUE(small.ok);
    EXPECT_EQ(small.shape, "");
    EXPECT_EQ(small.punctuation, "");
    // "=", white space and repeats dropped: the rest hashed as it stands.
    std::string out;
    // "hello world" gives "heloworld": the space goes and "ll" becomes one "l". cut leaves a line
    // end, hence the "\n" added below.
    ASSERT_EQ(RunCommandOutput("printf '%s' 'heloworldagainandagain' | md5sum | cut -c1-32", &out),
              0);
    EXPECT_EQ(small.symbols + "\n", out);

    // The 14 header bytes do not count: 1048575 body bytes still pass although the whole mail is
    // longer than 1048576.
    std::string big = "Subject: x\r\n\r\n" + std::string(1048576, 'a');
    Prints large = Compute(big);
    EXPECT_FALSE(large.ok);
    EXPECT_EQ(large.shape + large.punctuation + large.symbols, "");
    Prints justBelow = Compute("Subject: x\r\n\r\n" + std::string(1048575, 'a'));
    EXPECT_TRUE(justBelow.ok);
}
