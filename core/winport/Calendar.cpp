#include "core/winport/Calendar.h"

#include "core/winport/TimeRecords.h"

namespace {

constexpr u64 kTicksPerDay = 864000000000ull;
// Any date plus this many days is the same date 400 years later.
constexpr u32 kDaysPer400Years = 146097;

constexpr u16 kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

int CompareU64(u64 a, u64 b) { return a < b ? -1 : (a > b ? 1 : 0); }

} // namespace

u16 DaysInMonth(u16 year, u16 month) {
    if (month < 1 || month > 12)
        return 0;
    if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0))
        return 29;
    return kMonthDays[month - 1];
}

int CompareFileTime(const FILETIME* a, const FILETIME* b) {
    return CompareU64(FileTimeToU64(*a), FileTimeToU64(*b));
}

int CompareSystemTime(const SYSTEMTIME* a, const SYSTEMTIME* b) {
    FILETIME fa, fb;
    if (!SystemTimeToFileTime(a, &fa) || !SystemTimeToFileTime(b, &fb))
        return -2;
    return CompareFileTime(&fa, &fb);
}

int CompareFileTimeDates(const FILETIME* a, const FILETIME* b) {
    // FILETIME counts from a midnight, so whole days are the UTC dates.
    return CompareU64(FileTimeToU64(*a) / kTicksPerDay, FileTimeToU64(*b) / kTicksPerDay);
}

void SystemTimeAddMonths(SYSTEMTIME* st, i32 months) {
    if (st->wMonth < 1 || st->wMonth > 12)
        return;
    i64 index = static_cast<i64>(st->wYear) * 12 + (st->wMonth - 1) + months;
    i64 month = (index % 12 + 12) % 12; // 0-11 also for a negative index
    i64 year = (index - month) / 12;
    st->wYear = static_cast<u16>(year);
    st->wMonth = static_cast<u16>(month + 1);
    u16 last = DaysInMonth(st->wYear, st->wMonth);
    if (st->wDay > last)
        st->wDay = last;
}

void SystemTimeAddDays(SYSTEMTIME* st, u32 days) {
    st->wDayOfWeek = static_cast<u16>((st->wDayOfWeek + days % 7) % 7);
    // Whole 400-year cycles first, so that a large count needs few steps;
    // the day is carried in 32 bits so that it cannot wrap.
    u32 cycles = days / kDaysPer400Years;
    st->wYear = static_cast<u16>(st->wYear + cycles * 400);
    u32 day = st->wDay + days % kDaysPer400Years;
    u16 year = st->wYear;
    u16 month = st->wMonth;
    for (;;) {
        u16 len = DaysInMonth(year, month);
        if (day <= len)
            break;
        day -= len;
        if (++month > 12) {
            month = 1;
            ++year;
        }
    }
    st->wYear = year;
    st->wMonth = month;
    st->wDay = static_cast<u16>(day);
}
