/*
 * Formats the current local time as fixed-layout text in the caller's buffer.
 */
#include "core/winport/LocalTimeText.h"

#include "core/winport/SafePrintf.h"
#include "core/winport/ThreadClock.h"

char* FormatLocalTimeShort(char* out) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    // The precision is a minimum digit count, so a four-digit year prints in full.
    sprintf_s(out, 20, "%.2d.%.2d.%.2d %.2d:%.2d", now.wDay, now.wMonth, now.wYear, now.wHour,
              now.wMinute);
    return out;
}
