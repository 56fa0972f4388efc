// HTTP dates, the cached UTC offset, dotted dates and FTP listing dates.

#include "net/httpproto/HttpDate.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/winport/Calendar.h"
#include "core/winport/ThreadClock.h"
#include "core/winport/TimeRecords.h"

namespace {

// Indexed from 0, as tm_mon is; the month numbers passed between the functions here run from 1,
// hence the +1 and -1 around this table.
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Written by whichever thread refreshes first; relaxed atomics keep the
// unlocked reads and writes well-defined.
i32 g_utcOffset = 0;
u32 g_utcOffsetTick = 0;
// Tells "never stored" from a stored tick of 0, so the first call refreshes whatever the clock
// shows.
bool g_utcOffsetSet = false;

// Reads exactly count digits at text[pos]; false when the text is too short
// or one of them is no digit.
bool Digits(const FString& text, u32 pos, u32 count, u32* value) {
    // The sum is taken in 64 bits, so that a position near 2^32 cannot wrap round and pass the
    // check.
    if (u64{pos} + count > text.Length()) return false;
    u32 v = 0;
    for (u32 i = 0; i < count; ++i) {
        u8 c = text.Data()[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    *value = v;
    return true;
}

// "HH:MM:SS" at pos.
bool ClockAt(const FString& text, u32 pos, u32* h, u32* m, u32* s) {
    // The length test must stay first: it covers both colon reads and all three numbers.
    if (u64{pos} + 8 > text.Length() || text.Data()[pos + 2] != ':' || text.Data()[pos + 5] != ':') return false;
    return Digits(text, pos, 2, h) && Digits(text, pos + 3, 2, m) && Digits(text, pos + 6, 2, s);
}

// Checks the length here because MonthFromName gets a bare pointer and cannot see where the text
// ends. A text that is too short gives 0, the same as an unknown name.
u32 MonthAt(const FString& text, u32 pos) {
    if (u64{pos} + 3 > text.Length()) return 0;
    return MonthFromName(reinterpret_cast<const char*>(text.Data()) + pos);
}

bool EndsWithGmt(const FString& text) { return text.Length() >= 4 && text.CompareAt(" GMT", 4, text.Length() - 4) == 0; }

// Takes two-digit and four-digit years alike: 94 gives 1994, 26 gives 2026, and 1994 stays as it
// is.
u32 FullYear(u32 year) {
    if (year < 70) return 2000 + year;
    if (year < 1900) return 1900 + year;
    return year;
}

void BreakDownUtc(i64 time, struct tm* out) {
    time_t t = static_cast<time_t>(time);
    gmtime_r(&t, out);
}

}  // namespace

void RefreshUtcOffset() {
    u32 now = GetTickMs();
    // The acquire load pairs with the release store below: a thread that sees the flag set also
    // sees an offset and a tick. The unsigned difference stays right when the 32-bit tick wraps:
    // now 0x10 less stored 0xFFFFFFF0 is 32 ms.
    if (__atomic_load_n(&g_utcOffsetSet, __ATOMIC_ACQUIRE) &&
        now - __atomic_load_n(&g_utcOffsetTick, __ATOMIC_RELAXED) < 60000)
        return;
    time_t t = time(nullptr);
    struct tm local;
    localtime_r(&t, &local);
    __atomic_store_n(&g_utcOffset, static_cast<i32>(local.tm_gmtoff), __ATOMIC_RELAXED);
    __atomic_store_n(&g_utcOffsetTick, now, __ATOMIC_RELAXED);
    // Stored last, so that the flag never becomes visible ahead of the first offset. Two threads
    // may both get here at once; each then stores an offset it computed itself.
    __atomic_store_n(&g_utcOffsetSet, true, __ATOMIC_RELEASE);
}

i32 GetUtcOffset() {
    RefreshUtcOffset();
    return __atomic_load_n(&g_utcOffset, __ATOMIC_RELAXED);
}

// Compares just three characters, so text may run on after the name, as it does in the middle of a
// date.
u32 MonthFromName(const char* text) {
    for (u32 i = 0; i < 12; ++i) {
        if (std::strncmp(text, kMonths[i], 3) == 0) return i + 1;
    }
    return 0;
}

const char* MonthName(u32 month) { return month >= 1 && month <= 12 ? kMonths[month - 1] : "???"; }

bool UtcFieldsToTime(u32 year, u32 month, u32 day, u32 hour, u32 minute, u32 second, i64* out) {
    // The order of the tests matters: year and month are in range before they are narrowed to 16
    // bits and handed to DaysInMonth.
    if (year < 1601 || year > 5000 || month < 1 || month > 12 || day < 1 ||
        day > DaysInMonth(static_cast<u16>(year), static_cast<u16>(month)) || hour > 23 || minute > 59 || second > 60)
        return false;
    SYSTEMTIME st = {};
    st.wYear = static_cast<u16>(year);
    st.wMonth = static_cast<u16>(month);
    st.wDay = static_cast<u16>(day);
    st.wHour = static_cast<u16>(hour);
    st.wMinute = static_cast<u16>(minute);
    st.wSecond = static_cast<u16>(second);
    FILETIME ft;
    if (!SystemTimeToFileTime(&st, &ft)) return false;
    FileTimeToUnixTime(&ft, out);
    return true;
}

// Each form is read at fixed offsets. The weekday's text is not compared with the date, and 0
// stands for failure, so the first second of 1970 looks the same as a malformed text.
i64 ParseHttpDate(const FString& text) {
    if (text.Length() < 4) return 0;
    u32 day = 0, month = 0, year = 0, h = 0, m = 0, s = 0;
    u8 fourth = text.Data()[3];
    if (fourth == ',') {
        // Sun, 06 Nov 1994 08:49:37 GMT
        if (!EndsWithGmt(text) || !Digits(text, 5, 2, &day) || !Digits(text, 12, 4, &year) ||
            !ClockAt(text, 17, &h, &m, &s))
            return 0;
        month = MonthAt(text, 8);
    } else if (fourth == ' ') {
        // Sun Nov  6 08:49:37 1994
        if (text.Length() > 8 && text.Data()[8] == ' ') {
            // asctime pads a one-digit day with a blank, so its digit stands at 9 instead of 8 and
            // the later offsets do not move.
            if (!Digits(text, 9, 1, &day)) return 0;
        } else if (!Digits(text, 8, 2, &day)) {
            return 0;
        }
        if (!ClockAt(text, 11, &h, &m, &s) || !Digits(text, 20, 4, &year)) return 0;
        month = MonthAt(text, 4);
    } else {
        // Sunday, 06-Nov-94 08:49:37 GMT
        u32 blank = text.FindChar(0, ' ');
        // Weekday names differ in length, so the offsets count from the first blank: in "Sunday,
        // 06-Nov-94 08:49:37 GMT" it is at 7, the day at 8, the month at 11, the year at 15 and
        // the clock at 18.
        if (blank == FString::kNotFound || !EndsWithGmt(text) || !Digits(text, blank + 1, 2, &day) ||
            !Digits(text, blank + 8, 2, &year) || !ClockAt(text, blank + 11, &h, &m, &s))
            return 0;
        month = MonthAt(text, blank + 4);
    }
    i64 time;
    if (month == 0 || !UtcFieldsToTime(FullYear(year), month, day, h, m, s, &time)) return 0;
    return time;
}

void FormatHttpDate(i64 time, FString& out) {
    struct tm t;
    BreakDownUtc(time, &t);
    out.AppendFormat("%s, %02i %s %i %02i:%02i:%02i GMT", kDays[t.tm_wday], t.tm_mday, kMonths[t.tm_mon],
                     t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
}

i64 ParseDottedDateTime(const FString& text) {
    FString copy(text);
    unsigned d = 0, mo = 0, y = 0, h = 0, mi = 0, s = 0;
    int n = std::sscanf(copy.CStr(), "%02u.%02u.%04u %02u:%02u:%02u", &d, &mo, &y, &h, &mi, &s);
    // Either the date alone or the date with a full clock: "01.02.2024 10:30" converts five fields
    // and gives 0.
    if (n != 3 && n != 6) return 0;
    if (n == 3) h = mi = s = 0;
    struct tm t = {};
    t.tm_mday = static_cast<int>(d);
    t.tm_mon = static_cast<int>(mo) - 1;
    t.tm_year = static_cast<int>(y) - 1900;
    t.tm_hour = static_cast<int>(h);
    t.tm_min = static_cast<int>(mi);
    t.tm_sec = static_cast<int>(s);
    // Lets mktime decide whether daylight saving time applies on that date.
    t.tm_isdst = -1;
    time_t r = mktime(&t);
    return r == static_cast<time_t>(-1) ? 0 : static_cast<i64>(r);
}

void FormatListingDate(i64 time, FString& out, i64 now) {
    struct tm t, n;
    BreakDownUtc(time, &t);
    BreakDownUtc(now, &n);
    bool old = n.tm_year - t.tm_year >= 2 || (n.tm_year - t.tm_year == 1 && t.tm_mon > n.tm_mon);
    if (old)
        out.AppendFormat("%s %2i  %04i", kMonths[t.tm_mon], t.tm_mday, t.tm_year + 1900);
    else
        out.AppendFormat("%s %2i %02i:%02i", kMonths[t.tm_mon], t.tm_mday, t.tm_hour, t.tm_min);
}

// The parameter hides the library function of the same name, hence the "::".
void FormatListingDate(i64 time, FString& out) { FormatListingDate(time, out, static_cast<i64>(::time(nullptr))); }
