#include "service/main/Main.h"

#include <signal.h>
#include <strings.h>
#include <time.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/sync/CMyThreadSave.h"
#include "core/text/MailDate.h"
#include "core/winport/ProcessInfo.h"
#include "core/winport/RunCommand.h"
#include "core/winport/ThreadClock.h"
#include "core/winport/Threads.h"
#include "net/socket/NetEnvironment.h"
#include "service/upstream/FTPclient.h"
#include "service/upstream/SnapshotProxyLookup.h"
#include "service/alerts/CAlert.h"
#include "service/base/ModuleQueue.h"
#include "service/base/StartFailures.h"
#include "service/base/ModuleTimer.h"
#include "service/config/ConfigWarningFiles.h"
#include "service/log/FZvLogD.h"
#include "service/log/LogLines.h"
#include "service/main/ConsoleKeys.h"
#include "service/dirs/Housekeeping.h"
#include "service/dirs/HourlyChecks.h"
#include "service/dirs/WorkingDirectories.h"
#include "service/framework/ReloadReport.h"
#include "service/framework/ServiceFramework.h"
#include "service/framework/ServiceLockFile.h"
#include "service/framework/StartReport.h"
#include "service/listen/SocketListenerTable.h"
#include "core/winport/CmdLine.h"
#include "service/main/ServiceName.h"
#include "service/main/ScannerHooks.h"
#include "service/main/ServiceReloadHooks.h"
#include "service/reporting/ReportStoreBase.h"
#include "service/stats/RuntimeStats.h"
#include "config/ConfigSnapshot.h"
#include "streams/store/CInfoStore.h"
#include "streams/store/SystemVariables.h"
#include "unpack/update/UpdateJournal.h"
#include "net/httpproto/HttpDate.h"

// The scheduler of the main loop: local time, used only on the main thread.
CScheduler g_scheduler(true, false);
Main g_main;

i32 Main::s_runState = kRunNormal;
u8 Main::s_updateShutdown = 0;

namespace {

i32 g_exitStatus = 0;

// The global log's file in the factory configuration, below the
// installation directory (the working directory of the service).
constexpr const char* kFactoryGlobalLogPath = "log/global/vxlogfile.log";

// Ends the process at once, so that no static destructor runs while service
// threads (the pool, listeners, workers) still use the objects. The status
// of exit() is kept: a start-up failure stays visible to the caller.
void ExitHandler() {
    g_zvlogGlobal.Print(LOGT_INFO, "VX-control: Process is terminating");
    RestoreConsoleMode();
    fflush(stdout);
    fflush(stderr);
    // No stale lock file stays behind an orderly end; the lock itself is
    // held until the process is gone.
    RemoveOwnLockFile();
    _exit(__atomic_load_n(&g_exitStatus, __ATOMIC_SEQ_CST));
}

// A fatal end (FatalExit, as the remote manager's when it cannot listen at
// start): the status is the process's, the message goes to the global log
// and to whoever waits for the start.
void NoteFatalExit(i32 status, const char* message) {
    __atomic_store_n(&g_exitStatus, status, __ATOMIC_SEQ_CST);
    FString_G text;
    text.SetCStr(message);
    while (text.Length() != 0 && text.Data()[text.Length() - 1] == '\n') text.CutRight(1);
    if (status != 0) PrintLines(g_zvlogGlobal, LOGT_ALERT, "", "", text.CStr());
    ReportStartFailed(text.CStr());
}

void LogModuleError(Module* module, const char* what) {
    char prefix[96];
    snprintf(prefix, sizeof prefix, "Module %s: ", module->GetName());
    PrintLines(g_zvlogGlobal, LOGT_ALERT, prefix, prefix, what != nullptr ? what : "");
}

struct SchedulerJobSpec {
    const char* name;
    u32 kind;
    u32 n;
    u32 hour;
    CScheduler::Callback callback;
};

// The daily trims of the log directories, in their own processes.
void TrimGlobalJob(const CScheduler::Job*) { TrimLogDirectory("log/log_global", "*"); }
void TrimProxyJob(const CScheduler::Job*) { TrimLogDirectory("log/log_proxy", "*"); }
void TrimDebugJob(const CScheduler::Job*) { TrimLogDirectory("log/log_debug", "/2*"); }
void TrimMailJob(const CScheduler::Job*) { TrimLogDirectory("log/log_mail", "*"); }
// The clock against the time servers, then the free space of the
// installation directory (the service's working directory).
void HourlyJob(const CScheduler::Job*) {
    QueryTimeServersJob();
    CheckLowDiskSpace(".");
}

void StartupCompleteJob(void* argument, ThreadJob*, FEvent*) {
    StartupCompleteTask(static_cast<const char*>(argument));
}

} // namespace

void ExitWithStatus(i32 status) {
    __atomic_store_n(&g_exitStatus, status, __ATOMIC_SEQ_CST);
    atexit(ExitHandler);
    exit(status);
}

namespace {

// One session job on a pool worker.
void SessionJob(void* session, ThreadJob*, FEvent*) { SocketHandler::RunSessionJob(session); }

// The key a session takes its turn for a worker under: its client's key
// in the counted services' pools, or the one its listener's admission
// took its place under; null when it has neither.
static_assert(FairShares::kKeySize == ThreadMgr::kKeySize && sizeof(ConnectionPlace::key) == ThreadMgr::kKeySize,
              "one size of client key");
const u8* WorkerKeyOf(const AcceptedSession* session) {
    if (session->counted != 0) return session->shareKey;
    if (session->place.stage != ConnectionPlace::kNone) return session->place.key;
    return nullptr;
}

bool StartSessionOnWorker(AcceptedSession* session) {
    try {
        // An administrator's session on this host never queues behind the
        // worker cap, whatever other clients' connections hold; the others
        // take their key's turn.
        if (session->reserved != 0)
            g_main.GetThreadMgr().StartTask(SessionJob, session);
        else
            g_main.GetThreadMgr().StartQueuedTask(SessionJob, session, WorkerKeyOf(session));
        return true;
    } catch (const FX_ObjectCreate&) {
        return false;
    }
}

// The update launcher's view of the service.
void UpdateRunJob(void* launcher, ThreadJob*, FEvent*) {
    static_cast<UpdateLauncher*>(launcher)->Run(kUpdateRunPeriodic);
}

bool AutoUpdateEnabled(void*) {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    CCfgTree* section = snapshot != nullptr ? snapshot->GetSubTree("autoupdate") : nullptr;
    // Without an update server named there is nothing to connect to.
    bool enabled = section != nullptr && section->GetBool("enableautoupdate", true) &&
                   section->GetString("webserver", "")[0] != 0;
    ConfigSnapshot::ReleaseRef(snapshot);
    return enabled;
}

UpdateLauncher::Hooks UpdateHooks(UpdateLauncher* launcher) {
    UpdateLauncher::Hooks hooks;
    hooks.context = launcher;
    hooks.stopRequested = [](void*) { return g_main.IsStopRequested(); };
    hooks.updateShutdown = [](void*) { return Main::IsUpdateShutdown(); };
    hooks.autoUpdateEnabled = AutoUpdateEnabled;
    hooks.scannerEvent = [](void*) {
        if (g_scannerHooks.retryInitialisation != nullptr) g_scannerHooks.retryInitialisation();
    };
    hooks.scheduleRun = [](void* launcher, u32 delayMs) {
        g_main.GetThreadMgr().RunTask(UpdateRunJob, launcher, delayMs, kJobOnWorker);
    };
    // A new updater program is an update like any other: it raises the
    // update alert (logged in the global log and sent to its destinations).
    hooks.moduleChanged = [](void*, const char* oldText, const char* newText) {
        SendUpdateAlert("Module 'vxupdate'", "vxupdate", oldText, newText, nullptr);
    };
    return hooks;
}

}  // namespace

Main::Main() {
    FString_G exe;
    char* cwd = getcwd(nullptr, 0);
    if (GetOwnExecutablePath(&exe)) ComputeInstallPaths(exe.CStr(), cwd, &m_paths);
    free(cwd);
    if (m_paths.installDir.Length() != 0) {
        // Every relative path of the service and its tools ("conf/", "log/",
        // "tmp/") is meant below the installation directory.
        if (chdir(m_paths.installDir.CStr()) != 0) {
            // Nothing to log to yet; the paths stay absolute and usable.
        }
    }
    if (m_paths.configDir.Length() != 0) m_configManager.SetConfigDirectory(m_paths.configDir.CStr());
    m_updateLauncher.SetDirectories(m_paths.programDir.CStr(), m_paths.installDir.CStr());
    m_updateLauncher.SetHooks(UpdateHooks(&m_updateLauncher));
    s_runState = kRunNormal;
}

Main::~Main() = default;

namespace {

// What an operator reads beside the command number in the global log.
const char* ServiceCommandName(u32 command) {
    switch (command) {
    case kCmdShutdown:
    case kCmdShutdownAlt: return "shut down";
    case kCmdShutdownForUpdate: return "shut down for update";
    case kCmdReloadConfig: return "reload configuration";
    case kCmdReloadUrlDb: return "reload URL database";
    case kCmdReloadVirusDb: return "reload virus database";
    case kCmdReloadAntispamDb: return "reload antispam database";
    default: return "ignored";
    }
}

}  // namespace

void Main::HandleServiceCommand(u32 command) {
    g_zvlogGlobal.Print(LOGT_INFO, "service cmd %u (%s)", command, ServiceCommandName(command));
    switch (command) {
    case kCmdShutdown:
    case kCmdShutdownAlt:
        RequestShutdown(false);
        break;
    case kCmdShutdownForUpdate:
        RequestShutdown(true);
        break;
    case kCmdReloadConfig:
        // The reload waits for the main loop, so it must not run on it.
        if (CreateThread(ReloadThread, this, 0x80000) == 0)
            g_zvlogGlobal.Print(LOGT_WARN, "VX-control: Reloading configuration failed - no thread");
        break;
    case kCmdReloadUrlDb:
        if (g_serviceReloadHooks.reloadUrlDatabase != nullptr) g_serviceReloadHooks.reloadUrlDatabase();
        break;
    case kCmdReloadVirusDb:
        // The reload may wait for the engine's load: off the signal thread.
        if (CreateThread(VdbReloadThread, this, 0x80000) == 0)
            g_zvlogGlobal.Print(LOGT_WARN, "VX-control: Reloading the virus database failed - no thread");
        break;
    case kCmdReloadAntispamDb:
        if (g_scannerHooks.reloadAntispamDatabase != nullptr) g_scannerHooks.reloadAntispamDatabase();
        break;
    default:
        break;
    }
}

void* Main::ReloadThread(void* self) {
    Main* main = static_cast<Main*>(self);
    FString_G error;
    const i32 status = main->ReloadConfiguration(&error, nullptr);
    // "-reloadcfg" waits for this to tell its caller how the reload went; a
    // load with warnings hands them on, so that a key that was not taken
    // does not pass as reloaded without a word.
    // What of the configuration in force does not run (a port another
    // program holds): named first, and the reload does not pass as done.
    FString_G notRunning;
    const bool incomplete = status == 0 && StartFailures::Collect(notRunning);
    if (status == 0) {
        error.Empty();
        if (incomplete) error.Format("%s\n", notRunning.CStr());
        ConfigSnapshot* snapshot = FConfigManager::AcquireSnapshot();
        if (snapshot != nullptr && snapshot->warningCount != 0)
            error.AppendCString(main->m_configManager.GetMessageText());
        if (snapshot != nullptr) ConfigSnapshot::ReleaseRef(snapshot);
    }
    FString_G path;
    ReloadReportPath(GetServiceLockDirectory(), main->GetServiceName(), kConfigReloadReport, &path);
    const ReloadOutcome outcome = status == 0 ? (incomplete ? ReloadOutcome::kNotRunning : ReloadOutcome::kReloaded)
                                  : status == static_cast<i32>(FConfigManager::kLoadedBackup) ? ReloadOutcome::kBackup
                                                                                               : ReloadOutcome::kFailed;
    if (!WriteReloadReport(path.CStr(), outcome, error.CStr()))
        g_zvlogGlobal.Print(LOGT_WARN, "VX-control: the outcome of the reload cannot be written to '%s'", path.CStr());
    return nullptr;
}

void* Main::VdbReloadThread(void* self) {
    Main* main = static_cast<Main*>(self);
    FString_G text;
    bool reloaded = false;
    if (g_scannerHooks.reloadVirusDatabase != nullptr) reloaded = g_scannerHooks.reloadVirusDatabase(&text);
    else text.SetCStr("this program has no virus scanner");
    // "-reloadvdb" waits for this to tell its caller how the reload went.
    FString_G path;
    ReloadReportPath(GetServiceLockDirectory(), main->GetServiceName(), kVdbReloadReport, &path);
    if (!WriteReloadReport(path.CStr(), reloaded ? ReloadOutcome::kReloaded : ReloadOutcome::kFailed, text.CStr()))
        g_zvlogGlobal.Print(LOGT_WARN, "VX-control: the outcome of the reload cannot be written to '%s'", path.CStr());
    return nullptr;
}

void Main::RequestShutdown(bool forUpdate) {
    m_log.Log("Shutting down process\n");
    __atomic_store_n(&s_updateShutdown, forUpdate ? 1 : 0, __ATOMIC_SEQ_CST);
    g_zvlogGlobal.Print(LOGT_INFO, forUpdate ? "VX-control: Shutdown for update" : "VX-control: Shutdown requested");
    m_stopEvent.Set();
    ModuleQueue::Global().WakeConsumer();
}

void Main::RequestRestart(const char* reason) {
    g_zvlogGlobal.Print(LOGT_INFO, "VX-control: %s", reason);
    if (RunCommandLine(0, 0, "%s -restart -sname %s", m_paths.executable.CStr(), GetServiceName()) != 0)
        g_zvlogGlobal.Print(LOGT_WARN, "VX-control: Restart-request failed");
}

i32 Main::ReloadConfiguration(FString* error, void* value) {
    const bool fileLocked = !m_configFileLock.IsHeldByCaller();
    if (fileLocked) m_configFileLock.Lock();
    m_reloadLock.Lock();
    m_log.Log("Config: initiated config-reload\n");
    g_zvlogGlobal.Print(LOGT_INFO, "VX-control: Reloading configuration");
    FString_G text;
    i32 status = ReloadThroughMainLoop(&text, value);
    if (status == 0) {
        // The listeners and modules apply the new configuration in the main
        // loop after the load: the caller's answer says what did not start,
        // so it waits for them.
        ModuleQueue& queue = m_reloadQueue != nullptr ? *m_reloadQueue : ModuleQueue::Global();
        if (!Module::WaitForQueuedUpdates(queue, m_reloadTimeoutMs))
            g_zvlogGlobal.Print(LOGT_WARN, "VX-control: the modules did not apply the configuration within %u ms",
                                m_reloadTimeoutMs);
    }
    if (status != 0) {
        if (error != nullptr) {
            error->Empty();
            if (text.Length() != 0) error->Append(text.Data(), text.Length());
        }
        // A main file that failed with a backup that loaded: the backup's
        // settings are in force, not the previous ones.
        const char* outcome = status == static_cast<i32>(FConfigManager::kLoadedBackup)
                                  ? "Config: reloading configuration failed - the backup-configuration is in force"
                                  : "Config: reloading configuration failed - proceeding with previous settings";
        m_log.Log("%s\n", outcome);
        if (text.Length() != 0) m_log.Log("Config: error-message: %s\n", text.CStr());
        // The debug log is off by default: the operator reads it here.
        g_zvlogGlobal.Print(LOGT_WARN, "%s", outcome);
        PrintLines(g_zvlogGlobal, LOGT_WARN, "Config: error-message: ", "Config: ", text.CStr());
    } else {
        ConfigSnapshot* snapshot = FConfigManager::AcquireSnapshot();
        if (snapshot != nullptr && snapshot->warningCount != 0) {
            FString_G files;
            DescribeWarningFiles(m_configManager.GetMessageText(), m_configManager.GetConfigFileName(), &files);
            g_zvlogGlobal.Print(LOGT_WARN, "Loading configuration %s with warnings", files.CStr());
            PrintLines(g_zvlogGlobal, LOGT_WARN, "", "", m_configManager.GetMessageText());
        }
        if (snapshot != nullptr) ConfigSnapshot::ReleaseRef(snapshot);
        g_zvlogGlobal.Print(LOGT_INFO, "VX-control: Configuration reloaded");
    }
    m_reloadLock.Unlock();
    if (fileLocked) m_configFileLock.Unlock();
    return status;
}

bool Main::CheckConfiguration(FString* reason) {
    // As the service would: directories the check creates are the
    // service's, and working paths are held inside the installation.
    umask(027);
    if (m_paths.installDir.Length() != 0) SetWorkingPathRoot(m_paths.installDir.CStr());
    return m_configManager.CheckFiles(reason);
}

i32 Main::LoadConfiguration(FString* error, bool* warnings, FString* file) {
    // Loads and installs the configuration and notifies the dependent
    // modules, whose updates then run in the main loop.
    m_configManager.Update();
    const i32 status = static_cast<i32>(m_configManager.GetResult());
    error->SetCStr(m_configManager.GetMessageText());
    // A start that fails names the file that failed it.
    file->SetCStr(status > 1 ? m_configManager.GetFailedFileName() : m_configManager.GetConfigFileName());
    *warnings = false;
    if (ConfigSnapshot* snapshot = FConfigManager::AcquireSnapshot()) {
        *warnings = snapshot->warningCount != 0;
        ConfigSnapshot::ReleaseRef(snapshot);
    }
    return status;
}

i32 Main::ReloadThroughMainLoop(FString* error, void* value) {
    m_configManager.SetOverrideFile(static_cast<const char*>(value));
    ModuleQueue& queue = m_reloadQueue != nullptr ? *m_reloadQueue : ModuleQueue::Global();
    // A main loop stuck elsewhere must not hold the caller (a remote-manager
    // session) for ever. A reload reported as failed never takes effect
    // later: the task is withdrawn, and so is the file meant for it.
    if (!Module::PostTaskAndWait(&m_configManager, queue, m_reloadTimeoutMs)) {
        m_configManager.SetOverrideFile(nullptr);
        error->Format("The main loop did not load the configuration within %u ms", m_reloadTimeoutMs);
        return kReloadTimedOut;
    }
    const i32 status = static_cast<i32>(m_configManager.GetResult());
    error->SetCStr(status != 0 ? m_configManager.GetMessageText() : "");
    return status;
}

bool Main::StopListeningAndDrain(u32 timeoutMs, u32 ownSessions) {
    m_sockets.PostListenerExit();
    const u64 deadline = GetTickCount64() + timeoutMs;
    while (GetRunningSessions() > ownSessions) {
        const u64 now = GetTickCount64();
        if (now >= deadline) return false;
        m_drainEvent.Wait(static_cast<u32>(deadline - now));
    }
    return true;
}

void Main::SessionStarted() { __atomic_fetch_add(&m_sessions, 1, __ATOMIC_SEQ_CST); }

void Main::SessionEnded() {
    // At one left too: the session that asked for the drain waits for the
    // others only.
    if (__atomic_sub_fetch(&m_sessions, 1, __ATOMIC_SEQ_CST) <= 1 && GetRunState() == kRunDraining) m_drainEvent.Set();
}

void Main::AddSchedulerJobs() {
    // The statistics and housekeeping jobs set their callbacks here as they
    // are built; a job without one is not added.
    static const SchedulerJobSpec jobs[] = {
        {"checkthreadstatus", CScheduler::kEverySeconds, 6, 0,
         [](const CScheduler::Job* job) { static_cast<Main*>(job->owner)->AdjustTimeoutPercentage(); }},
        {"everyminute", CScheduler::kEverySeconds, 60, 0,
         [](const CScheduler::Job* job) { static_cast<Main*>(job->owner)->LogSocketStats(); }},
        {"everyhour", CScheduler::kEverySeconds, 3600, 0, HourlyJob},
        {"trimglobal", CScheduler::kEveryDays, 1, 2, TrimGlobalJob},
        {"trimproxy", CScheduler::kEveryDays, 1, 3, TrimProxyJob},
        {"trimdebug", CScheduler::kEveryDays, 1, 4, TrimDebugJob},
        {"trimmail", CScheduler::kEveryDays, 1, 5, TrimMailJob},
    };
    for (const SchedulerJobSpec& job : jobs) {
        if (job.callback != nullptr) g_scheduler.Add(job.name, this, job.callback, job.kind, job.n, 0, job.hour, 0, 0, nullptr);
    }
}

void Main::AdjustTimeoutPercentage() {
    RuntimeStats::AdjustTimeoutPercentage(SocketHandler::GetRunningSessions(), m_sockets.GetSessionLimit());
}

namespace {

// The figures of the value list and the sockstats line that live elsewhere.
void CollectInputs(Main& main, SnmpInputs& in) {
    const SocketHandler& sockets = main.GetSocketHandler();
    // Dispatched is read first: a connection accepted in between then makes
    // waiting larger, never negative.
    in.sessionsTaken = sockets.GetDispatched();
    in.sessionsPosted = sockets.GetAccepted();
    in.runningSessions = SocketHandler::GetRunningSessions();
    in.maxStackSize = main.GetThreadMgr().GetLargestStackUse();
    ProtoClientMgr& pool = main.GetClientPool();
    in.poolIdle = pool.GetPooled();
    in.poolMisses = pool.GetMisses();
    in.poolHits = pool.GetHits();
}

}  // namespace

void Main::LogSocketStats() {
    SnmpInputs in;
    CollectInputs(*this, in);
    u64 kernel = 0, user = 0;
    bool haveCpu = GetProcessTimes(GetCurrentProcessId(), nullptr, nullptr, &kernel, &user) != 0;
    RuntimeStats::UpdateMinute(in.sessionsTaken, haveCpu, kernel + user);
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    const char* flag = snapshot ? snapshot->GetPathStringF(nullptr, "log/sockstats") : nullptr;
    bool write = flag != nullptr && strcasecmp(flag, "yes") == 0;
    ConfigSnapshot::ReleaseRef(snapshot);
    if (!write) return;
    FString line;
    u32 entered = 0, run = 0, done = 0;
    if (g_scannerHooks.queueCounters != nullptr) g_scannerHooks.queueCounters(&entered, &run, &done);
    RuntimeStats::FormatSockStats(line, in, entered, run, done);
    g_zvlogGlobal.Print(LOGT_INFO, "%s", line.CStr());
}

void Main::WriteSnmpValues(FString& out) {
    SnmpInputs in;
    CollectInputs(*this, in);
    RuntimeStats::ReadProcessFigures(in);
    u32 now = static_cast<u32>(time(nullptr));
    u32 listener = m_sockets.GetListenerHeartbeat();
    u32 dispatcher = m_sockets.GetServingHeartbeat();
    in.loopTimeSocket = listener != 0 && now >= listener ? now - listener : 0;
    in.loopTimeThread = dispatcher != 0 && now >= dispatcher ? now - dispatcher : 0;
    RuntimeStats::WriteSnmpValues(out, in);
}

namespace {

// Lock stalls go to the global log (a stall of that log's own lock is
// dropped by CMyThreadSave rather than reported into it again).
void LogLockStall(const CMyThreadSave* lock, u32 holder, u32 waitedMs) {
    g_zvlogGlobal.Print(LOGT_WARN, "Lock %p: waited %u ms, still held by thread %u", static_cast<const void*>(lock),
                        waitedMs, holder);
}

} // namespace

void Main::Run() {
    atexit(ExitHandler);
    SetFatalExitHook(NoteFatalExit);
    signal(SIGSEGV, SIG_DFL);
    // Files of the service and of every child it starts are not world
    // readable.
    umask(027);

    m_threadMgr.Start();
    SetUpstreamProxyLookup(LookupSnapshotUpstreamProxy);
    m_clientPool.SetFtpClientFactory(CreateFtpClient);
    m_clientPool.StartMaintenance(m_threadMgr);
    InitNetworkEnvironment();
    // Without a scanner in the build sessions are served at once; with one
    // the dispatcher waits for the end of its engine's first load attempt.
    if (g_scannerHooks.engineReady == nullptr) m_engineLoaded.Set();
    SocketHandler::DispatchHooks hooks;
    hooks.startSession = StartSessionOnWorker;
    hooks.sessionStarted = [] { g_main.SessionStarted(); };
    hooks.sessionEnded = [] { g_main.SessionEnded(); };
    hooks.runningSessions = []() -> u32 { return g_main.GetRunningSessions(); };
    if (!m_sockets.StartThreads(&GetServingEvent(), hooks)) {
        g_zvlogGlobal.Print(LOGT_ALERT, "Failed to start the listener threads");
    }
    // The upstream client pool's maintenance starts here when it is built.
    SetSystemVariables(g_infoStore.SystemVariables());
    g_infoStore.SetLog(&g_zvlogGlobal);
    CMyThreadSave::SetStallReporter(LogLockStall);
    RefreshUtcOffset();

    // Working paths (log, tmp, store, quarantine) must stay inside the
    // installation directory: the service deletes files in some of them.
    if (m_paths.installDir.Length() != 0 && !SetWorkingPathRoot(m_paths.installDir.CStr()))
        g_zvlogGlobal.Print(LOGT_WARN, "Installation directory '%s' cannot be resolved", m_paths.installDir.CStr());

    // A package install (or roll-back) that a kill cut short is completed or
    // rolled back from its journal before anything of the installation is
    // loaded: the service never runs a mix of old and new files.
    const UpdateRecovery interruptedUpdate =
        RecoverUpdateInstall(m_paths.installDir.Length() != 0 ? m_paths.installDir.CStr() : ".");

    FString_G error;
    FString_G file;
    bool warnings = false;
    i32 status = LoadConfiguration(&error, &warnings, &file);
    const char* text = error.Length() != 0 ? error.CStr() : "An unspecified error occured - check syntax";
    if (status > 1) {
        // No configuration: the global log has no file yet. The reason also
        // goes to its factory place, where an operator of a detached service
        // looks for it.
        if (g_zvlogGlobal.Path()[0] == '\0') g_zvlogGlobal.OpenFile(kFactoryGlobalLogPath);
        g_zvlogGlobal.Print(LOGT_ALERT, "Fatal Error: loading configuration '%s' failed", file.CStr());
        PrintLines(g_zvlogGlobal, LOGT_ALERT, "", "", text);
        g_zvlogGlobal.Print(LOGT_ALERT, "VX-control: Service not started");
        FString_G reason;
        reason.Format("loading configuration '%s' failed\n%s", file.CStr(), text);
        ReportStartFailed(reason.CStr());
        ExitWithStatus(1);
    }
    if (status == 1) {
        // The main file failed and the backup file is in force: the service
        // runs, so this is a warning.
        g_zvlogGlobal.Print(LOGT_WARN, "Loading configuration '%s' failed", file.CStr());
        PrintLines(g_zvlogGlobal, LOGT_WARN, "", "", text);
    } else if (warnings) {
        FString_G files;
        DescribeWarningFiles(text, file.CStr(), &files);
        g_zvlogGlobal.Print(LOGT_WARN, "Loading configuration %s with warnings", files.CStr());
        PrintLines(g_zvlogGlobal, LOGT_WARN, "", "", text);
    } else {
        g_zvlogGlobal.Print(LOGT_INFO, "Configuration '%s' loaded", file.CStr());
    }
    // The thread manager started before the load switched its log on.
    m_threadMgr.LogPendingStartupLine();
    LoadInfoStore();
    CleanTemporaryFiles();
    if (const char* text = UpdateRecoveryText(interruptedUpdate))
        g_zvlogGlobal.Print(interruptedUpdate == kUpdateRecoveryFailed ? LOGT_WARN : LOGT_INFO, "%s", text);

    m_log.Log("ZORVEK Kestrane starting...\n");
    g_zvlogGlobal.Print(LOGT_INFO, "Startup ZORVEK Kestrane...");
    const i32 tproxyVersion = GetTproxyVersion();
    if (tproxyVersion != kTproxyNone) {
        g_zvlogGlobal.Print(LOGT_INFO, "TPROXY-support (%d.x) detected", tproxyVersion);
        if (GetTproxyRedirectMode()) g_zvlogGlobal.Print(LOGT_INFO, "TPROXY-connections are expected by REDIRECT");
    }
    if (!m_threadMgr.IsStarted()) {
        g_zvlogGlobal.Print(LOGT_ALERT, "Failed to start ThreadManager - exiting");
        ReportStartFailed("Failed to start ThreadManager");
        ExitWithStatus(1);
    }
    if (ReportStoreBase* reportStore = ReportStoreBase::Instance()) {
        if (!reportStore->StartThread()) g_zvlogGlobal.Print(LOGT_ALERT, "ReportStore: writer thread not started");
    }
    AddSchedulerJobs();

    MainLoop();
    // The report writer stores what the gateways published, then closes.
    if (ReportStoreBase* reportStore = ReportStoreBase::Instance()) reportStore->Shutdown();
    // What changed in the store since its last save is not lost at a stop.
    g_infoStore.SaveIfChanged();

    // A running update program or report write is waited for, and no new
    // one starts: the lock is kept until the process ends.
    m_updateLock.Lock();
    atexit(ExitHandler);
}

// The run-time store lives in the store directory ("storepath"), which the
// first configuration load has set up; without a snapshot it falls back to
// the default "store/" below the installation directory.
void Main::LoadInfoStore() {
    FString_G storePath;
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    if (snapshot != nullptr && snapshot->dirs.store.Length() != 0) {
        storePath.SetCStr(SnapshotText(snapshot->dirs.store));
    } else {
        storePath.SetCStr(m_paths.installDir.Length() != 0 ? m_paths.installDir.CStr() : "");
        storePath.Append("store/", 6);
    }
    if (snapshot != nullptr) ConfigSnapshot::ReleaseRef(snapshot);
    storePath.Append(kInfoStoreFileName, static_cast<u32>(strlen(kInfoStoreFileName)));
    g_infoStore.Load(storePath.CStr());
    char date[64];
    g_infoStore.SetValueF(FormatRfc822Date(date, nullptr, TRUE), "global/laststartdate");
    g_infoStore.SaveIfChanged();
}

void Main::MainLoop() {
    ModuleQueue& queue = ModuleQueue::Global();
    ModuleQueue::Waiter* waiter = queue.AttachConsumer();
    bool startupPending = true;
    for (;;) {
        ModuleTimer::Global().Tick(LogModuleError);
        if (queue.RunNext(waiter, LogModuleError)) continue;
        if (startupPending) {
            // The updates of the first load have run: the listeners are
            // open, and only now is the service ready for requests.
            startupPending = false;
            // Whoever started the service learns that it serves, and which
            // listeners could not open (they are retried every second).
            FString_G notes;
            DescribeListenFailures(notes);
            // A scanner whose engine cannot load (its database missing)
            // leaves requests that need a scan unscanned: the start says
            // which file. A first attempt still going on is given a moment.
            FString_G scanner;
            if (g_scannerHooks.describeNotReady != nullptr && g_scannerHooks.describeNotReady(&scanner, 3000)) {
                if (notes.Length() != 0 && notes.Data()[notes.Length() - 1] != '\n') notes.AppendChar('\n');
                notes.Append(scanner.Data(), scanner.Length());
                g_zvlogGlobal.Print(LOGT_WARN, "Startup: %s", scanner.CStr());
            }
            // A start on the backup configuration says why the main file
            // failed, before the other notes.
            FConfigManager* manager = FConfigManager::GetInstance();
            if (manager != nullptr && manager->IsBackupInForce()) {
                FString_G why;
                why.SetCStr(manager->GetMessageText());
                if (why.Length() != 0 && why.Data()[why.Length() - 1] != '\n') why.AppendChar('\n');
                why.Append(notes.Data(), notes.Length());
                ReportStartOnBackup(why.CStr());
            } else {
                ReportStartReady(notes.CStr());
            }
            try {
                m_threadMgr.StartTask(StartupCompleteJob, const_cast<char*>(m_paths.installDir.CStr()));
            } catch (FX_ObjectCreate&) {
                g_zvlogGlobal.Print(LOGT_WARN, "Start-up task not started");
            }
        }
        // The queue is empty: a requested stop ends the loop now. The
        // request wakes the wait below.
        if (m_stopEvent.Wait(0) != 0) break;
        if (ModuleQueue::WaitForEntry(waiter, 1000)) continue;
        // One second without an entry.
        g_scheduler.RunDue(true, nullptr);
    }
}
