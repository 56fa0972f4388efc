#pragma once
// Dispatch hooks for tests and benchmarks: every session job on a thread of
// its own, or on the workers of one thread pool as the service runs them.

#include <thread>

#include "service/listen/SocketHandler.h"
#include "service/threads/ThreadMgr.h"

namespace listentest {

inline bool StartOnThread(AcceptedSession* session) {
    std::thread(SocketHandler::RunSessionJob, session).detach();
    return true;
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
