// The envelope reader of spool files: keys in any case, values as they
// stand, lines cut at 8191 bytes, a block without its end line refused, and
// the recipient test with its trimming.

#include "smtp/spool/SpoolHeader.h"

#include <gtest/gtest.h>

#include <string>

#include "streams/MemStream.h"

namespace {

// Puts a "|" behind each entry, so that blanks at the ends, empty entries and the order show up in
// one comparison.
std::string Recipients(const SpoolHeader& h) {
    std::string all;
    for (const CMyStringListT::Node* n = h.recipients.head; n != nullptr; n = n->next) all += std::string(n->Text()) + "|";
    return all;
}

TEST(SpoolHeader, ReadsTheBlockAndStopsAtItsEnd) {
    const std::string text =
        "FROM-HOST-NAME:client.example.test\r\nfrom-host-ip:192.0.2.7\r\nSMTPSERVER:\r\nMAIL-ID:7\r\n"
        "Mail-From:<a@example.test>\r\nRCPT-TO:<b@example.test>\r\nrcpt-to: c@example.test \r\nSPF-QUERY:x\r\n"
        "MESSAGE-ID:m1\nEND-POSTVELD-HEADER:\r\nSubject: after\r\n";
    MemStream stream(text, CMyStream::kReadBuffer, 4096);
    SpoolHeader h;
    ASSERT_TRUE(h.Read(&stream));
    EXPECT_STREQ(h.senderHost.CStr(), "client.example.test");
    EXPECT_EQ(h.senderIp, 0xC0000207u);
    EXPECT_STREQ(h.mailFrom.CStr(), "<a@example.test>");
    EXPECT_EQ(Recipients(h), "<b@example.test>| c@example.test |");
    EXPECT_STREQ(h.messageId.CStr(), "m1");
    char rest[64];
    // The return value is the length without the line end, 14 for "Subject: after". It proves that
    // Read consumed the end line and nothing behind it.
    EXPECT_EQ(stream.ReadLine(rest, true, false, sizeof rest), 14);
    EXPECT_STREQ(rest, "Subject: after");
}

// A bad address does not fail the read, it only leaves senderIp at 0. A missing end line does fail
// it.
TEST(SpoolHeader, BadAndLongLines) {
    struct Case {
        std::string text;
        bool ok;
        u32 ip;
        size_t recipients;
    } cases[] = {
        {"MAIL-FROM:<a@b>\r\n", false, 0, 0},                                  // no end line
        {"", false, 0, 0},
        {"FROM-HOST-IP:300.1.1.1\r\nEND-POSTVELD-HEADER:\r\n", true, 0, 0},    // not an address
        {"FROM-HOST-IP:10.0.0.1x\r\nEND-POSTVELD-HEADER:\r\n", true, 0, 0},
        {"RCPT-TO:" + std::string(9000, 'r') + "\r\nEND-POSTVELD-HEADER:\r\n", true, 0, 1},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        MemStream stream(cases[i].text, CMyStream::kReadBuffer, 4096);
        SpoolHeader h;
        EXPECT_EQ(h.Read(&stream), cases[i].ok) << "case " << i;
        EXPECT_EQ(h.senderIp, cases[i].ip) << "case " << i;
        EXPECT_EQ(h.recipients.count, cases[i].recipients) << "case " << i;
    }
    // The cut line's value holds 8191 - 8 bytes of the address.
    MemStream stream(cases[4].text, CMyStream::kReadBuffer, 4096);
    // "RCPT-TO:" takes 8 of the 8191 bytes, which leaves 8183 for the value. The rest of the line
    // must be skipped, not read as a further line.
    SpoolHeader h;
    ASSERT_TRUE(h.Read(&stream));
    EXPECT_EQ(strlen(h.recipients.head->Text()), 8191u - 8u);
}

TEST(SpoolHeader, RecipientTestTrimsAndIgnoresCase) {
    SpoolHeader h;
    h.recipients.AddTail(" <Box@Example.Test>\t");
    // The first 249 characters of this entry are "<" and 248 times "x", so the shorter name tested
    // below matches it.
    h.recipients.AddTail(("<" + std::string(260, 'x') + "@example.test>").c_str());
    EXPECT_TRUE(h.IsRecipient("box@example.test"));
    EXPECT_FALSE(h.IsRecipient("box@example.tes"));
    // The name does match an entry, but the list holds two, so it is not the only recipient.
    EXPECT_FALSE(h.IsOnlyRecipient("box@example.test"));
    // Compared on its first 249 characters only.
    EXPECT_TRUE(h.IsRecipient(std::string(248, 'x').c_str()));
    SpoolHeader one;
    one.recipients.AddTail("<box@example.test>");
    EXPECT_TRUE(one.IsOnlyRecipient("BOX@example.test"));
}

}  // namespace
