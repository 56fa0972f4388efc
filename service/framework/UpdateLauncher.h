#pragma once
// The update launcher: the service never updates itself, it runs the update
// program vxupdate_l64 ("<program directory>vxupdate_l64 -update") as a
// child, watches it and keeps the outcome in the runtime store. A run starts
// the program again as long as it reports a change (exit code above 0), at
// most 100 times; the update lock makes runs exclusive.
//
// Run kinds: 0 periodic (the next one follows 10 minutes after it), 1 a
// manual request (only for the permission test; it starts a kind-0 run),
// 2 the version dump for the remote manager (no log, no status, no next
// run).

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

class CInfoStore;
class CZvLogFile;
class FMutex;

constexpr u32 kUpdateRunPeriodic = 0;
constexpr u32 kUpdateRunManual = 1;
constexpr u32 kUpdateRunVersionDump = 2;

// Exit code of a run whose program could not be started.
constexpr i32 kUpdateNotStarted = -1000;
// Exit code of the update program when another instance of it is working:
// that instance's outcome is the one to keep.
constexpr i32 kUpdateAlreadyRunning = -14;
// RunProgramOnce: the service began to stop while the program ran.
constexpr i32 kUpdateInterrupted = -1001;
// Pause between periodic runs.
constexpr u32 kUpdateIntervalMs = 600000;
// Starts of the program in one run at most.
constexpr u32 kMaxRunsPerCheck = 100;

class UpdateLauncher {
public:
    // What the launcher asks of the service; every function gets context.
    struct Hooks {
        void* context = nullptr;
        // The service's stop event is set.
        bool (*stopRequested)(void* context) = nullptr;
        // The stop is the shutdown for an update: the program is left alone.
        bool (*updateShutdown)(void* context) = nullptr;
        // "autoupdate/enableautoupdate" (true when the section or key is
        // missing).
        bool (*autoUpdateEnabled)(void* context) = nullptr;
        // The program ended with 3 or 4: the scanner reloads its databases.
        void (*scannerEvent)(void* context) = nullptr;
        // Hands a kind-0 run to the thread pool after delayMs.
        void (*scheduleRun)(void* context, u32 delayMs) = nullptr;
        // The updater's version text changed from oldText to newText (not
        // called for the first version seen, on a fresh installation).
        void (*moduleChanged)(void* context, const char* oldText, const char* newText) = nullptr;
    };

    // lock is the service's update lock; store and log are the runtime store
    // and the global log. None is owned.
    UpdateLauncher(FMutex* lock, CInfoStore* store, CZvLogFile* log);

    // The directory of vxupdate_l64 with a trailing "/", and of
    // "update/update.data" (the installation directory, "" = working
    // directory).
    void SetDirectories(const char* programDir, const char* installDir);
    void SetHooks(const Hooks& hooks) { m_hooks = hooks; }
    // The longest pause between two looks at a running program (1000 ms);
    // the first looks come sooner, so a quick program is not waited for.
    void SetPollLimit(u32 ms) { m_pollLimitMs = ms; }
    // Test hook: starts of the program per run (kMaxRunsPerCheck).
    void SetRunLimit(u32 runs) { m_runLimit = runs; }

    // Kind 2 skips the configuration; the others need automatic updates
    // enabled. Then true when nobody holds the update lock.
    bool Permitted(u32 kind);
    // Runs the update program to completion as described above; false when
    // the run is not permitted.
    bool Run(u32 kind);
    // A manual request: when permitted, schedules a kind-0 run at once.
    bool StartManual(u32 kind);
    // A configuration reached the update module. The first one starts the
    // periodic chain; a later one starts it again when no chain is alive
    // and automatic updates are on (a reload that switched them on).
    void OnConfiguration();

    // "autoupdate/version" of "<installDir>update/update.data" into *out;
    // the file is created empty when missing; "" when absent.
    void ReadUpdaterVersion(FString_G* out);

private:
    // Starts the program and waits for its code (kUpdateNotStarted when it
    // could not be started, 0 when the service stopped meanwhile).
    i32 RunProgramOnce(u32 kind);
    void SetDateValue(const char* path);
    bool UpdatesEnabled();
    // Starts a chain when none is alive.
    void StartChainIfNone();
    // A periodic run was refused: its chain ends. With recheck, a chain is
    // started again when updates were switched on meanwhile.
    void EndChain(bool recheck);

    FMutex* m_lock;
    CInfoStore* m_store;
    CZvLogFile* m_log;
    Hooks m_hooks;
    FString_G m_programDir;
    FString_G m_installDir;
    u32 m_pollLimitMs = 1000;
    u32 m_runLimit = kMaxRunsPerCheck;
    bool m_firstRun = true;
    // Chains of periodic runs alive: each started chain counts until one of
    // its runs is refused (interlocked; the main thread starts chains on a
    // reload while workers run them).
    u32 m_chains = 0;
};
