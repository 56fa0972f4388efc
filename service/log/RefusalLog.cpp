/*
 * Formats and prints refusal warnings within a line budget that all logs and threads share.
 */
#include "service/log/RefusalLog.h"

#include <time.h>

#include <cstdarg>

#include "core/strings/FString.h"
#include "core/sync/FMutex.h"
#include "service/log/FZvLogD.h"

namespace {

struct RefusalBudget {
    FMutex lock;
    time_t windowStart = 0;
    u32 lines = 0;
    u32 unlogged = 0;
};

RefusalBudget& Budget() {
    static RefusalBudget budget;
    return budget;
}

}  // namespace

void LogTargetRefusal(FZvLogD& log, const char* format, ...) {
    RefusalBudget& budget = Budget();
    const time_t now = time(nullptr);
    u32 unlogged = 0;
    budget.lock.Lock();
    // A clock set back also opens a new window, else refusals could stay unlogged until it caught
    // up. After 75 refusals in one window, 60 were printed and the next window's first line
    // reports 15.
    if (now - budget.windowStart >= 60 || now < budget.windowStart) {
        budget.windowStart = now;
        budget.lines = 0;
        unlogged = budget.unlogged;
        budget.unlogged = 0;
    }
    const bool pass = budget.lines < kRefusalLinesPerMinute;
    if (pass)
        ++budget.lines;
    else
        ++budget.unlogged;
    // Formatting and printing happen outside the lock, so other threads need not wait for them.
    budget.lock.Unlock();
    if (!pass) return;
    FString_G text;
    va_list args;
    va_start(args, format);
    text.AppendFormatV(format, args);
    va_end(args);
    if (unlogged != 0) text.AppendFormat(" (%u more refusals not logged in the minute before)", unlogged);
    log.Print(LOGT_WARN, "%s", text.CStr());
}
