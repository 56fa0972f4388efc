// Unix and DOS forms of FTP directory listing lines.

#include "service/upstream/FtpListingParser.h"

#include <cstring>
#include <ctime>

#include "core/strings/FString.h"
#include "service/log/FZvLogD.h"
#include "streams/ffile/FLogInterface.h"
#include "net/httpproto/HttpDate.h"

namespace {

// A half-open range within the listing line: not terminated, and valid only as long as the line
// is.
struct Field {
    const char* begin;
    const char* end;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Month 1-12 of a field that is a three-letter month name in any case.
u32 MonthOfField(const Field& f) {
    if (f.end - f.begin != 3) return 0;
    // MonthFromName reads the capitalised form ("Jan").
    char name[3];
    // Only ASCII letters are changed, without regard to the locale: "jAN" becomes "Jan".
    for (int i = 0; i < 3; ++i) {
        char c = f.begin[i];
        if (i == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        name[i] = c;
    }
    return MonthFromName(name);
}

// Leading decimal digits of a field, saturated at 2^32 - 1.
u32 NumberOfField(const Field& f) {
    u64 v = 0;
    for (const char* p = f.begin; p < f.end && IsDigit(*p); ++p) {
        v = v * 10 + static_cast<u32>(*p - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the field is.
        // Reading stops at the first other character: "12a" gives 12, and a field without leading
        // digits gives 0.
        if (v > 0xFFFFFFFFull) return 0xFFFFFFFFu;
    }
    return static_cast<u32>(v);
}

// Esize is the 23 bytes before the name plus the name's length, so "readme" gives 29. No
// terminator is written: readers must take the length from Esize, as FindListedFile does.
void SetName(FtpDirEntry* record, const char* begin, const char* end) {
    u32 len = static_cast<u32>(end - begin);
    if (len > kFtpMaxName) len = kFtpMaxName;
    std::memcpy(record->name, begin, len);
    record->Esize = 23 + len;
}

// Fields 0..7 of a Unix line: permissions, links, then A B C D, then the
// day and time fields of the with-group layout; the name comes after the
// time field, found again below.
bool ParseUnix(FtpDirEntry* record, const char* line, const char* end, i64 now) {
    switch (line[0]) {
    case 'd': record->type = kFtpDirectory; break;
    case 'l': record->type = kFtpLink; break;
    case '-': record->type = kFtpFile; break;
    default: return false;
    }
    Field f[8];
    u32 count = 0;
    const char* p = line;
    while (count < 8) {
        while (p < end && *p == ' ') ++p;
        if (p == end) break;
        f[count].begin = p;
        while (p < end && *p != ' ') ++p;
        f[count].end = p;
        ++count;
    }
    // Seven fields are the least a line without a group can have: permissions, links, owner, size,
    // month, day and time.
    if (count < 7) return false;
    // The place of the month name tells the layouts apart: field 5 with a group column, field 4
    // without one.
    u32 month = MonthOfField(f[5]);
    Field sizeField, dayField, timeField;
    if (month != 0) {
        if (count < 8) return false;
        sizeField = f[4];
        dayField = f[6];
        timeField = f[7];
    } else {
        // No group column: owner, size, month, day, time.
        sizeField = f[3];
        month = MonthOfField(f[4]);
        // An unknown month name does not refuse the line; it is dated January.
        if (month == 0) month = 1;
        dayField = f[5];
        timeField = f[6];
    }
    // The name is taken from the line itself rather than from the fields, so blanks inside it are
    // kept.
    const char* name = timeField.end;
    while (name < end && *name == ' ') ++name;
    if (name == end) return false;

    record->size = NumberOfField(sizeField);
    u32 day = NumberOfField(dayField);
    u32 year, hour = 0, minute = 0;
    if (timeField.end - timeField.begin >= 5 && timeField.begin[2] == ':') {
        hour = NumberOfField({timeField.begin, timeField.begin + 2});
        // Reading stops at a second colon, so "10:15:30" gives minute 15.
        minute = NumberOfField({timeField.begin + 3, timeField.end});
        // The year is worked out in UTC from the caller's time: with now in March 2024, "Nov 20
        // 10:15" is dated 2023 and "Feb 20 10:15" 2024.
        time_t t = static_cast<time_t>(now);
        struct tm utc;
        gmtime_r(&t, &utc);
        year = static_cast<u32>(utc.tm_year + 1900);
        // A "HH:MM" entry lies within the last year; a month after the
        // current one belongs to the previous year.
        if (static_cast<u32>(utc.tm_mon + 1) < month) --year;
    } else {
        year = NumberOfField(timeField);
    }
    if (!UtcFieldsToTime(year, month, day, hour, minute, 0, &record->time)) return false;

    const char* nameEnd = end;
    if (record->type == kFtpLink) {
        // Searched from the end, so the last arrow divides name and target: "current -> v1.2"
        // leaves "current". Without an arrow the whole text is the name.
        for (const char* a = end - 2; a >= name; --a) {
            if (a[0] == '-' && a[1] == '>') {
                nameEnd = a;
                break;
            }
        }
    }
    while (nameEnd > name && nameEnd[-1] == ' ') --nameEnd;
    if (nameEnd == name) return false;
    SetName(record, name, nameEnd);
    return true;
}

// MM-DD-YY  HH:MM[AP]  <size or <DIR>>  name-at-column-40
bool ParseDos(FtpDirEntry* record, const char* line, const char* end) {
    u32 len = static_cast<u32>(end - line);
    // Makes the fixed columns up to 15, the A or P, readable.
    if (len < 16) return false;
    const char* l = line;
    if (l[2] != '-' || l[5] != '-' || l[8] != ' ' || l[9] != ' ' || l[12] != ':') return false;
    static const u8 kDigitColumns[] = {0, 1, 3, 4, 6, 7, 10, 11, 13, 14};
    for (u8 i : kDigitColumns) {
        if (!IsDigit(l[i])) return false;
    }
    u32 month = static_cast<u32>((l[0] - '0') * 10 + (l[1] - '0'));
    u32 day = static_cast<u32>((l[3] - '0') * 10 + (l[4] - '0'));
    u32 yy = static_cast<u32>((l[6] - '0') * 10 + (l[7] - '0'));
    u32 hour = static_cast<u32>((l[10] - '0') * 10 + (l[11] - '0'));
    u32 minute = static_cast<u32>((l[13] - '0') * 10 + (l[14] - '0'));
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59) return false;
    char ampm = l[15];
    if (ampm != ' ') {
        // With a letter the clock has 12 hours: 12:30A becomes 0:30, 12:30P stays 12:30 and 01:30P
        // becomes 13:30.
        if (hour > 12) return false;
        if (ampm == 'A' || ampm == 'a') {
            if (hour == 12) hour = 0;
        } else if (ampm == 'P' || ampm == 'p') {
            if (hour >= 1 && hour <= 11) hour += 12;
        } else {
            return false;
        }
    }
    // Two-digit years run from 1970 to 2069: 70 gives 1970, 69 gives 2069.
    u32 year = yy >= 70 ? 1900 + yy : 2000 + yy;

    record->type = kFtpFile;
    u64 size = 0;
    const char* colEnd = len < 39 ? end : line + 39;
    // The size column is 17 to 38. Characters other than digits are passed over, so "1,234" reads
    // as 1234; growth stops above 32 bits and the result is capped below.
    for (const char* p = line + 17; p < colEnd; ++p) {
        if (IsDigit(*p)) {
            if (size <= 0xFFFFFFFFull) size = size * 10 + static_cast<u32>(*p - '0');
        } else if (colEnd - p >= 5 && strncasecmp(p, "<dir>", 5) == 0) {
            record->type = kFtpDirectory;
            size = 0;
            break;
        }
    }
    record->size = size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(size);
    if (len <= 39) return false;
    if (!UtcFieldsToTime(year, month, day, hour, minute, 0, &record->time)) return false;
    SetName(record, line + 39, end);
    return true;
}

}  // namespace

// Esize is the real sign of an entry: a result of 1 with Esize 0 is a line understood but naming
// nothing, such as the "total" line. ReadEntity skips that as it skips a 0 result.
int ParseFtpDirectoryEntry(FtpDirEntry* record, const char* line, u32 length, i64 now, FLogInterface* log) {
    record->Esize = 0;
    const char* end = line + length;
    if (length >= 6 && strncasecmp(line, "total ", 6) == 0) return 1;

    FString text;
    text.Assign(line, length);
    if (log) log->Log("dirline '%s'", text.CStr());

    bool ok = false;
    // Column 10 is the blank after ten permission characters in a Unix line, but the first digit
    // of the hour in a DOS line, so a DOS line falls through to the second test.
    if (length > 10 && line[10] == ' ')
        ok = ParseUnix(record, line, end, now);
    else if (length > 8 && line[8] == ' ')
        ok = ParseDos(record, line, end);
    if (!ok) {
        record->Esize = 0;
        g_zvlogProxy.Print(LOGT_INFO, "parseDirectoryEntry: %s", text.CStr());
        return 0;
    }
    return 1;
}
