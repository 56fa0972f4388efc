// HTTP dates, dotted dates and FTP listing dates, cross-checked against
// python3's email.utils and time modules where it is present.

#include "net/httpproto/HttpDate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>

#include "support/CommandOutput.h"

namespace {

std::string HttpDateStr(const FString& s) { return std::string(reinterpret_cast<const char*>(s.Data()), s.Length()); }

i64 HttpDateParse(const std::string& text) {
    FString s;
    s.Assign(text.data(), static_cast<u32>(text.size()));
    return ParseHttpDate(s);
}

// Sets TZ for one test and restores it after.
class ScopedTz {
public:
    explicit ScopedTz(const char* tz) {
        const char* old = getenv("TZ");
        if (old) m_old = old, m_had = true;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTz() {
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string m_old;
    bool m_had = false;
};

TEST(HttpDate, ThreeFormsOfOneInstant) {
    struct Case {
        const char* text;
        i64 time;
    };
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599},
        {"Monday, 07-Mar-33 01:02:03 GMT", 1993770123},  // two-digit year below 70: 20xx
        {"Sun, 06 Nov 1994 08:49:37", 0},                // no " GMT"
        {"Sun, 06 nov 1994 08:49:37 GMT", 0},            // month names are case-sensitive
        {"Sun, 06 Nox 1994 08:49:37 GMT", 0},
        {"Sun, 31 Feb 1994 08:49:37 GMT", 0},
        {"Sun, 06 Nov 1994 28:49:37 GMT", 0},
        {"Sun, 06 Nov 1994 08:4", 0},
        {"Sun Nov", 0},
        {"", 0},
        {"Sunday, 06-Nov-94", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(HttpDateParse(c.text), c.time) << c.text;
}

TEST(HttpDate, ParsingDoesNotDependOnLocalZone) {
    // A summer and a winter date in a zone with daylight saving time: both
    // must give the same UTC seconds as in UTC itself.
    ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
    RefreshUtcOffset();
    EXPECT_EQ(HttpDateParse("Mon, 15 Jul 2024 12:00:00 GMT"), 1721044800);
    EXPECT_EQ(HttpDateParse("Wed, 15 Jan 2025 12:00:00 GMT"), 1736942400);
}

TEST(HttpDate, FormatAgreesWithPython) {
    const i64 times[] = {0, 784111777, 951782400, 1709632800, 2147483647, 4102444800};
    std::ostringstream cmd;
    cmd << "python3 -c 'import email.utils,sys\nfor t in sys.argv[1:]: print(email.utils.formatdate(int(t), usegmt=True))'";
    for (i64 t : times) cmd << " " << t;
    std::string out;
    if (RunCommandOutput(cmd.str() + " 2>/dev/null", &out) != 0) GTEST_SKIP() << "python3 is not available";
    std::istringstream lines(out);
    for (i64 t : times) {
        std::string want;
        std::getline(lines, want);
        FString got;
        FormatHttpDate(t, got);
        EXPECT_EQ(HttpDateStr(got), want) << t;
        EXPECT_EQ(HttpDateParse(HttpDateStr(got)), t) << want;
    }
}

TEST(HttpDate, DottedDateTimeIsLocal) {
    ScopedTz tz("UTC0");
    struct Case {
        const char* text;
        i64 time;
    };
    const Case cases[] = {
        {"05.03.2024 10:00:00", 1709632800},
        {"05.03.2024", 1709596800},
        {"05.03", 0},
        {"05.03.2024 10:00", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        FString s;
        s.AssignCStr(c.text);
        EXPECT_EQ(ParseDottedDateTime(s), c.time) << c.text;
    }
}

TEST(HttpDate, ListingDateColumn) {
    const i64 now = 1718452800;  // Sat, 15 Jun 2024 12:00:00 GMT
    struct Case {
        i64 time;
        const char* text;
    };
    const Case cases[] = {
        {1718451000, "Jun 15 11:30"},   // today
        {1704153600, "Jan  2 00:00"},   // earlier this year
        {1701388800, "Dec  1  2023"},   // last year, month after June
        {1688169600, "Jul  1  2023"},   // last year, month after June too
        {1685577600, "Jun  1 00:00"},   // last year, same month
        {1609459200, "Jan  1  2021"},   // two years back
    };
    for (const Case& c : cases) {
        FString out;
        FormatListingDate(c.time, out, now);
        EXPECT_EQ(HttpDateStr(out), c.text) << c.time;
    }
}

}  // namespace
