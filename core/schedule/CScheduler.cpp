#include "core/schedule/CScheduler.h"

#include <string.h>

#include "core/containers/WildcardMatch.h"
#include "core/sync/CMyThreadSave.h"
#include "core/winport/Calendar.h"
#include "core/winport/ThreadClock.h"
#include "core/winport/TimeRecords.h"

namespace {

constexpr u64 kSecond = 10000000ull;
constexpr u64 kDay = 86400ull * kSecond;
constexpr u64 kNever = ~0ull;
// Periods of 4000 years or more could never run twice inside the FILETIME
// range that SystemTimeToFileTime accepts (years 1601-5000), and their
// calendar steps would run the 16-bit year field past its end.
constexpr u32 kMaxDays = 1460000;
constexpr u32 kMaxWeeks = kMaxDays / 7;
constexpr u32 kMaxMonths = 48000;
// Bounds of the day walks and of the catch-up after a stall. A walk finds a
// day in the mask within a few months and a catch-up ends within a few dozen
// steps; the bounds only stop a schedule that can no longer be computed.
constexpr int kMaxWalkDays = 4000;
constexpr int kMaxCatchUpSteps = 1000;
constexpr u16 kOnceRunYear = 2000;

// Rebuilds the fields from their FILETIME: carries, day of week. False when
// the record is no valid time (year past 5000).
bool Normalise(SYSTEMTIME* st) {
    FILETIME ft;
    if (!SystemTimeToFileTime(st, &ft)) return false;
    return FileTimeToSystemTime(&ft, st) != 0;
}

bool AddSeconds(SYSTEMTIME* st, u64 seconds) {
    FILETIME ft;
    if (!SystemTimeToFileTime(st, &ft)) return false;
    FILETIME moved = U64ToFileTime(FileTimeToU64(ft) + seconds * kSecond);
    return FileTimeToSystemTime(&moved, st) != 0;
}

void SetTimeOfDay(SYSTEMTIME* st, u32 hour, u32 minute, u32 second) {
    st->wHour = static_cast<u16>(hour);
    st->wMinute = static_cast<u16>(minute);
    st->wSecond = static_cast<u16>(second);
    st->wMilliseconds = 0;
}

bool WeekdayInMask(const SYSTEMTIME& st, u32 mask) {
    return (mask >> st.wDayOfWeek) & 1;
}
bool MonthDayInMask(const SYSTEMTIME& st, u32 mask) {
    return (mask >> (st.wDay - 1)) & 1;
}

// Adds days until the day is in the mask, without skipping periods.
bool WalkToMaskDay(SYSTEMTIME* st, u32 mask, bool (*inMask)(const SYSTEMTIME&, u32)) {
    for (int i = 0; !inMask(*st, mask); ++i) {
        if (i >= kMaxWalkDays) return false;
        SystemTimeAddDays(st, 1);
    }
    return true;
}

// Next day of a weekly job: the next day in the mask, skipping n - 1 weeks
// when the walk enters a new week (weeks start on Sunday).
bool StepWeeks(SYSTEMTIME* st, u32 n, u32 mask) {
    const u32 skip = 7 * n - 7;
    SystemTimeAddDays(st, 1);
    bool skipped = false;
    if (st->wDayOfWeek == 0 && n >= 2) {
        SystemTimeAddDays(st, skip);
        skipped = true;
    }
    for (int i = 0; !WeekdayInMask(*st, mask); ++i) {
        if (i >= kMaxWalkDays) return false;
        SystemTimeAddDays(st, 1);
        if (st->wDayOfWeek == 0 && n >= 2 && !skipped) SystemTimeAddDays(st, skip);
    }
    return true;
}

// Next day of a monthly job: the next day in the mask, skipping n - 1 months
// when the walk enters a new month. Once a skip was made on the first day of
// the walk, a later month start of the same walk skips no more: a job whose
// day the skipped-to month lacks runs in the month after it.
bool StepMonths(SYSTEMTIME* st, u32 n, u32 mask) {
    SystemTimeAddDays(st, 1);
    bool skipped = false;
    if (st->wDay == 1 && n >= 2) {
        SystemTimeAddMonths(st, static_cast<i32>(n - 1));
        skipped = true;
    }
    for (int i = 0; !MonthDayInMask(*st, mask); ++i) {
        if (i >= kMaxWalkDays || st->wYear > 5000) return false;
        SystemTimeAddDays(st, 1);
        if (st->wDay == 1 && n >= 2 && !skipped) SystemTimeAddMonths(st, static_cast<i32>(n - 1));
    }
    return true;
}

// One calendar step of a periodic job (kinds 0-3).
bool Step(CScheduler::Job* job) {
    SYSTEMTIME* st = &job->nextRun;
    switch (job->kind) {
    case CScheduler::kEverySeconds:
        return AddSeconds(st, job->n);
    case CScheduler::kEveryDays:
        SystemTimeAddDays(st, job->n);
        break;
    case CScheduler::kEveryWeeks:
        if (!StepWeeks(st, job->n, job->dayMask)) return false;
        break;
    case CScheduler::kEveryMonths:
        if (!StepMonths(st, job->n, job->dayMask)) return false;
        break;
    default:
        return false;
    }
    return Normalise(st);
}

// Moves a job that is gap behind now on by whole periods at once (at least
// one step), keeping it on its calendar: the same second of the period, the
// same days of its weeks, and for monthly jobs the first day in the mask of a
// month of its cycle.
bool Skip(CScheduler::Job* job, u64 gap) {
    SYSTEMTIME* st = &job->nextRun;
    const u64 n = job->n;
    switch (job->kind) {
    case CScheduler::kEverySeconds: {
        u64 periods = gap / (n * kSecond);
        return AddSeconds(st, (periods ? periods : 1) * n);
    }
    case CScheduler::kEveryDays: {
        u64 periods = gap / (n * kDay);
        SystemTimeAddDays(st, static_cast<u32>((periods ? periods : 1) * n));
        return Normalise(st);
    }
    case CScheduler::kEveryWeeks: {
        u64 periods = gap / (7 * n * kDay);
        if (!periods) return Step(job);
        SystemTimeAddDays(st, static_cast<u32>(periods * 7 * n));
        return Normalise(st);
    }
    case CScheduler::kEveryMonths: {
        // n months never span more than 31n days, so the first day of the
        // month periods x n months on still lies before now.
        u64 periods = gap / (31 * n * kDay);
        if (!periods) return Step(job);
        st->wDay = 1;
        SystemTimeAddMonths(st, static_cast<i32>(periods * n));
        return WalkToMaskDay(st, job->dayMask, MonthDayInMask) && Normalise(st);
    }
    default:
        return false;
    }
}

bool Matches(const CScheduler::Job& job, u32 filter, const char* pattern, void* owner,
             CScheduler::Callback callback) {
    if ((filter & CScheduler::kByName) && !WildcardMatchNoCase(pattern ? pattern : "", job.name))
        return false;
    if ((filter & CScheduler::kByOwner) && job.owner != owner) return false;
    if ((filter & CScheduler::kByCallback) && job.callback != callback) return false;
    return true;
}

CScheduler::Job* JobOf(CMyItemList::Node* node) {
    return reinterpret_cast<CScheduler::Job*>(node->Item());
}

} // namespace

CScheduler::CScheduler(bool localTime, bool locked)
    : m_jobs(sizeof(Job)), m_localTime(localTime),
      m_lock(locked ? new CMyThreadSave(true) : nullptr) {}

CScheduler::~CScheduler() {
    m_jobs.RemoveAll();
    delete m_lock;
}

bool CScheduler::Lock() {
    return m_lock == nullptr || m_lock->Lock();
}

void CScheduler::Unlock() {
    if (m_lock) m_lock->Unlock();
}

bool CScheduler::DeriveNextRunTime(Job* job) const {
    FILETIME ft;
    if (!SystemTimeToFileTime(&job->nextRun, &ft)) return false;
    if (m_localTime) {
        FILETIME utc;
        if (!LocalFileTimeToFileTime(&ft, &utc)) return false;
        ft = utc;
    }
    job->nextRunTime = FileTimeToU64(ft);
    return true;
}

CScheduler::Job* CScheduler::Add(const char* name, void* owner, Callback callback, u32 kind, u32 n,
                                 u32 mask, u32 hour, u32 minute, u32 second,
                                 const SYSTEMTIME* start) {
    if (n == 0 || kind > kOnce) return nullptr;
    if (kind >= kEveryDays && kind <= kEveryMonths) {
        if (hour > 23 || minute > 59 || second > 59) return nullptr;
        const u32 maxN = kind == kEveryDays    ? kMaxDays
                         : kind == kEveryWeeks ? kMaxWeeks
                                               : kMaxMonths;
        if (n > maxN) return nullptr;
    }
    if (kind == kEveryWeeks && (mask & 0x7f) == 0) return nullptr;
    if (kind == kEveryMonths && (mask & 0x7fffffff) == 0) return nullptr;

    Job job;
    memset(&job, 0, sizeof job);
    job.kind = kind;
    job.n = n;
    job.dayMask = mask;
    job.owner = owner;
    job.callback = callback;
    if (name) {
        size_t len = strnlen(name, sizeof job.name - 1);
        memcpy(job.name, name, len);
    }

    SYSTEMTIME from;
    if (start) {
        from = *start;
        if (!Normalise(&from)) return nullptr;
    } else {
        if (m_localTime)
            GetLocalTime(&from);
        else
            GetSystemTime(&from);
        if (!Normalise(&from)) return nullptr;
    }

    SYSTEMTIME& next = job.nextRun;
    next = from;
    switch (kind) {
    case kEverySeconds:
        if (!start && !AddSeconds(&next, n)) return nullptr;
        break;
    case kEveryDays:
        SetTimeOfDay(&next, hour, minute, second);
        if (CompareSystemTime(&next, &from) < 0) SystemTimeAddDays(&next, n);
        break;
    case kEveryWeeks:
    case kEveryMonths:
        SetTimeOfDay(&next, hour, minute, second);
        if (CompareSystemTime(&next, &from) < 0) SystemTimeAddDays(&next, 1);
        if (!WalkToMaskDay(&next, mask, kind == kEveryWeeks ? WeekdayInMask : MonthDayInMask))
            return nullptr;
        break;
    default: // kOnce: the start itself
        break;
    }
    if (!Normalise(&next) || !DeriveNextRunTime(&job)) return nullptr;

    if (!Lock()) return nullptr;
    CMyItemList::Node* node = m_jobs.AddTail(&job);
    if (node) ++m_changes;
    Unlock();
    return node ? JobOf(node) : nullptr;
}

CScheduler::Job* CScheduler::AddDelayed(const char* name, void* owner, Callback callback, u32 kind,
                                        u32 n, u32 mask, u32 hour, u32 minute, u32 second,
                                        u32 delaySeconds) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    FILETIME at = U64ToFileTime(FileTimeToU64(now) + delaySeconds * kSecond);
    SYSTEMTIME start;
    if (m_localTime) {
        if (!FileTimeToLocalSystemTime(&at, &start)) return nullptr;
    } else {
        FileTimeToSystemTime(&at, &start);
    }
    return Add(name, owner, callback, kind, n, mask, hour, minute, second, &start);
}

bool CScheduler::Reschedule(Job* job, u64 now) const {
    if (!Step(job) || !DeriveNextRunTime(job)) return false;
    // Still due after one step: the clock jumped or the caller stalled. Skip
    // the missed runs instead of replaying them.
    for (int i = 0; job->nextRunTime < now; ++i) {
        if (i >= kMaxCatchUpSteps) return false;
        if (!Skip(job, now - job->nextRunTime) || !DeriveNextRunTime(job)) return false;
    }
    return true;
}

CScheduler::Job* CScheduler::RunDue(bool run, const FILETIME* now) {
    u64 at;
    if (now) {
        at = FileTimeToU64(*now);
    } else {
        FILETIME ft;
        GetSystemTimeAsFileTime(&ft);
        at = FileTimeToU64(ft);
    }
    if (!Lock()) return nullptr;
    CMyItemList::Node* node = m_jobs.head;
    while (node) {
        Job* job = JobOf(node);
        if (job->nextRunTime >= at) {
            node = node->next;
            continue;
        }
        if (job->kind == kOnce) {
            // Year 2000 with a last run set: the once job has had its run.
            if (job->nextRun.wYear == kOnceRunYear && job->lastRun != 0) {
                CMyItemList::Node* next = node->next;
                m_jobs.RemoveNode(node);
                ++m_changes;
                node = next;
                continue;
            }
            job->lastRun = job->nextRunTime;
            job->nextRun.wYear = kOnceRunYear;
            if (!Normalise(&job->nextRun) || !DeriveNextRunTime(job)) job->nextRunTime = 0;
        } else {
            job->lastRun = job->nextRunTime;
            if (!Reschedule(job, at)) job->nextRunTime = kNever;
        }

        if (!run) {
            Unlock();
            return job;
        }
        if (!job->callback) {
            node = node->next;
            continue;
        }
        if (m_lock) {
            Job copy = *job;
            Unlock();
            copy.callback(&copy);
            if (!Lock()) return nullptr;
            // The list may have changed meanwhile; jobs already moved on are
            // no longer due, so the walk starts again from the head.
            node = m_jobs.head;
        } else {
            const u32 changes = m_changes;
            job->callback(job);
            // A callback that added or removed jobs may have freed the node
            // or its successor.
            node = m_changes == changes ? node->next : m_jobs.head;
        }
    }
    Unlock();
    return nullptr;
}

u32 CScheduler::Remove(u32 filter, const char* pattern, void* owner, Callback callback) {
    if (!Lock()) return 0;
    u32 removed = 0;
    for (CMyItemList::Node* node = m_jobs.head; node;) {
        CMyItemList::Node* next = node->next;
        if (Matches(*JobOf(node), filter, pattern, owner, callback)) {
            m_jobs.RemoveNode(node);
            ++removed;
        }
        node = next;
    }
    if (removed) ++m_changes;
    Unlock();
    return removed;
}

bool CScheduler::Find(Job* out, u32 filter, const char* pattern, void* owner, Callback callback) {
    if (!Lock()) return false;
    bool found = false;
    for (CMyItemList::Node* node = m_jobs.head; node; node = node->next) {
        if (Matches(*JobOf(node), filter, pattern, owner, callback)) {
            if (out) *out = *JobOf(node);
            found = true;
            break;
        }
    }
    Unlock();
    return found;
}
