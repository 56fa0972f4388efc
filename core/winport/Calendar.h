#pragma once
// Calendar arithmetic and comparisons on the time records (Gregorian
// calendar: leap years divisible by 4, and not by 100 unless by 400).

#include "core/winport/WinTypes.h"

// Number of days of the month; 0 for a month outside 1-12.
u16 DaysInMonth(u16 year, u16 month);

// -1 when a is earlier, 1 when later, 0 when equal.
int CompareFileTime(const FILETIME* a, const FILETIME* b);
// As CompareFileTime after SystemTimeToFileTime; -2 when either record is
// invalid.
int CompareSystemTime(const SYSTEMTIME* a, const SYSTEMTIME* b);
// As CompareFileTime on the UTC calendar dates only.
int CompareFileTimeDates(const FILETIME* a, const FILETIME* b);

// Adds (or, negative, subtracts) whole months, then lowers the day to the
// month's last day when it is larger (2024-01-31 + 1 month = 2024-02-29).
// The day of week is not changed. A record whose month is outside 1-12 is
// left unchanged.
void SystemTimeAddMonths(SYSTEMTIME* st, i32 months);
// Adds days, carrying into following months and years, and moves the day of
// week along.
void SystemTimeAddDays(SYSTEMTIME* st, u32 days);
