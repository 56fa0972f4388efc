// ASN.1 integers, strings and times turned into the system's values.

#include "net/tls/Asn1Values.h"

#include <time.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// The length is passed explicitly, so inner zeros and empty contents survive; a length of -1 would
// make the library stop at the first zero. The library copies the bytes, and the caller releases
// the result with ASN1_STRING_free.
ASN1_STRING* Make(int type, const std::string& bytes) {
    ASN1_STRING* s = ASN1_STRING_type_new(type);
    ASN1_STRING_set(s, bytes.data(), static_cast<int>(bytes.size()));
    return s;
}

// timegm reads the fields as UTC, whatever the machine's time zone. 11644473600 is the number of
// seconds from 1601 to 1970, and a FILETIME counts 100 ns steps. Dates before 1970 work through
// unsigned wraparound: 1950-01-01 is -631152000, and adding the offset gives 11013321600 seconds.
u64 FileTimeOf(int year, int month, int day, int hour, int minute, int second) {
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return (static_cast<u64>(timegm(&t)) + 11644473600ull) * 10000000ull;
}

// The sign comes from the string's type, while the bytes hold the magnitude: 01 00 is 256 and
// becomes -256 under the negative type.
TEST(Asn1Values, IntegerValueBySignAndType) {
    struct Case {
        int type;
        std::string bytes;
        bool ok;
        i32 value;
    } cases[] = {
        {V_ASN1_INTEGER, std::string("\x12\x34", 2), true, 0x1234},
        {V_ASN1_NEG_INTEGER, std::string("\x01\x00", 2), true, -256},
        {V_ASN1_ENUMERATED, std::string("\x07", 1), true, 7},
        {V_ASN1_NEG_ENUMERATED, std::string("\x07", 1), true, -7},
        {V_ASN1_INTEGER, std::string("\x7f\xff\xff\xff", 4), true, 0x7fffffff},
        {V_ASN1_INTEGER, std::string("\x01\x02\x03\x04\x05", 5), true, 0x02030405},  // low 32 bits
        {V_ASN1_INTEGER, "", true, 0},
        {V_ASN1_OCTET_STRING, std::string("\x01", 1), false, 0},
    };
    for (const Case& c : cases) {
        ASN1_STRING* s = Make(c.type, c.bytes);
        // No case expects -99, so a call that reports success without writing the value is caught.
        i32 value = -99;
        EXPECT_EQ(Asn1IntegerValue(s, &value), c.ok) << c.type;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.type;
        }
        ASN1_STRING_free(s);
    }
    i32 value = 0;
    EXPECT_FALSE(Asn1IntegerValue(nullptr, &value));

    // The library's own encoding of a negative number.
    ASN1_INTEGER* negative = ASN1_INTEGER_new();
    // The library picks the negative type itself and stores the magnitude 01 E2 40, which is
    // 123456.
    ASSERT_EQ(ASN1_INTEGER_set(negative, -123456), 1);
    ASSERT_TRUE(Asn1IntegerValue(negative, &value));
    EXPECT_EQ(value, -123456);
    ASN1_INTEGER_free(negative);
}

TEST(Asn1Values, StringTextIsZeroTerminatedAndKeepsInnerZeros) {
    ASN1_STRING* s = Make(V_ASN1_IA5STRING, std::string("ab\0c", 4));
    // Two bytes are too few for the result, four content bytes plus a terminator, so the call has
    // to replace or enlarge the caller's malloc block. The failed call on null must leave the
    // pointer and its text as they were.
    char* text = static_cast<char*>(malloc(2));
    ASSERT_TRUE(Asn1StringText(s, &text));
    EXPECT_EQ(std::string(text, 5), std::string("ab\0c\0", 5));
    ASN1_STRING_free(s);
    EXPECT_FALSE(Asn1StringText(nullptr, &text));
    EXPECT_EQ(text[0], 'a');
    free(text);
}

TEST(Asn1Values, TimesToFileTimes) {
    // Two-digit years turn at 50: 49 is 2049 and 50 is 1950. Minutes are required, but seconds and
    // the final Z are not.
    struct Case {
        int type;
        const char* text;
        bool ok;
        int year, month, day, hour, minute, second;
    } cases[] = {
        {V_ASN1_UTCTIME, "491231235959Z", true, 2049, 12, 31, 23, 59, 59},
        {V_ASN1_UTCTIME, "500101000000Z", true, 1950, 1, 1, 0, 0, 0},
        {V_ASN1_UTCTIME, "2602281530Z", true, 2026, 2, 28, 15, 30, 0},  // no seconds
        {V_ASN1_GENERALIZEDTIME, "20991231120000Z", true, 2099, 12, 31, 12, 0, 0},
        {V_ASN1_GENERALIZEDTIME, "2601020304Z", false, 0, 0, 0, 0, 0, 0},  // too short for four-digit years
        {V_ASN1_GENERALIZEDTIME, "203001020304", true, 2030, 1, 2, 3, 4, 0},
        {V_ASN1_UTCTIME, "261301000000Z", false, 0, 0, 0, 0, 0, 0},   // month 13
        {V_ASN1_UTCTIME, "260100000000Z", false, 0, 0, 0, 0, 0, 0},   // month 0
        {V_ASN1_UTCTIME, "260132000000Z", false, 0, 0, 0, 0, 0, 0},   // day 32
        {V_ASN1_UTCTIME, "26010100000Z", true, 2026, 1, 1, 0, 0, 0},  // seconds not digits: none
        {V_ASN1_UTCTIME, "26a1010000Z", false, 0, 0, 0, 0, 0, 0},
        {V_ASN1_UTCTIME, "2601010000", true, 2026, 1, 1, 0, 0, 0},
        {V_ASN1_UTCTIME, "26010100", false, 0, 0, 0, 0, 0, 0},
        {V_ASN1_OCTET_STRING, "260101000000Z", false, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        ASN1_STRING* s = Make(c.type, c.text);
        // Starts nonzero, so a successful conversion must have written both halves to match.
        FILETIME ft{1, 1};
        EXPECT_EQ(Asn1TimeToFileTime(s, &ft), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(FileTimeToU64(ft), FileTimeOf(c.year, c.month, c.day, c.hour, c.minute, c.second)) << c.text;
        }
        ASN1_STRING_free(s);
    }
}

}  // namespace
