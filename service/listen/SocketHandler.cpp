// SocketHandler: the command channel, the listener thread, the engine
// thread and the session job.

#include "service/listen/SocketHandler.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "config/ConfigSnapshot.h"
#include "core/sync/FEvent.h"
#include "core/sync/SessionWake.h"
#include "core/winport/ThreadClock.h"
#include "core/winport/Threads.h"
#include "net/client/ClientSocketShare.h"
#include "service/listen/IdleSessions.h"
#include "service/log/FZvLogD.h"

namespace {

SocketHandler* g_handler = nullptr;
// Session jobs that are touching g_handler right now; its destructor waits
// for them after clearing g_handler.
std::atomic<u32> g_handlerUsers{0};
// The handler's own count of running counted sessions, used unless the
// owner installs its own.
std::atomic<u32> g_ownCount{0};
void OwnStarted() { ++g_ownCount; }
void OwnEnded() { --g_ownCount; }
u32 OwnRunning() { return g_ownCount.load(); }
void (*g_sessionStarted)() = OwnStarted;
void (*g_sessionEnded)() = OwnEnded;
u32 (*g_runningSessions)() = OwnRunning;

// Set by the listener thread while it waits at the session limit: the next
// counted session to end clears it and wakes the listener. Process-wide, so
// that a session ending while its handler is destroyed touches nothing freed.
std::atomic<bool> g_limitWait{false};

// The record the session job on this worker is to park when its entry
// returns (SocketHandler::RequestPark); the record itself may be gone
// otherwise, so the job never looks into it to find out.
thread_local AcceptedSession* t_parkRequest = nullptr;

u32 NowSeconds() { return static_cast<u32>(time32(nullptr)); }

// Runs use(handler) with the handler of the process, if any, kept alive
// meanwhile.
template <typename F>
void WithHandler(F use) {
    ++g_handlerUsers;
    if (SocketHandler* handler = SocketHandler::Get()) use(*handler);
    --g_handlerUsers;
}

}  // namespace

void SocketHandler::WatchPlaces(AcceptedSession* session, SessionWake* wake) {
    // Its places among the running sessions and the connections, and those
    // its listener's admission gave it (the web API's, the remote
    // manager's).
    for (SharePlace* place : {&session->worker, &session->share, &session->place.connection,
                              &session->place.handshake, &session->place.waiting})
        if (place->pool != nullptr) place->pool->SetWake(place, wake);
}

void SocketHandler::LogGaveWay(const SessionWake& wake, const FSockAddr& peer) {
    // Two clients pushing each other out end sessions all the time: a line
    // a minute says so.
    static LogThrottle throttle(60);
    if (!wake.Asked()) return;
    u32 unlogged = 0;
    if (!throttle.Pass(NowSeconds(), &unlogged)) return;
    FString_G address = peer.ToString();
    g_zvlogGlobal.Print(LOGT_WARN,
                        "Session of %s ended: it gave way to another client's at %s (%u more not logged)",
                        address.CStr(), wake.GetReason(), unlogged);
}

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
        handler.PlaceListener(m_socket);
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

// Only wakes the listener thread, which then looks at its state again: the
// stop flag, held records, a paused accept.
class SocketHandler::cmd_wake : public cmd {
public:
    void Run(SocketHandler&) override {}
};


SocketHandler::SocketHandler() : Module("sockets", "config") {
    m_parked.ownsData = false;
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
    m_stopping.store(true);
    EndParkedSessions();
    // Held sessions woken for their next request end through their resume.
    for (AcceptedSession** link = &m_held; *link != nullptr;) {
        AcceptedSession* held = *link;
        if (held->wakeReason == 0) {
            link = &held->heldNext;
            continue;
        }
        UnlinkHeld(link);
        DropSession(held);
    }
    if (g_handler == this) g_handler = nullptr;
    while (g_handlerUsers.load() > 0) Sleep(1);
    g_limitWait.store(false);
    RunCommands();  // session exits and removals posted last
    // Held records never reached a worker: their clients see the
    // connection close.
    while (AcceptedSession* held = m_held) {
        m_held = held->heldNext;
        if (held->clientRecord) m_clients.Release(held->clientRecord);
        delete held;
    }
    m_heldTail = &m_held;
    m_heldCount.store(0);
    // So are the records whose admission waits.
    while (AcceptedSession* waiting = m_admitWaiting) {
        m_admitWaiting = waiting->heldNext;
        if (waiting->clientRecord) m_clients.Release(waiting->clientRecord);
        delete waiting;
    }
    m_admitTail = &m_admitWaiting;
    m_heldCounted = 0;
    if (m_roomWanted != 0) IdleSessions::WantRoom(0);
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

void SocketHandler::SetSessionLimit(u32 limit) {
    WorkerShares().SetLimits(limit, limit);
    if (m_sessionLimit.exchange(limit) != limit && g_limitWait.exchange(false)) Post(new cmd_wake);
}

void SocketHandler::SetupListeners() {
    if (m_logOnce) {
        m_logOnce = false;
        g_zvlogGlobal.Print(LOGT_INFO, "Setup listening-sockets");
    }
    // The limit of open files may have been changed meanwhile (prlimit).
    SizeConnectionShares();
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    if (snapshot) {
        const char* value = snapshot->GetPathStringF(nullptr, "http_proxy/threads_limit");
        u32 limit = value ? static_cast<u32>(strtoul(value, nullptr, 10)) : 0;
        SetSessionLimit(limit != 0 ? limit : kDefaultSessionLimit);
        const char* detect = snapshot->GetPathStringF(nullptr, "http_proxy/protoDetect_Timeout");
        const unsigned long firstBytes = detect != nullptr ? strtoul(detect, nullptr, 10) : 0;
        SetFirstBytesTimeout(firstBytes != 0 && firstBytes <= 0xFFFFFFFFul ? static_cast<u32>(firstBytes) : 30000);
        const char* header = snapshot->GetPathStringF(nullptr, "http_proxy/requestHeader_Timeout");
        const unsigned long headerMs = header != nullptr ? strtoul(header, nullptr, 10) : 0;
        SetHeaderTimeout(headerMs != 0 && headerMs <= 0xFFFFFFFFul ? static_cast<u32>(headerMs) : 30000);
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
    bool waitForEngine = engineLoaded && engineLoaded->Wait(0) == 0;
    if (!waitForEngine) {
        m_servingHeartbeat.store(NowSeconds());
        m_engineReady.store(true);
    }
    ++m_threadsRunning;
    if (!CreateThread(&SocketHandler::ListenerThread, this, kThreadStack)) {
        --m_threadsRunning;
        return false;
    }
    if (!waitForEngine) return true;
    ++m_threadsRunning;
    if (!CreateThread(&SocketHandler::EngineThread, this, kThreadStack)) {
        --m_threadsRunning;
        return false;
    }
    return true;
}

void SocketHandler::StopThreads() {
    if (!m_started) return;
    m_started = false;
    m_stopping.store(true);
    Post(new cmd_wake);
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

void SocketHandler::WakeListener() { Post(new cmd_wake); }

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
    m_parked.RemoveData(socket);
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
            ++m_listenerPasses;
            m_listenerHeartbeat.store(NowSeconds());
            // Commands posted without a wake-up (released client records).
            if (m_commands.load()) RunCommands();
            u32 ms = m_clients.ExpireIdle();
            const u32 idleMs = ExpireIdleWaits();
            if (idleMs < ms) ms = idleMs;
            const u32 admitMs = ExpireAdmissionWaits();
            if (admitMs < ms) ms = admitMs;
            // Paused for want of descriptors: a session that ends wakes the
            // thread; descriptors freed elsewhere are found within a second.
            // Commands left waiting are run within a second too.
            if ((m_acceptPaused.load() || m_commands.load()) && ms > kResumeRetryMs) ms = kResumeRetryMs;
            if (m_acceptPaused.load() && m_descriptorsFreed.load() && ms > kResumeGapMs) ms = kResumeGapMs;
            // Under load one wait brings many parked connections at once.
            if (m_set.WaitBatch(ms) == FNetwork::kWaitReady) {
                do {
                    HandleReady();
                } while (m_set.NextReady());
            }
            if (m_held) ServeHeld();
            if (m_acceptPaused.load()) ResumeAccepting();
        } catch (const FX_NetworkError& e) {
            LogNetworkError(e);
            Sleep(100);
        }
    }
}

void SocketHandler::HandleReady() {
    FNetwork* ready = m_set.GetReady();
    if (ready == nullptr) {
        if (void* tag = m_set.GetReadyTag()) WakeIdle(static_cast<AcceptedSession*>(tag), kIdleReadable);
    } else if (ready == &m_commandSocket) {
        char wake[1024];
        m_commandSocket.Read(wake, sizeof(wake));
        RunCommands();
    } else {
        AcceptAll(ready);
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
    // A burst is taken in one wake-up, as long as the listener's
    // connections are admitted. The next record is made before the next
    // accept, so a failure never leaves a started record behind m_pending.
    for (u32 taken = 0; taken < kAcceptBurst && Admits(listener); ++taken) {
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
            session->headerReady = entry->tls != 0 ? nullptr : entry->headerReady;
            session->headerLimit = entry->headerLimit;
            session->redirectedSilenceMs = entry->redirectedSilenceMs;
            session->admit = entry->admit;
            session->admitWaitMs = entry->admitWaitMs;
        }
        if (session->counted && !TakeConnectionPlace(session)) {
            delete session;
            continue;
        }
        session->clientRecord = session->counted ? m_clients.Acquire(session->socket.GetPeer().GetIPv4(), 0) : nullptr;
        ++m_accepted;
        if (entry != nullptr && entry->clientFirst != 0 && ParkUntilFirstBytes(session)) continue;
        Route(session);
    }
}

void SocketHandler::Route(AcceptedSession* session) {
    // The listener's limits refuse here, before the connection takes a
    // worker: a refused flood never queues ahead of admitted connections.
    if (session->admit != nullptr) {
        const Admission decided = session->admit(session);
        if (decided == Admission::kWait) {
            WaitForAdmission(session);
            return;
        }
        session->admit = nullptr;
        if (decided == Admission::kRefuse) {
            DropSession(session);
            return;
        }
    }
    Dispatch(session);
}

void SocketHandler::Dispatch(AcceptedSession* session) {
    // Records already held go first; an uncounted one never waits for the
    // limit.
    if (m_held) ServeHeld();
    bool mayStart = m_engineReady.load() && (!session->counted || (!m_limited && !AtLimit()));
    // At the limit a client never waits behind another's sessions: when
    // one client holds at least two more than this one's, its oldest gives
    // way and this one starts now.
    if (!mayStart && session->counted && m_engineReady.load()) {
        mayStart = TakeWorkerOfBusier(session);
        if (!mayStart && !TakeHeldPlace(session)) {
            DropSession(session);
            return;
        }
    }
    if (mayStart) {
        StartSession(session);
        return;
    }
    Hold(session);
    if (session->counted && m_engineReady.load()) {
        SetLimited(true);
        AskForRoom();
    }
    if (m_heldCount.load() >= kMaxHeld) RefreshWaitSet();
}

bool SocketHandler::ParkUntilFirstBytes(AcceptedSession* session) {
    // A redirected client may wait for a server that greets first, which
    // its session finds out: it waits here only as long as the service lets
    // a redirected client stay silent.
    if (!m_engineReady.load()) return false;
    const bool redirected = !session->socket.GetOriginalDestination().IsEmpty();
    if (redirected && session->redirectedSilenceMs == 0) return false;
    if (session->socket.WaitReady(0, FNetwork::Direction::kRead) != FNetwork::kWaitTimeout) {
        // Bytes came with the connection: a header that is not whole yet
        // waits here for its rest, within the header time-out.
        if (session->headerReady == nullptr) return false;
        const Collected collected = CollectHeader(session);
        if (collected == Collected::kGoOn) return false;
        session->awaitingFirstBytes = 1;
        if (collected == Collected::kNoRoom) {
            EndForWantOfRoom(session);
            return true;
        }
        session->idleDeadline = GetTickCount64() + m_headerTimeout.load();
    } else {
        session->idleDeadline =
            GetTickCount64() + (redirected ? session->redirectedSilenceMs : m_firstBytesTimeout.load());
    }
    session->awaitingFirstBytes = 1;
    if (ParkIdle(session)) return true;
    session->awaitingFirstBytes = 0;
    return false;
}

void SocketHandler::StartSession(AcceptedSession* session) {
    bool counted = session->counted;
    if (counted) {
        g_sessionStarted();
        session->placeGivenBack = 0;
        TakeWorkerPlace(session);
        HeldShares().Give(&session->heldPlace);
    }
    ++m_dispatched;
    if (!m_startSession || !m_startSession(session)) {
        if (counted) {
            g_sessionEnded();
            session->placeGivenBack = 1;
        }
        DropSession(session);
    }
}

void SocketHandler::RunningSessionEnded() {
    g_sessionEnded();
    if (g_limitWait.exchange(false)) Post(new cmd_wake);
}

void SocketHandler::Hold(AcceptedSession* session) {
    session->heldNext = nullptr;
    *m_heldTail = session;
    m_heldTail = &session->heldNext;
    ++m_heldCount;
    if (session->counted) ++m_heldCounted;
}

void SocketHandler::ServeHeld() {
    if (!m_engineReady.load()) return;
    bool wasFull = m_heldCount.load() >= kMaxHeld;
    AcceptedSession** link = &m_held;
    while (AcceptedSession* session = *link) {
        if (session->heldPlace.yielding) {
            // It gave way to another client's connection (its socket is shut
            // down): closed without a session.
            UnlinkHeld(link);
            DropSession(session);
            continue;
        }
        if (session->counted) {
            link = &session->heldNext;
            continue;
        }
        UnlinkHeld(link);
        StartSession(session);
    }
    // Only counted records are left; each session that may start goes to
    // the client that runs the fewest.
    bool countedLeft = false;
    while (m_held != nullptr) {
        if (AtLimit()) {
            countedLeft = true;
            break;
        }
        AcceptedSession** next = NextHeldToStart();
        AcceptedSession* session = *next;
        UnlinkHeld(next);
        StartSession(session);
    }
    SetLimited(countedLeft);
    AskForRoom();
    if (wasFull && m_heldCount.load() < kMaxHeld) RefreshWaitSet();
}

void SocketHandler::UnlinkHeld(AcceptedSession** link) {
    AcceptedSession* session = *link;
    *link = session->heldNext;
    if (m_heldTail == &session->heldNext) m_heldTail = link;
    session->heldNext = nullptr;
    --m_heldCount;
    if (session->counted) --m_heldCounted;
}

AcceptedSession** SocketHandler::NextHeldToStart() {
    // The client with the fewest running sessions, then the fewest held
    // ones, its oldest record first: a client that queued many connections
    // behind its sessions never keeps one that queued one waiting, and
    // among equals the order they came in holds.
    FairShares& workers = WorkerShares();
    FairShares& held = HeldShares();
    AcceptedSession** best = &m_held;
    u64 bestRank = ~0ull;
    for (AcceptedSession** link = &m_held; *link != nullptr; link = &(*link)->heldNext) {
        const u8* key = (*link)->shareKey;
        const u64 rank = static_cast<u64>(workers.CountOf(key)) << 32 | held.CountOf(key);
        if (rank >= bestRank) continue;
        best = link;
        bestRank = rank;
        // Nobody comes before a client with no session and this one record.
        if (rank <= 1) break;
    }
    return best;
}

void SocketHandler::AskForRoom() {
    // Counted clients held at the limit: as many idle keep-alive sessions
    // make room for them. Only a change is passed on.
    const u32 wanted = m_engineReady.load() ? m_heldCounted : 0;
    if (wanted == m_roomWanted) return;
    m_roomWanted = wanted;
    IdleSessions::WantRoom(wanted);
}

bool SocketHandler::AtLimit() {
    auto over = [this] { return static_cast<i64>(g_runningSessions()) + 1 > static_cast<i64>(m_sessionLimit.load()); };
    if (!over()) return false;
    // A session that ends from now on sees the flag; one that ended before
    // shows in the second look.
    g_limitWait.store(true);
    if (over()) return true;
    g_limitWait.store(false);
    return false;
}

void SocketHandler::SetLimited(bool limited) {
    if (limited == m_limited) return;
    m_limited = limited;
    if (limited) {
        // Clients that come and go at the limit reach it over and over:
        // one line a minute, telling how often it was reached meanwhile.
        u32 unlogged = 0;
        if (m_limitLines.Pass(NowSeconds(), &unlogged)) {
            const int running = static_cast<int>(g_runningSessions() + 1);
            const int limit = static_cast<int>(m_sessionLimit.load());
            const unsigned long long queued = m_heldCount.load() - 1;
            if (unlogged == 0)
                g_zvlogGlobal.Print(LOGT_INFO, "Threadlimit (%d/%d) reached, Sockqueue (%llu), waiting...", running,
                                    limit, queued);
            else
                g_zvlogGlobal.Print(LOGT_INFO,
                                    "Threadlimit (%d/%d) reached, Sockqueue (%llu), waiting... (reached %u more "
                                    "time(s) since the last line)",
                                    running, limit, queued, unlogged);
        }
    } else {
        g_limitWait.store(false);
    }
    RefreshWaitSet();
}

bool SocketHandler::Admits(const FNetwork* listener) const {
    // At the session limit the counted services' connections are still
    // accepted: a newcomer of a client that holds fewer sessions than the
    // busiest one is served at once, the others wait in their clients'
    // shares of the held places (HeldShares).
    (void)listener;
    return !m_acceptPaused.load() && m_heldCount.load() < kMaxHeld;
}

void SocketHandler::PlaceListener(FNetwork* socket) {
    if (Admits(socket)) {
        m_set.Add(socket);
    } else {
        m_parked.AddTail(socket);
    }
}

void SocketHandler::RefreshWaitSet() {
    // Listening sockets that are not admitted leave the wait set: they stay
    // readable while connections wait, and the thread would spin. Their
    // backlog keeps the connections meanwhile.
    for (u32 i = m_set.GetCount(); i-- > 0;) {
        FNetwork* member = m_set.GetMember(i);
        if (member == &m_commandSocket || Admits(member)) continue;
        m_set.Remove(member);
        m_parked.AddTail(member);
    }
    // Back into the wait set; connections that arrived meanwhile make their
    // listener readable at once.
    for (CMyList::Node* node = m_parked.head; node;) {
        CMyList::Node* next = node->next;
        FNetwork* socket = static_cast<FNetwork*>(node->data);
        if (Admits(socket)) {
            m_parked.RemoveNode(node);
            m_set.Add(socket);
        }
        node = next;
    }
}

void SocketHandler::PauseAccepting() {
    ++m_pauseCount;
    m_pausedAt = GetTickCount64();
    if (!m_acceptPaused.exchange(true)) {
        RefreshWaitSet();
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
    // A retry follows a session that ended (its descriptors are free), at
    // most every kResumeGapMs, or kResumeRetryMs after the pause: sessions
    // end all the time under a flood, and a retry that fails again costs a
    // pass of the loop.
    const u64 since = GetTickCount64() - m_pausedAt;
    if (since < kResumeGapMs || (since < kResumeRetryMs && !m_descriptorsFreed.load())) return;
    m_descriptorsFreed.store(false);
    if (!MakePending()) return;
    m_acceptPaused.store(false);
    RefreshWaitSet();
}

// --- Engine thread ---

void* SocketHandler::EngineThread(void* self) {
    SocketHandler* handler = static_cast<SocketHandler*>(self);
    handler->WaitForEngine();
    --handler->m_threadsRunning;
    return nullptr;
}

void SocketHandler::WaitForEngine() {
    // Until the engine's first load attempt has ended, accepted connections
    // are held. The wait looks at the stop flag once a second.
    while (!m_engineLoaded->Wait(1000)) {
        if (m_stopping.load()) return;
    }
    m_servingHeartbeat.store(NowSeconds());
    m_engineReady.store(true);
    Post(new cmd_wake);
}

// --- Sessions ---

class SocketHandler::cmd_admission_retry : public cmd {
public:
    void Run(SocketHandler& handler) override {
        // A place freed from now on is seen by a retry of its own.
        handler.m_admitRetryPosted.store(false);
        // A stopping handler starts nothing: its destructor closes them.
        if (!handler.m_stopping.load()) handler.RetryAdmissions();
    }
};

void SocketHandler::PostAdmissionRetry() {
    WithHandler([](SocketHandler& handler) {
        if (!handler.m_admitRetryPosted.exchange(true)) handler.Post(new cmd_admission_retry);
    });
}

void SocketHandler::DropSession(AcceptedSession* session) {
    // A parked session woken for its next request owns state of its own:
    // it ends through its resume, as at a stop.
    if (session->wakeReason != 0 && session->resume != nullptr) {
        session->wakeReason = kIdleStop;
        RunSessionJob(session);
        return;
    }
    if (session->clientRecord) {
        ClientRecord* record = session->clientRecord;
        WithHandler([record](SocketHandler& handler) { handler.PostSessionExit(record); });
    }
    delete session;
}

void SocketHandler::RequestPark(AcceptedSession* session) { t_parkRequest = session; }

void SocketHandler::RunSessionJob(void* argument) {
    AcceptedSession* session = static_cast<AcceptedSession*>(argument);
    // One that gave its place back while parked ends without it.
    bool counted = session->counted != 0 && session->placeGivenBack == 0;
    t_parkRequest = nullptr;
    // A place of the session that gives way asks it to end wherever it
    // waits on this worker: on its client, its server, a lookup, a verdict.
    SessionWake wake;
    SessionWake::Install(&wake);
    WatchPlaces(session, &wake);
    // The sockets it opens on this worker count against its client's share
    // of the connections, as its own connection does (uninstalled when the
    // job ends).
    ClientSocketShare sockets;
    if (session->shares != nullptr && session->share.Held()) {
        sockets.pool = session->shares;
        memcpy(sockets.key, session->shareKey, sizeof sockets.key);
        ClientSocketShare::Install(&sockets);
    }
    const FSockAddr peer = session->socket.GetPeer();
    if (session->wakeReason != 0) {
        const u32 reason = session->wakeReason;
        session->wakeReason = 0;
        session->resume(session, reason);
    } else if (session->session) {
        session->session(session);
    } else {
        DropSession(session);
    }
    // An idle session parks and gives the worker back; nothing of the
    // record is touched once it is parked. When it cannot be parked, it
    // waits on this worker as before.
    while (t_parkRequest == session) {
        t_parkRequest = nullptr;
        // Parked, the record outlives this worker's wake; its client
        // socket, shut down when a place gives way, wakes it there.
        WatchPlaces(session, nullptr);
        bool parked = false;
        WithHandler([session, &parked](SocketHandler& handler) { parked = handler.ParkIdle(session); });
        if (parked) {
            LogGaveWay(wake, peer);
            return;
        }
        WatchPlaces(session, &wake);
        session->resume(session, kIdleNotParked);
    }
    LogGaveWay(wake, peer);
    if (counted) g_sessionEnded();
    // Only a listener that waits at the session limit is woken, and only
    // by the first session to end; and one paused for want of descriptors,
    // which this session's descriptors may end.
    bool limitWait = counted && g_limitWait.exchange(false);
    WithHandler([limitWait](SocketHandler& handler) {
        const bool paused = handler.m_acceptPaused.load();
        if (paused) handler.m_descriptorsFreed.store(true);
        if (limitWait || paused) handler.Post(new cmd_wake);
    });
}
