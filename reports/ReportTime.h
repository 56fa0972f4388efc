#pragma once
// Time arithmetic of reports, in local time: parsing end dates, truncating
// to and adding time units, and the labels of the time slots of a chart.
// Every change goes through the platform's mktime with the daylight-saving
// flag left open, so units stay right on the days the clock is moved.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

namespace ReportTime {

// "YYYY-MM-DD" (midnight) or "YYYY-MM-DD hh:mm:ss" as local time, in seconds
// since the epoch; 0 for a null or empty text or any other number of fields.
i64 ParseLocalDateTime(const char* text);
// "DD.MM.YYYY" (midnight) or "DD.MM.YYYY hh:mm:ss" as local time; 0 as above.
i64 ParseDottedLocalDateTime(const char* text);

// Truncates time to the start of its unit (ReportKeywords::TimeUnit; -1 acts
// as an hour): weeks start on Monday, quarters in January, April, July and
// October.
void TruncateToTimeUnit(i64& time, int unit);
// Adds n units (n taken as signed 16-bit) to time.
void AddTimeUnits(i64& time, int unit, int n);

// The start of the slot after the one starting at slotStart: the slot start
// truncated to its hour plus one unit.
i64 NextSlotStart(i64 slotStart, int unit);

// The label of the slot starting at slotStart: "%Y-%m-%d %H:%M" (hour),
// "%Y-%m-%d" (day), "YYYY-WW" (week, numbered from the week holding the
// year's first Thursday), "%Y-%m" (month), "YYYY-Q" (quarter 1-4), "%Y"
// (year).
void FormatSlotLabel(i64 slotStart, int unit, FString& label);
// The label of an hour-of-day slot (seconds 0..86399): "hh:00".
void FormatHourOfDayLabel(i64 slot, FString& label);

} // namespace ReportTime
