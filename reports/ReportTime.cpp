/*
 * Converts report times, in seconds since the epoch, to and from local calendar time: it parses
 * dates, finds slot boundaries and writes slot labels. Boundaries are computed on the calendar
 * fields, and mktime then carries fields that are out of range, which takes care of month lengths
 * and clock changes. Results depend on the process's time zone.
 */
#include "reports/ReportTime.h"

#include <cstdio>
#include <ctime>

#include "reports/ReportKeywords.h"

namespace ReportTime {

namespace {

using namespace ReportKeywords;

bool LocalTime(i64 time, struct tm& out) {
    const time_t t = static_cast<time_t>(time);
    return localtime_r(&t, &out) != nullptr;
}

i64 MakeLocal(struct tm& tm) {
    // Lets mktime work out daylight saving for the new date; a flag kept from another season would
    // shift the result by an hour.
    tm.tm_isdst = -1;
    return static_cast<i64>(mktime(&tm));
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

} // namespace

i64 ParseLocalDateTime(const char* text) {
    if (text == nullptr || text[0] == 0) return 0;
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    const int fields = sscanf(text, "%04u-%02u-%02u %02u:%02u:%02u", &year, &month, &day, &hour, &minute, &second);
    // Only a date alone or a full date and time is accepted: "2024-03-05 14:30" fills five fields
    // and gives 0.
    if (fields != 3 && fields != 6) return 0;
    if (fields == 3) hour = minute = second = 0;
    struct tm tm = {};
    tm.tm_year = static_cast<int>(year) - 1900;
    tm.tm_mon = static_cast<int>(month) - 1;
    tm.tm_mday = static_cast<int>(day);
    tm.tm_hour = static_cast<int>(hour);
    tm.tm_min = static_cast<int>(minute);
    tm.tm_sec = static_cast<int>(second);
    return MakeLocal(tm);
}

i64 ParseDottedLocalDateTime(const char* text) {
    if (text == nullptr || text[0] == 0) return 0;
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    const int fields = sscanf(text, "%02u.%02u.%04u %02u:%02u:%02u", &day, &month, &year, &hour, &minute, &second);
    if (fields != 3 && fields != 6) return 0;
    if (fields == 3) hour = minute = second = 0;
    struct tm tm = {};
    tm.tm_year = static_cast<int>(year) - 1900;
    tm.tm_mon = static_cast<int>(month) - 1;
    tm.tm_mday = static_cast<int>(day);
    tm.tm_hour = static_cast<int>(hour);
    tm.tm_min = static_cast<int>(minute);
    tm.tm_sec = static_cast<int>(second);
    return MakeLocal(tm);
}

// Leaves time unchanged when it cannot be converted. The larger units fall through, so a year also
// gets the month's reset of day and hour.
void TruncateToTimeUnit(i64& time, int unit) {
    struct tm tm;
    if (!LocalTime(time, tm)) return;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    switch (unit) {
    case kYear:
        tm.tm_mon = 0;
        [[fallthrough]];
    case kQuarter:
        // Integer division finds the quarter's first month: August is 7, and 7 / 3 * 3 = 6 is
        // July.
        tm.tm_mon = tm.tm_mon / 3 * 3;
        [[fallthrough]];
    case kMonth:
        tm.tm_mday = 1;
        tm.tm_hour = 0;
        break;
    case kWeek:
        // Weeks start on Monday: tm_wday 0 (Sunday) goes back 6 days, 1 (Monday) none. A day below
        // 1 is carried into the previous month by mktime.
        tm.tm_mday -= (tm.tm_wday + 6) % 7;
        tm.tm_hour = 0;
        break;
    case kDay:
        tm.tm_hour = 0;
        break;
    default:
        break;
    }
    time = MakeLocal(tm);
}

void AddTimeUnits(i64& time, int unit, int n) {
    // Only 16 bits of n are kept, so n must lie within -32768 to 32767.
    const int count = static_cast<i16>(n);
    struct tm tm;
    if (!LocalTime(time, tm)) return;
    switch (unit) {
    case kDay: tm.tm_mday += count; break;
    case kWeek: tm.tm_mday += 7 * count; break;
    case kMonth: tm.tm_mon += count; break;
    case kQuarter: tm.tm_mon += 3 * count; break;
    case kYear: tm.tm_year += count; break;
    default: tm.tm_hour += count; break;
    }
    time = MakeLocal(tm);
}

// Cuts to the hour, not to unit, so slotStart should already be the start of a slot: a day step
// from 10:20 gives 10:00 on the next day.
i64 NextSlotStart(i64 slotStart, int unit) {
    i64 next = slotStart;
    TruncateToTimeUnit(next, kHour);
    AddTimeUnits(next, unit, 1);
    return next;
}

void FormatSlotLabel(i64 slotStart, int unit, FString& label) {
    struct tm tm;
    char text[64] = "";
    if (!LocalTime(slotStart, tm)) {
        label.SetCStr("");
        return;
    }
    switch (unit) {
    case kDay: strftime(text, sizeof text, "%Y-%m-%d", &tm); break;
    case kMonth: strftime(text, sizeof text, "%Y-%m", &tm); break;
    case kYear: strftime(text, sizeof text, "%Y", &tm); break;
    case kQuarter: snprintf(text, sizeof text, "%04d-%d", tm.tm_year + 1900, tm.tm_mon / 3 + 1); break;
    case kWeek: {
        int year = tm.tm_year + 1900;
        // The day of the year of this week's Thursday, counted from 0. For Sunday 2023-01-01 it is
        // 0 + 3 - 6 = -3, so the week belongs to 2022: -3 + 365 = 362, and 362 / 7 + 1 = 52 gives
        // "2022-52".
        int w = tm.tm_yday + 3 - (tm.tm_wday + 6) % 7;
        if (w < 0) {
            --year;
            w += IsLeapYear(year) ? 366 : 365;
        }
        snprintf(text, sizeof text, "%04d-%02d", year, w / 7 + 1);
        break;
    }
    default: strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm); break;
    }
    label.SetCStr(text);
}

void FormatHourOfDayLabel(i64 slot, FString& label) {
    char text[16];
    // Takes slot as plain seconds without a time zone: 90000 / 3600 = 25, and 25 % 24 gives
    // "01:00".
    snprintf(text, sizeof text, "%02u:00", static_cast<unsigned>((slot / 3600) % 24));
    label.SetCStr(text);
}

} // namespace ReportTime
