#pragma once
// SocketHandler: the listening sockets of the process and the road of every
// accepted connection to its session job.
// - SocketHandler::instance: one module per proxy service (the listener
//   table, SocketListenerTable.cpp); after every configuration load it opens
//   and closes the service's listening sockets on the main thread.
// - The listener thread waits on every listening socket and on the command
//   channel, accepts connections into AcceptedSession records, attaches the
//   client's record of the ClientTable for counted services, closes what
//   the listener's admission hook refuses, keeps what it tells to wait
//   until it serves them or their wait ends (SocketHandlerAdmission.cpp),
//   and hands each other record straight to a worker
//   (DispatchHooks::startSession: an idle worker of the pool, or a new one
//   when none is idle). It alone owns the
//   socket set, the client table, the listening sockets it was handed and
//   the records it holds back.
// - Records are held back, in the order accepted, until the virus engine's
//   first load attempt has ended (loaded or failed: a request never waits
//   for an engine that may not come), and a counted one while the session
//   limit is reached. The running sessions and those held at the limit are
//   pools shared by the clients (WorkerShares, HeldShares): at the limit a
//   newcomer of a client that holds fewer sessions than the busiest one
//   starts at once while the busiest one's oldest session gives way (it
//   is woken wherever it waits, SessionWake, and ends within moments), so
//   that one client's sessions never keep every other client waiting;
//   the others are held, at most a share of the held places each, and
//   the place of a session that ends goes to the held client that runs
//   the fewest (then holds the fewest back), not to the oldest record. Only a
//   session that ends while the listener waits at the limit wakes it; an
//   ending session wakes nobody otherwise.
// - Idle keep-alive sessions park between requests (ParkIdle): their socket
//   is armed once in the listener's wait set and their worker goes back to
//   the pool; the listener hands the session to a worker again when the
//   client sends, its idle deadline passes or the handler stops
//   (SocketHandlerIdle.cpp).
// - The connections of counted services are one pool shared by their
//   clients (ConnectionShares, SocketHandlerShares.cpp): when it is full
//   the address that holds the most gives way first (its oldest connection
//   is shut down), and a connection of that address is refused. The pool
//   is sized from the process's limit of open files, so that descriptors
//   stay in reserve for the web API, the remote manager, the mail services
//   and reading files.
// - The engine thread waits for that attempt once at start-up, then ends.
//
// Other threads reach the listener thread only through commands: an
// in-process list of command records, woken by a datagram on a private
// socketpair. No pointer ever travels over a socket another process could
// reach.

#include <pthread.h>

#include <atomic>

#include "core/containers/CMyList.h"
#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"
#include "net/client/ClientTable.h"
#include "net/socket/FNetwork.h"
#include "net/socket/FNetworkSet.h"
#include "service/base/Module.h"
#include "service/listen/AcceptedSession.h"
#include "service/log/LogThrottle.h"

class ConfigSnapshot;
class FEvent;
class SessionWake;
struct ListenEndpoint;

class SocketHandler : public Module {
public:
    class instance;

    // A listening socket of a service: address and port (host order).
    struct ListenerSocket {
        ListenerSocket* next = nullptr;
        u32 address = 0;
        u16 port = 0;
        FNetwork socket;
    };

    // A command for the listener thread: posted by any thread into the
    // handler's in-process list, run and deleted by the listener thread.
    class cmd {
    public:
        virtual ~cmd() = default;
        virtual void Run(SocketHandler& handler) = 0;
        cmd* next = nullptr;
    };
    // Logs that listening ends ("VX-control: Shutdown listening sockets").
    class cmd_listener_exit;
    // Releases a client record (ClientTable::Release).
    class cmd_session_exit;
    // Waits on one more listening socket.
    class cmd_listensocket_add;
    // Stops waiting on a listening socket and deletes it.
    class cmd_listensocket_remove;
    // The same for a service's ListenerSocket record.
    class cmd_listensocket_remove_instancesocket;

    // How sessions reach the worker pool and who counts them.
    struct DispatchHooks {
        // Starts RunSessionJob(session) on a worker and returns once a worker
        // has it; false when it could not be started.
        bool (*startSession)(AcceptedSession* session) = nullptr;
        // The running count of counted sessions: one more, one less, and its
        // value. Null: the handler's own count.
        void (*sessionStarted)() = nullptr;
        void (*sessionEnded)() = nullptr;
        u32 (*runningSessions)() = nullptr;
    };

    static constexpr u32 kDefaultSessionLimit = 10000;
    static constexpr u64 kThreadStack = 0x80000;

    // Module "sockets" after "config"; creates the command channel and the
    // socket set. Throws FX_NetworkError when they cannot be made. The
    // process has one handler; it becomes Get().
    SocketHandler();
    // Stops the threads when they run and waits for them; records still
    // held are closed and freed.
    ~SocketHandler() override;

    // The handler of the process; null before it is constructed.
    static SocketHandler* Get();

    // Apply operation: "Setup listening-sockets" the first time; takes the
    // session limit (http_proxy/threads_limit, default 10000) and notifies
    // every listener instance to apply the configuration.
    void Update() override { SetupListeners(); }
    void SetupListeners();

    // Starts the listener thread and, while engineLoaded (a manual-reset
    // event of the scanner, set once its engine's first load attempt has
    // ended) is not set, the engine thread (512 KiB stacks). No session
    // starts before engineLoaded is set; every session starts
    // through the hooks, which stay in force for the process. False when a
    // thread could not be started.
    bool StartThreads(FEvent* engineLoaded, const DispatchHooks& hooks);

    // Queue a command for the listener thread. Any thread may call them.
    void PostSessionExit(ClientRecord* record);
    void PostListenerExit();
    void PostListenSocketAdd(FNetwork* socket);
    void PostListenSocketRemove(FNetwork* socket);
    void PostRemoveInstanceSocket(ListenerSocket* listener);

    // The job of one session on a worker: runs the session entry (which owns
    // and frees the record), then lowers the running count of a counted
    // session. A record without a session entry is closed and freed at once.
    // The worker's SessionWake is installed meanwhile and named by the
    // record's places: one that gives way ends the session wherever it
    // waits, and the job logs why (at most once a minute).
    static void RunSessionJob(void* record);
    // Ends a session that never reached its entry: releases its client
    // record through the listener thread, closes and frees it.
    static void DropSession(AcceptedSession* session);
    // Any thread: the process's handler (if any) asks its listener's
    // admission hook again for the records that wait (a place they may
    // wait for came free).
    static void PostAdmissionRetry();

    // Why a parked session is resumed (AcceptedSession::resume).
    enum IdleWake : u32 {
        kIdleReadable = 1,  // the client sent bytes, closed or failed
        kIdleTimeout = 2,   // the idle deadline passed
        kIdleStop = 3,      // the service stops: the session ends
        kIdleNotParked = 4  // it could not be parked: wait on this worker
    };
    // Called by a session entry (or resume) on its worker just before it
    // returns: the session job is to park session rather than end it.
    static void RequestPark(AcceptedSession* session);
    // Parks session (resume and idleDeadline set) in the
    // listener's wait set; from now on the record belongs to the listener
    // thread until a worker resumes it. False when it cannot be parked (no
    // epoll, the descriptor refused): the caller still owns it.
    bool ParkIdle(AcceptedSession* session);
    // Sessions parked now.
    u32 GetParkedCount() const { return m_idleCount.load(); }

    // How long a connection of a client-first service may stay silent
    // before its first bytes (http_proxy/protoDetect_Timeout, default
    // 30000 ms); it is closed then.
    void SetFirstBytesTimeout(u32 ms) { m_firstBytesTimeout.store(ms); }
    u32 GetFirstBytesTimeout() const { return m_firstBytesTimeout.load(); }
    // How long a header that the listener collects may take from its first
    // bytes to its end (http_proxy/requestHeader_Timeout, default 30000
    // ms); the connection is closed then.
    void SetHeaderTimeout(u32 ms) { m_headerTimeout.store(ms); }
    // The most bytes that early bytes of every record may hold together
    // (kEarlyBytesBudget by default): past it, waiting headers are closed,
    // the largest first.
    static constexpr u64 kEarlyBytesBudget = 32ull << 20;
    void SetEarlyBytesBudget(u64 bytes) { m_earlyBudget.store(bytes); }

    // The session limit (http_proxy/threads_limit). A listener waiting at
    // the limit looks at it again.
    void SetSessionLimit(u32 limit);
    u32 GetSessionLimit() const { return m_sessionLimit.load(); }
    // Counted sessions that the listener started and that have not ended.
    static u32 GetRunningSessions();

    // Connections accepted, handed on (to a worker, or dropped when none
    // could take them) and held back now.
    u64 GetAccepted() const { return m_accepted.load(); }
    u64 GetDispatched() const { return m_dispatched.load(); }
    u64 GetHeldSessions() const { return m_heldCount.load(); }
    // Passes of the listener thread's loop (each wake-up is one).
    u64 GetListenerPasses() const { return m_listenerPasses.load(); }
    // Accepting is paused for want of descriptors.
    bool IsAcceptPaused() const { return m_acceptPaused.load(); }

    // The pool of the counted services' connections, shared by their
    // clients' addresses; one for the process.
    static FairShares& ConnectionShares();
    // The running counted sessions, shared by their clients in the same way
    // (sized to the session limit): at the limit a client that holds fewer
    // than the busiest one gets a session at once, and the busiest
    // client's oldest session gives way (its socket is shut down and its
    // worker's wake asked: RunSessionJob).
    static FairShares& WorkerShares();
    // The counted records held back at the session limit, shared by their
    // clients: kMaxHeldAtLimit of them, kMaxHeldPerKey of one client; one
    // more is closed, or the busiest client's oldest one gives way.
    static FairShares& HeldShares();
    static constexpr u32 kMaxHeldAtLimit = 256;
    static constexpr u32 kMaxHeldPerKey = 32;
    // Descriptors kept out of the pool for everything else, of fileLimit
    // open files: a quarter, at least 64 and at most 1024.
    static u32 DescriptorReserve(u64 fileLimit);
    // Sizes the pool from the process's limit of open files: half of what
    // the reserve leaves (a proxied connection may hold a second descriptor
    // to its server).
    static void SizeConnectionShares();
    // Seconds of the heartbeats ("looptimesocket", "looptimethread"); the
    // second is stored once, when sessions start being served.
    u32 GetListenerHeartbeat() const { return m_listenerHeartbeat.load(); }
    u32 GetServingHeartbeat() const { return m_servingHeartbeat.load(); }

private:
    class cmd_wake;
    class cmd_admission_retry;

    // Held back at most; then accepting waits as well.
    static constexpr u64 kMaxHeld = 2048;

    static void* ListenerThread(void* self);
    static void* EngineThread(void* self);
    void ListenerLoop();
    void WaitForEngine();

    // Queues command (owned from now on) and wakes the listener thread
    // (unless wake is false: then it runs at the thread's next wake-up, at
    // the latest a second later).
    void Post(cmd* command, bool wake = true);
    // Runs every queued command in the order posted.
    void RunCommands();
    static void LogNetworkError(const FX_NetworkError& e);
    // Accepts the pending connections of listener while it is admitted, at
    // most kAcceptBurst of them: a client that connects again as fast as
    // it is refused keeps its listener's backlog full, and the other
    // listeners (the web API's among them) must still be served. A
    // listener left with connections is reported again by the next wait.
    // When descriptors run out it pauses accepting instead.
    void AcceptAll(FNetwork* listener);
    static constexpr u32 kAcceptBurst = 64;
    // Closes session when its listener's admission hook refuses it, keeps
    // it waiting for its admission when the hook says so; else dispatches
    // it.
    void Route(AcceptedSession* session);
    // Starts session at once, or holds it back (engine not loaded, or a
    // counted session at the limit).
    void Dispatch(AcceptedSession* session);
    // Listener thread (SocketHandlerAdmission.cpp): appends session to the
    // records whose admission waits, its wait ending admitWaitMs from now.
    void WaitForAdmission(AcceptedSession* session);
    // Asks the admission hook again for every waiting record, oldest
    // first: served ones are dispatched, refused ones and those whose wait
    // is over are closed, the others keep waiting.
    void RetryAdmissions();
    // Retries when a wait is over; the ms until the next one ends
    // (INFINITE for none).
    u32 ExpireAdmissionWaits();
    // Listener thread: parks a new explicit connection of a client-first
    // service that has sent nothing yet, or not yet a whole header (or
    // closes it when the early-bytes budget has no room for its header);
    // false when it is to be routed now.
    bool ParkUntilFirstBytes(AcceptedSession* session);
    // What collecting a header came to: the session goes on now (its
    // header test says so, the client closed or failed, or the bytes reach
    // the header limit), it waits for more, or the early-bytes budget has
    // no room for it (it is to end as at its header time-out).
    enum class Collected { kGoOn, kWait, kNoRoom };
    // Listener thread: reads what the client sent, without waiting, into
    // the session's early bytes (SocketHandlerHeader.cpp).
    Collected CollectHeader(AcceptedSession* session);
    // The header test over what is new in the early bytes: true when the
    // session can serve them without waiting.
    static bool TestHeader(AcceptedSession* session);
    // Makes the budget hold session's early bytes at capacity: closes
    // parked collectors of that size class or larger, largest first. False
    // when none is left to close: session gets no room.
    bool RoomForEarlyBytes(AcceptedSession* session, u32 capacity);
    // Warns (at most once a minute) that the budget closed connections.
    void ReportHeadersClosed();
    // The size class of early bytes of capacity: 0 below 1 KiB, one more
    // for each doubling.
    static u32 EarlyClass(u32 capacity);
    // Under m_idleLock: a parked record with early bytes joins, or leaves,
    // the list of its size class (LinkCollector appends).
    void LinkCollector(AcceptedSession* session);
    void UnlinkCollector(AcceptedSession* session);
    // The oldest parked record of the largest size class, not below
    // smallestClass, that holds early bytes; null when there is none.
    AcceptedSession* LargestCollector(u32 smallestClass);
    // Listener thread, for a session woken readable that collects its
    // header: true when it was taken care of (parked again to wait for the
    // rest, the header deadline running from its first bytes; or ended for
    // want of room).
    bool WaitForRestOfHeader(AcceptedSession* session);
    // Listener thread: a woken record that no header collection keeps goes
    // on for reason: a new one is routed or closed, a parked session is
    // handed to a worker.
    void EndWoken(AcceptedSession* session, u32 reason);
    // Listener thread: a session whose header found no room in the budget
    // ends as at its header time-out; one not started yet is closed.
    void EndForWantOfRoom(AcceptedSession* session);
    // Hands session to a worker through the start hook, counted first when
    // it is counted; dropped when no worker takes it.
    void StartSession(AcceptedSession* session);
    // A running counted session's place was given back: the listener,
    // when it waits at the limit, is woken.
    void RunningSessionEnded();
    // Appends session to the held records.
    // Unlinks the held record at link.
    void UnlinkHeld(AcceptedSession** link);
    // The link of the held record to start next: of the client with the
    // fewest running sessions, then the fewest held records, the oldest.
    AcceptedSession** NextHeldToStart();
    void Hold(AcceptedSession* session);
    // Starts the held records that may start now: uncounted ones in order,
    // counted ones by NextHeldToStart.
    void ServeHeld();
    // True when one more counted session would pass the limit. At the limit
    // it asks ending sessions to wake the listener, then looks once more.
    bool AtLimit();
    // Enters or leaves the state in which counted sessions are held back.
    void SetLimited(bool limited);
    // Tells the idle sessions how many counted records wait at the limit
    // (IdleSessions::WantRoom), when that changed.
    void AskForRoom();
    // Whether listener's connections are accepted now.
    bool Admits(const FNetwork* listener) const;
    // Moves the listening sockets between the wait set and the parked list
    // as Admits says.
    void RefreshWaitSet();
    // Waits on socket, or parks it when it is not admitted now.
    void PlaceListener(FNetwork* socket);
    // Makes the next record to accept into unless there is one; false when
    // no memory is left for it.
    bool MakePending();
    // Listener thread (SocketHandlerShares.cpp): a new connection of a
    // counted service takes its place in its client's share; false (the
    // refusal counted and logged at most once a minute) when it gets none
    // and is to be closed.
    bool TakeConnectionPlace(AcceptedSession* session);
    // Listener thread (SocketHandlerShares.cpp): a counted session that
    // meets the session limit takes the place of a running session of a
    // client that holds at least two more than its own (which gives way);
    // true when it got one and may start now. Sessions started so wait for
    // no more than the limit's worth of places that gave way.
    bool TakeWorkerOfBusier(AcceptedSession* session);
    // A counted session starts: it takes its place among the running ones.
    static void TakeWorkerPlace(AcceptedSession* session);
    // The places of session that give way ask wake to end it (null: none,
    // while it is parked and no worker runs it).
    static void WatchPlaces(AcceptedSession* session, SessionWake* wake);
    // Logs, at most once a minute, that a session ended because a place of
    // it gave way (wake was asked).
    static void LogGaveWay(const SessionWake& wake, const FSockAddr& peer);
    // Listener thread: a counted session held back at the limit takes its
    // place among the held ones; false (the refusal logged at most once a
    // minute) when it gets none and is to be closed.
    bool TakeHeldPlace(AcceptedSession* session);
    // Out of descriptors (or memory): takes the listening sockets out of the wait set
    // and warns (at most once a minute, with the count of pauses).
    void PauseAccepting();
    // Puts them back once a record can be made again: kResumeGapMs after
    // the pause when a session ended meanwhile, else kResumeRetryMs after
    // it. Sessions end all the time under a flood; each retry that fails
    // again costs a pass of the loop.
    void ResumeAccepting();
    // Drops a listening socket from the wait set or the parked list.
    void ForgetListener(FNetwork* socket);

    // Listener thread: a parked session's descriptor fired, or deadlines
    // passed (returns the ms until the next one, INFINITE for none). Each
    // woken session is handed to a worker with its reason.
    void WakeIdle(AcceptedSession* session, u32 reason);
    // Wakes the listener thread to look at its state again.
    void WakeListener();
    u32 ExpireIdleWaits();
    // Takes session out of the wait set and the deadline list; under
    // m_idleLock.
    void UnlinkIdle(AcceptedSession* session);
    // Under m_idleLock: drops the session's entry from the listener's set.
    void ForgetParked(AcceptedSession* session);
    // After the threads stopped: every parked session ends on this thread.
    void EndParkedSessions();
    // Listener thread: acts on the set's current report (a parked session
    // readable, the command channel, a listening socket).
    void HandleReady();

    // Ends the threads: the listener by command, the engine thread within a
    // second; waits until both have left.
    void StopThreads();

    std::atomic<bool> m_stopping{false};
    bool m_started = false;
    std::atomic<int> m_threadsRunning{0};
    bool m_logOnce = true;
    // The command channel: the listener thread waits on m_commandSocket; a
    // poster sends one byte into m_commandWake.
    FNetwork m_commandSocket;
    i32 m_commandWake = -1;
    std::atomic<cmd*> m_commands{nullptr};
    FNetworkSet m_set;
    ClientTable m_clients;
    AcceptedSession* m_pending = nullptr;  // the next record to accept into
    // Records held back, oldest first, linked through heldNext.
    AcceptedSession* m_held = nullptr;
    AcceptedSession** m_heldTail = &m_held;
    std::atomic<u64> m_heldCount{0};
    // Records whose admission waits, oldest first, linked through heldNext
    // (listener thread only).
    AcceptedSession* m_admitWaiting = nullptr;
    AcceptedSession** m_admitTail = &m_admitWaiting;
    // A retry is posted and has not begun: places that come free meanwhile
    // post none of their own.
    std::atomic<bool> m_admitRetryPosted{false};
    // Counted records among them, and the count last passed to AskForRoom.
    u32 m_heldCounted = 0;
    u32 m_roomWanted = 0;
    std::atomic<u64> m_accepted{0};
    std::atomic<u64> m_dispatched{0};
    std::atomic<u64> m_listenerPasses{0};
    // Sessions may start (the engine's first load attempt has ended).
    std::atomic<bool> m_engineReady{false};
    // Counted services are not accepted: the limit is reached.
    bool m_limited = false;
    // Accepting paused for want of descriptors and the throttle of the
    // warning.
    static constexpr u32 kResumeRetryMs = 1000;
    static constexpr u32 kResumeGapMs = 20;
    static constexpr u32 kPauseReportSeconds = 60;
    std::atomic<bool> m_acceptPaused{false};
    // Listening sockets out of the wait set while they are not admitted.
    CMyList m_parked;  // FNetwork*, not owned
    u32 m_lastPauseReport = 0;
    u32 m_pauseCount = 0;
    u64 m_pausedAt = 0;  // tick (ms) of the last pause
    // A session ended while accepting was paused.
    std::atomic<bool> m_descriptorsFreed{false};
    // Connections refused for their client's share, logged once a minute.
    LogThrottle m_shareRefusals{60};
    // The lines "Threadlimit (...) reached": one a minute.
    LogThrottle m_limitLines{60};
    FEvent* m_engineLoaded = nullptr;
    bool (*m_startSession)(AcceptedSession* session) = nullptr;
    std::atomic<u32> m_sessionLimit{kDefaultSessionLimit};
    std::atomic<u32> m_firstBytesTimeout{30000};
    std::atomic<u32> m_headerTimeout{30000};
    std::atomic<u64> m_earlyBudget{kEarlyBytesBudget};
    // Headers closed for the budget since the last report, and its time.
    u32 m_headersClosed = 0;
    u32 m_lastHeadersReport = 0;
    // Parked records with early bytes by size class (EarlyClass), oldest
    // first, under m_idleLock.
    static constexpr u32 kEarlyClasses = 9;
    AcceptedSession* m_collectHead[kEarlyClasses] = {};
    AcceptedSession* m_collectTail[kEarlyClasses] = {};
    // Parked sessions, earliest deadline first, under m_idleLock (workers
    // park, the listener thread wakes).
    pthread_mutex_t m_idleLock = PTHREAD_MUTEX_INITIALIZER;
    AcceptedSession* m_idleHead = nullptr;
    AcceptedSession* m_idleTail = nullptr;
    std::atomic<u32> m_idleCount{0};
    std::atomic<u32> m_listenerHeartbeat{0};
    std::atomic<u32> m_servingHeartbeat{0};
};

// One listening service: its listening sockets follow its configuration
// section. Runs on the main thread only.
class SocketHandler::instance : public Module {
public:
    // name, configuration prefix and default port are constant texts, not
    // copied. The module depends on "sockets".
    instance(const char* name, u32 typeBit, const char* prefix, const char* defaultPort,
             void (*session)(AcceptedSession*), bool counted, bool tls);
    // Closes the listening sockets it still has.
    ~instance() override;

    // Opens the configured listeners that are not open, closes those that
    // are no longer configured (or all when the service is off) and retries
    // failed ones a second later.
    void Update() override { ApplyConfiguration(); }
    void ApplyConfiguration();
    // Checks the ports of the service's section in snapshot when the
    // service is on (CheckListenPorts); false with the message appended.
    bool CheckConfiguredPorts(ConfigSnapshot* snapshot, FString& messages) const;

    // Gateways set their session entry here when theirs was not known at
    // construction.
    void SetSessionEntry(void (*session)(AcceptedSession*)) { m_entry.session = session; }
    // The gateway's clients speak first: silent connections wait in the
    // listener's set, not on workers.
    void SetClientSpeaksFirst(bool clientFirst) { m_entry.clientFirst = clientFirst ? 1 : 0; }
    // How long a redirected connection may stay silent in the listener
    // (ListenerEntry::redirectedSilenceMs).
    void SetRedirectedSilence(u32 ms) { m_entry.redirectedSilenceMs = ms; }
    // The header test of a client whose message begins with a header and
    // the most bytes collected for it (ListenerEntry::headerReady and
    // headerLimit).
    void SetHeaderReady(bool (*headerReady)(const u8* bytes, u32 count), u32 limit) {
        m_entry.headerReady = headerReady;
        m_entry.headerLimit = limit;
    }
    // The service's limits decide in the accept path (ListenerEntry::admit).
    // A connection told to wait waits at most waitMs.
    void SetAdmission(Admission (*admit)(AcceptedSession* session), u32 waitMs = 0) {
        m_entry.admit = admit;
        m_entry.admitWaitMs = waitMs;
    }
    const ListenerEntry& GetEntry() const { return m_entry; }
    const ListenerSocket* GetListeners() const { return m_listeners; }
    const char* GetDisplayName() const;
    // One line per listener that the last opening could not open, with the
    // reason ("Service HTTP failed to listen on 0.0.0.0:8080: '...'");
    // empty when every configured listener is open. Main thread only.
    const FString& GetListenFailures() const { return m_failures; }

    // Schedules the module's update again after seconds: the module timer of
    // the main loop unless a test installs its own (null restores it).
    using RetryFn = void (*)(Module* module, u32 seconds);
    static void SetRetryScheduler(RetryFn retry);
    // The clock of the failure-report throttle, in seconds (time32 by default).
    using SecondsFn = u32 (*)();
    static void SetSecondsClock(SecondsFn clock);

private:
    void CloseListener(ListenerSocket* listener);
    // When the failure of an address and port was last logged.
    struct FailureReport {
        FailureReport* next = nullptr;
        u32 address = 0;
        u16 port = 0;
        u32 seconds = 0;
    };
    // True when the failure of address:port at now (seconds) is to be
    // logged: its first, or the first an hour after the last logged one.
    bool TakeFailureReport(u32 address, u16 port, u32 now);
    void ForgetFailureReport(u32 address, u16 port);
    // Forgets the reports of addresses no longer among endpoints.
    void ForgetFailureReports(const ListenEndpoint* endpoints, u32 count);
    // "<prefix>_PROXY", or "<prefix>_SERVER" for a TLS service.
    void SectionName(char* out, u32 size) const;

    u32 m_typeBit;
    const char* m_prefix;
    const char* m_defaultPort;
    ListenerEntry m_entry;
    ListenerSocket* m_listeners = nullptr;
    FailureReport* m_failureReports = nullptr;
    FString_G m_failures;
    char m_displayName[32];
};
