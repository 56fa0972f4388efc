#include "service/threads/ThreadMgr.h"

#include "core/strings/WordPool.h"
#include "core/winport/ThreadClock.h"
#include "core/winport/Threads.h"

namespace {

constexpr u32 kOnNoList = 0;
constexpr u32 kOnBusyList = 1;
constexpr u32 kOnIdleList = 2;

// Worker jobs sample their stack use on the 1st, 51st, 101st ... job.
constexpr u32 kStackSampleEvery = 50;

} // namespace

struct ThreadMgr::TimedRequest {
    ThreadMgr* pool;
    ThreadJob job;
    u32 delayMs;
};

ThreadMgr::ThreadMgr(u32 idleMs) : m_log("ThreadMgr", "global"), m_idleMs(idleMs), m_timed(&m_log) {}

bool ThreadMgr::Start() {
    if (CreateThread(ManagerEntry, this, kManagerStack) == 0) return false;

    // The manager may set the event after this wait gave up, so an event
    // that timed out is left alive on purpose.
    FEvent* done = new FEvent(1);
    Post(ThreadJob{done, kJobOnWorker, TestJob, this});
    if (done->Wait(30000) != 0) {
        m_started = true;
        delete done;
    }
    return m_started;
}

void ThreadMgr::TestJob(void* pool, ThreadJob*, FEvent*) {
    ThreadMgr* self = static_cast<ThreadMgr*>(pool);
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
    FEvent done(1);
    Enqueue(ThreadJob{&done, kJobOnWorker, function, argument});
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
    }
}

void ThreadMgr::Dispatch(ThreadJob& job) {
    FEvent* done = job.done;
    if (job.kind == kJobOnManager) {
        ThreadJobFunction function = job.function;
        job.function = nullptr;
        function(job.argument, &job, nullptr);
    } else if (m_idle != nullptr) {
        WorkerNode* node = m_idle;
        Unlink(node);
        PushFront(&m_busy, node, kOnBusyList);
        node->job = job;
        node->event->Set();
    } else {
        StartWorker(job);
    }
    if (done != nullptr) done->Set();
}

void ThreadMgr::StartWorker(const ThreadJob& job) {
    StartRecord* record = &m_startRecords[m_startCounter++ % kStartRecords];
    // A record is free once its worker copied the job out of it.
    while (__atomic_load_n(&record->job.function, __ATOMIC_SEQ_CST) != nullptr) Sleep(10);
    record->pool = this;
    record->job.done = nullptr;
    record->job.kind = job.kind;
    record->job.argument = job.argument;
    __atomic_store_n(&record->job.function, job.function, __ATOMIC_SEQ_CST);
    __atomic_fetch_add(&m_workers, 1, __ATOMIC_SEQ_CST);
    while (CreateThread(WorkerEntry, record, kWorkerStack) == 0) Sleep(100);
}

void* ThreadMgr::WorkerEntry(void* record) {
    StartRecord* r = static_cast<StartRecord*>(record);
    r->pool->WorkerLoop(r);
    return nullptr;
}

void ThreadMgr::WorkerLoop(StartRecord* record) {
    FEvent event(1);
    WorkerNode node;
    node.event = &event;
    node.pool = this;
    node.job = ThreadJob{nullptr, record->job.kind, record->job.function, record->job.argument};
    __atomic_store_n(&record->job.function, static_cast<ThreadJobFunction>(nullptr), __ATOMIC_SEQ_CST);
    PostListJob(LinkBusy, &node);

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
        PostListJob(MoveToIdle, &node);

        if (event.Wait(m_idleMs) != 0) continue;

        if (m_idleTimeoutHook != nullptr) m_idleTimeoutHook(this);
        // Ask to leave the idle list and wait until the manager did it. A job
        // it handed over before that is in the node by then, and nothing of
        // the manager touches this stack afterwards.
        FEvent removed(1);
        Enqueue(ThreadJob{&removed, kJobOnManager, LeaveIdle, &node});
        if (node.job.function == nullptr) break;
    }
    __atomic_fetch_sub(&m_workers, 1, __ATOMIC_SEQ_CST);
}

void ThreadMgr::PostListJob(ThreadJobFunction function, WorkerNode* node) {
    Post(ThreadJob{nullptr, kJobOnManager, function, node});
}

void ThreadMgr::Unlink(WorkerNode* node) {
    WorkerNode** head = node->list == kOnBusyList ? &m_busy : &m_idle;
    if (node->list == kOnNoList) return;
    if (node->previous != nullptr) node->previous->next = node->next;
    else *head = node->next;
    if (node->next != nullptr) node->next->previous = node->previous;
    node->next = node->previous = nullptr;
    node->list = kOnNoList;
}

void ThreadMgr::PushFront(WorkerNode** head, WorkerNode* node, u32 list) {
    node->previous = nullptr;
    node->next = *head;
    if (*head != nullptr) (*head)->previous = node;
    *head = node;
    node->list = list;
}

void ThreadMgr::LinkBusy(void* n, ThreadJob*, FEvent*) {
    WorkerNode* node = static_cast<WorkerNode*>(n);
    ThreadMgr* pool = node->pool;
    // The manager may already have handed the node a job and moved it.
    if (node->list == kOnNoList) pool->PushFront(&pool->m_busy, node, kOnBusyList);
}

void ThreadMgr::MoveToIdle(void* n, ThreadJob*, FEvent*) {
    WorkerNode* node = static_cast<WorkerNode*>(n);
    ThreadMgr* pool = node->pool;
    pool->Unlink(node);
    pool->PushFront(&pool->m_idle, node, kOnIdleList);
}

void ThreadMgr::LeaveIdle(void* n, ThreadJob*, FEvent*) {
    WorkerNode* node = static_cast<WorkerNode*>(n);
    if (node->list == kOnIdleList) node->pool->Unlink(node);
}
