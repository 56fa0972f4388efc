#pragma once
// Conversions between the library's time records: SYSTEMTIME (calendar
// fields), FILETIME (100 ns units since 1601-01-01 UTC), Unix time, timeval,
// local time, MS-DOS date and time, packed dates and the C library's struct
// tm. The clocks that read the current time live in ThreadClock.h; calendar
// arithmetic and comparisons in Calendar.h.
//
// All functions are reentrant: local time goes through localtime_r, which
// reads the process's TZ setting.

#include <sys/time.h>
#include <time.h>

#include "core/winport/WinTypes.h"

// Sets the system clock to the given UTC record (whole seconds). Returns
// false for an invalid record (see SystemTimeToFileTime) or when the system
// refuses the change (no right to set the clock).
BOOL SetSystemTime(const SYSTEMTIME* st);

// Returns true and fills *ft when 1601 <= year <= 5000, 1 <= month <= 12
// and day != 0; otherwise returns false and leaves *ft untouched. Other
// fields are not range-checked: a day past the month's end or an hour of 24
// simply adds up into the following month or day.
BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft);

// UTC calendar fields of any FILETIME, with day of week and milliseconds.
// Always true.
BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st);

// Adds the local offset from UTC in force at that instant. False (out
// untouched) only when the result would leave the FILETIME range.
BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local);

// Turns a local FILETIME into UTC: the offset is the one in force at the
// resulting UTC instant. A local time that occurs twice (clocks turned back)
// gives the later instant; one that does not exist (clocks turned forward)
// is moved forward by the gap. False (out untouched) only when the result
// would leave the FILETIME range.
BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc);

// FileTimeToLocalFileTime then FileTimeToSystemTime.
BOOL FileTimeToLocalSystemTime(const FILETIME* ft, SYSTEMTIME* st);

// UTC record to local record through FILETIME. The time-zone argument is
// ignored: the process's own zone is used. False for an invalid input.
BOOL SystemTimeToTzSpecificLocalTime(const void* timeZone, const SYSTEMTIME* utc,
                                     SYSTEMTIME* local);
BOOL SystemTimeToLocalSystemTime(const SYSTEMTIME* utc, SYSTEMTIME* local);
// Local record to UTC record through LocalFileTimeToFileTime. False for an
// invalid input.
BOOL LocalSystemTimeToSystemTime(const SYSTEMTIME* local, SYSTEMTIME* utc);

// MS-DOS date ((year - 1980) << 9 | month << 5 | day) and time (hour << 11 |
// minute << 5 | second / 2) of the UTC fields. The format only holds the
// years 1980-2107: outside them the result is false and the outputs are
// untouched.
BOOL FileTimeToDosDateTime(const FILETIME* ft, u16* dosDate, u16* dosTime);
// Unpacks (seconds = 2 x the stored value) and converts with
// SystemTimeToFileTime; false when that refuses the fields (day or month 0).
BOOL DosDateTimeToFileTime(u16 dosDate, u16 dosTime, FILETIME* ft);

// seconds x 10000000 + the Unix epoch, in 64-bit unsigned arithmetic.
void UnixTimeToFileTime(i64 seconds, FILETIME* ft);
// FILETIME / 10000000 - 11644473600 (negative before 1970).
void FileTimeToUnixTime(const FILETIME* ft, i64* seconds);
// Microseconds since 1970 split into seconds and microseconds; before 1970
// the seconds are negative and the microseconds stay within 0-999999.
void FileTimeToTimeval(const FILETIME* ft, struct timeval* tv);
// Reads seconds and microseconds as u32 each.
void TimevalToFileTime(const struct timeval* tv, FILETIME* ft);
// A duration in 100 ns units to seconds and microseconds, and back (the
// timeval fields read as u32 each).
void FileTimeToDuration(u64 duration, struct timeval* tv);
void DurationToFileTime(const struct timeval* tv, u64* duration);

// Packed date: year << 16 | month << 8 | day. Packed time: hour << 16 |
// minute << 8 | second. Unpacking sets day of week and milliseconds to 0.
void UnpackSystemTime(SYSTEMTIME* st, u32 packedDate, u32 packedTime);
void PackSystemTime(const SYSTEMTIME* st, u32* packedDate, u32* packedTime);

// struct tm <-> SYSTEMTIME: year + 1900, month + 1, the other fields copied;
// milliseconds 0. SystemTimeToTm leaves tm_isdst at -1 (unknown), so mktime
// works out daylight saving itself.
void TmToSystemTime(const struct tm* tm, SYSTEMTIME* st);
void SystemTimeToTm(const SYSTEMTIME* st, struct tm* tm);

// Windows-style wrappers of the reentrant C time functions: 0, or 22
// (EINVAL) when an argument is null or the conversion fails.
int localtime_s(struct tm* out, const time_t* t);
int gmtime_s(struct tm* out, const time_t* t);
int _localtime32_s(struct tm* out, const i32* t);
// The C library's 26-character text ("Thu Jan  1 00:00:00 1970\n"). The
// buffer must hold 26 bytes: a smaller size gives 22 and an empty buffer.
int asctime_s(char* buf, size_t size, const struct tm* tm);
int ctime_s(char* buf, size_t size, const time_t* t);
