/*
 * Takes microsecond ticks during one download and formats them as a single line of milliseconds.
 * Start sets the origin from which Format counts its time stamps. EnterRead and LeaveRead bracket
 * a read: the time between them adds to in-read, and the gap from a leave to the next enter adds
 * to sending. Begin and End time a span in the same way, with the begin tick kept by the caller.
 */
#include "scan/pipeline/DownloadSteps.h"

#include "core/winport/ThreadClock.h"
#include "scan/scanner/ScanJob.h"

namespace {

// Appends " name=<ms since start>" with one decimal, or " name=-" for a
// time stamp that is not set.
void AppendAt(FString& out, const char* name, u64 at, u64 start) {
    // A stamp before start would wrap the unsigned subtraction below into a huge time.
    if (at == 0 || at < start) {
        out.AppendFormat(" %s=-", name);
        return;
    }
    // Digits are cut, not rounded: 12370 us gives 12.3.
    const u64 us = at - start;
    out.AppendFormat(" %s=%llu.%llu", name, static_cast<unsigned long long>(us / 1000),
                     static_cast<unsigned long long>(us % 1000 / 100));
}

void AppendMs(FString& out, const char* name, u64 us) {
    out.AppendFormat(" %s=%llu.%llu", name, static_cast<unsigned long long>(us / 1000),
                     static_cast<unsigned long long>(us % 1000 / 100));
}

} // namespace

void DownloadSteps::Start() { m_start = GetTickUs(); }

void DownloadSteps::Mark(Step step) {
    // The first stamp stays; later calls for the same step change nothing.
    if (IsOn() && m_at[step] == 0) m_at[step] = GetTickUs();
}

void DownloadSteps::EnterRead() {
    if (!IsOn()) return;
    m_readEntered = GetTickUs();
    // The first read has no earlier leave, so no sending time precedes it.
    if (m_readLeft != 0) {
        const u64 sending = m_readEntered - m_readLeft;
        m_sending += sending;
        if (sending > m_longestSend) m_longestSend = sending;
    }
}

void DownloadSteps::LeaveRead() {
    if (!IsOn()) return;
    m_readLeft = GetTickUs();
    const u64 inRead = m_readLeft - m_readEntered;
    m_inRead += inRead;
    if (inRead > m_longestRead) m_longestRead = inRead;
    m_reads++;
}

u64 DownloadSteps::Begin() const { return IsOn() ? GetTickUs() : 0; }

void DownloadSteps::End(Span span, u64 begin) {
    // Begin gave 0 because recording was off; subtracting it would add the whole tick count.
    if (begin == 0) return;
    const u64 spent = GetTickUs() - begin;
    m_spanSum[span] += spent;
    if (spent > m_spanLongest[span]) m_spanLongest[span] = spent;
}

void DownloadSteps::Format(FString& out, const ScanRequest* request) const {
    out.SetCStr("steps ms:");
    AppendAt(out, "opened", m_at[kOpened], m_start);
    AppendAt(out, "origin-end", m_at[kOriginEnd], m_start);
    AppendAt(out, "posted", m_at[kScanPosted], m_start);
    const bool scanned = request != nullptr && m_at[kScanPosted] != 0;
    AppendAt(out, "taken", scanned ? request->startedUs : 0, m_start);
    AppendAt(out, "scanned", scanned ? request->endedUs : 0, m_start);
    AppendAt(out, "verdict", m_at[kVerdictSeen], m_start);
    AppendAt(out, "end", GetTickUs(), m_start);
    out.AppendFormat("; reads=%u", m_reads);
    // Each "longest" belongs to the sum printed just before it.
    AppendMs(out, "in-read", m_inRead);
    AppendMs(out, "longest", m_longestRead);
    AppendMs(out, "sending", m_sending);
    AppendMs(out, "longest", m_longestSend);
    AppendMs(out, "spooling", m_spanSum[kSpooling]);
    AppendMs(out, "longest", m_spanLongest[kSpooling]);
    AppendMs(out, "verdict-wait", m_spanSum[kVerdictWait]);
    AppendMs(out, "longest", m_spanLongest[kVerdictWait]);
    out.AppendFormat(", wait time-outs=%u, spool-read=%llu, spliced=%llu", m_waitTimeouts,
                     static_cast<unsigned long long>(m_spoolRead), static_cast<unsigned long long>(m_spliced));
}
