#pragma once
// DownloadSteps: the step times of one download for the debug log, so that
// a download that stalls shows where: when the resource was open (the
// response head read and the scan mode decided), when
// the origin's body ended, when the scan was posted, taken by a scan
// thread, finished by the engine and seen by the session, and how the
// rest of the time went: inside the session's reads (reading from the
// origin, spooling, waiting for the verdict) or in the caller between two
// reads (sending to the client), each with its longest single stretch.
// Inside the reads, the time spent writing the spool and waiting for the
// verdict is shown apart, and how many bytes were served by reading the
// spool file back (a body relayed from the ring that received it reads
// none). Records nothing until started; one session thread uses it.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

struct ScanRequest;

class DownloadSteps {
public:
    enum Step : u32 { kOpened, kOriginEnd, kScanPosted, kVerdictSeen, kStepCount };

    // Starts the clock (GetTickUs); the steps are recorded from now on.
    void Start();
    bool IsOn() const { return m_start != 0; }
    // The time of step, the first time only.
    void Mark(Step step);
    // Around each read of the body: the time between two reads is the
    // caller's.
    void EnterRead();
    void LeaveRead();
    // A wait for the verdict that ended by its time-out.
    void CountWaitTimeout() { m_waitTimeouts++; }
    // Bytes served by reading them back from the spool file.
    void CountSpoolRead(u32 bytes) { m_spoolRead += bytes; }
    // Bytes moved from the server socket in the kernel (KernelRelay).
    void CountSpliced(u64 bytes) { m_spliced += bytes; }
    // The parts of a read timed apart: Begin gives the start (0 while the
    // recorder is off), End adds the time since then to the span.
    enum Span : u32 { kSpooling, kVerdictWait, kSpanCount };
    u64 Begin() const;
    void End(Span span, u64 begin);
    // "steps ms: opened=... origin-end=... posted=... taken=... scanned=...
    // verdict=... end=...; reads=<n> in-read=<sum> longest=<max> sending=
    // <sum> longest=<max> spooling=<sum> longest=<max> verdict-wait=<sum>
    // longest=<max>, wait time-outs=<n>, spool-read=<bytes>, spliced=
    // <bytes>", times since
    // the start in ms;
    // steps that did not happen are "-". request: the scan's request (its
    // own stamps), or null.
    void Format(FString& out, const ScanRequest* request) const;

private:
    u64 m_start = 0;
    u64 m_at[kStepCount] = {};
    u64 m_readEntered = 0;
    u64 m_readLeft = 0;
    u64 m_inRead = 0, m_longestRead = 0;
    u64 m_sending = 0, m_longestSend = 0;
    u64 m_spanSum[kSpanCount] = {};
    u64 m_spanLongest[kSpanCount] = {};
    u32 m_reads = 0;
    u32 m_waitTimeouts = 0;
    u64 m_spoolRead = 0;
    u64 m_spliced = 0;
};
