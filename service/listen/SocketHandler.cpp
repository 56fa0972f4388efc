// SocketHandler: the command channel, the listener thread, the dispatcher
// thread and the session job.

#include "service/listen/SocketHandler.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "config/ConfigSnapshot.h"
#include "core/sync/FEvent.h"
#include "core/winport/ThreadClock.h"
#include "core/winport/Threads.h"
#include "service/log/FZvLogD.h"

namespace {

SocketHandler* g_handler = nullptr;
// Pushed into the queue to end the dispatcher.
AcceptedSession* const kStopRecord = reinterpret_cast<AcceptedSession*>(1);
// The handler's own count of running counted sessions, used unless the
// owner installs its own.
std::atomic<u32> g_ownCount{0};
void OwnStarted() { ++g_ownCount; }
void OwnEnded() { --g_ownCount; }
u32 OwnRunning() { return g_ownCount.load(); }
void (*g_sessionStarted)() = OwnStarted;
void (*g_sessionEnded)() = OwnEnded;
u32 (*g_runningSessions)() = OwnRunning;

u32 NowSeconds() { return static_cast<u32>(time32(nullptr)); }

// Set at every end of a counted session (and at a stop): wakes the
// dispatcher held at the session limit. A process-wide object, so that a
// session job ending while its handler is destroyed touches nothing freed.
FEvent g_sessionEnd(0);

}  // namespace

// --- Command classes ---

class SocketHandler::cmd_listener_exit : public cmd {
public:
    void Run(SocketHandler&) override { g_zvlogGlobal.Print(LOGT_INFO, "VX-control: Shutdown listening sockets"); }
};

class SocketHandler::cmd_session_exit : public cmd {
public:
    explicit cmd_session_exit(ClientRecord* record) : m_record(record) {}
    void Run(SocketHandler& handler) override { handler.m_clients.Release(m_record); }

private:
    ClientRecord* m_record;
};

class SocketHandler::cmd_listensocket_add : public cmd {
public:
    explicit cmd_listensocket_add(FNetwork* socket) : m_socket(socket) {}
    void Run(SocketHandler& handler) override {
        if (handler.m_acceptPaused.load()) {
            handler.m_paused.AddTail(m_socket);
        } else {
            handler.m_set.Add(m_socket);
        }
    }

private:
    FNetwork* m_socket;
};

class SocketHandler::cmd_listensocket_remove : public cmd {
public:
    explicit cmd_listensocket_remove(FNetwork* socket) : m_socket(socket) {}
    void Run(SocketHandler& handler) override {
        handler.ForgetListener(m_socket);
        delete m_socket;
    }

private:
    FNetwork* m_socket;
};

class SocketHandler::cmd_listensocket_remove_instancesocket : public cmd {
public:
    explicit cmd_listensocket_remove_instancesocket(ListenerSocket* listener) : m_listener(listener) {}
    void Run(SocketHandler& handler) override {
        handler.ForgetListener(&m_listener->socket);
        delete m_listener;
    }

private:
    ListenerSocket* m_listener;
};

// Only wakes the listener thread, which then sees the stop flag (or tries
// to resume accepting).
class SocketHandler::cmd_stop_threads : public cmd {
public:
    void Run(SocketHandler&) override {}
};


SocketHandler::SocketHandler() : Module("sockets", "config") {
    m_paused.ownsData = false;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) {
        throw FX_NetworkError(this, "Error creating socket");
    }
    m_commandWake = pair[1];
    m_commandSocket.AdoptDescriptor(pair[0]);
    m_set.Add(&m_commandSocket);
    g_handler = this;
}

SocketHandler::~SocketHandler() {
    StopThreads();
    if (g_handler == this) g_handler = nullptr;
    SocketQueue::Waiter waiter;
    while (m_queue.GetWaiting() > 0) {
        AcceptedSession* left = m_queue.Pop(waiter);
        if (left != kStopRecord) DropSession(left);
    }
    m_queue.Leave(waiter);
    RunCommands();  // session exits and removals posted last
    if (m_commandWake >= 0) close(m_commandWake);
    cmd* c = m_commands.exchange(nullptr);
    while (c) {
        cmd* next = c->next;
        delete c;
        c = next;
    }
    delete m_pending;
}

SocketHandler* SocketHandler::Get() { return g_handler; }

u32 SocketHandler::GetRunningSessions() { return g_runningSessions(); }

void SocketHandler::SetupListeners() {
    if (m_logOnce) {
        m_logOnce = false;
        g_zvlogGlobal.Print(LOGT_INFO, "Setup listening-sockets");
    }
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    if (snapshot) {
        const char* value = snapshot->GetPathStringF(nullptr, "http_proxy/threads_limit");
        u32 limit = value ? static_cast<u32>(strtoul(value, nullptr, 10)) : 0;
        SetSessionLimit(limit != 0 ? limit : kDefaultSessionLimit);
        ConfigSnapshot::ReleaseRef(snapshot);
    }
    // Every listener instance applies the configuration on the main loop.
    NotifyDependents();
}

bool SocketHandler::StartThreads(FEvent* engineLoaded, const DispatchHooks& hooks) {
    m_engineLoaded = engineLoaded;
    m_startSession = hooks.startSession;
    if (hooks.sessionStarted && hooks.sessionEnded && hooks.runningSessions) {
        g_sessionStarted = hooks.sessionStarted;
        g_sessionEnded = hooks.sessionEnded;
        g_runningSessions = hooks.runningSessions;
    }
    m_started = true;
    ++m_threadsRunning;
    if (!CreateThread(&SocketHandler::ListenerThread, this, kThreadStack)) {
        --m_threadsRunning;
        return false;
    }
    ++m_threadsRunning;
    if (!CreateThread(&SocketHandler::DispatcherThread, this, kThreadStack)) {
        --m_threadsRunning;
        return false;
    }
    return true;
}

void SocketHandler::StopThreads() {
    if (!m_started) return;
    m_started = false;
    m_stopping.store(true);
    Post(new cmd_stop_threads);
    m_queue.Push(kStopRecord);
    g_sessionEnd.Set();
    // Each thread's last touch of the handler is its decrement.
    while (m_threadsRunning.load() > 0) Sleep(1);
}

// --- Commands ---

void SocketHandler::Post(cmd* command, bool wake) {
    cmd* head = m_commands.load();
    do {
        command->next = head;
    } while (!m_commands.compare_exchange_weak(head, command));
    if (!wake) return;
    // One byte wakes the listener thread; when the channel is full, wake-ups
    // are already pending and the command is picked up with them.
    char byte = 0;
    send(m_commandWake, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// A released client record is needed by nobody at once: the listener thread
// applies the release at its next wake-up (before it accepts again), so an
// ending session costs it no wake-up of its own.
void SocketHandler::PostSessionExit(ClientRecord* record) { Post(new cmd_session_exit(record), false); }
void SocketHandler::PostListenerExit() { Post(new cmd_listener_exit); }
void SocketHandler::PostListenSocketAdd(FNetwork* socket) { Post(new cmd_listensocket_add(socket)); }
void SocketHandler::PostListenSocketRemove(FNetwork* socket) { Post(new cmd_listensocket_remove(socket)); }
void SocketHandler::PostRemoveInstanceSocket(ListenerSocket* listener) {
    Post(new cmd_listensocket_remove_instancesocket(listener));
}

void SocketHandler::RunCommands() {
    cmd* list = m_commands.exchange(nullptr);
    // Posted newest first: reverse into the order of posting.
    cmd* ordered = nullptr;
    while (list) {
        cmd* next = list->next;
        list->next = ordered;
        ordered = list;
        list = next;
    }
    while (ordered) {
        cmd* command = ordered;
        ordered = ordered->next;
        // A failing command is logged like any error of the listener thread;
        // the commands after it still run.
        try {
            command->Run(*this);
        } catch (const FX_NetworkError& e) {
            LogNetworkError(e);
        }
        delete command;
    }
}

void SocketHandler::ForgetListener(FNetwork* socket) {
    m_set.Remove(socket);
    m_paused.RemoveData(socket);
}

void SocketHandler::LogNetworkError(const FX_NetworkError& e) {
    g_zvlogGlobal.Print(LOGT_WARN, "FX_NetworkError: %s", e.GetText() ? e.GetText() : "");
}

// --- Listener thread ---

void* SocketHandler::ListenerThread(void* self) {
    SocketHandler* handler = static_cast<SocketHandler*>(self);
    handler->ListenerLoop();
    --handler->m_threadsRunning;
    return nullptr;
}

void SocketHandler::ListenerLoop() {
    while (!m_stopping.load()) {
        try {
            m_listenerHeartbeat.store(NowSeconds());
            // Commands posted without a wake-up (released client records).
            if (m_commands.load()) RunCommands();
            u32 ms = m_clients.ExpireIdle();
            // Paused for want of descriptors: a session that ends wakes the
            // thread; descriptors freed elsewhere are found within a second.
            // Commands left waiting are run within a second too.
            if ((m_acceptPaused.load() || m_commands.load()) && ms > kResumeRetryMs) ms = kResumeRetryMs;
            i32 st = m_set.Wait(ms);
            if (m_acceptPaused.load()) ResumeAccepting();
            if (st != FNetwork::kWaitReady) continue;
            FNetwork* ready = m_set.GetReady();
            if (ready == &m_commandSocket) {
                char wake[1024];
                m_commandSocket.Read(wake, sizeof(wake));
                RunCommands();
                if (m_acceptPaused.load()) ResumeAccepting();
            } else {
                AcceptAll(ready);
            }
        } catch (const FX_NetworkError& e) {
            LogNetworkError(e);
            Sleep(100);
        }
    }
}

bool SocketHandler::MakePending() {
    if (m_pending) return true;
    try {
        m_pending = new AcceptedSession;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void SocketHandler::AcceptAll(FNetwork* listener) {
    // A burst is drained in one wake-up. The record is handed to the queue
    // only after it is complete, and the next one is made before the next
    // accept, so a failure never leaves a queued record behind m_pending.
    for (;;) {
        if (!MakePending()) {
            PauseAccepting();
            return;
        }
        i32 got = listener->TryAccept(m_pending->socket);
        if (got == FNetwork::kAcceptNoDescriptors) {
            PauseAccepting();
            return;
        }
        if (got != 1) return;
        const ListenerEntry* entry = listener->GetListenerEntry();
        AcceptedSession* session = m_pending;
        m_pending = nullptr;
        if (entry) {
            session->session = entry->session;
            session->counted = entry->counted;
            session->tls = entry->tls;
        }
        session->clientRecord = session->counted ? m_clients.Acquire(session->socket.GetPeer().GetIPv4(), 0) : nullptr;
        m_queue.Push(session);
    }
}

void SocketHandler::PauseAccepting() {
    // Stop waiting on the listening sockets: they stay readable while
    // connections wait, and the thread would spin. Their backlog keeps the
    // connections until accepting resumes.
    for (u32 i = m_set.GetCount(); i-- > 0;) {
        FNetwork* member = m_set.GetMember(i);
        if (member == &m_commandSocket) continue;
        m_set.Remove(member);
        m_paused.AddTail(member);
    }
    ++m_pauseCount;
    if (!m_acceptPaused.exchange(true)) {
        u32 now = NowSeconds();
        if (m_lastPauseReport == 0 || now - m_lastPauseReport >= kPauseReportSeconds) {
            m_lastPauseReport = now;
            g_zvlogGlobal.Print(LOGT_WARN,
                                "Out of file descriptors: accepting connections paused until one is free "
                                "(%u pause(s) since the last report)",
                                m_pauseCount);
            m_pauseCount = 0;
        }
    }
}

void SocketHandler::ResumeAccepting() {
    if (!MakePending()) return;
    m_acceptPaused.store(false);
    // Back into the wait set; connections that arrived meanwhile make their
    // listener readable at once.
    while (void* socket = m_paused.RemoveHead()) m_set.Add(static_cast<FNetwork*>(socket));
}

// --- Dispatcher thread ---

void* SocketHandler::DispatcherThread(void* self) {
    SocketHandler* handler = static_cast<SocketHandler*>(self);
    try {
        handler->DispatcherLoop();
    } catch (const FX_ObjectCreate&) {
        printf("FX_ObjectCreate\n");
    }
    --handler->m_threadsRunning;
    return nullptr;
}

void SocketHandler::DispatcherLoop() {
    // Until the virus engine is loaded, connections wait in the queue. The
    // wait looks at the stop flag once a second.
    while (m_engineLoaded && !m_engineLoaded->Wait(1000)) {
        if (m_stopping.load()) return;
    }
    m_dispatcherHeartbeat.store(NowSeconds());
    SocketQueue::Waiter waiter;
    for (;;) {
        AcceptedSession* session = m_queue.Pop(waiter);
        if (session == kStopRecord) break;
        if (session->counted) {
            g_sessionStarted();
            i64 running = g_runningSessions();
            i64 limit = m_sessionLimit.load();
            // Hold the session while it would take the count past the
            // limit. It is counted itself, so it starts as soon as the count
            // is back at the limit; waiting for less would never end with a
            // limit of 1.
            if (running > limit) {
                g_zvlogGlobal.Print(LOGT_INFO, "Threadlimit (%d/%d) reached, Sockqueue (%llu), waiting...",
                                    static_cast<int>(running), static_cast<int>(limit),
                                    static_cast<unsigned long long>(m_queue.GetWaiting()));
                // Every session end wakes this wait; the time-out only
                // bounds how long a missed stop could go unnoticed.
                while (static_cast<i64>(g_runningSessions()) > static_cast<i64>(m_sessionLimit.load()) &&
                       !m_stopping.load()) {
                    g_sessionEnd.Wait(1000);
                }
            }
        }
        if (!m_startSession || !m_startSession(session)) {
            bool counted = session->counted;
            DropSession(session);
            if (counted) g_sessionEnded();
        }
    }
    m_queue.Leave(waiter);
}

// --- Sessions ---

void SocketHandler::DropSession(AcceptedSession* session) {
    if (session->clientRecord && g_handler) g_handler->PostSessionExit(session->clientRecord);
    delete session;
}

void SocketHandler::RunSessionJob(void* argument) {
    AcceptedSession* session = static_cast<AcceptedSession*>(argument);
    bool counted = session->counted;
    if (session->session) {
        session->session(session);
    } else {
        DropSession(session);
    }
    if (counted) g_sessionEnded();
    // A dispatcher held at the session limit looks at the count again.
    if (counted) g_sessionEnd.Set();
    SocketHandler* handler = g_handler;
    // The session's descriptors are free again: a paused listener resumes.
    if (handler && handler->m_acceptPaused.load()) handler->Post(new cmd_stop_threads);
}
