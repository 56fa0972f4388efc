#pragma once
// Scanner: the service's one virus-scanning module ("zorvekq7", depends on
// "config"). It owns the engine binding and the antispam binding,
// initialises the engine on a thread of its own (one attempt each time the
// init gate is set, retrying after a failure), runs the scan threads behind
// one queue, offers scans of memory, files and streams to the download
// pipeline and to mail scanning, evaluates results, reports findings (scan
// and global log, proxy log, alert, info-store record) and reloads the
// virus and antispam databases on command.
//
// Scans may be posted from any thread at any time: before the engine has
// loaded they wait in the queue. Callers block only on their own job's
// completion event.

#include <pthread.h>

#include "core/strings/FString.h"
#include "core/sync/FEvent.h"
#include "core/sync/FMutex.h"
#include "core/winport/Threads.h"
#include "core/winport/WinTypes.h"
#include "scan/antispam/CScanSpam.h"
#include "scan/engine/ScanEngine.h"
#include "scan/scanner/ScanJob.h"
#include "scan/scanner/ScanQueue.h"
#include "service/base/Module.h"
#include "streams/ffile/FLogInterface.h"

class CMyStream;

// The process-wide queue counters, incremented atomically: requests posted,
// taken by a scan thread, and returned by the engine.
struct ScanQueueCounters {
    u32 entered = 0;
    u32 run = 0;
    u32 done = 0;
};
ScanQueueCounters& GetScanQueueCounters();

class Scanner : public Module {
public:
    // installDirectory: empty or ending in "/"; the engine is loaded from
    // its "zorvekq7/" and the antispam library from its "antispam/". May
    // be set later, before the first configuration, with
    // SetInstallDirectory.
    explicit Scanner(const char* installDirectory);
    // Stops and joins the scan threads and the initialisation thread,
    // destroys the antispam binding and releases the engine without
    // exiting it.
    ~Scanner() override;

    void SetInstallDirectory(const char* installDirectory);
    // The number of scan threads the first configuration starts; 0 (the
    // default) takes "scanner/scan_threads" of the configuration, and the
    // number of processors when that is missing or 0.
    void SetThreadCount(u32 count) { m_threadCount = count; }
    u32 GetRunningThreadCount() const { return m_threadsStarted; }

    // The module update: ApplyConfiguration.
    void Update() override { ApplyConfiguration(); }
    // On the main thread at start and after every configuration load. The
    // first call starts the scan threads and the engine initialisation;
    // every call applies the SIGQA setting.
    void ApplyConfiguration();
    // Lets the initialisation make one more attempt at once (after an
    // update run).
    void RetryInitialisation() { m_initGate.Set(); }
    // Waits up to waitMs for the first load attempt to end; true with the
    // reason in *text when an attempt has failed and the engine has not
    // loaded since; false while the first attempt goes on or once loaded.
    bool DescribeNotReady(FString* text, u32 waitMs);
    // After a failed attempt the next one follows at the latest after this
    // many milliseconds (default 60000), so that a passing cause (no
    // descriptor free, a database being replaced) does not keep the
    // service from serving until the next update.
    void SetRetryInterval(u32 ms) { m_retryMs = ms; }
    // Applies "usesigqa" of the current configuration; the new SIGQA flag.
    bool ConfigureSigQA();

    // Scans job->data (length bytes) and evaluates the result into
    // job->result; waits for the scan.
    void ScanMemory(ScanJob* job);
    // Posts the scan of the file at job->data (a path) and returns: the
    // caller waits on job->Completion(), then calls ScanFunctionResult. A
    // file that cannot be opened completes at once as not scanned.
    void ScanFile(ScanJob* job);
    // The same for a file already open: the scan reads fd (which it closes
    // at the end) and a finding names job->data (a path).
    void ScanOpenFile(ScanJob* job, int fd);
    // Posts the scan of job->data (length bytes, at least 2) and returns:
    // the caller waits on job->Completion(), then calls ScanFunctionResult.
    // It runs on the calling thread when a scan thread would be free for it:
    // true when it ended there (or could not start), the completion set.
    bool PostMemoryScanJob(ScanJob* job);
    // Scans the stream job->data: under 512 KiB in memory (read whole into
    // one buffer), else through a temporary file below the configured
    // temporary directory, deleted afterwards; a mail part body that lies
    // in its own spill file is scanned from that file. Evaluates the result into job->result.
    void ScanResource(ScanJob* job);
    // Evaluates a finished request into job->result, logs it and reports a
    // finding.
    void ScanFunctionResult(ScanJob* job);

    // Reloads the virus database when a newer one is on disk; true when one
    // was loaded (versions stored, logged, update alert sent). With always
    // the database on disk is loaded even when it is not newer, so that the
    // result tells whether it is usable: false when it is missing or
    // broken (the database in use stays); the same database loaded again is
    // neither logged nor alerted.
    bool ReloadVirusDatabase(bool always = false) {
        FString_G text;
        return ReloadVirusDatabase(always, 0, &text) == VdbReload::kLoaded;
    }
    // How a reload of the virus database went: a database was loaded, the
    // one on disk is the one in use, or the one on disk is missing or did
    // not load (the one in use stays).
    enum class VdbReload { kLoaded, kUnchanged, kFailed };
    // The reload as above, with its outcome and in *text its words for the
    // operator (the database in use, or what failed); the outcome is
    // logged. An engine that has not loaded makes its next attempt at
    // once: waited for up to waitMs (kLoaded when it loaded), or with
    // waitMs 0 not waited for (kFailed).
    VdbReload ReloadVirusDatabase(bool always, u32 waitMs, FString* text);
    // Reloads the antispam database; true when it was reloaded.
    bool ReloadAntispamDatabase();

    bool HasKnownHeader(const void* buffer, u32 length) { return m_engine.HasKnownHeader(buffer, length); }
    u32 IsExecutableOrArchive(const void* buffer, u32 length) {
        return m_engine.IsExecutableOrArchive(buffer, length);
    }

    // Set once the engine has loaded (never reset).
    FEvent& GetEngineReadyEvent() { return m_engineReady; }
    // Set once the first load attempt has ended, loaded or failed (never
    // reset): from then on whether the engine is ready is known at once.
    FEvent& GetFirstAttemptEvent() { return m_firstAttemptDone; }
    // Set once the antispam binding's load attempt has ended.
    FEvent& GetAntispamReadyEvent() { return m_antispamReady; }
    CScanSpam& GetAntispam() { return m_antispam; }
    ScanEngine& GetEngine() { return m_engine; }
    const ScanEngineVersions& GetVersions() const { return m_versions; }
    u32 GetQueueWaiting() { return m_queue.GetWaiting(); }

private:
    static void* ScanThreadEntry(void* self);
    static void* InitThreadEntry(void* self);
    void ScanThreadLoop();
    void InitEngineWithRetry();
    VdbReload ReloadVirusDatabaseLocked(bool always, u32 waitMs, FString* text);
    // Starts the engine's next load attempt and waits up to waitMs for it.
    VdbReload LoadEngineNow(u32 waitMs, FString* text);
    void FinishInit();
    bool StartThread(ThreadStartRoutine start);

    // Fills the request's blocks and queues it (or completes it at once for
    // an executable under the executable rule). A caller that waits for the
    // scan at once (callerWaits) runs it itself when a scan thread would be
    // free for it (TryRunOnCaller). True when the request is complete on
    // return (answered at once, run on the caller, or refused).
    bool PostScan(ScanSettings* settings, ScanJob* job, bool callerWaits);
    // Runs a request through the engine and completes it; the caller has
    // counted it in m_scansRunning.
    void RunRequest(ScanRequest* request);
    // Runs the request on the calling thread when the engine is ready,
    // nothing waits in the queue and fewer scans run than there are scan
    // threads: the scan costs no thread switches and the scan-thread count
    // still bounds the scans at once (but for a request queued meanwhile).
    // False: the caller queues it.
    bool TryRunOnCaller(ScanRequest* request);
    bool PostMemoryScan(ScanJob* job);
    void PostHandleScan(ScanJob* job, int fd);
    void PostFileScan(ScanJob* job);
    // Completes the job's request at once with code, not scanned.
    void CompleteUnscanned(ScanJob* job, u32 code);
    // Opens path for reading, or creates it new for writing; -1 (logged)
    // on failure.
    int OpenFile(const char* path, bool write);
    bool EvaluateResult(ScanSettings* settings, ScanResult* result, ScanRequest* request);
    void ReportFinding(ScanResult* result, ScanJob* job);
    void RecordFinding(ScanJob* job, const char* resourceText);
    // Writes the stream from its start into a new file at path; false when
    // the file cannot be made or written whole (nothing left behind).
    bool SpoolStream(CMyStream* stream, const u8* head, u32 headLength, const char* path);

    FLogInterface m_log{"Scanner", "scan"};
    FString_G m_installDir;
    bool m_firstCall = true;
    FEvent m_initGate{0};
    ScanEngine m_engine;
    ScanQueue m_queue;
    CScanSpam m_antispam;
    FEvent m_engineReady{1};
    FEvent m_antispamReady{1};
    ScanEngineVersions m_versions;
    FEvent m_firstAttemptDone{1};
    FString_G m_loadFailure;  // of the last failed attempt, under m_engineLock
    FMutex m_engineLock;   // Load, CheckUpdate and the SIGQA setting
    FMutex m_reloadLock;   // one antispam reload at a time
    FMutex m_commandLock;  // one virus database reload command at a time
    u32 m_attemptsEnded = 0;  // engine load attempts ended, under m_engineLock
    FEvent m_attemptEnded{0};  // set when one ends
    u32 m_threadCount = 0;
    u32 m_retryMs = 60000;
    u32 m_threadsStarted = 0;
    u32 m_scansRunning = 0;  // requests in the engine now, on scan threads and callers
    u32 m_engineLoaded = 0;  // set with m_engineReady once the engine has loaded (the
                             // destructor sets the event too, to free the threads)
    pthread_t* m_threads = nullptr;  // scan threads, then the init thread
    u32 m_threadSlots = 0;
    u32 m_stopping = 0;
};

// The service's scanner, for the gateways and mail scanning; null in a
// program that has none (tests set their own).
Scanner* GetServiceScanner();
void SetServiceScanner(Scanner* scanner);
