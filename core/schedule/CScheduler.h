#pragma once
// Named jobs that fall due at computed times: every n seconds, every n days
// at a time of day, every n weeks on chosen days of the week, every n months
// on chosen days of the month, or once. The owner calls RunDue regularly
// (about once a second); it moves every due job to its next time and calls
// the job's callback.
//
// The next-run SYSTEMTIME is the authoritative schedule (local time in
// local-time mode); the next-run FILETIME (UTC) is derived from it and is
// what is compared with the current time. After a stall or a jump of the
// clock, a due job runs once and its next time moves past "now" at once:
// missed runs are skipped, never replayed as a burst.

#include "core/containers/CMyItemList.h"
#include "core/winport/WinTypes.h"

class CMyThreadSave;

class CScheduler {
public:
    enum Kind : u32 {
        kEverySeconds = 0,
        kEveryDays = 1,
        kEveryWeeks = 2,
        kEveryMonths = 3,
        kOnce = 4,
    };

    // Filter bits of Remove and Find; a job matches when it meets every
    // selected bit, and filter 0 matches every job.
    enum Filter : u32 {
        kByName = 1,     // WildcardMatchNoCase(pattern, name)
        kByOwner = 2,    // owner equal
        kByCallback = 4, // callback equal
    };

    struct Job;
    using Callback = void (*)(const Job* job);

    // The job record.
    struct Job {
        u32 kind;
        // Seconds (kind 0), days (1), weeks (2) or months (3).
        u32 n;
        // Kind 2: bit d = day of week d (0 Sunday .. 6 Saturday). Kind 3: bit
        // d = day of month d + 1 (bits 0-30).
        u32 dayMask;
        // Local time in local-time mode, else UTC.
        SYSTEMTIME nextRun;
        // FILETIME value (UTC) of the run that was last due; 0 before it.
        u64 lastRun;
        // FILETIME value (UTC) derived from nextRun; all-ones when no later
        // time can be computed (the job then never falls due again).
        u64 nextRunTime;
        char name[64];
        void* owner;
        Callback callback;
    };

    // Empty job list. With locked, every operation takes the scheduler's own
    // lock, so several threads may use it; without it, one thread must make
    // all calls.
    CScheduler(bool localTime, bool locked);
    // Deletes the lock and every job.
    ~CScheduler();
    CScheduler(const CScheduler&) = delete;
    CScheduler& operator=(const CScheduler&) = delete;

    // Adds a job whose first run is computed from start (the current time
    // when null; local time in local-time mode) and the time of day
    // hour:minute:second (kinds 1-3). The name is cut to 63 characters.
    // Returns the stored record (owned by the scheduler, valid until the job
    // is removed), or null and stores nothing when the arguments are
    // invalid: n = 0, an unknown kind, a time of day outside 00:00:00 -
    // 23:59:59 (kinds 1-3), no day in the mask (kinds 2, 3), a period of
    // 4000 years or more, or a start that is no valid time.
    Job* Add(const char* name, void* owner, Callback callback, u32 kind, u32 n, u32 mask, u32 hour,
             u32 minute, u32 second, const SYSTEMTIME* start);
    // Add with the start now + delaySeconds.
    Job* AddDelayed(const char* name, void* owner, Callback callback, u32 kind, u32 n, u32 mask,
                    u32 hour, u32 minute, u32 second, u32 delaySeconds);

    // Reschedules the jobs whose next-run FILETIME lies below now (the
    // current UTC time when null). Without run, it stops at the first due job
    // and returns its record for the caller to handle. With run, it calls
    // each due job's callback (with the lock: on a copy of the record, with
    // the lock released, so the callback may add and remove jobs) and returns
    // null. Without the lock the callback gets the stored record, which is
    // freed if the callback removes its job. A once job is marked run on its
    // first pass and removed on the next.
    Job* RunDue(bool run, const FILETIME* now);

    // Removes every job that matches; returns the count.
    u32 Remove(u32 filter, const char* pattern, void* owner, Callback callback);
    // Copies the first matching record to *out; false when none matches.
    bool Find(Job* out, u32 filter, const char* pattern, void* owner, Callback callback);

    // Number of jobs.
    u32 Count() const { return static_cast<u32>(m_jobs.count); }

private:
    bool Lock();
    void Unlock();
    // Derives nextRunTime from nextRun; false when it cannot be expressed.
    bool DeriveNextRunTime(Job* job) const;
    // Moves a due job to its next run after now (one calendar step, then
    // whole periods at once while it is still due). False when no later run
    // can be computed.
    bool Reschedule(Job* job, u64 now) const;

    CMyItemList m_jobs;
    bool m_localTime;
    CMyThreadSave* m_lock;
    // Bumped by every Add and Remove, so that a walk that called out knows
    // whether its place in the list is still valid.
    u32 m_changes = 0;
};
