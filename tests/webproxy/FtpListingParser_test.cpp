// FTP listing lines in the Unix and DOS forms.

#include "service/upstream/FtpListingParser.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

// Feeds single directory-listing lines to ParseFtpDirectoryEntry and compares the return code and
// the filled record with a table of expected values. Dos pads its parts into the fixed columns of
// the DOS form, Utc gives the expected times, and a second test pins the record's size for an
// overlong name. The parser gets this fixed time as its "now", so lines that carry no year give
// the same result on whatever day the tests run.
const i64 kNow = 1718452800;  // Sat, 15 Jun 2024 12:00:00 GMT

// The C library's own UTC conversion, for the expected times.
i64 Utc(int year, int month, int day, int hour = 0, int minute = 0) {
    struct tm t = {};
    // struct tm counts years from 1900 and months from 0, so June 2024 is stored as 124 and 5.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    // timegm reads the fields as UTC, so the machine's time zone does not shift the expected
    // values.
    return static_cast<i64>(timegm(&t));
}

// A DOS line: the 17-character date column, the size column right-aligned
// to end before column 39 (or "<DIR>" at column 25), the name at column 40.
std::string Dos(const std::string& date, const std::string& sizeOrDir, const std::string& name) {
    std::string line = date;
    line.resize(17, ' ');
    if (sizeOrDir == "<DIR>") {
        line.resize(24, ' ');
        line += sizeOrDir;
    } else {
        // Padding to 38 minus the text's length makes the size end at column 38: "123456" starts
        // after 32 characters. A size longer than 21 characters would cut into the date.
        line.resize(38 - sizeOrDir.size(), ' ');
        line += sizeOrDir;
    }
    line.resize(39, ' ');
    return line + name;
}

// An rc of 1 with an empty name stands for a line that is accepted but yields no entry, such as
// "total 42"; type, size and time are then not compared.
struct Case {
    std::string line;
    int rc;
    u32 type;
    u32 size;
    i64 time;
    std::string name;
};

TEST(FtpListingParser, UnixAndDosLines) {
    const std::string longName(600, 'n');
    // A date without a year takes kNow's year unless its month is later than June: DEC 24 becomes
    // 2023. A size beyond 32 bits is held at 0xFFFFFFFF.
    const Case cases[] = {
        {"-rw-r--r--   1 owner group        123 Jan  5 12:34 my file.txt", 1, kFtpFile, 123, Utc(2024, 1, 5, 12, 34),
         "my file.txt"},
        {"lrwxrwxrwx   1 owner group         11 Jan  5  2020 link -> target", 1, kFtpLink, 11, Utc(2020, 1, 5),
         "link"},
        {"lrwxrwxrwx   1 owner group         11 Jan  5  2020 a -> b -> c", 1, kFtpLink, 11, Utc(2020, 1, 5), "a -> b"},
        {"drwxr-xr-x   2 owner       4096 Mar  3 10:00 dir", 1, kFtpDirectory, 4096, Utc(2024, 3, 3, 10, 0), "dir"},
        {"-rw-r--r-- 1 owner 77 12 7 2021 f", 1, kFtpFile, 77, Utc(2021, 1, 7), "f"},  // no month: January
        {"-rw-r--r-- 1 o g 1 DEC 24 10:00 x", 1, kFtpFile, 1, Utc(2023, 12, 24, 10, 0), "x"},  // later month: last year
        {"-rw-r--r-- 1 o g 1 Jun 15 10:00  trailing  ", 1, kFtpFile, 1, Utc(2024, 6, 15, 10, 0), "trailing"},
        {"-rw-r--r-- 1 o g 99999999999 Jun 15 10:00 huge", 1, kFtpFile, 0xFFFFFFFFu, Utc(2024, 6, 15, 10, 0), "huge"},
        {"-rw-r--r-- 1 o g 5 Jun 15 10:00 " + longName, 1, kFtpFile, 5, Utc(2024, 6, 15, 10, 0), longName.substr(0, 512)},
        {Dos("01-31-99  12:34PM", "<DIR>", "sub"), 1, kFtpDirectory, 0, Utc(1999, 1, 31, 12, 34), "sub"},
        {Dos("03-15-05  12:05AM", "123456", "file.txt"), 1, kFtpFile, 123456, Utc(2005, 3, 15, 0, 5), "file.txt"},
        {Dos("03-15-05  01:05pm", "7", "p m"), 1, kFtpFile, 7, Utc(2005, 3, 15, 13, 5), "p m"},
        {Dos("03-15-70  23:05", "1,234", "old"), 1, kFtpFile, 1234, Utc(1970, 3, 15, 23, 5), "old"},
        {"total 42", 1, 0, 0, 0, ""},
        {"TOTAL 0", 1, 0, 0, 0, ""},
        // Unparsable.
        {Dos("03-15-05  13:05PM", "1", "f"), 0, 0, 0, 0, ""},
        {Dos("03-15-05  01:05XM", "1", "f"), 0, 0, 0, 0, ""},
        {Dos("13-15-05  01:05AM", "1", "f"), 0, 0, 0, 0, ""},
        {Dos("03-32-05  01:05AM", "1", "f"), 0, 0, 0, 0, ""},
        {Dos("03-15-05  01:60AM", "1", "f"), 0, 0, 0, 0, ""},
        {Dos("03-15-05  01:05AM", "1", ""), 0, 0, 0, 0, ""},
        {"Directory of C:\\", 0, 0, 0, 0, ""},
        {"?rw-r--r-- 1 o g 1 Jan 1 10:00 x", 0, 0, 0, 0, ""},
        {"drwxr-xr-x 2 o g 0 Jan 1 10:00", 0, 0, 0, 0, ""},
        {"drwxr-xr-x 2 o", 0, 0, 0, 0, ""},
        {"-rw-r--r-- 1 o g 1 Feb 30 10:00 x", 0, 0, 0, 0, ""},
        {"", 0, 0, 0, 0, ""},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case& c = cases[i];
        FtpDirEntry e;
        // The fill pattern makes a field the parser leaves unwritten differ from the expected
        // value, including the zero Esize.
        memset(&e, 0xAB, sizeof e);
        int rc = ParseFtpDirectoryEntry(&e, c.line.data(), static_cast<u32>(c.line.size()), kNow, nullptr);
        ASSERT_EQ(rc, c.rc) << "case " << i << ": " << c.line;
        if (rc == 0 || c.name.empty()) {
            EXPECT_EQ(e.Esize, 0u) << "case " << i;
            continue;
        }
        // Esize is 23 plus the name's length, so "my file.txt" with 11 characters gives 34.
        EXPECT_EQ(e.Esize, 23 + c.name.size()) << "case " << i;
        EXPECT_EQ(e.type, c.type) << "case " << i;
        EXPECT_EQ(e.size, c.size) << "case " << i;
        EXPECT_EQ(e.time, c.time) << "case " << i;
        EXPECT_EQ(std::string(e.name, e.Esize - 23), c.name) << "case " << i;
    }
}

TEST(FtpListingParser, LongNameFillsTheRecordExactly) {
    // One character over the 512 that are kept: 23 + 512 gives 535, one byte less than the whole
    // struct.
    const std::string line = "-rw-r--r-- 1 o g 5 Jun 15 10:00 " + std::string(513, 'x');
    FtpDirEntry e;
    ASSERT_EQ(ParseFtpDirectoryEntry(&e, line.data(), static_cast<u32>(line.size()), kNow, nullptr), 1);
    EXPECT_EQ(e.Esize, 535u);
    EXPECT_EQ(sizeof e, 536u);
}

}  // namespace
