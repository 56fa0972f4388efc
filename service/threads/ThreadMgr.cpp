#include "service/threads/ThreadMgr.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "core/containers/IdleMemory.h"
#include "core/strings/WordPool.h"
#include "core/winport/ThreadClock.h"
#include "core/winport/Threads.h"

namespace {

// Worker jobs sample their stack use on the 1st, 51st, 101st ... job.
constexpr u32 kStackSampleEvery = 50;

// The pool of the worker this thread is (null on other threads), and
// whether its job holds a LongWait.
thread_local ThreadMgr* t_workerPool = nullptr;
thread_local bool t_inLongWait = false;

} // namespace

struct ThreadMgr::TimedRequest {
    ThreadMgr* pool;
    ThreadJob job;
    u32 delayMs;
};

ThreadMgr::ThreadMgr(u32 idleMs) : m_log("ThreadMgr", "global"), m_idleMs(idleMs), m_timed(&m_log) {
    InitializeCriticalSection(&m_idleLock);
    m_lines.Init(64, 1, ~0ull, kKeySize);
}

ThreadMgr::~ThreadMgr() {
    ThreadJob job;
    KeyLine* line = nullptr;
    while (PopQueued(&job, &line)) JobEnded(line);
    DeleteCriticalSection(&m_idleLock);
}

bool ThreadMgr::Start() {
    if (CreateThread(ManagerEntry, this, kManagerStack) == 0) return false;

    // The pool has started once its test job has run on a worker (the
    // manager's done event is set at the hand-off, before the job runs).
    // The job may end after this wait gave up, so an event that timed out
    // is left alive on purpose.
    FEvent* ran = new FEvent(1);
    m_testRan = ran;
    Post(ThreadJob{nullptr, kJobOnWorker, TestJob, this});
    if (ran->Wait(30000) != 0) {
        m_started = true;
        delete ran;
    }
    return m_started;
}

void ThreadMgr::TestJob(void* pool, ThreadJob*, FEvent*) {
    ThreadMgr* self = static_cast<ThreadMgr*>(pool);
    struct RanSetter {
        FEvent* ran;
        ~RanSetter() { ran->Set(); }
    } setter{self->m_testRan};
    // At start-up the configuration has not switched the log on yet: the
    // line waits for LogPendingStartupLine.
    if (self->m_log.IsEnabled()) {
        self->m_log.Log("ThreadMgr test-thread complete.\n");
    } else {
        __atomic_store_n(&self->m_testLinePending, true, __ATOMIC_SEQ_CST);
    }
}

void ThreadMgr::LogPendingStartupLine() {
    if (!m_log.IsEnabled()) return;
    if (__atomic_exchange_n(&m_testLinePending, false, __ATOMIC_SEQ_CST)) m_log.Log("ThreadMgr test-thread complete.\n");
}

void ThreadMgr::Post(const ThreadJob& job) {
    u32 ticket = __atomic_fetch_add(&m_posted, 1, __ATOMIC_SEQ_CST);
    u32 slot = ticket % kRingSlots;
    // The slot is free once the job posted 256 tickets earlier was taken
    // (counted modulo 2^32, so this holds across the counters' wrap).
    while (static_cast<i32>(__atomic_load_n(&m_taken, __ATOMIC_SEQ_CST) - (ticket - kRingSlots)) <= 0) Sleep(10);
    m_ring[slot] = job;
    __atomic_exchange_n(&m_ready[slot], 1u, __ATOMIC_SEQ_CST);
    m_managerEvent.Set();
}

void ThreadMgr::Enqueue(const ThreadJob& job) {
    Post(job);
    if (job.done != nullptr) {
        job.done->Wait(INFINITE);
        job.done->Reset();
    }
}

void ThreadMgr::StartTask(ThreadJobFunction function, void* argument) {
    HandOff(ThreadJob{nullptr, kJobOnWorker, function, argument});
}

void ThreadMgr::StartQueuedTask(ThreadJobFunction function, void* argument, const u8* key) {
    const ThreadJob job{nullptr, kJobOnWorker, function, argument};
    EnterCriticalSection(&m_idleLock);
    KeyLine* line = LineOf(key);
    // An idle worker takes the job at once, and below the cap a new one
    // does (HandOff), and past it one for a key that runs few and queues
    // none; otherwise the next worker to end a job takes it in its key's
    // turn.
    const bool pastCap = m_idle == nullptr && GetCappedWorkerCount() >= GetWorkerCap();
    const bool few = line != nullptr && line->keyed && line->queued == 0 && line->running < kFewPerKey;
    if (pastCap && !few && line != nullptr) {
        const bool wasEmpty = m_queuedCount == 0;
        if (PushQueued(job, line)) {
            if (wasEmpty) {
                m_stallSince = GetTickMs();
                m_stallTakenSeen = m_queueTaken;
            }
            LeaveCriticalSection(&m_idleLock);
            // The manager watches a queue that is not empty for stalls.
            if (wasEmpty) m_managerEvent.Set();
            return;
        }
        // No memory for a longer queue: a worker of its own, as unqueued.
    }
    if (line != nullptr) ++line->running;
    LeaveCriticalSection(&m_idleLock);
    HandOff(job, line);
}

ThreadMgr::KeyLine* ThreadMgr::LineOf(const u8* key) {
    if (key == nullptr) return &m_keyless;
    if (CMyHashTable::Entry* entry = m_lines.Find(key)) return static_cast<KeyLine*>(entry->value);
    KeyLine* line = new (std::nothrow) KeyLine;
    if (line == nullptr) return nullptr;
    memcpy(line->key, key, kKeySize);
    line->keyed = true;
    if (m_lines.Set(line->key, line, 0) == nullptr) {
        delete line;
        return nullptr;
    }
    return line;
}

void ThreadMgr::JobEnded(KeyLine* line) {
    if (line == nullptr) return;
    --line->running;
    if (!line->keyed || line->running != 0 || line->queued != 0) return;
    m_lines.Remove(line->key, nullptr);
    delete line;
}

u32 ThreadMgr::GetCappedWorkerCount() const {
    // A worker enters a long wait only after it is counted, and leaves it
    // before it stops counting; read in this order the difference does not
    // go below 0, which the guard keeps in any case.
    const u32 workers = GetWorkerCount();
    const u32 longWaits = GetLongWaitCount();
    return longWaits < workers ? workers - longWaits : 0;
}

ThreadMgr::LongWait::LongWait() {
    if (t_workerPool == nullptr || t_inLongWait) return;
    t_inLongWait = true;
    m_pool = t_workerPool;
    __atomic_fetch_add(&m_pool->m_longWaits, 1, __ATOMIC_SEQ_CST);
    m_pool->StartQueuedBelowCap();
}

ThreadMgr::LongWait::~LongWait() {
    if (m_pool == nullptr) return;
    __atomic_fetch_sub(&m_pool->m_longWaits, 1, __ATOMIC_SEQ_CST);
    t_inLongWait = false;
}

void ThreadMgr::StartQueuedBelowCap() {
    ThreadJob job;
    KeyLine* line = nullptr;
    EnterCriticalSection(&m_idleLock);
    const bool start = GetCappedWorkerCount() < GetWorkerCap() && PopQueued(&job, &line);
    LeaveCriticalSection(&m_idleLock);
    if (start) StartWorker(job, line);
}

bool ThreadMgr::PushQueued(const ThreadJob& job, KeyLine* line) {
    QueuedJob* queued = static_cast<QueuedJob*>(malloc(sizeof(QueuedJob)));
    if (queued == nullptr) return false;
    *queued = QueuedJob{job, GetTickMs(), line, nullptr, m_newest, nullptr};
    if (m_newest != nullptr) m_newest->newer = queued;
    else m_oldest = queued;
    m_newest = queued;
    if (line->tail != nullptr) line->tail->lineNext = queued;
    else line->head = queued;
    line->tail = queued;
    ++line->queued;
    if (!line->inTurn) {
        // A line that starts queueing takes its turn after those queueing
        // already.
        line->inTurn = true;
        line->turnNext = nullptr;
        if (m_turnTail != nullptr) m_turnTail->turnNext = line;
        else m_turnHead = line;
        m_turnTail = line;
    }
    __atomic_store_n(&m_queuedCount, m_queuedCount + 1, __ATOMIC_RELAXED);
    return true;
}

bool ThreadMgr::PopQueued(ThreadJob* job, KeyLine** taken) {
    KeyLine* line = m_turnHead;
    if (line == nullptr) return false;
    QueuedJob* queued = line->head;
    line->head = queued->lineNext;
    if (line->head == nullptr) line->tail = nullptr;
    --line->queued;
    // The line leaves the front of the turn: to its end while it queues
    // more, out of it otherwise.
    m_turnHead = line->turnNext;
    if (m_turnHead == nullptr) m_turnTail = nullptr;
    line->turnNext = nullptr;
    line->inTurn = false;
    if (line->queued != 0) {
        line->inTurn = true;
        if (m_turnTail != nullptr) m_turnTail->turnNext = line;
        else m_turnHead = line;
        m_turnTail = line;
    }
    if (queued->older != nullptr) queued->older->newer = queued->newer;
    else m_oldest = queued->newer;
    if (queued->newer != nullptr) queued->newer->older = queued->older;
    else m_newest = queued->older;
    *job = queued->job;
    free(queued);
    ++line->running;
    *taken = line;
    __atomic_store_n(&m_queuedCount, m_queuedCount - 1, __ATOMIC_RELAXED);
    ++m_queueTaken;
    return true;
}

bool ThreadMgr::NextQueuedOrIdle(WorkerNode* node, u32* idle) {
    // One hold of the lock: a job queued in between would otherwise find
    // no idle worker and wait although this one is about to be.
    EnterCriticalSection(&m_idleLock);
    JobEnded(node->line);
    node->line = nullptr;
    ThreadJob job;
    const bool queued = PopQueued(&job, &node->line);
    if (queued) {
        node->job = job;
    } else {
        *idle = LinkIdle(node);
    }
    LeaveCriticalSection(&m_idleLock);
    return queued;
}

u32 ThreadMgr::CheckQueueStall() {
    ThreadJob started[kStallBatch];
    KeyLine* lines[kStallBatch];
    u32 count = 0;
    u32 waitMs = INFINITE;
    const u32 stallMs = __atomic_load_n(&m_stallMs, __ATOMIC_RELAXED);
    const u32 waitLimitMs = __atomic_load_n(&m_queueWaitMs, __ATOMIC_RELAXED);
    EnterCriticalSection(&m_idleLock);
    // Read under the lock: a time read before it may precede the queueing
    // times of jobs pushed meanwhile, and the differences would wrap.
    const u32 now = GetTickMs();
    if (m_queuedCount != 0) {
        if (m_queueTaken != m_stallTakenSeen) {
            // The queue moves: workers end their jobs.
            m_stallTakenSeen = m_queueTaken;
            m_stallSince = now;
        }
        // Every worker is held by a long job, or the jobs move too slowly
        // for the oldest (workers that wait on slow servers): more workers,
        // a batch at a time and kGrowthGapMs apart, so that a short hold-up
        // does not start a thread each.
        const bool stalled = now - m_stallSince >= stallMs;
        const bool tooOld = now - m_oldest->queuedAt >= waitLimitMs;
        if ((stalled || tooOld) && now - m_lastGrowth >= kGrowthGapMs) {
            while (count < kStallBatch && PopQueued(&started[count], &lines[count])) ++count;
            m_stallTakenSeen = m_queueTaken;
            m_stallSince = now;
            m_lastGrowth = now;
        }
        if (m_queuedCount != 0) {
            const u32 waited = now - m_stallSince;
            const u32 oldest = now - m_oldest->queuedAt;
            waitMs = waited < stallMs ? stallMs - waited : 0;
            const u32 old = oldest < waitLimitMs ? waitLimitMs - oldest : 0;
            if (old < waitMs) waitMs = old;
            const u32 sinceGrowth = now - m_lastGrowth;
            const u32 gap = sinceGrowth < kGrowthGapMs ? kGrowthGapMs - sinceGrowth : 0;
            if (gap > waitMs) waitMs = gap;
            if (waitMs == 0) waitMs = 1;
        }
    }
    LeaveCriticalSection(&m_idleLock);
    for (u32 i = 0; i < count; ++i) StartWorker(started[i], lines[i]);
    return waitMs;
}

void ThreadMgr::RunTask(ThreadJobFunction function, void* argument, u32 delayMs, u32 kind) {
    TimedRequest request = {this, ThreadJob{nullptr, kind, function, argument}, delayMs};
    FEvent done(1);
    Enqueue(ThreadJob{&done, kJobOnManager, InsertTimed, &request});
}

void ThreadMgr::InsertTimed(void* request, ThreadJob*, FEvent*) {
    TimedRequest* r = static_cast<TimedRequest*>(request);
    r->pool->m_timed.Insert(r->job, r->delayMs, GetTickMs());
    r->pool->m_managerEvent.Set();
}

void* ThreadMgr::ManagerEntry(void* self) {
    static_cast<ThreadMgr*>(self)->ManagerLoop();
    return nullptr;
}

void ThreadMgr::ManagerLoop() {
    GetOrCreateThreadStringPool();
    m_log.Log("ThreadMgr started\n");
    u32 waitMs = INFINITE;
    for (;;) {
        m_managerEvent.Wait(waitMs);
        for (;;) {
            u32 now = GetTickMs();
            ThreadJob job;
            if (__atomic_load_n(&m_posted, __ATOMIC_SEQ_CST) != m_taken) {
                u32 slot = m_taken % kRingSlots;
                // A drawn ticket whose job is not written yet: its poster
                // sets the event once it is.
                if (__atomic_exchange_n(&m_ready[slot], 0u, __ATOMIC_SEQ_CST) == 0) break;
                job = m_ring[slot];
                __atomic_fetch_add(&m_taken, 1, __ATOMIC_SEQ_CST);
            } else if (!m_timed.TakeDue(now, &job)) {
                waitMs = m_timed.WaitTime(now);
                break;
            }
            Dispatch(job);
        }
        const u32 stallMs = CheckQueueStall();
        if (stallMs < waitMs) waitMs = stallMs;
    }
}

void ThreadMgr::Dispatch(ThreadJob& job) {
    FEvent* done = job.done;
    if (job.kind == kJobOnManager) {
        ThreadJobFunction function = job.function;
        job.function = nullptr;
        function(job.argument, &job, nullptr);
    } else {
        HandOff(job);
    }
    if (done != nullptr) done->Set();
}

void ThreadMgr::HandOff(const ThreadJob& job, KeyLine* line) {
    EnterCriticalSection(&m_idleLock);
    WorkerNode* node = m_idle;
    if (node != nullptr) {
        m_idle = node->next;
        if (m_idle != nullptr) m_idle->previous = nullptr;
        node->next = node->previous = nullptr;
        node->idle = false;
        __atomic_sub_fetch(&m_idleCount, 1, __ATOMIC_SEQ_CST);
        node->job = ThreadJob{nullptr, job.kind, job.function, job.argument};
        node->line = line;
    }
    LeaveCriticalSection(&m_idleLock);
    // Off the list, the worker cannot end before it is woken: at its
    // time-out it finds itself gone and waits for the job.
    if (node != nullptr) {
        node->wake->Signal();
    } else {
        StartWorker(job, line);
    }
}

void ThreadMgr::StartWorker(const ThreadJob& job, KeyLine* line) {
    StartRecord* record = &m_startRecords[__atomic_fetch_add(&m_startCounter, 1, __ATOMIC_SEQ_CST) % kStartRecords];
    // A record is free once its worker copied the job out of it; the
    // exchange also keeps two starting threads off the same record.
    ThreadJobFunction none = nullptr;
    while (!__atomic_compare_exchange_n(&record->job.function, &none, job.function, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
        none = nullptr;
        Sleep(10);
    }
    record->pool = this;
    record->line = line;
    record->job.done = nullptr;
    record->job.kind = job.kind;
    record->job.argument = job.argument;
    if (__atomic_add_fetch(&m_workers, 1, __ATOMIC_SEQ_CST) > kKeptIdleWorkers)
        __atomic_store_n(&m_peakMemory, 1u, __ATOMIC_SEQ_CST);
    while (CreateThread(WorkerEntry, record, kWorkerStack) == 0) Sleep(100);
}

void* ThreadMgr::WorkerEntry(void* record) {
    StartRecord* r = static_cast<StartRecord*>(record);
    r->pool->WorkerLoop(r);
    return nullptr;
}

void ThreadMgr::WorkerLoop(StartRecord* record) {
    // The event is the job's to use (it is passed to every job); the node
    // is woken through wake.
    FEvent event(1);
    WakeSignal wake;
    WorkerNode node;
    node.wake = &wake;
    node.job = ThreadJob{nullptr, record->job.kind, record->job.function, record->job.argument};
    node.line = record->line;
    t_workerPool = this;
    __atomic_store_n(&record->job.function, static_cast<ThreadJobFunction>(nullptr), __ATOMIC_SEQ_CST);

    bool surplus = false;
    for (;;) {
        {
            // Every non-global string of the job lives in this pool and dies
            // with the job.
            WordPool pool;
            WordPool* saved;
            SetThreadStringPool(&saved, &pool);
            node.job.function(node.job.argument, &node.job, &event);
            RestoreThreadStringPool(saved);
        }
        if (node.jobsRun % kStackSampleEvery == 0 && __atomic_load_n(&m_sampleStack, __ATOMIC_RELAXED)) {
            u64 used = GetThreadStackUsage();
            if (used > __atomic_load_n(&m_largestStackUse, __ATOMIC_RELAXED))
                __atomic_exchange_n(&m_largestStackUse, used, __ATOMIC_RELAXED);
        }
        node.jobsRun++;
        node.job.function = nullptr;
        event.Reset();
        // A queued session job runs next on this worker.
        u32 idle = 0;
        if (NextQueuedOrIdle(&node, &idle)) continue;
        // A worker beyond the kept ones is left over from a peak: it ends
        // soon after the load has gone. The kept ones wait for the idle
        // time: a 10 MiB download that came after a pause of 20 s, when all
        // but 16 workers had ended, took twice as long as one a moment
        // later (64 at once on two processors: each new worker made its
        // spool file and its buffers anew, in pages the system had to hand
        // out again), and those first downloads made the load's tail.
        surplus = idle > GetKeptIdleWorkers() && m_idleMs > kSurplusIdleMs;
        const u32 idleMs = surplus ? kSurplusIdleMs : m_idleMs;

        if (wake.Wait(idleMs)) continue;

        if (m_idleTimeoutHook != nullptr) m_idleTimeoutHook(this);
        // Leave the idle list. A handing thread that took the node first has
        // put a job into it and wakes it: run that job.
        if (LeaveIdle(&node)) break;
        wake.Wait(INFINITE);
    }
    const u32 left = __atomic_sub_fetch(&m_workers, 1, __ATOMIC_SEQ_CST);
    // The last of the workers left over from a peak (once per peak), or the
    // pool shrunk past kKeptIdleWorkers after the idle time (once per
    // shrink, whatever the kept workers did since a peak's release): the
    // load is over, and the memory its sessions left idle (pooled buffers,
    // freed heap pages) goes back to the system.
    const bool release = surplus ? left <= GetKeptIdleWorkers() + 1 &&
                                       __atomic_exchange_n(&m_peakMemory, 0u, __ATOMIC_SEQ_CST) != 0
                                 : left == kKeptIdleWorkers;
    if (release) ReleaseIdleMemory();
}

u32 ThreadMgr::LinkIdle(WorkerNode* node) {
    node->previous = nullptr;
    node->next = m_idle;
    if (m_idle != nullptr) m_idle->previous = node;
    m_idle = node;
    node->idle = true;
    return __atomic_add_fetch(&m_idleCount, 1, __ATOMIC_SEQ_CST);
}

bool ThreadMgr::LeaveIdle(WorkerNode* node) {
    EnterCriticalSection(&m_idleLock);
    bool wasIdle = node->idle;
    if (wasIdle) {
        if (node->previous != nullptr) node->previous->next = node->next;
        else m_idle = node->next;
        if (node->next != nullptr) node->next->previous = node->previous;
        node->next = node->previous = nullptr;
        node->idle = false;
        __atomic_sub_fetch(&m_idleCount, 1, __ATOMIC_SEQ_CST);
    }
    LeaveCriticalSection(&m_idleLock);
    return wasIdle;
}
