#pragma once
// Elapsed wall-clock time as text "seconds.milliseconds", for log lines.

#include "core/winport/WinTypes.h"

class CStopWatch {
public:
    // Milliseconds since 1601-01-01 UTC.
    u64 start = 0;
    u64 lastMark = 0;

    // Start = last mark = now.
    void Start();
    // The last mark becomes now; returns "%u.%.3u" of now - start. The text
    // lives in the stop watch until its next Elapsed or Lap.
    const char* Elapsed();
    // Milliseconds since start.
    u64 ElapsedMs() const;
    // Returns "%u.%.3u" of now - last mark; the last mark becomes now.
    const char* Lap();

private:
    const char* Format(u64 ms);
    // A clock set back makes the difference 0, not a huge count.
    static u64 Since(u64 from, u64 now) { return now > from ? now - from : 0; }

    char m_text[32] = {};
};
