/*
 * Judges the new restart against the previous one before recording it, then counts the kept times
 * inside the window; nowMs must therefore not go backwards between calls.
 */
#include "service/framework/RestartBackoff.h"

RestartBackoff::Decision RestartBackoff::Next(u64 nowMs) {
    Decision d = {};
    const bool recent = m_count != 0 && nowMs - m_times[m_count - 1] < kWindowMs;
    if (!recent) {
        d.delayMs = kFirstDelayMs;
    } else {
        u64 doubled = static_cast<u64>(m_lastDelayMs) * 2;
        // From 500 the delays double to 32000; the next, 64000, is cut to 60000.
        d.delayMs = doubled > kMaxDelayMs ? kMaxDelayMs : static_cast<u32>(doubled);
    }
    m_lastDelayMs = d.delayMs;

    if (m_count == kKept) {
        for (u32 i = 1; i < kKept; i++) m_times[i - 1] = m_times[i];
        m_count--;
    }
    m_times[m_count++] = nowMs;
    for (u32 i = 0; i < m_count; i++) {
        if (nowMs - m_times[i] < kWindowMs) d.recentCount++;
    }
    if (d.recentCount >= kAlertCount && (!m_alerted || nowMs - m_lastAlertMs >= kWindowMs)) {
        d.alert = true;
        m_alerted = true;
        m_lastAlertMs = nowMs;
    }
    return d;
}
