#pragma once
// Dispatch hooks for tests and benchmarks: every session job on a thread of
// its own, or on the workers of one thread pool as the service runs them.

#include <mutex>
#include <thread>
#include <vector>

#include "service/listen/SocketHandler.h"
#include "service/threads/ThreadMgr.h"

namespace listentest {

// The session threads not joined yet. Never destroyed: a thread still
// joinable at the program's exit must not end it.
struct SessionThreadList {
    std::mutex lock;
    std::vector<std::thread> threads;
};
inline SessionThreadList& StartedSessionThreads() {
    static SessionThreadList* list = new SessionThreadList;
    return *list;
}

inline bool StartOnThread(AcceptedSession* session) {
    SessionThreadList& list = StartedSessionThreads();
    std::lock_guard<std::mutex> hold(list.lock);
    list.threads.emplace_back(SocketHandler::RunSessionJob, session);
    return true;
}

// Waits until every session thread started so far has ended (their peers
// must have closed). A thread has freed its thread-local state only once
// joined; one still ending when the program exits leaves that state behind
// (OpenSSL's error queue of a session that checked a password, for one).
inline void JoinSessionThreads() {
    std::vector<std::thread> threads;
    {
        SessionThreadList& list = StartedSessionThreads();
        std::lock_guard<std::mutex> hold(list.lock);
        threads.swap(list.threads);
    }
    for (std::thread& thread : threads) thread.join();
}

inline SocketHandler::DispatchHooks ThreadPerSession() {
    SocketHandler::DispatchHooks hooks;
    hooks.startSession = StartOnThread;
    return hooks;
}

// The pool of the process's sessions: started on first use and, like the
// service's, never stopped.
inline ThreadMgr& SessionPool() {
    static ThreadMgr* pool = [] {
        ThreadMgr* p = new ThreadMgr;
        p->Start();
        return p;
    }();
    return *pool;
}
inline void PoolSessionJob(void* session, ThreadJob*, FEvent*) { SocketHandler::RunSessionJob(session); }
inline bool StartOnPool(AcceptedSession* session) {
    SessionPool().StartTask(PoolSessionJob, session);
    return true;
}

inline SocketHandler::DispatchHooks PoolWorkerPerSession() {
    SessionPool();
    SocketHandler::DispatchHooks hooks;
    hooks.startSession = StartOnPool;
    return hooks;
}

}  // namespace listentest
