#pragma once
// The delayed jobs of the thread manager, in the order they fall due: jobs
// without delay first in posting order, then delayed jobs by due time (among
// equal due times the newer first). Entries live in one array and are
// chained by relative index distances, so moving a block of them keeps the
// chain intact; consumed entries at the front are dropped once more than 127
// have gathered.
//
// Only the manager thread uses a queue: nothing here is locked.

#include "core/winport/WinTypes.h"
#include "service/threads/ThreadJob.h"

class FLogInterface;

class TimedJobQueue {
public:
    struct Entry {
        ThreadJob job;
        // Tick (32-bit milliseconds) at which the job falls due; 0 = at once.
        i32 due;
        // Index distance to the next entry of the chain; 0 = last.
        i32 next;
    };

    // log (may be null) receives one "queueT" line per insertion.
    explicit TimedJobQueue(FLogInterface* log) : m_log(log) {}
    ~TimedJobQueue();
    TimedJobQueue(const TimedJobQueue&) = delete;
    TimedJobQueue& operator=(const TimedJobQueue&) = delete;

    // Inserts job to fall due delayMs after now (0: at once). False when the
    // array cannot grow; the job is then not queued.
    bool Insert(const ThreadJob& job, u32 delayMs, u32 now);
    // Copies the head job into *out and consumes it when it is due at now;
    // false when the queue is empty or the head is not due yet.
    bool TakeDue(u32 now, ThreadJob* out);
    // Milliseconds until the head falls due (0 when it is due), or INFINITE
    // when the queue is empty.
    u32 WaitTime(u32 now) const;
    bool IsEmpty() const { return m_read == m_write; }

    u32 ReadIndex() const { return m_read; }
    u32 WriteIndex() const { return m_write; }

private:
    // Drops the consumed entries at the front when more than 127 gathered.
    void Compact();

    Entry* m_entries = nullptr;
    u32 m_write = 0;
    u32 m_read = 0;
    FLogInterface* m_log;
};
