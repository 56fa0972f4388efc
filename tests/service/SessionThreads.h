#pragma once
// Dispatch hooks for tests and benchmarks without a thread manager: every
// session job runs on a thread of its own.

#include <thread>

#include "service/listen/SocketHandler.h"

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

}  // namespace listentest
