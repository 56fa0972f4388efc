#pragma once
// ThreadMgr: the service's worker pool. Every client session and many
// background tasks run as jobs on its workers.
//
// One manager thread runs the bookkeeping and never blocks on a job:
// posting threads put jobs into a 256-slot ring without a lock; the manager
// takes them in ticket order and either runs them itself (short bookkeeping
// jobs) or hands them to a worker. Delayed jobs wait in a time-ordered queue
// that only the manager touches.
//
// A worker job goes straight to an idle worker: the handing thread (the
// manager, or the caller of StartTask) takes the worker off the idle list,
// puts the job into its node and wakes it, one wake-up in all. A
// worker puts itself back on the idle list when its job ends. Only when no
// worker is idle does the handing thread start a new one; a worker that
// stays idle for its idle time (60 s) ends. As many workers as session jobs
// may run at once (the worker cap) wait for the idle time, so that a burst
// of sessions after a pause of a few seconds finds its workers, their
// spool files and the pooled buffers as the last burst left them; the ones
// beyond that, left over from a peak past the cap, end after a few seconds.
// When the pool shrinks back (the surplus gone, or the idle time over), the
// memory the peak left idle goes back to the system (ReleaseIdleMemory).
// The idle list has a short lock of its own, held only to link or unlink
// one node.
//
// Session jobs (StartQueuedTask) start no worker past the worker cap: they
// wait in a queue under the idle lock, and a worker whose job ends takes
// the next one before it goes idle. The queue is one line per client key
// (the client's address, or its user on this host), taken in turn: the
// next job is the oldest of the next key's line, so one key's burst of
// connections never delays another key's first session. Past the cap a
// key that runs fewer than kFewPerKey session jobs and queues none gets a
// worker at once; only keys that run many wait for one. So thousands of busy connections
// share a bounded set of threads instead of one each. Workers that block for
// long (tunnels, slow servers) must not starve the queue: a job that knows
// it waits long (a tunnel's relay) holds a LongWait, and its worker does not
// count against the cap meanwhile. For the others, when the queue has not
// moved for the stall time, or its oldest job has waited for the queue-wait
// limit, the manager starts workers for up to kStallBatch of its jobs.
//
// The pool is started once and never stopped: the manager and the workers
// run until the process exits, so a ThreadMgr must never be destroyed after
// Start.

#include "core/containers/CMyHashTable.h"
#include "core/sync/CriticalSection.h"
#include "core/sync/FEvent.h"
#include "core/sync/WakeSignal.h"
#include "core/winport/WinTypes.h"
#include "service/threads/ThreadJob.h"
#include "service/threads/TimedJobQueue.h"
#include "streams/ffile/FLogInterface.h"

class ThreadMgr {
public:
    static constexpr u32 kRingSlots = 256;
    static constexpr u32 kStartRecords = 1024;
    static constexpr u32 kDefaultIdleMs = 60000;
    // Workers kept for the idle time: the worker cap, at least
    // kKeptIdleWorkers (GetKeptIdleWorkers). The ones beyond them, left over
    // from a peak, end after kSurplusIdleMs without a job. The memory a peak
    // left idle goes back once the pool is down to the kept workers after a
    // peak past them, or to kKeptIdleWorkers after the idle time.
    static constexpr u32 kKeptIdleWorkers = 16;
    static constexpr u32 kSurplusIdleMs = 3000;
    static constexpr u64 kManagerStack = 0x80000;
    static constexpr u64 kWorkerStack = 0x60000;
    // Workers that session jobs may start before they queue, and the stall
    // that starts more all the same.
    static constexpr u32 kDefaultWorkerCap = 64;
    static constexpr u32 kStallMs = 100;
    static constexpr u32 kQueueWaitMs = 1000;
    static constexpr u32 kStallBatch = 16;
    static constexpr u32 kGrowthGapMs = 50;
    // Session jobs a key runs past the cap before its next one queues, and
    // the size of a key.
    static constexpr u32 kFewPerKey = 4;
    static constexpr u32 kKeySize = 16;

    // Empty lists, counters 0; workers end after idleMs without a job.
    explicit ThreadMgr(u32 idleMs = kDefaultIdleMs);
    // Only for a pool that was never started.
    ~ThreadMgr();
    ThreadMgr(const ThreadMgr&) = delete;
    ThreadMgr& operator=(const ThreadMgr&) = delete;

    // Starts the manager thread, then posts a test job to a worker and waits
    // up to 30000 ms for it; true (and IsStarted) when it ran. False when the
    // manager thread could not be started or the test job did not arrive.
    bool Start();
    bool IsStarted() const { return m_started; }
    // Writes "ThreadMgr test-thread complete." when the test job ran while
    // the log was still off and the log is on now; once.
    void LogPendingStartupLine();

    // Puts a copy of job into the ring, sleeping 10 ms at a time while the
    // ring is full. With a done event it waits without limit until the
    // manager has run the job (manager jobs) or handed it to a worker
    // (worker jobs), and resets the event. Code on the manager thread must
    // not post with a done event: it would wait for itself.
    void Enqueue(const ThreadJob& job);
    // Hands a worker job to an idle worker, or to a new worker when none is
    // idle, on the calling thread; returns once a worker has it (not when it
    // has finished).
    void StartTask(ThreadJobFunction function, void* argument);
    // The same for a session job of the client key (kKeySize bytes; null:
    // one line of its own for every job without a key), except that past
    // the worker cap (no idle worker, and workers not in a long wait >= the
    // cap) the job waits in its key's line for the next worker that ends a
    // job, or for the stall rule; unless its key runs fewer than kFewPerKey
    // session jobs and queues none: then it starts at once.
    void StartQueuedTask(ThreadJobFunction function, void* argument, const u8* key = nullptr);
    // Held by a worker's job for a wait that may last long (a tunnel's
    // relay): meanwhile the worker does not count against the worker cap,
    // and a job queued behind it gets a worker of its own at once when that
    // brings the count below the cap. Nothing on a thread that is not a
    // pool's worker, nor inside another LongWait of the same thread.
    class LongWait {
    public:
        LongWait();
        ~LongWait();
        LongWait(const LongWait&) = delete;
        LongWait& operator=(const LongWait&) = delete;

    private:
        ThreadMgr* m_pool = nullptr;
    };
    // Workers inside a LongWait now.
    u32 GetLongWaitCount() const { return __atomic_load_n(&m_longWaits, __ATOMIC_SEQ_CST); }
    void SetWorkerCap(u32 cap) { __atomic_store_n(&m_workerCap, cap, __ATOMIC_RELAXED); }
    // The stall time and the queue-wait limit (kStallMs, kQueueWaitMs by
    // default; tests change them).
    void SetGrowthTimes(u32 stallMs, u32 queueWaitMs) {
        __atomic_store_n(&m_stallMs, stallMs, __ATOMIC_RELAXED);
        __atomic_store_n(&m_queueWaitMs, queueWaitMs, __ATOMIC_RELAXED);
    }
    u32 GetWorkerCap() const { return __atomic_load_n(&m_workerCap, __ATOMIC_RELAXED); }
    // Idle workers that wait for the whole idle time: the worker cap, at
    // least kKeptIdleWorkers.
    u32 GetKeptIdleWorkers() const {
        const u32 cap = GetWorkerCap();
        return cap > kKeptIdleWorkers ? cap : kKeptIdleWorkers;
    }
    // Session jobs waiting in the queue now.
    u32 GetQueuedCount() const { return __atomic_load_n(&m_queuedCount, __ATOMIC_RELAXED); }
    // Runs the job after delayMs (0: as soon as possible); returns once the
    // manager has queued it. kind is kJobOnWorker for every real caller.
    void RunTask(ThreadJobFunction function, void* argument, u32 delayMs, u32 kind);

    // The largest stack use sampled by any worker, in bytes; 0 while
    // sampling is off.
    u64 GetLargestStackUse() const { return __atomic_load_n(&m_largestStackUse, __ATOMIC_RELAXED); }
    // Switches the sampling of workers' stack use (every 50th job) on or
    // off; the owner of the global settings calls it after each load.
    void SetStackSampling(bool on) { __atomic_store_n(&m_sampleStack, on, __ATOMIC_RELAXED); }

    // Worker threads that exist now (tests, statistics).
    u32 GetWorkerCount() const { return __atomic_load_n(&m_workers, __ATOMIC_SEQ_CST); }
    // Workers waiting on the idle list now, ready to take a job at once.
    u32 GetIdleCount() const { return __atomic_load_n(&m_idleCount, __ATOMIC_SEQ_CST); }
    // Tickets handed out to posters so far.
    u32 GetPostedCount() const { return __atomic_load_n(&m_posted, __ATOMIC_SEQ_CST); }
    // Test hook: called on a worker whose idle wait has just timed out,
    // before it asks to leave the idle list.
    void SetIdleTimeoutHook(void (*hook)(ThreadMgr* pool)) { m_idleTimeoutHook = hook; }

private:
    struct QueuedJob;
    // The session jobs of one client key: how many run, and its queued
    // ones, oldest first. Under m_idleLock; freed when it has neither.
    struct KeyLine {
        u8 key[kKeySize];
        bool keyed = false;
        u32 running = 0;
        u32 queued = 0;
        QueuedJob* head = nullptr;
        QueuedJob* tail = nullptr;
        // Its place in the turn of the lines that queue jobs.
        KeyLine* turnNext = nullptr;
        bool inTurn = false;
    };
    struct WorkerNode {
        WorkerNode* next = nullptr;
        WorkerNode* previous = nullptr;
        // Set by the thread that puts a job into the node.
        WakeSignal* wake = nullptr;
        ThreadJob job = {};
        // The key line of the session job it runs (null for other jobs).
        KeyLine* line = nullptr;
        u32 jobsRun = 0;
        // On the idle list; changed under the idle lock only.
        bool idle = false;
    };
    struct TimedRequest;
    // What a new worker starts with; in use while job.function is set.
    struct StartRecord {
        ThreadJob job;
        ThreadMgr* pool;
        KeyLine* line;
    };

    // Puts a copy of job into the ring and wakes the manager; never waits
    // for the job.
    void Post(const ThreadJob& job);
    static void* ManagerEntry(void* self);
    static void* WorkerEntry(void* record);
    void ManagerLoop();
    void WorkerLoop(StartRecord* record);
    // Runs a manager job or hands a worker job over, then sets its done
    // event.
    void Dispatch(ThreadJob& job);
    // Gives job to the idle worker that went idle last (one wake-up), or
    // starts a new worker with it.
    // line: the key line the job runs for (its running count raised
    // already), or null.
    void HandOff(const ThreadJob& job, KeyLine* line = nullptr);
    void StartWorker(const ThreadJob& job, KeyLine* line = nullptr);

    static void InsertTimed(void* request, ThreadJob*, FEvent*);
    static void TestJob(void* pool, ThreadJob*, FEvent*);

    // The idle list, under m_idleLock. LinkIdle (the lock held) returns how
    // many workers are idle with node.
    u32 LinkIdle(WorkerNode* node);
    // Takes node off the idle list; false when a handing thread took it
    // first (its job is then on the way).
    bool LeaveIdle(WorkerNode* node);
    // Under the idle lock: the line of key (null: the keyless line), made
    // when it has none; null without memory.
    KeyLine* LineOf(const u8* key);
    // Under the idle lock: a job of line ended; a line that neither runs
    // nor queues jobs is freed.
    void JobEnded(KeyLine* line);
    // Under the idle lock: the oldest job of the next line in turn into
    // *job, *line its line with its running count raised (false when no
    // job is queued); appending to line's queue (false without memory).
    bool PopQueued(ThreadJob* job, KeyLine** line);
    bool PushQueued(const ThreadJob& job, KeyLine* line);
    // A worker whose job ended: the next queued job goes into its node
    // (true), else the node goes onto the idle list (false, *idle set to
    // the count of idle workers).
    bool NextQueuedOrIdle(WorkerNode* node, u32* idle);
    // Manager thread: with jobs queued and none taken for the stall time,
    // or the oldest waiting for the queue-wait limit, starts workers for up
    // to kStallBatch of them. Returns the ms until the next look (INFINITE
    // with the queue empty).
    u32 CheckQueueStall();
    // The workers that count against the cap: those not in a long wait.
    u32 GetCappedWorkerCount() const;
    // A worker has entered a long wait: starts a worker for the oldest
    // queued job when the capped workers are below the cap now.
    void StartQueuedBelowCap();

    FLogInterface m_log;
    bool m_testLinePending = false;
    bool m_started = false;
    // Set by the test job Start posts, once it has run on a worker.
    FEvent* m_testRan = nullptr;
    u32 m_idleMs;
    StartRecord m_startRecords[kStartRecords] = {};
    u32 m_startCounter = 0;
    // Idle workers, the one that went idle last first: it is the likeliest
    // to be warm in the caches, and the others reach their idle time-out.
    CRITICAL_SECTION m_idleLock;
    WorkerNode* m_idle = nullptr;
    u32 m_idleCount = 0;  // nodes on the idle list
    FEvent m_managerEvent{0};
    u32 m_ready[kRingSlots] = {};
    ThreadJob m_ring[kRingSlots] = {};
    u32 m_posted = 0;
    u32 m_taken = 0;
    TimedJobQueue m_timed;
    u64 m_largestStackUse = 0;
    bool m_sampleStack = false;
    u32 m_workers = 0;
    u32 m_longWaits = 0;  // workers inside a LongWait
    u32 m_peakMemory = 0;  // 1 once more than kKeptIdleWorkers workers ran, until the release
    // The session-job queue, under m_idleLock: the key lines (key ->
    // KeyLine*), the turn of those that queue jobs, and every queued job in
    // the order queued (the stall rule watches the oldest); m_queueTaken
    // counts the jobs taken out, which the stall rule watches too.
    u32 m_workerCap = kDefaultWorkerCap;
    u32 m_stallMs = kStallMs;
    u32 m_queueWaitMs = kQueueWaitMs;
    struct QueuedJob {
        ThreadJob job;
        u32 queuedAt;  // GetTickMs
        KeyLine* line;
        QueuedJob* lineNext;  // the next of its line
        // Neighbours in the order queued.
        QueuedJob* older;
        QueuedJob* newer;
    };
    CMyHashTable m_lines;
    KeyLine m_keyless;
    KeyLine* m_turnHead = nullptr;
    KeyLine* m_turnTail = nullptr;
    QueuedJob* m_oldest = nullptr;
    QueuedJob* m_newest = nullptr;
    u32 m_queuedCount = 0;
    u32 m_queueTaken = 0;
    u32 m_stallTakenSeen = 0;
    u32 m_stallSince = 0;
    u32 m_lastGrowth = 0;
    void (*m_idleTimeoutHook)(ThreadMgr* pool) = nullptr;
};
