// Query encoding, name and answer decoding, and the answer block (copy,
// re-base, dump).

#include "net/dns/DnsWire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/net/DnsTestPeers.h"

using namespace dnstest;

namespace {

TEST(DnsWire, QueryEncodingAndLabelLimits) {
    u8 out[300];
    // The trailing dot adds no empty label: the expected message is built from the name without
    // it. Flags 0x0100 set only the recursion-desired bit.
    u32 n = EncodeDnsQuery(0xBEEF, kDnsTypeMX, "mail.example.test.", false, out, sizeof out);
    Bytes want = Message(0xBEEF, 0x0100, "mail.example.test", kDnsTypeMX, 0);
    ASSERT_EQ(n, want.size());
    EXPECT_EQ(Bytes(out, out + n), want);

    n = EncodeDnsQuery(1, kDnsTypeA, "a.test", true, out, sizeof out);
    Bytes plain = Message(1, 0x0100, "a.test", kDnsTypeA, 0);
    // An EDNS0 OPT record with no options takes 11 bytes: root name 1, type 2, class 2, TTL 4,
    // data length 2. Byte 11 is the low half of the header's additional count.
    ASSERT_EQ(n, plain.size() + 11);
    EXPECT_EQ(out[11], 1) << "additional count 1 with EDNS0";

    // 63 is the longest label, since the top two bits of the length byte mark pointers. An empty
    // label in the middle would read as the end of the name, so it is refused, while a wholly
    // empty name is the root and encodes.
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {{std::string(63, 'x') + ".test", true},
                 {std::string(64, 'x') + ".test", false},
                 {"a..test", false},
                 {std::string(255, 'a'), false},
                 {"", true}};
    for (const Case& c : cases)
        EXPECT_EQ(EncodeDnsQuery(1, 1, c.name.c_str(), false, out, sizeof out) != 0, c.ok) << c.name.size();
    // This query needs 24 bytes: header 12, name 8, type and class 4. With 20 the name just fits
    // and the last four bytes do not.
    EXPECT_EQ(EncodeDnsQuery(1, 1, "a.test", false, out, 20), 0u) << "capacity is checked";
}

TEST(DnsWire, NameDecodingFollowsPointersWithinBounds) {
    // "example.test" at 0; "www" + pointer to 0 at 14; a pointer above 767
    // (14-bit offset) at 20; a pointer loop at 24; a reserved label type at 26.
    Bytes m = Name("example.test");           // 0..13
    m.insert(m.end(), {3, 'w', 'w', 'w', 0xC0, 0x00});  // 14..19
    // The low six bits of 0xC3 count too: 3 * 256 + 0x20 = 800. The two zeros are padding that
    // puts the next case at 24.
    m.insert(m.end(), {0xC3, 0x20, 0, 0});    // 20..23: pointer to 800
    m.insert(m.end(), {0xC0, 24});             // 24..25: points at itself
    m.insert(m.end(), {0x41, 0});              // 26: label type 01
    // Zero fill up to 800 makes "far.test" start exactly where the pointer at 20 leads.
    m.resize(800, 0);
    Bytes far = Name("far.test");
    m.insert(m.end(), far.begin(), far.end());
    char out[256];
    // The consumed count covers only the bytes at the start position, not those behind a pointer:
    // "www" and its pointer take 6, a bare pointer 2. The reserved label type gives 0 and an empty
    // name, which differs from the -1 of a loop or a start at the end of the message.
    struct Case {
        u32 pos;
        i32 consumed;
        const char* name;
    } cases[] = {{0, 14, "example.test"}, {14, 6, "www.example.test"}, {20, 2, "far.test"},
                 {24, -1, nullptr},       {26, 0, ""},                 {u32(m.size()), -1, nullptr}};
    for (const Case& c : cases) {
        EXPECT_EQ(DecodeDnsName(m.data(), u32(m.size()), c.pos, out, sizeof out), c.consumed) << "pos " << c.pos;
        if (c.name) {
            EXPECT_STREQ(out, c.name) << "pos " << c.pos;
        }
    }
    // A name past 255 characters, built from pointers to long labels.
    Bytes longName;
    // Each label of 60 is legal by itself, but five of them with dots make 304 characters, so the
    // total length is what fails.
    for (int i = 0; i < 5; i++) {
        longName.push_back(60);
        longName.insert(longName.end(), 60, 'x');
    }
    longName.push_back(0);
    EXPECT_EQ(DecodeDnsName(longName.data(), u32(longName.size()), 0, out, sizeof out), -1);
    EXPECT_EQ(DecodeDnsName(m.data(), u32(m.size()), 0, out, 5), -1) << "output capacity";
    // A message cut inside a label or a pointer.
    EXPECT_EQ(DecodeDnsName(m.data(), 5, 0, out, sizeof out), -1);
    // 19 bytes keep the 0xC0 at 18 but lose the offset byte at 19. The cut at 5 above leaves four
    // of the seven letters of "example".
    EXPECT_EQ(DecodeDnsName(m.data(), 19, 14, out, sizeof out), -1);
}

TEST(DnsWire, AnswerDecodingKeepsTheQueriedKinds) {
    // The answer count of 5 has to match the records appended below.
    Bytes m = Message(77, 0x8180, "q.test", kDnsTypeA, 5);
    PutRecord(m, QuestionPointer(), kDnsTypeCNAME, 300, Name("r.test"));
    PutRecord(m, Name("r.test"), kDnsTypeA, 120, Bytes{10, 0, 0, 1});
    PutRecord(m, Name("r.test"), kDnsTypeA, 60, Bytes{10, 0, 0, 2});
    PutRecord(m, Name("r.test"), kDnsTypeMX, 60, Bytes{0, 5, 0});
    PutRecord(m, Name("r.test"), 99, 60, Bytes{1, 2, 3});
    DnsQuestion question;
    // A query for A keeps the CNAME and both addresses. The MX and the unknown type 99 are
    // skipped, which leaves 3 of 5.
    DnsAnswer* a = DecodeDnsAnswer(m.data(), u32(m.size()), kDnsTypeA, 0, &question);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(question.present, 1);
    EXPECT_STREQ(question.name, "q.test");
    EXPECT_EQ(a->id, 77);
    EXPECT_EQ(a->code, 0);
    ASSERT_EQ(a->count, 3u);
    EXPECT_EQ(a->Entries()[0].type, kDnsTypeCNAME);
    EXPECT_STREQ(static_cast<const char*>(a->Entries()[0].data), "r.test");
    EXPECT_EQ(a->Entries()[1].value, Ip(10, 0, 0, 1));
    EXPECT_EQ(a->Entries()[1].ttl, 120u);
    // This compares pointers, not text: both entries refer to the same stored string.
    EXPECT_EQ(a->Entries()[1].owner, a->Entries()[2].owner) << "a repeated owner is stored once";
    FreeDnsAnswer(a);

    // Flag 2 lets the MX in as well, but type 99 still stays out. The question output is optional.
    a = DecodeDnsAnswer(m.data(), u32(m.size()), kDnsTypeA, 2, nullptr);
    EXPECT_EQ(a->count, 4u) << "every known kind with flag bit 1";
    FreeDnsAnswer(a);

    // Cut inside the last record's data, a record length past the end, and
    // an error code.
    Bytes cut(m.begin(), m.end() - 2);
    // The cut leaves one of the three data bytes of the type 99 record. Although that record would
    // be skipped anyway, the whole answer becomes undecodable and the four good entries before it
    // are dropped.
    a = DecodeDnsAnswer(cut.data(), u32(cut.size()), kDnsTypeA, 0, nullptr);
    EXPECT_EQ(a->code, kDnsCodeUndecodable);
    EXPECT_EQ(a->count, 0u);
    FreeDnsAnswer(a);
    // The low four bits of 0x8183 carry the response code 3. With no entries the block is just its
    // 16 bytes.
    Bytes error = Message(5, 0x8183, "q.test", kDnsTypeA, 0);
    a = DecodeDnsAnswer(error.data(), u32(error.size()), kDnsTypeA, 0, nullptr);
    EXPECT_EQ(a->code, 3);
    EXPECT_EQ(a->size, 16u);
    FreeDnsAnswer(a);
    // 11 bytes are one short of the DNS header. The caller still gets a block with a code, which
    // it has to free.
    a = DecodeDnsAnswer(error.data(), 11, kDnsTypeA, 0, nullptr);
    EXPECT_EQ(a->code, kDnsCodeUndecodable);
    FreeDnsAnswer(a);
}

TEST(DnsWire, EntryLimitsAndAaaa) {
    Bytes m = Message(1, 0x8180, "many.test", kDnsTypeAAAA, 40);
    for (int i = 0; i < 40; i++) {
        // Each address is filled with its own index, so entry 31 shows below that the first 32
        // records are kept in order and the last eight dropped.
        Bytes addr(16, u8(i));
        PutRecord(m, QuestionPointer(), kDnsTypeAAAA, 60, addr);
    }
    DnsAnswer* a = DecodeDnsAnswer(m.data(), u32(m.size()), kDnsTypeAAAA, 0, nullptr);
    ASSERT_EQ(a->count, 32u) << "32 entries for other than A";
    EXPECT_EQ(memcmp(a->Entries()[31].data, Bytes(16, 31).data(), 16), 0);
    FreeDnsAnswer(a);
    Bytes six = Message(1, 0x8180, "x.test", kDnsTypeAAAA, 1);
    PutRecord(six, QuestionPointer(), kDnsTypeAAAA, 60, Bytes(15, 1));
    a = DecodeDnsAnswer(six.data(), u32(six.size()), kDnsTypeAAAA, 0, nullptr);
    EXPECT_EQ(a->count, 0u) << "AAAA needs exactly 16 bytes";
    FreeDnsAnswer(a);
}

TEST(DnsAnswerBlock, CopyRebasesAndDumpPrintsEntries) {
    Bytes m = Message(9, 0x8180, "mail.test", kDnsTypeMX, 2);
    // The data is preference 10, the label "mx" and a pointer to offset 12, where the question
    // name starts right after the header. It expands to "mx.mail.test".
    PutRecord(m, QuestionPointer(), kDnsTypeMX, 7, Bytes{0, 10, 2, 'm', 'x', 0xC0, 0x0C});
    // The root as exchange decodes to an empty string, which Dump prints as nothing between two
    // separators.
    PutRecord(m, QuestionPointer(), kDnsTypeMX, 7, Bytes{0, 20, 0});
    DnsAnswer* a = DecodeDnsAnswer(m.data(), u32(m.size()), kDnsTypeMX, 0, nullptr);
    ASSERT_EQ(a->count, 2u);
    a->server = Ip(127, 0, 0, 1);
    // The original is freed before the copy is read, so the copy's data and owner pointers must
    // lead into its own block.
    DnsAnswer* copy = CopyDnsAnswer(a);
    FreeDnsAnswer(a);
    EXPECT_EQ(a, nullptr);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(static_cast<const char*>(copy->Entries()[0].data), "mx.mail.test");
    EXPECT_STREQ(copy->Entries()[1].owner, "mail.test");
    testing::internal::CaptureStdout();
    copy->Dump();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "127.0.0.1 id=9 ret=0 size=" + std::to_string(copy->size) +
                       "\n0007 mx    mail.test           mx.mail.test 10\n0007 mx    mail.test            20\n");
    FreeDnsAnswer(copy);
    DnsAnswer* timeout = NewTimeoutAnswer();
    EXPECT_EQ(timeout->code, 17);
    EXPECT_EQ(timeout->size, 16u);
    FreeDnsAnswer(timeout);
}

}  // namespace
