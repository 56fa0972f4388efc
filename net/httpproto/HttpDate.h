#pragma once
// HTTP date texts (RFC 1123, RFC 850 and asctime forms), the dotted local
// date of the configuration and the date column of FTP listings. Times are
// seconds since 1970 (UTC). Date texts come from servers and clients on the
// network: untrusted input.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

// At most once every 60000 ms of the monotonic clock, stores the local
// time's current offset from UTC (seconds east) in a process-wide value.
// Written without a lock: a reader may see the previous value for one call.
// The date readers below do not need it: they convert calendar fields to
// UTC directly, so a date in the other daylight-saving season is not off
// by an hour.
void RefreshUtcOffset();
// The value stored by RefreshUtcOffset (refreshing it first when due).
i32 GetUtcOffset();

// The time of an HTTP date, chosen by its fourth character: "," RFC 1123
// ("Sun, 06 Nov 1994 08:49:37 GMT"), a blank asctime ("Sun Nov  6 08:49:37
// 1994"), anything else RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT"). The RFC
// forms must end with " GMT". Two-digit years below 70 are 20xx, others
// below 1900 are 19xx. 0 for an empty or malformed text (an unknown month,
// a non-digit where a number belongs, a field out of range).
i64 ParseHttpDate(const FString& text);
// Appends "Sun, 06 Nov 1994 08:49:37 GMT" for the time.
void FormatHttpDate(i64 time, FString& out);
// "DD.MM.YYYY HH:MM:SS" (or only "DD.MM.YYYY", which is midnight) in local
// time; 0 for any other form.
i64 ParseDottedDateTime(const FString& text);
// Appends the date column of an FTP listing: "Mon DD  YYYY" for a time two
// or more calendar years before now, or in the previous year with a later
// month than now's; "Mon DD HH:MM" otherwise (both in UTC).
void FormatListingDate(i64 time, FString& out, i64 now);
void FormatListingDate(i64 time, FString& out);

// Seconds since 1970 of a UTC calendar time; false when a field is out of
// range (month 1-12, day 1 to the month's last, hour 0-23, minute 0-59,
// second 0-60, year 1601-5000).
bool UtcFieldsToTime(u32 year, u32 month, u32 day, u32 hour, u32 minute, u32 second, i64* out);
// Month number 1-12 of a three-letter English month name at text
// (case-sensitive, "Jan"); 0 when it is none.
u32 MonthFromName(const char* text);
// "Jan" ... "Dec" for 1-12.
const char* MonthName(u32 month);
