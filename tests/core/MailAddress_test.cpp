/*
 * Checks the mail address parsers, the IPv4 text functions and MailPath, mostly with tables of
 * inputs and expected results. The small grammar parsers share one signature, so CheckRecognizer
 * can run a table against each of them and check how far the cursor moved. IPv4 values are held in
 * network byte order; Addr builds them from octets and Dotted turns them back into text for
 * comparison. The MailPath tests also cover what happens to its buffer when a path is parsed again
 * or assigned.
 */
#include "core/text/MailAddress.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "core/text/Ipv4Text.h"
#include "core/text/MailPath.h"

namespace {

using Recognizer = BOOL (*)(const char*, const char**);

// Expected end offset, or -1 for "not recognized".
struct MailAddressCase {
    const char* in;
    int end;
};

// Holds a parser to the common contract: on success the cursor stands just behind the accepted
// text, on refusal it is not written at all. The sentinel makes such a write visible. An accepted
// prefix is enough, so a table can pass "a-b.c" with end 3; what follows the cursor is the
// caller's business.
void CheckRecognizer(const char* name, Recognizer fn, const MailAddressCase* cases, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const char* sentinel = "untouched";
        const char* end = sentinel;
        BOOL ok = fn(cases[i].in, &end);
        if (cases[i].end < 0) {
            EXPECT_FALSE(ok) << name << "(\"" << cases[i].in << "\")";
            EXPECT_EQ(end, sentinel) << name << "(\"" << cases[i].in << "\"): cursor moved";
        } else {
            EXPECT_TRUE(ok) << name << "(\"" << cases[i].in << "\")";
            EXPECT_EQ(end - cases[i].in, cases[i].end) << name << "(\"" << cases[i].in << "\")";
        }
        // A null cursor output is allowed.
        EXPECT_EQ(fn(cases[i].in, nullptr), ok) << name << "(\"" << cases[i].in << "\")";
    }
}

// Lays the octets out in memory in the order they are written, so the value is in network byte
// order on a host of either endianness.
u32 Addr(u8 a, u8 b, u8 c, u8 d) {
    u8 bytes[4] = {a, b, c, d};
    u32 v;
    memcpy(&v, bytes, 4);
    return v;
}

// The counterpart of Addr: inet_ntop reads the bytes of v as they are stored, so no byte swap is
// needed first.
std::string Dotted(u32 v) {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &v, buf, sizeof buf);
    return buf;
}

} // namespace

TEST(MailAddress, ValidAndInvalidMailboxes) {
    struct {
        const char* in;
        bool ok;
    } cases[] = {
        {"a.b@example.com", true},
        {"\"john doe\"@example.com", true},
        {"user@sub.example.co.uk", true},
        {"user@[192.168.0.1].example", true}, // an address literal is a sub-domain
        {"user@#123.example", true},
        {"user@xn--bcher-kva.example", true},
        {"user@1.2.3.4", true}, // digit labels
        {"o'neil+tag@example.com", true},
        {"a\\@b@example.com", true}, // quoted pair in a dot atom
        {"\"a\\\"b\"@example.com", true},
        {"!#$%&'*+/=?^_`{|}~-@example.com", true},
        {"user@example", false},        // a single label
        {"user@[192.168.0.1]", false},  // a single literal
        {"user@example.com.", false},   // trailing dot
        {"user@example..com", false},
        {".user@example.com", false},
        {"user@-example.com", false},
        {"user@example-.com", false},
        {"user@[1.2.3.256].com", false},
        {"user@[1.2.3.4.5].com", false},
        {"user@[1.2.3].com", false},
        {"user@#.com", false},
        {"user@", false},
        {"@example.com", false},
        {"user", false},
        {"", false},
        {"us er@example.com", false},
        {"us<er@example.com", false},
        {"user@exa mple.com", false},
        {"user@example.com x", false},
        {"a@b@example.com", false},
        {"\"unterminated@example.com", false},
        {"\"\"@example.com", false},
        {"\"a\rb\"@example.com", false},
        {"\xc3\xbcser@example.com", false}, // not ASCII
        {"a\\\x80@example.com", false},     // a backslash needs an ASCII character
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsValidMailbox(c.in), c.ok ? TRUE : FALSE) << "\"" << c.in << "\"";
}

TEST(MailAddress, LabelsDomainsAndLiterals) {
    // This level takes hyphens anywhere, even "-" alone. The rule about hyphens at the edges
    // belongs to ParseDomainLabel.
    const MailAddressCase labelChars[] = {{"a-b.c", 3}, {"-", 1}, {".a", -1}, {"", -1}};
    CheckRecognizer("ParseLabelChars", ParseLabelChars, labelChars, std::size(labelChars));

    // A hyphen at either edge refuses the label outright; "a-" is not cut back to "a". A character
    // that cannot be in a label just ends it, so "a_b" gives 1.
    const MailAddressCase labels[] = {{"a-", -1}, {"-a", -1}, {"a-1", 3}, {"a-b.c", 3}, {"9", 1},
                           {"a--b", 4}, {"a_b", 1}, {"", -1}};
    CheckRecognizer("ParseDomainLabel", ParseDomainLabel, labels, std::size(labels));

    const MailAddressCase literals[] = {{"#123]", 4},     {"#", -1},         {"[1.2.3.4]x", 9},
                             {"[1.2.3]", -1},  {"[1.2.3.4", -1},  {"[1.2.3.256]", -1},
                             {"[001.2.3.4]", 11}, {"1.2.3.4", -1}};
    CheckRecognizer("ParseDomainLiteral", ParseDomainLiteral, literals, std::size(literals));

    // A dot must follow the first label, but a second label need not follow the dot: "a." is
    // accepted with the cursor at 1, before the dot, while "a" is refused. A caller that wants a
    // complete domain has to look at what remains at the cursor.
    const MailAddressCase domains[] = {{"a.", 1},         {"a.b.", 3},      {"a.b c", 3}, {"a", -1},
                            {"a.b.c", 5},      {"[1.2.3.4].b", 11}, {"a.[1.2.3.4]", 11},
                            {"a-.b", -1},      {".a.b", -1}};
    CheckRecognizer("ParseDomain", ParseDomain, domains, std::size(domains));

    // Stricter than ParseDomain about the last label: it must be at least two letters or an xn--
    // label, in either case. So "a.c" and "a.b1" are refused, and "a.xn--ab" has too little behind
    // the prefix, while "a.xn--abcd" passes. Other labels may be xn-- labels too, as in
    // "xn--p1ai.de".
    const MailAddressCase hosts[] = {{"mail.example.com", 16},  {"a.b.c0m", -1},        {"mail.xn--p1ai", 13},
                          {"a.xn--ab", -1},          {"a.XN--P1AI", 10},     {"a.xn--abcd", 10},
                          {"a.c", -1},               {"localhost", -1},      {"a.b.com.", 7},
                          {"a.b.com x", 7},          {"xn--p1ai.de", 11},    {"a.b1", -1},
                          {"a.xn-abcdef", -1}};
    CheckRecognizer("ParseHostName", ParseHostName, hosts, std::size(hosts));
}

TEST(MailAddress, LocalParts) {
    // The input starts behind the opening quote, and the cursor stops before the closing one. An
    // escaped quote is part of the text: a, backslash, quote, b gives 4. Empty text is refused,
    // which also rules out an empty quoted string.
    const MailAddressCase quotedText[] = {{"ab\"", 2}, {"a\\\"b\"", 4}, {"\"", -1}, {"a\r", 1},
                               {"\\\x80", -1}, {"", -1}};
    CheckRecognizer("ParseQuotedText", ParseQuotedText, quotedText, std::size(quotedText));

    // Here both quotes are counted, so "a b" in quotes gives 5.
    const MailAddressCase quoted[] = {{"\"a b\"@x", 5}, {"\"a b", -1}, {"\"\"", -1}, {"a", -1}};
    CheckRecognizer("ParseQuotedString", ParseQuotedString, quoted, std::size(quoted));

    // Only a leading dot is refused; doubled dots inside pass, as "a..b " with 4 shows. A
    // backslash needs a character behind it, so in "a\" the cursor stops at 1, before the
    // backslash.
    const MailAddressCase atoms[] = {{"a.b@x", 3}, {".a", -1}, {"a..b ", 4}, {"\\.a@", 3},
                          {"a<b", 1},   {"a\\", 1}, {"", -1}};
    CheckRecognizer("ParseDotAtom", ParseDotAtom, atoms, std::size(atoms));

    const MailAddressCase local[] = {{"a.b@x", 3}, {"\"a b\"@x", 5}, {"@x", -1}};
    CheckRecognizer("ParseLocalPart", ParseLocalPart, local, std::size(local));

    // The cursor stops at '>', which lets a path parser go on from there. "a@b." ends at 3 because
    // ParseDomain leaves the trailing dot unread.
    const MailAddressCase mailboxes[] = {{"a@b.c>", 5}, {"a@b.", 3}, {"a@b", -1}, {"a b@c.d", -1}};
    CheckRecognizer("ParseMailbox", ParseMailbox, mailboxes, std::size(mailboxes));
}

TEST(MailAddress, SpecialCharacters) {
    for (int c = 0; c < 256; ++c) {
        // The expected answer is worked out separately for all 256 byte values. Space and the
        // bytes from 0x80 up are not special, so a parser that must refuse them needs a check of
        // its own. The angle brackets count only for IsMailSpecialOrAngle.
        bool special = c < 0x20 || c == 0x7F || strchr("()[\\],.:;@\"", c) != nullptr;
        if (c == 0)
            special = true;
        EXPECT_EQ(IsMailSpecial(static_cast<u8>(c)), special ? TRUE : FALSE) << c;
        EXPECT_EQ(IsMailSpecialOrAngle(static_cast<u8>(c)),
                  special || c == '<' || c == '>' ? TRUE : FALSE)
            << c;
    }
}

// Case is ignored, but the name must equal one whole entry. "D" is only the start of a known name,
// "MMUNITY" only the tail of one, and "COM COMMUNITY" is two names with a space between them, so a
// plain substring search over a joined list would wrongly accept such texts.
TEST(MailAddress, KnownTopLevelDomains) {
    struct {
        const char* name;
        bool known;
    } cases[] = {
        {"de", true},        {"DE", true},     {"XN--P1AI", true}, {"xn--p1ai", true},
        {"Com", true},       {"ac", true},     {"zw", true},       {"XN--CLCHC0EA0B2G2A9GCD", true},
        {"localhost", false}, {"", false},     {"D", false},       {"MMUNITY", false},
        {"COM COMMUNITY", false}, {"com ", false}, {"c0m", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsKnownTld(c.name), c.known ? TRUE : FALSE) << "\"" << c.name << "\"";
    // Longer than the 63 characters a DNS label may have; it must simply not be found.
    std::string longName(80, 'A');
    EXPECT_FALSE(IsKnownTld(longName.c_str()));
}

// Characters between double quotes are skipped. In the first text the last '<' is inside quotes,
// so the searches from both ends meet at offset 5; in the second the '@' at 2 is passed over for
// the one at 7.
TEST(MailAddress, UnquotedSearchAndDigits) {
    const char* text = "Name <a@b.c> \"x<y\"";
    EXPECT_EQ(FindLastUnquoted(text, '<'), text + 5);
    EXPECT_EQ(FindFirstUnquoted(text, '<'), text + 5);
    const char* quotedFirst = "\"a@b\" c@d";
    EXPECT_EQ(FindFirstUnquoted(quotedFirst, '@'), quotedFirst + 7);
    EXPECT_EQ(FindLastUnquoted(quotedFirst, '@'), quotedFirst + 7);
    EXPECT_EQ(FindFirstUnquoted("\"<\"", '<'), nullptr);
    EXPECT_EQ(FindLastUnquoted("", '<'), nullptr);

    // At least one digit is needed, so empty text is refused by SkipDigits and IsAllDigits alike.
    const MailAddressCase digits[] = {{"123a", 3}, {"a1", -1}, {"", -1}, {"0", 1}};
    CheckRecognizer("SkipDigits", SkipDigits, digits, std::size(digits));
    EXPECT_TRUE(IsAllDigits("0123"));
    EXPECT_FALSE(IsAllDigits(""));
    EXPECT_FALSE(IsAllDigits("12 "));
    EXPECT_FALSE(IsAllDigits("-1"));
}

TEST(Ipv4Text, OctetsAndDottedQuads) {
    // Digits are taken while the value stays within 255 and there are at most three of them. "256"
    // therefore gives 2, since 25 fits and 256 does not, and "0001" stops after three zeros. The
    // rows here all begin with a digit.
    const MailAddressCase octets[] = {{"256", 2}, {"255", 3}, {"300", 2}, {"7a", 1}, {"99", 2}, {"0001", 3}};
    CheckRecognizer("ParseIpv4Octet", ParseIpv4Octet, octets, std::size(octets));
    // ParseIpv4OctetAt also copes with text that does not begin with a digit, and refuses it.
    const MailAddressCase octetsAt[] = {{"x", -1}, {"", -1}, {"25", 2}};
    CheckRecognizer("ParseIpv4OctetAt", ParseIpv4OctetAt, octetsAt, std::size(octetsAt));
    const MailAddressCase quads[] = {{"1.2.3.4", 7},  {"1.2.3.4.5", 7}, {"1.2.3.256", -1}, {"1.2.3", -1},
                          {"1.2.3.", -1},  {"1..2.3", -1},   {"001.2.3.4]", 9}, {"1.2.3.4x", 7}};
    CheckRecognizer("ParseDottedQuad", ParseDottedQuad, quads, std::size(quads));
}

TEST(Ipv4Text, ParseIpv4AddressNeedsTheWholeText) {
    u32 v = 0;
    ASSERT_TRUE(ParseIpv4Address("192.168.001.010", &v));
    // Leading zeros do not mean octal: "010" is 10, or 0x0A. The bytes are compared in memory
    // order, which is network order.
    const u8 want[4] = {0xC0, 0xA8, 0x01, 0x0A};
    EXPECT_EQ(memcmp(&v, want, 4), 0);
    EXPECT_TRUE(ParseIpv4Address("0.0.0.0", nullptr));
    EXPECT_TRUE(ParseIpv4Address("255.255.255.255", &v));
    EXPECT_EQ(v, 0xFFFFFFFFu);

    // The large first octet is 2^32 + 1, which would wrap to 1 in 32-bit arithmetic. "1.2.3.0004"
    // has a small value but too many digits.
    const char* bad[] = {"192.168.1",  "1.2.3.256",   "1.2.3.4x",   "1.2.3.4.evil", "1.2.3.456",
                         "1.2.3.0004", " 1.2.3.4",    "1.2.3.4 ",   "1..3.4",       "",
                         "-1.2.3.4",   "+1.2.3.4",    "4294967297.0.0.1", "1.2.3.4.5",
                         "1.2.3.2555", "1.2.3.-4"};
    for (const char* text : bad) {
        v = 0x12345678;
        EXPECT_FALSE(ParseIpv4Address(text, &v)) << "\"" << text << "\"";
        EXPECT_EQ(v, 0x12345678u) << "\"" << text << "\": output touched";
    }
}

TEST(Ipv4Text, ParseIpv4AddressAgreesWithInetPton) {
    // inet_pton refuses leading zeros, which this parser allows; texts with
    // them are left out of the comparison.
    std::mt19937 rng(4);
    const char alphabet[] = "0123456789....x";
    // sizeof counts the terminator, so the last usable index is sizeof - 2, here 14. The repeated
    // dots in the alphabet make texts shaped like addresses more likely.
    std::uniform_int_distribution<int> len(1, 17), pick(0, sizeof alphabet - 2);
    std::uniform_int_distribution<int> octet(0, 300);
    int compared = 0;
    for (int i = 0; i < 50000; ++i) {
        std::string s;
        // Even rounds build four numbers from 0 to 300, valid or slightly out of range; odd rounds
        // build random character strings, which test the refusals.
        if (i % 2 == 0) {
            s = std::to_string(octet(rng)) + "." + std::to_string(octet(rng)) + "." +
                std::to_string(octet(rng)) + "." + std::to_string(octet(rng));
        } else {
            int n = len(rng);
            for (int k = 0; k < n; ++k)
                s += alphabet[pick(rng)];
        }
        bool leadingZero = false;
        // Looks for a zero that opens an octet and has another digit behind it. A lone "0" is not
        // a leading zero and stays in the comparison.
        for (size_t k = 0; k + 1 < s.size(); ++k)
            if (s[k] == '0' && (k == 0 || s[k - 1] == '.') && isdigit(static_cast<u8>(s[k + 1])))
                leadingZero = true;
        if (leadingZero)
            continue;
        ++compared;
        u32 mine = 0, theirs = 0;
        // For AF_INET the result is 1 or 0, so it can be compared with the BOOL directly.
        int want = inet_pton(AF_INET, s.c_str(), &theirs);
        ASSERT_EQ(ParseIpv4Address(s.c_str(), &mine), want) << "\"" << s << "\"";
        if (want) {
            ASSERT_EQ(mine, theirs) << "\"" << s << "\"";
        }
    }
    // Guards against a skip rule that quietly leaves almost nothing to compare.
    EXPECT_GT(compared, 10000);
}

TEST(Ipv4Text, ReadIpv4AddressMovesTheCursor) {
    const char* text = "[10.1.2.3] 1.2.3.999 rest";
    const char* p = text + 1;
    u32 v = 0;
    ASSERT_TRUE(ReadIpv4Address(&p, &v));
    EXPECT_EQ(p, text + 9);
    EXPECT_EQ(Dotted(v), "10.1.2.3");
    // A failed read does move the cursor, unlike the recognizers above, while the output value
    // stays as it was. A caller that wants to retry from the old position must save it.
    p = text + 11;
    v = 7;
    EXPECT_FALSE(ReadIpv4Address(&p, &v));
    EXPECT_EQ(p, text + 20); // behind the "999" it read
    EXPECT_EQ(v, 7u);
    const char* tail = "1.2.3.4.5";
    p = tail;
    EXPECT_TRUE(ReadIpv4Address(&p, nullptr));
    EXPECT_EQ(p, tail + 7);
}

TEST(Ipv4Text, FindReceivedFromIp) {
    struct {
        const char* header;
        const char* want; // null: not found
    } cases[] = {
        {"from mail.example.com ([10.1.2.3]) by mx.example.net (1.2.3.4)", "10.1.2.3"},
        {"from x (1.2.3.4) (5.6.7.8)\tby y", "5.6.7.8"},
        {"from x (1.2.3.4)\r\n\tby y (5.6.7.8)", "1.2.3.4"},
        {"from host-1.2.3.4.example by x", nullptr},
        {"from a1.2.3.4 by x", nullptr},
        {"from x [0.0.0.0] by y", nullptr},
        {"from x (1.2.3.4) [0.0.0.0] by y", nullptr},
        {"from x by y (1.2.3.4)", nullptr},
        {"from abc (1.2.3.4)", "1.2.3.4"},
        {"from nearby (1.2.3.4) byway", "1.2.3.4"},
        {"1.2.3.4 by x", "1.2.3.4"},
        {"from x (1.2.3.999) (9.8.7.6) by y", "9.8.7.6"},
        {"from x (1.2.3.4.5) by y", "1.2.3.4"},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        u32 v = 0x12345678;
        BOOL ok = FindReceivedFromIp(c.header, &v);
        if (!c.want) {
            EXPECT_FALSE(ok) << c.header;
            EXPECT_EQ(v, 0x12345678u) << c.header;
        } else {
            EXPECT_TRUE(ok) << c.header;
            EXPECT_EQ(Dotted(v), c.want) << c.header;
        }
    }
}

TEST(Ipv4Text, ParseNetworkMask) {
    struct {
        const char* in;
        const char* addr; // null: refused
        const char* mask;
    } cases[] = {
        {"10.0.0.0/8", "10.0.0.0", "255.0.0.0"},
        {"10.1", "10.1.0.0", "255.255.0.0"},
        {"10", "10.0.0.0", "255.0.0.0"},
        {"10.1.2", "10.1.2.0", "255.255.255.0"},
        {"1.2.3.4", "1.2.3.4", "255.255.255.255"},
        {"10.0.0.0/255.255.0.0", "10.0.0.0", "255.255.0.0"},
        {"  10.0.0.0 / 16 \t", "10.0.0.0", "255.255.0.0"},
        {"1.2.3.4/0", "1.2.3.4", "0.0.0.0"},
        {"1.2.3.4/32", "1.2.3.4", "255.255.255.255"},
        {"1.2.3.4/33", "1.2.3.4", "33.0.0.0"},
        {"1.2.3.4/", "1.2.3.4", "255.255.255.255"},
        {"10.0.0.300", nullptr, nullptr},
        {"10.0.0.0/256", nullptr, nullptr},
        {"10.0.0.0/255.255.0.256", nullptr, nullptr},
        {"/8", nullptr, nullptr},
        {"", nullptr, nullptr},
        {"1.2.3.4.5", nullptr, nullptr},
        {"1.2.3.4/8x", nullptr, nullptr},
        {"1.2.3.4 junk", nullptr, nullptr},
        {"10./8", nullptr, nullptr},
        {"4294967306.0.0.0", nullptr, nullptr},
        {"-1", nullptr, nullptr},
        {"+10", nullptr, nullptr},
        {"10. 1", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        u32 addr = 0x12345678, mask = 0x12345678;
        BOOL ok = ParseNetworkMask(c.in, &addr, &mask);
        if (!c.addr) {
            EXPECT_FALSE(ok) << "\"" << c.in << "\"";
            // Only the return value is checked on refusal; the test promises nothing about the two
            // outputs.
            continue;
        }
        ASSERT_TRUE(ok) << "\"" << c.in << "\"";
        EXPECT_EQ(Dotted(addr), c.addr) << "\"" << c.in << "\"";
        EXPECT_EQ(Dotted(mask), c.mask) << "\"" << c.in << "\"";
    }
}

TEST(Ipv4Text, MaskArithmetic) {
    // 8 + 8 + 4 leading one bits.
    EXPECT_EQ(MaskPrefixLength(Addr(255, 255, 240, 0)), 20u);
    EXPECT_FALSE(IsContiguousMask(Addr(255, 0, 255, 0)));
    // Counting stops at the first zero bit, so a mask with gaps still has a length. Call
    // IsContiguousMask to tell the two kinds apart.
    EXPECT_EQ(MaskPrefixLength(Addr(255, 0, 255, 0)), 8u);
    // The zero mask is not contiguous, although its prefix length is a valid 0.
    EXPECT_FALSE(IsContiguousMask(0));
    EXPECT_FALSE(IsContiguousMask(Addr(0, 0, 0, 255)));
    for (u32 len = 0; len <= 32; ++len) {
        u32 mask = PrefixLengthToMask(len);
        // Shifting a 32-bit value by 32 is undefined, so length 0 is handled apart. For 20 the
        // shift gives 0xFFFFF000, which htonl puts into the stored byte order.
        u32 host = len == 0 ? 0 : ~0u << (32 - len);
        EXPECT_EQ(mask, htonl(host)) << len;
        EXPECT_EQ(MaskPrefixLength(mask), len) << len;
        EXPECT_EQ(IsContiguousMask(mask), len == 0 ? FALSE : TRUE) << len;
    }
    EXPECT_EQ(PrefixLengthToMask(40), 0xFFFFFFFFu);
}

TEST(MailPathTest, ParsesAndLowerCases) {
    MailPath path;
    const char* text = " <John.Doe%EXAMPLE.COM> SIZE=10";
    const char* end = nullptr;
    // '%' is accepted in place of '@' and stored as '@'. The cursor ends at 23, just behind the
    // '>', where the parameters begin.
    ASSERT_TRUE(path.Parse(text, FALSE, &end));
    EXPECT_STREQ(path.localPart, "john.doe");
    EXPECT_STREQ(path.domain, "example.com");
    EXPECT_STREQ(path.address, "john.doe@example.com");
    EXPECT_EQ(path.valid, 1);
    EXPECT_EQ(end, text + 23);

    // The brackets are optional, and quotes protect a space or '>' in the local part. A second
    // separator, whether '@' or '%', refuses the path.
    struct {
        const char* in;
        const char* address; // null: refused
    } cases[] = {
        {"a@B.c", "a@b.c"},
        {"\"X Y>\"@d.e>", "\"x y>\"@d.e"},
        {"<a@b.c> rest", "a@b.c"},
        {"\t<A%B>", "a@b"},
        {"<a b@c.d>", nullptr},
        {"<a>@c.d", nullptr},
        {"<@c.d>", nullptr},
        {"<a@>", nullptr},
        {"<a@b@c>", nullptr},
        {"<a@b%c>", nullptr},
        {"<a>", nullptr},
        {"\"a@b.c", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        // One path object serves all rows, so the first refused row follows an accepted one and
        // shows that a refusal clears the earlier result. The texts become empty strings, not
        // null. Allowing an empty path with TRUE covers "<>" but not empty input.
        BOOL ok = path.Parse(c.in, TRUE, nullptr);
        if (!c.address) {
            EXPECT_FALSE(ok) << c.in;
            EXPECT_EQ(path.valid, 0) << c.in;
            EXPECT_STREQ(path.address, "") << c.in;
            EXPECT_STREQ(path.localPart, "") << c.in;
            EXPECT_STREQ(path.domain, "") << c.in;
        } else {
            EXPECT_TRUE(ok) << c.in;
            EXPECT_STREQ(path.address, c.address) << c.in;
        }
    }
}

TEST(MailPathTest, EmptyPathAndLengthLimit) {
    MailPath path;
    const char* end = nullptr;
    EXPECT_FALSE(path.Parse("<>", FALSE, &end));
    EXPECT_EQ(path.valid, 0);
    const char* text = " <> x";
    ASSERT_TRUE(path.Parse(text, TRUE, &end));
    EXPECT_EQ(path.valid, 1);
    EXPECT_STREQ(path.address, "");
    EXPECT_EQ(end, text + 3);

    // 253 characters pass, 254 do not.
    std::string local(200, 'l');
    // The limit applies to the address without its brackets: 200 + 1 for the '@' + 52 = 253.
    std::string ok = "<" + local + "@" + std::string(52, 'd') + ">";
    std::string tooLong = "<" + local + "@" + std::string(53, 'd') + ">";
    EXPECT_TRUE(path.Parse(ok.c_str(), FALSE, nullptr));
    EXPECT_EQ(strlen(path.address), 253u);
    EXPECT_FALSE(path.Parse(tooLong.c_str(), FALSE, nullptr));
}

TEST(MailPathTest, ReusesItsBufferAndGrowsIt) {
    MailPath path;
    ASSERT_TRUE(path.Parse("<long.name@example.com>", FALSE, nullptr));
    // A shorter path is written into the same buffer, so text pointers taken from an earlier parse
    // do not keep their contents.
    char* first = path.buffer;
    u64 capacity = path.capacity;
    ASSERT_TRUE(path.Parse("<a@b.c>", FALSE, nullptr));
    EXPECT_EQ(path.buffer, first);
    EXPECT_EQ(path.capacity, capacity);
    EXPECT_STREQ(path.address, "a@b.c");
    // This address has 112 characters, more than the first buffer is expected to hold.
    std::string big = "<" + std::string(100, 'x') + "@example.com>";
    ASSERT_TRUE(path.Parse(big.c_str(), FALSE, nullptr));
    EXPECT_GT(path.capacity, capacity);
    EXPECT_STREQ(path.domain, "example.com");
}

TEST(MailPathTest, ParseMailFromReadsTheDeclaredSize) {
    struct {
        const char* in;
        bool ok;
        u64 size;
    } cases[] = {
        {"<a@b.c> SIZE=1000", true, 1000},
        {"<a@b.c> BODY=8BITMIME size=42", true, 42},
        {"<>  SIZE=7", true, 7},
        {"<a@b.c>", true, 0},
        {"<a@b.c> SIZE=12x", true, 0},
        {"<a@b.c> SIZE=-5", true, 0},
        {"<a@b.c> SIZE=", true, 0},
        {"<a@b.c> SIZE=99999999999999999999999", true, UINT64_MAX},
        {"<a@b.c> XSIZE=5", true, 0},
        {"<a b.c> SIZE=5", false, 0},
    };
    for (const auto& c : cases) {
        MailPath path;
        // The preset 99 shows that declaredSize is set on each call, even a refused one. A missing
        // or malformed size gives 0, so "12x" is not read as 12, and a number too large for 64
        // bits becomes UINT64_MAX instead of wrapping to a small one.
        path.declaredSize = 99;
        EXPECT_EQ(path.ParseMailFrom(c.in), c.ok ? TRUE : FALSE) << c.in;
        EXPECT_EQ(path.declaredSize, c.size) << c.in;
    }
}

TEST(MailPathTest, AssignCopiesOrSharesTheBuffer) {
    MailPath copy;
    {
        MailPath source;
        ASSERT_TRUE(source.Parse("<User@Example.com>", FALSE, nullptr));
        source.declaredSize = 5;
        // Assign leaves declaredSize alone: the copy keeps its 9 and does not take the source's 5.
        copy.declaredSize = 9;
        copy.Assign(source);
        EXPECT_NE(copy.buffer, source.buffer);
        EXPECT_NE(copy.capacity, 0u);
    }
    // The source is gone; the copy owns its own text.
    EXPECT_STREQ(copy.address, "user@example.com");
    EXPECT_STREQ(copy.localPart, "user");
    EXPECT_STREQ(copy.domain, "example.com");
    EXPECT_EQ(copy.valid, 1);
    EXPECT_EQ(copy.declaredSize, 9u);

    // A buffer the other path does not own is shared, not copied.
    static char external[] = "a\0a@b.c";
    MailPath borrowed;
    borrowed.buffer = external;
    borrowed.length = sizeof external;
    borrowed.localPart = external;
    borrowed.address = external + 2;
    borrowed.domain = external + 4;
    borrowed.valid = 1;
    copy.Assign(borrowed);
    EXPECT_EQ(copy.buffer, external);
    EXPECT_EQ(copy.capacity, 0u);
    EXPECT_STREQ(copy.domain, "b.c");
    borrowed.buffer = nullptr;

    // An empty path gives empty texts.
    MailPath empty;
    ASSERT_TRUE(empty.Parse("<>", TRUE, nullptr));
    // Gives copy some text again, so that the empty strings below can only come from Assign.
    ASSERT_TRUE(copy.Parse("<x@y.z>", FALSE, nullptr));
    copy.Assign(empty);
    EXPECT_STREQ(copy.address, "");
    EXPECT_STREQ(copy.localPart, "");
    EXPECT_EQ(copy.valid, 1);
    // Assigning a path to itself must not lose its state.
    copy.Assign(copy);
    EXPECT_EQ(copy.valid, 1);
}
