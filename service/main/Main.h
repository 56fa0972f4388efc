#pragma once
// Main: the one process-wide object of vigilox_l64. It is built during
// static initialisation, so its constructor does only what is safe without
// configuration: it fixes the installation directories and moves the
// process into the installation directory. Main::Run starts the service and
// drives the main loop on the main thread: the module timer, the module
// queue and the scheduler jobs all run there, one at a time.
//
// Main owns the service's long-lived modules and stores for the life of the
// process. Those that other work builds join here as members when they
// exist: the listeners, the SMTP receiver, the configuration manager, the
// report and data-collector stores, greylisting, automatic reporting, WCCP,
// the download cache with its upstream client pool, the scanner, the web
// API model and the update module.

#include "service/config/FConfigManager.h"
#include "core/schedule/CScheduler.h"
#include "core/strings/FString.h"
#include "core/sync/FEvent.h"
#include "core/sync/FMutex.h"
#include "core/winport/WinTypes.h"
#include "service/upstream/ProtoClientMgr.h"
#include "service/base/Module.h"
#include "service/framework/AutoUpdateModule.h"
#include "service/framework/CZvServiceMain.h"
#include "service/framework/UpdateLauncher.h"
#include "service/listen/SocketHandler.h"
#include "service/log/FZvLogD.h"
#include "service/main/InstallPaths.h"
#include "service/main/ScannerHooks.h"
#include "service/threads/ThreadMgr.h"
#include "streams/ffile/FLogInterface.h"
#include "streams/store/CInfoStore.h"

// Service command numbers.
constexpr u32 kCmdShutdown = 1;
constexpr u32 kCmdShutdownAlt = 5;
constexpr u32 kCmdReloadVirusDb = 131;
constexpr u32 kCmdReloadConfig = 132;
constexpr u32 kCmdShutdownForUpdate = 135;
constexpr u32 kCmdReloadAntispamDb = 136;
constexpr u32 kCmdReloadUrlDb = 137;

// Run states of a soft shutdown.
constexpr i32 kRunNormal = 0;
constexpr i32 kRunSoftShutdownRequested = 1;
constexpr i32 kRunDraining = 2;


class Main : public CZvServiceMain {
public:
    // The listening sockets and the session dispatch of the process.
    using SocketHandler = ::SocketHandler;

    // Computes the installation paths and changes the working directory to
    // the installation directory. Run state 0.
    Main();
    ~Main() override;
    Main(const Main&) = delete;
    Main& operator=(const Main&) = delete;

    // Logs "service cmd %u" and acts on the command number: 1 and 5 shut
    // down, 135 shuts down for an update, 132 reloads the configuration on a
    // thread of its own, 137 starts the URL filter's database reload; other
    // numbers are ignored. Runs on the main loop,
    // on a console thread or on a session thread.
    void HandleServiceCommand(u32 command) override;
    // Starts the service and runs the main loop until the stop event is set;
    // returns when the service has stopped.
    void Run() override;
    // The configuration loads as a start would load it (rules and routes
    // included), nothing installed.
    bool CheckConfiguration(FString* reason) override;

    // Logs the request, sets the stop event and wakes the main loop, which
    // ends once its queue is empty. forUpdate tells the update launcher not to
    // kill a running update program.
    void RequestShutdown(bool forUpdate);
    // Starts "<exe> -restart -sname <service>" as a detached process.
    void RequestRestart(const char* reason);
    // Reloads the configuration through the main loop and waits for it, at
    // most kReloadTimeoutMs. Never call it on the main thread. 0 on success;
    // else the status (kReloadTimedOut when the main loop did not run the
    // load in time), with the error text in *error. value is handed to the
    // configuration manager for this load (may be null).
    // A reload from the file waits while a caller holds the configuration
    // file's lock (and one that holds it may call this).
    i32 ReloadConfiguration(FString* error, void* value);
    // Held by a writer of the configuration file from the load of its new
    // text to the file's replacement: a reload from the file in between
    // would put the old text back in force while the file, and the writer's
    // answer, say the new one is.
    FMutex& ConfigFileLock() { return m_configFileLock; }
    static constexpr u32 kReloadTimeoutMs = 60000;
    static constexpr i32 kReloadTimedOut = 2;
    // Test seam: the queue a reload goes through (default: the main loop's)
    // and how long it waits for it.
    void SetReloadQueue(ModuleQueue* queue, u32 timeoutMs) {
        m_reloadQueue = queue;
        m_reloadTimeoutMs = timeoutMs;
    }
    // Stops the listeners and waits up to timeoutMs for the running sessions
    // to end, but for the caller's own (ownSessions: 1 when the caller runs
    // in a session, 0 otherwise); true when no other runs any more.
    bool StopListeningAndDrain(u32 timeoutMs, u32 ownSessions = 0);
    // A session started / ended on a pool thread. The session that ends the
    // last one while the service drains sets the drain event.
    void SessionStarted();
    void SessionEnded();

    const InstallPaths& GetPaths() const { return m_paths; }
    // The executable's full path; "" when it could not be found.
    const char* GetExecutablePath() { return m_paths.executable.Length() != 0 ? m_paths.executable.CStr() : ""; }
    ThreadMgr& GetThreadMgr() { return m_threadMgr; }
    FConfigManager& GetConfigManager() { return m_configManager; }
    SocketHandler& GetSocketHandler() { return m_sockets; }
    // A session ends: its client record goes back to the listener thread.
    void PostSessionExit(ClientRecord* record) { m_sockets.PostSessionExit(record); }
    // Set once the virus engine is loaded; the relay's scanner server takes
    // no mail before.
    FEvent& GetEngineLoadedEvent() {
        return g_scannerHooks.engineReady != nullptr ? *g_scannerHooks.engineReady : m_engineLoaded;
    }
    // Set once the engine's first load attempt has ended, loaded or not;
    // the dispatcher serves no connection before.
    FEvent& GetServingEvent() {
        return g_scannerHooks.firstAttemptEnded != nullptr ? *g_scannerHooks.firstAttemptEnded
                                                           : GetEngineLoadedEvent();
    }
    bool IsStopRequested() { return m_stopEvent.Wait(0) != 0; }
    u32 GetRunningSessions() const { return __atomic_load_n(&m_sessions, __ATOMIC_SEQ_CST); }
    // The pool of idle upstream clients.
    ProtoClientMgr& GetClientPool() { return m_clientPool; }

    // Scheduler job "checkthreadstatus" (every 6 s): moves the time-out
    // percentage with the share of the session limit in use.
    void AdjustTimeoutPercentage();
    // Scheduler job "everyminute": the per-minute rates, and the "sockstats"
    // line when "log/sockstats" is "yes".
    void LogSocketStats();
    // Appends the value list for the remote manager.
    void WriteSnmpValues(FString& out);
    // Registers the statistics and housekeeping jobs on g_scheduler; Run
    // calls it once before the main loop.
    void AddSchedulerJobs();

    // The update launcher: a manual update request (true when it was
    // started) and a run of the update program to completion (run kinds of
    // UpdateLauncher.h).
    bool StartManualUpdate(u32 kind) { return m_updateLauncher.StartManual(kind); }
    bool RunUpdateProgram(u32 kind) { return m_updateLauncher.Run(kind); }

    // Soft-shutdown state (kRunNormal ...), shared with the remote manager.
    static i32 GetRunState() { return __atomic_load_n(&s_runState, __ATOMIC_SEQ_CST); }
    static void SetRunState(i32 state) { __atomic_store_n(&s_runState, state, __ATOMIC_SEQ_CST); }
    static bool IsUpdateShutdown() { return __atomic_load_n(&s_updateShutdown, __ATOMIC_SEQ_CST) != 0; }

private:
    // The first configuration load, called directly on the main thread: its
    // status, error text, whether the snapshot carries warnings and the
    // configuration file's name (FConfigManager results: 0 main file, 1
    // backup file, 2 failed).
    i32 LoadConfiguration(FString* error, bool* warnings, FString* file);
    // A later load, run as a task of the main loop; value is the override
    // file (a C string) or null.
    i32 ReloadThroughMainLoop(FString* error, void* value);
    void MainLoop();
    void LoadInfoStore();
    static void* ReloadThread(void* self);
    // Reloads the virus database and reports the outcome to "-reloadvdb".
    static void* VdbReloadThread(void* self);

    InstallPaths m_paths;
    FEvent m_stopEvent{1};
    FEvent m_drainEvent{0};
    FMutex m_updateLock;
    FMutex m_reloadLock;
    FMutex m_configFileLock;  // taken before m_reloadLock
    ModuleQueue* m_reloadQueue = nullptr;  // null: the main loop's
    u32 m_reloadTimeoutMs = kReloadTimeoutMs;
    ThreadMgr m_threadMgr;
    FConfigManager m_configManager;
    FEvent m_engineLoaded{1};
    SocketHandler m_sockets;
    FLogInterface m_log{"main", "global"};
    FLogInterface m_sigQaLog{"SigQA", "sigqa"};
    FMutex m_sigQaLock;
    u32 m_sessions = 0;
    ProtoClientMgr m_clientPool;
    UpdateLauncher m_updateLauncher{&m_updateLock, &g_infoStore, &g_zvlogGlobal};
    AutoUpdateModule m_autoUpdate{&m_updateLauncher};

    static i32 s_runState;
    static u8 s_updateShutdown;
};

// The process's main object and scheduler.
extern Main g_main;
extern CScheduler g_scheduler;

// Registers the exit handler (which ends the process at once with status,
// without running the destructors of objects that service threads still
// use) and exits.
[[noreturn]] void ExitWithStatus(i32 status);
