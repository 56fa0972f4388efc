/*
 * Reads mail dates into UTC time records and writes time records as date lines. ParseRfc822Date
 * and ParseDateString differ in where they start; both leave the work to ParseAt, which walks a
 * cursor over day, month, year, time and zone, turns the fields into a FILETIME count and shifts
 * that by the zone to reach UTC. ParseBoundedNumber moves the cursor only on success, and ParseAt
 * relies on this to try a second year form. FormatRfc822Date goes the other way, and
 * NormalizeLocalSystemTime works apart from them through the C library.
 */
#include "core/text/MailDate.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "core/text/MyPrintf.h"
#include "core/winport/ThreadClock.h"
#include "core/winport/TimeRecords.h"

namespace {

// A FILETIME counts steps of 100 ns: 60 seconds of 10,000,000 each.
constexpr u64 kTicksPerMinute = 600000000ull;

// Full name, then the three-letter form: entry i is month i / 2 + 1. The
// full name comes first so that "March" is not read as "Mar" and "ch".
const char* const kMonthNames[24] = {
    "January", "Jan", "February", "Feb", "March",     "Mar", "April",   "Apr",
    "May",     "May", "June",     "Jun", "July",      "Jul", "August",  "Aug",
    "September", "Sep", "October", "Oct", "November", "Nov", "December", "Dec"};

const char* const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// minutes is the distance from UTC, negative to the west; ParseAt subtracts it.
struct ZoneName {
    const char* name;
    i32 minutes;
};

// Tried in this order.
const ZoneName kZoneNames[] = {
    {"GMT", 0},    {"NST", -150}, {"ADT", -180}, {"AST", -240}, {"EDT", -240}, {"EST", -300},
    {"CDT", -300}, {"CST", -360}, {"MDT", -360}, {"MST", -420}, {"PDT", -420}, {"PST", -480},
    {"YDT", -480}, {"YST", -540}, {"HDT", -540}, {"HST", -600}, {"BDT", -600}, {"BST", -660},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// True when the text starts with the first n characters of word, compared
// without regard to case. Stops at the text's end.
bool StartsWithNoCase(const char* text, const char* word, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (text[i] == 0 || Lower(text[i]) != Lower(word[i]))
            return false;
    }
    return true;
}

const char* Skip(const char* p, const char* set) {
    // The test of *p is needed: strchr also finds the terminating 0 of set, and the loop would run
    // past the end of the text.
    while (*p && strchr(set, *p))
        ++p;
    return p;
}

// Military single-letter zones (RFC 822's signs): A-I are -1 to -9 hours,
// K-M -10 to -12, N-Y +1 to +12. J, Z and anything else give 0.
i32 SingleLetterZoneMinutes(char c) {
    if (c >= 'A' && c <= 'I')
        return -60 * (c - 'A' + 1);
    // J is left out of the series, so K goes on with 10: K is -600 and M is -720.
    if (c >= 'K' && c <= 'M')
        return -60 * (c - 'K' + 10);
    if (c >= 'N' && c <= 'Y')
        return 60 * (c - 'N' + 1);
    return 0;
}

// Gives 0 for a zone it cannot use, so the date is then taken as UTC instead of failing: "+0530"
// is 5 * 60 + 30 = 330, "+1500" is 0.
i32 ReadZoneMinutes(const char* p) {
    if ((*p == '+' || *p == '-') && IsDigit(p[1])) {
        i32 sign = *p == '-' ? -1 : 1;
        const char* q = p + 1;
        u32 hours, minutes;
        // Zones in use reach from -1200 to +1400.
        if (!ParseBoundedNumber(&q, &hours, 2, 0, 14) || !ParseBoundedNumber(&q, &minutes, 2, 0, 60) ||
            hours * 60 + minutes > 14 * 60)
            return 0;
        return sign * static_cast<i32>(hours * 60 + minutes);
    }
    if (*p == '-')
        ++p;
    for (const ZoneName& z : kZoneNames) {
        if (StartsWithNoCase(p, z.name, 3))
            return z.minutes;
    }
    // The letter must stand alone; otherwise "CET", which the table lacks, would be read as the
    // single letter C.
    if (IsLetter(p[0]) && (p[1] == 0 || p[1] == ' ' || p[1] == '\t'))
        return SingleLetterZoneMinutes(p[0]);
    return 0;
}

// For "Mon, 3 Mar 2003 10:15:00 +0200" the weekday is skipped without a check, the fields give
// 10:15, the zone 120 minutes, and the result is 08:15 UTC.
bool ParseAt(const char* p, SYSTEMTIME* out) {
    while (*p && (*p == ' ' || *p == ',' || *p == '\t' || IsLetter(*p)))
        ++p;
    u32 day, month = 0, year, hour, minute, second;
    if (!ParseBoundedNumber(&p, &day, 2, 1, 31))
        return false;
    p = Skip(p, " \t-");
    for (int i = 0; i < 24; ++i) {
        size_t n = strlen(kMonthNames[i]);
        if (StartsWithNoCase(p, kMonthNames[i], n)) {
            month = static_cast<u32>(i / 2 + 1);
            p += n;
            break;
        }
    }
    if (month == 0)
        return false;
    p = Skip(p, " \t-");
    size_t digits = 0;
    while (digits < 4 && IsDigit(p[digits]))
        ++digits;
    if (digits == 3) {
        // RFC 2822 4.3: a three-digit year counts from 1900 ("103" is 2003).
        ParseBoundedNumber(&p, &year, 3, 0, 999);
        year += 1900;
    } else if (!ParseBoundedNumber(&p, &year, 4, 1000, 9999)) {
        // The failed four-digit try left the cursor in place. "03" becomes 2003 and "98" becomes
        // 1998.
        if (!ParseBoundedNumber(&p, &year, 2, 0, 99))
            return false;
        year += year < 10 ? 2000 : 1900;
    }
    p = Skip(p, " \t");
    if (!ParseBoundedNumber(&p, &hour, 2, 0, 24))
        return false;
    p = Skip(p, " \t:");
    if (!ParseBoundedNumber(&p, &minute, 2, 0, 59))
        return false;
    p = Skip(p, " \t:");
    // Seconds above 59 still count (and carry into the minute), but the
    // cursor stays in front of them; absent seconds read as 0.
    ParseBoundedNumber(&p, &second, 2, 0, 59);
    p = Skip(p, " \t:");
    i32 zone = ReadZoneMinutes(p);

    SYSTEMTIME fields{};
    fields.wYear = static_cast<u16>(year);
    fields.wMonth = static_cast<u16>(month);
    fields.wDay = static_cast<u16>(day);
    fields.wHour = static_cast<u16>(hour);
    fields.wMinute = static_cast<u16>(minute);
    fields.wSecond = static_cast<u16>(second);
    FILETIME ft;
    if (!SystemTimeToFileTime(&fields, &ft))
        return false;
    u64 v = FileTimeToU64(ft);
    // Ticks are unsigned, so each sign gets its own branch and the subtraction is checked first.
    // "-0500" adds 300 minutes.
    if (zone > 0) {
        u64 shift = static_cast<u64>(zone) * kTicksPerMinute;
        if (v < shift) // before 1601 in UTC
            return false;
        v -= shift;
    } else {
        v += static_cast<u64>(-zone) * kTicksPerMinute;
    }
    ft = U64ToFileTime(v);
    return FileTimeToSystemTime(&ft, out) != FALSE;
}

} // namespace

// *value is stored even on FALSE, which gives ParseAt its 0 for absent seconds. Digits beyond
// maxDigits stay unread: "123" with a limit of 2 gives 12 and leaves "3".
BOOL ParseBoundedNumber(const char** cursor, u32* value, u32 maxDigits, u32 min, u32 max) {
    const char* p = *cursor;
    u32 v = 0;
    u32 n = 0;
    while (n < maxDigits && IsDigit(*p)) {
        if (v < 100000000) // saturate rather than wrap
            v = v * 10 + static_cast<u32>(*p - '0');
        ++p;
        ++n;
    }
    *value = v;
    if (n == 0 || v < min || v > max)
        return FALSE;
    *cursor = p;
    return TRUE;
}

BOOL ParseRfc822Date(const char* text, SYSTEMTIME* out) {
    SYSTEMTIME st;
    if (ParseAt(text, &st)) {
        *out = st;
        return TRUE;
    }
    memset(out, 0, sizeof(*out));
    return FALSE;
}

BOOL ParseDateString(const char* text, SYSTEMTIME* out) {
    memset(out, 0, sizeof(*out));
    for (const char* p = text; *p; ++p) {
        // Only where a number begins: the last digits of a bad day ("32")
        // are no day of their own.
        if (IsDigit(*p) && (p == text || !IsDigit(p[-1])) && ParseAt(p, out))
            return TRUE;
    }
    memset(out, 0, sizeof(*out));
    return FALSE;
}

// out must have room for 64 bytes, as no size is passed. With st given, local tells how to read
// it; without st it also picks the clock. The weekday is taken from the record as it is, not
// worked out from the date.
char* FormatRfc822Date(char* out, const SYSTEMTIME* st, BOOL local) {
    const size_t size = 64;
    SYSTEMTIME t;
    if (st)
        t = *st;
    else if (local)
        GetLocalTime(&t);
    else
        GetSystemTime(&t);
    if (t.wDayOfWeek > 6 || t.wMonth < 1 || t.wMonth > 12) {
        MySnprintf(out, size, "TIME ERROR");
        return out;
    }
    const char* dayName = kDayNames[t.wDayOfWeek];
    // The short forms stand at the odd places: month 3 gives index 5, "Mar".
    const char* monthName = kMonthNames[(t.wMonth - 1) * 2 + 1];
    if (!local) {
        MySnprintf(out, size, "%s, %u %s %u %.2u:%.2u:%.2u GMT", dayName, t.wDay, monthName, t.wYear,
                 t.wHour, t.wMinute, t.wSecond);
        return out;
    }
    FILETIME localFt, utcFt;
    if (!SystemTimeToFileTime(&t, &localFt) || !LocalFileTimeToFileTime(&localFt, &utcFt)) {
        MySnprintf(out, size, "TIME ERROR");
        return out;
    }
    int n = MySnprintf(out, size, "%s, %d %s %d %.2d:%.2d:%.2d ", dayName, t.wDay, monthName, t.wYear,
                     t.wHour, t.wMinute, t.wSecond);
    i64 diff = static_cast<i64>(FileTimeToU64(localFt) / kTicksPerMinute) -
               static_cast<i64>(FileTimeToU64(utcFt) / kTicksPerMinute);
    if (diff == 0) {
        MySnprintf(out + n, size - static_cast<size_t>(n), "GMT");
    } else {
        char sign = diff > 0 ? '+' : '-';
        // The sign is split off so that / and % work on a positive number: -210 gives 3 and 30,
        // printed as "-0330".
        i64 a = diff > 0 ? diff : -diff;
        MySnprintf(out + n, size - static_cast<size_t>(n), "%c%.2d%.2d", sign, static_cast<int>(a / 60),
                 static_cast<int>(a % 60));
    }
    return out;
}

BOOL NormalizeLocalSystemTime(SYSTEMTIME* st) {
    struct tm tm;
    SystemTimeToTm(st, &tm);
    // mktime returns -1 both on failure and for the last second before 1970 (UTC); errno, cleared
    // here, tells them apart.
    errno = 0;
    // mktime carries fields beyond their range into the next ones, so 32 January becomes 1
    // February; localtime_s then breaks the result up again.
    time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1) && errno != 0)
        return FALSE;
    struct tm norm;
    if (localtime_s(&norm, &t) != 0)
        return FALSE;
    TmToSystemTime(&norm, st);
    return TRUE;
}
