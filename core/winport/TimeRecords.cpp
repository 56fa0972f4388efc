/*
 * Converts time records with the FILETIME count as the hub: calendar fields are turned into 100 ns
 * ticks, shifted or rescaled as plain integers, and broken down into fields again. Local time is
 * handled as a shifted count, by looking up the zone's offset at an instant and adding or
 * subtracting it with a range check. The functions keep no state of their own between calls, and
 * one of them changes the system clock. Records are checked on the way from fields to ticks, while
 * the packing and struct tm copies take fields as they are.
 */
#include "core/winport/TimeRecords.h"

#include <errno.h>
#include <string.h>

#include "core/winport/Calendar.h"

namespace {

constexpr u64 kTicksPerMs = 10000ull;
constexpr u64 kTicksPerSecond = 10000000ull;
constexpr u64 kTicksPerDay = 864000000000ull;
constexpr u64 kMicrosTo1970 = 11644473600000000ull;

// Days in one Gregorian cycle of 400, 100, 4 and 1 years.
constexpr u64 kDays400 = 146097;
// A century has 24 leap days, 36500 + 24; the 400-year cycle has one day more than four such
// centuries, 4 x 36524 + 1 = 146097.
constexpr u64 kDays100 = 36524;
constexpr u64 kDays4 = 1461;
constexpr u64 kDays1 = 365;

// Days before each month in a common year.
constexpr u16 kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

bool IsLeap(u16 year) { return DaysInMonth(year, 2) == 29; }

// These bounds protect the arithmetic of SystemTimeToFileTime: year - 1601 and day - 1 cannot go
// below zero, and month - 1 stays inside the 12-entry table.
bool IsValidRecord(const SYSTEMTIME* st) {
    return st->wYear >= 1601 && st->wYear <= 5000 && st->wMonth >= 1 && st->wMonth <= 12 &&
           st->wDay != 0;
}

// Seconds since 1970 of a FILETIME, rounded towards the past.
i64 FileTimeToUnixSeconds(u64 ft) {
    // Dividing before subtracting is what rounds down: half a second before 1970 gives 11644473599
    // - 11644473600 = -1, not 0.
    return static_cast<i64>(ft / kTicksPerSecond) - static_cast<i64>(kUnixEpochSeconds);
}

// Offset of local time from UTC, in seconds, at the given instant; 0 when
// the C library cannot break the instant down.
i64 LocalOffsetAt(i64 unixSeconds) {
    time_t t = static_cast<time_t>(unixSeconds);
    struct tm tm;
    if (!localtime_r(&t, &tm))
        return 0;
    return tm.tm_gmtoff;
}

// ft + seconds x 10^7, or false when that leaves the u64 range.
bool ShiftFileTime(u64 ft, i64 seconds, u64* out) {
    // The limit is tested before the sum or difference is formed, because u64 arithmetic would
    // wrap silently. An offset of 3600 moves the count by 36000000000 ticks.
    if (seconds >= 0) {
        u64 delta = static_cast<u64>(seconds) * kTicksPerSecond;
        if (ft > ~0ull - delta)
            return false;
        *out = ft + delta;
    } else {
        u64 delta = static_cast<u64>(-seconds) * kTicksPerSecond;
        if (ft < delta)
            return false;
        *out = ft - delta;
    }
    return true;
}

} // namespace

BOOL SetSystemTime(const SYSTEMTIME* st) {
    FILETIME ft;
    // The null test must come first, as SystemTimeToFileTime reads the record without one.
    if (!st || !SystemTimeToFileTime(st, &ft))
        return FALSE;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(FileTimeToUnixSeconds(FileTimeToU64(ft)));
    // Milliseconds in the record are dropped: 12:00:00.900 sets the clock to 12:00:00.
    ts.tv_nsec = 0;
    return clock_settime(CLOCK_REALTIME, &ts) == 0 ? TRUE : FALSE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
    if (!IsValidRecord(st))
        return FALSE;
    u64 y = st->wYear - 1601u;
    // Whole years before this one, plus their leap days. For 1970, y is 369: 134685 + 92 - 3 + 0 =
    // 134774 days.
    u64 days = 365 * y + y / 4 - y / 100 + y / 400;
    days += kDaysBeforeMonth[st->wMonth - 1];
    // The table describes a common year, so the leap day counts from March on: 1 March 2024 is 59
    // + 1 = 60 days into its year.
    if (st->wMonth > 2 && IsLeap(st->wYear))
        days += 1;
    days += st->wDay - 1u;
    // Days, hours, minutes, seconds and milliseconds fold into one millisecond count, each step
    // scaling the sum to the next smaller unit. The day of week is not read.
    u64 v = days * 24 + st->wHour;
    v = v * 60 + st->wMinute;
    v = v * 60 + st->wSecond;
    v = v * 1000 + st->wMilliseconds;
    *ft = U64ToFileTime(v * kTicksPerMs);
    return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
    u64 v = FileTimeToU64(*ft);
    u64 days = v / kTicksPerDay;
    u64 rest = v % kTicksPerDay / kTicksPerMs; // milliseconds of the day

    // 1601-01-01 starts a 400-year cycle and was a Monday.
    st->wDayOfWeek = static_cast<u16>((days + 1) % 7);
    u64 n400 = days / kDays400;
    u64 d = days % kDays400;
    // The cycle's extra day would open a fifth century. For 2000-12-31, d is 146096 and n100 comes
    // out as 4; held at 3, it leaves 36524 days, which the steps below turn into 24 four-year
    // groups, 3 years and day 365.
    u64 n100 = d / kDays100;
    if (n100 == 4) // last day of a 400-year cycle
        n100 = 3;
    d -= n100 * kDays100;
    u64 n4 = d / kDays4;
    d %= kDays4;
    // The same happens within four years: on 1604-12-31 d is 1460, which divides to 4. Held at 3,
    // it leaves day 365 of 1604, counted from 0.
    u64 n1 = d / kDays1;
    if (n1 == 4) // last day of a leap year
        n1 = 3;
    d -= n1 * kDays1;
    u32 year = static_cast<u32>(1601 + 400 * n400 + 100 * n100 + 4 * n4 + n1);

    u16 month = 1;
    // d is the day of the year from 0. In a leap year 59 loses January's 31, and the remaining 28
    // is below 29, giving 29 February.
    while (month < 12) {
        u32 len = DaysInMonth(static_cast<u16>(year), month);
        if (d < len)
            break;
        d -= len;
        ++month;
    }
    // The largest FILETIME falls in the year 60056, so the cast loses nothing.
    // SystemTimeToFileTime does not take years after 5000 back.
    st->wYear = static_cast<u16>(year);
    st->wMonth = month;
    st->wDay = static_cast<u16>(d + 1);
    st->wHour = static_cast<u16>(rest / 3600000);
    st->wMinute = static_cast<u16>(rest / 60000 % 60);
    st->wSecond = static_cast<u16>(rest / 1000 % 60);
    st->wMilliseconds = static_cast<u16>(rest % 1000);
    return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local) {
    u64 v = FileTimeToU64(*utc);
    u64 out;
    // The offset is whole seconds, so the fraction of a second passes through unchanged.
    if (!ShiftFileTime(v, LocalOffsetAt(FileTimeToUnixSeconds(v)), &out))
        return FALSE;
    *local = U64ToFileTime(out);
    return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc) {
    u64 v = FileTimeToU64(*local);
    i64 localSeconds = FileTimeToUnixSeconds(v);
    // A first guess takes the offset at the local value read as UTC; near a
    // change of offset that guess lands on the wrong side of the change, so
    // the offset is taken again at the guessed instant.
    i64 first = LocalOffsetAt(localSeconds);
    // Example: the offset goes from -5 h to -4 h at 07:00 UTC. Local 03:30 read as UTC still finds
    // -5 h and guesses 08:30 UTC; there the offset is -4 h, so the result is 07:30 UTC.
    i64 offset = LocalOffsetAt(localSeconds - first);
    u64 out;
    if (!ShiftFileTime(v, -offset, &out))
        return FALSE;
    *utc = U64ToFileTime(out);
    return TRUE;
}

BOOL FileTimeToLocalSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
    FILETIME local;
    if (!FileTimeToLocalFileTime(ft, &local))
        return FALSE;
    return FileTimeToSystemTime(&local, st);
}

BOOL SystemTimeToTzSpecificLocalTime(const void* /*timeZone*/, const SYSTEMTIME* utc,
                                     SYSTEMTIME* local) {
    // The input is fully read into ft before the output is written, so both pointers may name the
    // same record.
    FILETIME ft;
    if (!SystemTimeToFileTime(utc, &ft))
        return FALSE;
    return FileTimeToLocalSystemTime(&ft, local);
}

BOOL SystemTimeToLocalSystemTime(const SYSTEMTIME* utc, SYSTEMTIME* local) {
    return SystemTimeToTzSpecificLocalTime(nullptr, utc, local);
}

BOOL LocalSystemTimeToSystemTime(const SYSTEMTIME* local, SYSTEMTIME* utc) {
    FILETIME lft, ft;
    // The order matters: lft is filled only when the first conversion succeeds.
    if (!SystemTimeToFileTime(local, &lft) || !LocalFileTimeToFileTime(&lft, &ft))
        return FALSE;
    return FileTimeToSystemTime(&ft, utc);
}

BOOL FileTimeToDosDateTime(const FILETIME* ft, u16* dosDate, u16* dosTime) {
    SYSTEMTIME st;
    FileTimeToSystemTime(ft, &st);
    // The year has seven bits, 0 to 127 from 1980. 2024-03-15 packs to 44 << 9 | 3 << 5 | 15 =
    // 22639; 13:45:31 packs to 28079 and reads back as 13:45:30.
    if (st.wYear < 1980 || st.wYear > 2107)
        return FALSE;
    *dosDate = static_cast<u16>((st.wYear - 1980) << 9 | st.wMonth << 5 | st.wDay);
    *dosTime = static_cast<u16>(st.wHour << 11 | st.wMinute << 5 | st.wSecond / 2);
    return TRUE;
}

BOOL DosDateTimeToFileTime(u16 dosDate, u16 dosTime, FILETIME* ft) {
    SYSTEMTIME st;
    st.wYear = static_cast<u16>(1980 + (dosDate >> 9));
    // Four bits can hold 13 to 15, which SystemTimeToFileTime refuses just as it does 0.
    st.wMonth = static_cast<u16>(dosDate >> 5 & 0x0F);
    st.wDay = static_cast<u16>(dosDate & 0x1F);
    st.wDayOfWeek = 0;
    st.wHour = static_cast<u16>(dosTime >> 11);
    st.wMinute = static_cast<u16>(dosTime >> 5 & 0x3F);
    st.wSecond = static_cast<u16>((dosTime & 0x1F) * 2);
    st.wMilliseconds = 0;
    return SystemTimeToFileTime(&st, ft);
}

void UnixTimeToFileTime(i64 seconds, FILETIME* ft) {
    *ft = U64ToFileTime(static_cast<u64>(seconds) * kTicksPerSecond + kUnixEpochFileTime);
}

void FileTimeToUnixTime(const FILETIME* ft, i64* seconds) {
    *seconds = FileTimeToUnixSeconds(FileTimeToU64(*ft));
}

void FileTimeToTimeval(const FILETIME* ft, struct timeval* tv) {
    // Dividing by 10 while still unsigned brings any FILETIME into the i64 range before the signed
    // subtraction.
    i64 micros = static_cast<i64>(FileTimeToU64(*ft) / 10) - static_cast<i64>(kMicrosTo1970);
    i64 secs = micros / 1000000;
    i64 usec = micros % 1000000;
    // C++ division truncates towards zero, so a negative remainder borrows a second: -1
    // microsecond becomes -1 s and 999999.
    if (usec < 0) {
        usec += 1000000;
        secs -= 1;
    }
    tv->tv_sec = static_cast<time_t>(secs);
    tv->tv_usec = static_cast<suseconds_t>(usec);
}

void TimevalToFileTime(const struct timeval* tv, FILETIME* ft) {
    // The casts keep the low 32 bits, so the seconds cover 1970 to early 2106.
    u64 v = static_cast<u64>(static_cast<u32>(tv->tv_usec)) * 10 +
            static_cast<u64>(static_cast<u32>(tv->tv_sec)) * kTicksPerSecond + kUnixEpochFileTime;
    *ft = U64ToFileTime(v);
}

// No epoch is subtracted, since this is a length of time: 15000000 gives 1 s and 500000
// microseconds.
void FileTimeToDuration(u64 duration, struct timeval* tv) {
    tv->tv_sec = static_cast<time_t>(duration / kTicksPerSecond);
    tv->tv_usec = static_cast<suseconds_t>(duration / 10 % 1000000);
}

void DurationToFileTime(const struct timeval* tv, u64* duration) {
    *duration = static_cast<u64>(static_cast<u32>(tv->tv_usec)) * 10 +
                static_cast<u64>(static_cast<u32>(tv->tv_sec)) * kTicksPerSecond;
}

void UnpackSystemTime(SYSTEMTIME* st, u32 packedDate, u32 packedTime) {
    // Example: 0x07E8030F unpacks to 2024, 3, 15. The fields are not range-checked.
    st->wYear = static_cast<u16>(packedDate >> 16);
    st->wMonth = static_cast<u16>(packedDate >> 8 & 0xFF);
    st->wDay = static_cast<u16>(packedDate & 0xFF);
    st->wDayOfWeek = 0;
    st->wHour = static_cast<u16>(packedTime >> 16);
    st->wMinute = static_cast<u16>(packedTime >> 8 & 0xFF);
    st->wSecond = static_cast<u16>(packedTime & 0xFF);
    st->wMilliseconds = 0;
}

// Fields are not masked, so month, day, minute and second must stay below 256 or they spill into
// the field above.
void PackSystemTime(const SYSTEMTIME* st, u32* packedDate, u32* packedTime) {
    *packedDate = static_cast<u32>(st->wYear) << 16 | static_cast<u32>(st->wMonth) << 8 | st->wDay;
    *packedTime = static_cast<u32>(st->wHour) << 16 | static_cast<u32>(st->wMinute) << 8 |
                  st->wSecond;
}

void TmToSystemTime(const struct tm* tm, SYSTEMTIME* st) {
    st->wYear = static_cast<u16>(tm->tm_year + 1900);
    st->wMonth = static_cast<u16>(tm->tm_mon + 1);
    st->wDayOfWeek = static_cast<u16>(tm->tm_wday);
    st->wDay = static_cast<u16>(tm->tm_mday);
    st->wHour = static_cast<u16>(tm->tm_hour);
    st->wMinute = static_cast<u16>(tm->tm_min);
    st->wSecond = static_cast<u16>(tm->tm_sec);
    st->wMilliseconds = 0;
}

void SystemTimeToTm(const SYSTEMTIME* st, struct tm* tm) {
    // Clears the fields not set below, including the C library's zone fields.
    memset(tm, 0, sizeof(*tm));
    tm->tm_year = st->wYear - 1900;
    tm->tm_mon = st->wMonth - 1;
    tm->tm_wday = st->wDayOfWeek;
    tm->tm_mday = st->wDay;
    tm->tm_hour = st->wHour;
    tm->tm_min = st->wMinute;
    tm->tm_sec = st->wSecond;
    // Guards the table index; with another month tm_yday stays 0. 2024-03-15 gives 59 + 1 + 15 - 1
    // = 74.
    if (st->wMonth >= 1 && st->wMonth <= 12)
        tm->tm_yday = kDaysBeforeMonth[st->wMonth - 1] + (st->wMonth > 2 && IsLeap(st->wYear)) +
                      st->wDay - 1;
    tm->tm_isdst = -1;
}

int localtime_s(struct tm* out, const time_t* t) {
    if (!out || !t || !localtime_r(t, out))
        return EINVAL;
    return 0;
}

int gmtime_s(struct tm* out, const time_t* t) {
    if (!out || !t || !gmtime_r(t, out))
        return EINVAL;
    return 0;
}

int _localtime32_s(struct tm* out, const i32* t) {
    if (!t)
        return EINVAL;
    // The C library reads a full time_t through its pointer, so the 32-bit value is widened into a
    // local first.
    time_t wide = *t;
    return localtime_s(out, &wide);
}

int asctime_s(char* buf, size_t size, const struct tm* tm) {
    // asctime_r writes 26 bytes: refuse a buffer that cannot take them.
    if (!buf || size < 26)
        return EINVAL;
    // Emptied first, so that a null tm leaves an empty string and not old text.
    buf[0] = 0;
    if (!tm || !asctime_r(tm, buf))
        return EINVAL;
    return 0;
}

int ctime_s(char* buf, size_t size, const time_t* t) {
    // asctime_s tests this too, but buf is already written here before that call.
    if (!buf || size < 26)
        return EINVAL;
    buf[0] = 0;
    struct tm tm;
    if (localtime_s(&tm, t) != 0)
        return EINVAL;
    return asctime_s(buf, size, &tm);
}
