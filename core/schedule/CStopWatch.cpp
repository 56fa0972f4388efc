/*
 * Both text calls format the time since a mark and move the last mark to now, so Elapsed also
 * begins a new lap.
 */
#include "core/schedule/CStopWatch.h"

#include "core/text/MyPrintf.h"
#include "core/winport/ThreadClock.h"

void CStopWatch::Start() {
    start = GetSystemTimeMillis();
    lastMark = start;
}

const char* CStopWatch::Elapsed() {
    lastMark = GetSystemTimeMillis();
    return Format(Since(start, lastMark));
}

u64 CStopWatch::ElapsedMs() const {
    return Since(start, GetSystemTimeMillis());
}

const char* CStopWatch::Lap() {
    u64 now = GetSystemTimeMillis();
    u64 ms = Since(lastMark, now);
    lastMark = now;
    return Format(ms);
}

const char* CStopWatch::Format(u64 ms) {
    // Padding the remainder to three digits makes 5042 ms "5.042", not "5.42".
    MySnprintf(m_text, sizeof m_text, "%u.%.3u", static_cast<u32>(ms / 1000),
               static_cast<u32>(ms % 1000));
    return m_text;
}
