/*
 * Carries scan jobs from posting to evaluated result. The scan functions fill a job's request,
 * PostScan answers it at once, runs it on the caller or queues it, and RunRequest passes it to the
 * engine and sets the completion event. After that event ScanFunctionResult turns the engine's
 * answer into a ScanResult, closes the scanned file and reports a finding. The first
 * ApplyConfiguration starts the scan threads and one initialisation thread; scan threads take
 * nothing from the queue until m_engineReady is set. m_engineLock guards engine loading, the SIGQA
 * setting and the stored failure text.
 */
#include "scan/scanner/Scanner.h"

#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "access/urlfilter/UrlFilterSwitch.h"
#include "config/ConfigSnapshot.h"
#include "core/winport/ThreadClock.h"
#include "scan/pipeline/TempName.h"
#include "scan/scanner/ScanContext.h"
#include "service/alerts/CAlert.h"
#include "service/config/GlobalSettings.h"
#include "service/log/FZvLogD.h"
#include "streams/store/CInfoStore.h"
#include "streams/stream/CMyStream.h"
#include "streams/stream/CMyStreamMixed.h"

namespace {

// Applies to the scan threads and the initialisation thread alike, since both are created by
// StartThread.
constexpr u64 kThreadStack = 512 * 1024;
constexpr u32 kResourceBlock = 65536;
// Stream content under this size is read whole and scanned in memory (a mail
// part's body stays in memory up to the same size); a copy into a temporary
// file cost each such part a new file, its pages and its removal.
constexpr u64 kMemoryScanLimit = CMyStreamMixed::kDefaultMemoryLimit;
// Scan threads beyond this many are not started, whatever the setting.
constexpr u32 kMaxScanThreads = 256;

ScanQueueCounters g_counters;

// Relaxed order is enough because the counters are only tallies: no code here decides anything
// from them or publishes other data through them.
void Count(u32* counter) { __atomic_add_fetch(counter, 1, __ATOMIC_RELAXED); }

// The scan-thread count of the configuration: "scanner/scan_threads", the
// number of processors when missing or 0.
u32 ConfiguredThreadCount() {
    // Zero stands for a missing configuration, section or value alike, and all of them fall
    // through to the processor count.
    u32 count = 0;
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    if (snapshot != nullptr) {
        if (CCfgTree* section = snapshot->GetSubTree("scanner")) count = section->GetInt("scan_threads", 0);
        ConfigSnapshot::ReleaseRef(snapshot);
    }
    if (count == 0) {
        long cores = sysconf(_SC_NPROCESSORS_ONLN);
        // sysconf returns -1 on failure, which would become a huge unsigned number; one thread is
        // used then.
        count = cores > 0 ? static_cast<u32>(cores) : 1;
    }
    // A setting of 1000 gives 256 threads, a setting of 8 gives 8.
    return count < kMaxScanThreads ? count : kMaxScanThreads;
}

// The configured temporary directory ("tmp/" without a configuration).
void TemporaryDirectory(FString_G* out) {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    out->SetCStr(snapshot != nullptr && snapshot->dirs.tmp.Length() != 0 ? SnapshotText(snapshot->dirs.tmp) : "tmp/");
    ConfigSnapshot::ReleaseRef(snapshot);
}

// A read-only descriptor of the file that already holds a stream's whole
// content (a mail part body that moved to its spill file), when that
// content is too large to be scanned in memory; -1 otherwise. *path
// receives the file's name, for the log line of a finding.
int OwnContentFile(CMyStream* stream, FString_G* path) {
    // On success the descriptor belongs to the caller; every refusal after the open closes it
    // here. Streams of another type yield -1 and take the reading path of ScanResource.
    auto* mixed = dynamic_cast<CMyStreamMixed*>(stream);
    const int fd = mixed != nullptr ? mixed->OpenFileReadOnly() : -1;
    if (fd < 0) return -1;
    struct stat status;
    const u64 size = stream->GetSize();
    // A file whose length differs from the stream's size does not hold exactly the stream's
    // content, so scanning it could miss bytes or judge others.
    if (fstat(fd, &status) != 0 || static_cast<u64>(status.st_size) != size || size < kResourceBlock) {
        close(fd);
        return -1;
    }
    char link[48];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink writes no terminating zero, so the name is taken by its length. A failed readlink
    // leaves the path empty and the scan still goes on, because it needs only the descriptor.
    const ssize_t length = readlink(link, target, sizeof target - 1);
    path->Assign(target, length > 0 ? static_cast<u32>(length) : 0);
    return fd;
}

} // namespace

ScanQueueCounters& GetScanQueueCounters() { return g_counters; }

// Joins the nested object's chain to the outer path: "a.zip" with the inner path "b.exe" becomes
// "a.zip==>b.exe". Without an inner path the outer one stays unchanged.
void ScanResult::AppendInnerPath() {
    if (innerPath.Length() == 0) return;
    path.AppendCString("==>");
    path.Append(innerPath.Data(), innerPath.Length());
}

// Leaves path alone on purpose: EvaluateResult calls this first and then extends path through
// AppendInnerPath.
void ScanResult::Clear() {
    name.Empty();
    innerPath.Empty();
    flags = 0;
    signatureId = 0;
    engineValue = 0;
    verdict = ScanVerdict::Clean;
    engineCode = 0;
}

Scanner::Scanner(const char* installDirectory)
    : Module("zorvekq7", "config"), m_engine(installDirectory) {
    m_installDir.SetCStr(installDirectory != nullptr ? installDirectory : "");
}

// The stop flag is set before the events, so that the initialisation thread sees it when the gate
// wakes it. Closing the queue makes Pop return null, and m_engineReady frees scan threads still
// waiting for an engine that never loaded. A load in progress is waited for in the join. The
// bindings go last, when no thread of this object can be using them.
Scanner::~Scanner() {
    __atomic_store_n(&m_stopping, 1, __ATOMIC_SEQ_CST);
    m_queue.Close();
    m_initGate.Set();
    m_engineReady.Set();
    for (u32 i = 0; i < m_threadSlots; i++) pthread_join(m_threads[i], nullptr);
    free(m_threads);
    m_antispam.Unload(false);
    m_engine.Release();
}

// The initialisation thread reads m_installDir without a lock when it loads the antispam library,
// so the directory must be settled before the first ApplyConfiguration.
void Scanner::SetInstallDirectory(const char* installDirectory) {
    m_installDir.SetCStr(installDirectory != nullptr ? installDirectory : "");
    m_engine.SetInstallDirectory(installDirectory);
}

// Needs a free slot in m_threads, which ApplyConfiguration allocates. Only a thread that really
// started takes a slot, so the destructor joins exactly the threads that exist.
bool Scanner::StartThread(ThreadStartRoutine start) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setstacksize(&attributes, kThreadStack);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attributes, start, this) == 0;
    pthread_attr_destroy(&attributes);
    if (started) m_threads[m_threadSlots++] = thread;
    return started;
}

void Scanner::ApplyConfiguration() {
    if (m_firstCall) {
        m_firstCall = false;
        const u32 count = m_threadCount != 0 ? m_threadCount : ConfiguredThreadCount();
        // One slot more than the scan threads, for the initialisation thread: 8 scan threads use
        // slots 0 to 7 and it takes slot 8.
        m_threads = static_cast<pthread_t*>(calloc(count + 1, sizeof(pthread_t)));
        if (m_threads == nullptr) throw FX_ObjectCreate();
        for (u32 i = 0; i < count; i++) {
            if (!StartThread(ScanThreadEntry)) {
                g_zvlogGlobal.Print(LOGT_ALERT, "Scanner: scan thread %u not started", i + 1);
                // Fewer threads than asked for is not fatal: those already started serve the
                // queue.
                break;
            }
        }
        // Taken before the initialisation thread gets its slot, because TryRunOnCaller uses this
        // number as the limit of scans at once and that thread scans nothing.
        m_threadsStarted = m_threadSlots;
        // Set before the thread exists; the event stays set, so the thread's first, unlimited wait
        // ends at once.
        m_initGate.Set();
        if (!StartThread(InitThreadEntry))
            g_zvlogGlobal.Print(LOGT_ALERT, "Scanner: initialisation thread not started");
        g_zvlogGlobal.Print(LOGT_INFO, "Scanner-init started");
    }
    // Until the engine has loaded the initialisation applies the setting
    // itself; the main thread never waits for a load in progress.
    if (m_engineReady.Wait(0) != 0) ConfigureSigQA();
}

// False without a configuration. The lock keeps the change apart from a load on the initialisation
// thread. An engine without SIGQA keeps its flag as it is, and that flag is returned.
bool Scanner::ConfigureSigQA() {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    if (snapshot == nullptr) return false;
    m_engineLock.Lock();
    bool active = m_engine.IsSigQAActive();
    if (m_engine.HasSigQA())
        active = m_engine.ApplySigQA(snapshot->GetBool("usesigqa", false), SnapshotText(snapshot->dirs.sigqa));
    m_engineLock.Unlock();
    ConfigSnapshot::ReleaseRef(snapshot);
    return active;
}

void* Scanner::InitThreadEntry(void* self) {
    static_cast<Scanner*>(self)->InitEngineWithRetry();
    return nullptr;
}

void Scanner::InitEngineWithRetry() {
    for (bool first = true;; first = false) {
        // The first wait has no limit; each later one ends when the gate is set or after
        // m_retryMs, whichever comes first.
        m_initGate.Wait(first ? INFINITE : m_retryMs);
        if (__atomic_load_n(&m_stopping, __ATOMIC_SEQ_CST) != 0) return;
        m_engineLock.Lock();
        // Any failure of the load is reduced to -1, so the logged code says only that it failed;
        // the reason is in the failure text.
        const i32 code = m_engine.Load(&m_versions) == 0 ? 0 : -1;
        FString_G failure;
        failure.SetCStr(m_engine.GetLoadFailure());
        // Stored under the lock and before m_firstAttemptDone is set, so that DescribeNotReady
        // finds the reason as soon as its wait ends.
        m_loadFailure.AssignFString(failure);
        if (code != 0) m_attemptsEnded++;
        m_engineLock.Unlock();
        if (code == 0) break;
        m_attemptEnded.Set();
        // The URL filter's library waits only for the first attempt.
        UrlFilterLoadEvent().Set();
        m_log.Log("error initializing scanner: %d", code);
        g_zvlogGlobal.Print(LOGT_ALERT, "Error initializing scanner: %d - retrying", code);
        // The code alone does not tell the operator what to put right.
        if (failure.Length() != 0) g_zvlogGlobal.Print(LOGT_ALERT, "Scanner: %s", failure.CStr());
        m_firstAttemptDone.Set();
    }
    // Done before FinishInit releases the scan threads, so that the first scan already runs with
    // the configured setting.
    ConfigureSigQA();
    FinishInit();
}

// The reason is copied under the lock because a retry may replace it meanwhile. With the default
// interval of 60000 ms the text says "retried every 60 s". An engine that loaded after an earlier
// failure gives false.
bool Scanner::DescribeNotReady(FString* text, u32 waitMs) {
    // An attempt still going on has not failed: nothing to tell yet.
    if (m_firstAttemptDone.Wait(waitMs) == 0 || __atomic_load_n(&m_engineLoaded, __ATOMIC_ACQUIRE) != 0) return false;
    m_engineLock.Lock();
    FString_G failure;
    failure.AssignFString(m_loadFailure);
    m_engineLock.Unlock();
    if (failure.Length() == 0) failure.SetCStr("its engine did not load");
    text->Format("the virus scanner is not ready: %s (retried every %u s and at -reloadvdb)", failure.CStr(),
                 m_retryMs / 1000);
    return true;
}

void Scanner::FinishInit() {
    m_engineLock.Lock();
    // A copy made under the lock, so that the store, the alert and the log lines below all speak
    // of the same versions without holding the lock.
    const ScanEngineVersions versions = m_versions;
    m_engineLock.Unlock();
    char known[CInfoStore::kValueSize];
    // The earlier version in known is used only when the call returns true, for the alert that
    // names both versions.
    if (g_infoStore.KeepModuleVersion("zorvekq7", versions.engineVersion, known))
        SendUpdateAlert("Module 'zorvekq7'", "zorvekq7", known, versions.engineVersion, nullptr);
    g_infoStore.SetValueF(versions.databaseText, "modules/vdb");
    g_infoStore.Lock();
    // The length counts the terminating zero, so the stored value is a complete C string.
    g_infoStore.SystemVariables().Set("SCANMODULE", versions.engineVersion, strlen(versions.engineVersion) + 1);
    g_infoStore.Unlock();
    g_infoStore.SaveIfChanged();
    // Stored before the events are set, so that a thread woken by them sees the engine as loaded.
    // The destructor sets m_engineReady too, which is why readiness is decided by this flag and
    // not by the event.
    __atomic_store_n(&m_engineLoaded, 1, __ATOMIC_RELEASE);
    m_attemptEnded.Set();
    m_log.Log("scanmodule: ZvQ7");
    m_log.Log("moduleinfo: %s", versions.engineVersion);
    g_zvlogGlobal.Print(LOGT_INFO, "Loaded scanmodule 'ZvQ7', info '%s'", versions.engineVersion);
    m_engineReady.Set();
    m_firstAttemptDone.Set();
    // Comes after m_engineReady, so that virus scans do not wait for the antispam library.
    m_antispam.Load(m_installDir.CStr());
    m_antispamReady.Set();
    UrlFilterLoadEvent().Set();
    g_zvlogGlobal.Print(LOGT_INFO, "Scanner-init finished");
}

void* Scanner::ScanThreadEntry(void* self) {
    static_cast<Scanner*>(self)->ScanThreadLoop();
    return nullptr;
}

void Scanner::ScanThreadLoop() {
    // Waiting before the first Pop leaves early requests in the queue until the engine is there.
    // On shutdown the wait ends too, and Pop then returns null because the queue is closed.
    m_engineReady.Wait(INFINITE);
    while (ScanRequest* request = m_queue.Pop()) {
        // RunRequest takes this count back when the engine returns, so each call of it needs
        // exactly one addition before it, here or in TryRunOnCaller.
        __atomic_add_fetch(&m_scansRunning, 1, __ATOMIC_ACQ_REL);
        RunRequest(request);
    }
}

void Scanner::RunRequest(ScanRequest* request) {
    Count(&g_counters.run);
    // Read when the scan starts and not when it was posted, so a request that waited in the queue
    // follows the setting of the moment it runs.
    if (__atomic_load_n(&g_globalSettings.disableExceptions, __ATOMIC_RELAXED) != 0)
        request->options.flagsA |= 0x10000;
    // Together with postedUs this tells waiting from scanning: posted at 100, started at 400 and
    // ended at 900 means 300 µs of waiting and 500 µs in the engine.
    request->startedUs = GetTickUs();
    request->code = m_engine.Scan(&request->options, &request->object, &request->result);
    request->endedUs = GetTickUs();
    __atomic_sub_fetch(&m_scansRunning, 1, __ATOMIC_ACQ_REL);
    // The request belongs to its caller again once the event is set.
    FEvent* completion = request->completion;
    // Counted before the event is set, so that a caller woken by it finds its own scan in the
    // tally.
    Count(&g_counters.done);
    completion->Set();
}

bool Scanner::TryRunOnCaller(ScanRequest* request) {
    if (__atomic_load_n(&m_stopping, __ATOMIC_SEQ_CST) != 0 || __atomic_load_n(&m_engineLoaded, __ATOMIC_ACQUIRE) == 0 ||
        !m_queue.LooksEmpty())
        return false;
    u32 running = __atomic_load_n(&m_scansRunning, __ATOMIC_ACQUIRE);
    // Reserves a place among the running scans. With 4 scan threads and 3 scans running the
    // exchange makes it 4 and the caller scans; with 4 running it is refused. When another thread
    // changes the count first, the failed exchange reloads running and the limit is tested again.
    do {
        if (running >= m_threadsStarted) return false;
    } while (!__atomic_compare_exchange_n(&m_scansRunning, &running, running + 1, false, __ATOMIC_ACQ_REL,
                                          __ATOMIC_ACQUIRE));
    RunRequest(request);
    return true;
}

// Gives a job that never reaches the engine the same shape as a finished one, so that callers wait
// and evaluate in one way. Clearing the object block leaves no descriptor of an earlier scan in it
// for EvaluateResult to close. The code must differ from kQ8Ok, or the job would count as clean.
void Scanner::CompleteUnscanned(ScanJob* job, u32 code) {
    ScanRequest& request = job->request;
    memset(&request.object, 0, sizeof request.object);
    memset(&request.result, 0, sizeof request.result);
    request.result.size = sizeof request.result;
    request.result.version = 1;
    request.code = code;
    job->Completion()->Set();
}

// The caller has filled request.object except for its context, and the job must already have its
// completion event reset. Job and settings must stay in place until the event is set, because the
// engine and the queue work on pointers into them.
bool Scanner::PostScan(ScanSettings* settings, ScanJob* job, bool callerWaits) {
    ScanRequest& request = job->request;
    Q8Options& options = request.options;
    memset(&options, 0, sizeof options);
    memset(&request.result, 0, sizeof request.result);
    request.code = 0;
    request.postedUs = GetTickUs();
    request.startedUs = 0;
    request.endedUs = 0;
    options.size = sizeof options;
    options.version = 1;
    // Gives 0x2 for a scan from a download and 0xFF02 for any other.
    options.flagsA = 0x2 | ((settings->flags & kScanFromDownload) ? 0 : 0xFF00);
    options.flagsB = 0x10 | ((settings->flags & kScanEncryptedBad) ? kQ8OptionEncryptedBad : 0);
    options.sixty = 60;
    options.hundredTwenty = 120;
    options.limit = 0x20000000;
    // Points into the settings' own string, which must not change while the scan is pending.
    options.scanDir = settings->scanDirectory.CStr();
    options.three = 3;
    options.callback = NestedObjectCallback;
    request.result.size = sizeof request.result;
    request.result.version = 1;

    // A context left by a scan that was never evaluated is dropped here; EvaluateResult deletes
    // the new one.
    delete settings->nested;
    settings->nested = new ScanContext();
    request.object.context = settings->nested;

    if (settings->flags & kScanExecutableBad) {
        options.flagsB |= kQ8OptionExecutableBad;
        char lead[2] = {0, 0};
        bool have = false;
        if (request.object.kind == kQ8ObjectFile) {
            const int fd = static_cast<int>(request.object.data);
            // pread leaves the file position at the start. A file shorter than two bytes cannot
            // match and goes on to the engine.
            have = pread(fd, lead, 2, 0) == 2;
        } else if (request.object.length >= 2) {
            memcpy(lead, reinterpret_cast<const void*>(static_cast<uintptr_t>(request.object.data)), 2);
            have = true;
        }
        // Windows and DOS executables begin with "MZ". The finding is written as the engine would
        // write it and needs no engine, so it is given even before one has loaded. Such a request
        // is not counted as entered.
        if (have && lead[0] == 'M' && lead[1] == 'Z') {
            request.result.found = 1;
            request.result.signatureId = kQ8SigExecutable;
            snprintf(request.result.name, sizeof request.result.name, "executable found");
            job->Completion()->Set();
            return true;
        }
    }
    Count(&g_counters.entered);
    if (callerWaits && TryRunOnCaller(&request)) return true;
    // Waits here while the queue is full. After Close the request is completed with an error code,
    // so that no caller waits for a scan that will not come, and it is evaluated as not scanned.
    if (!m_queue.Push(&request)) {
        request.code = kQ8BadArgument;
        job->Completion()->Set();
        return true;
    }
    return false;
}

bool Scanner::PostMemoryScan(ScanJob* job) {
    Q8ObjectBlock& object = job->request.object;
    memset(&object, 0, sizeof object);
    object.size = sizeof object;
    object.version = 1;
    object.kind = kQ8ObjectMemory;
    // Only the address is passed, so the buffer must live until the completion event is set.
    object.data = static_cast<u64>(reinterpret_cast<uintptr_t>(job->data));
    object.length = job->length;
    return PostScan(job->Settings(), job, true);
}

void Scanner::PostHandleScan(ScanJob* job, int fd) {
    // A descriptor handed in already open may stand anywhere in its file. From here the request
    // owns it, and EvaluateResult closes it.
    lseek(fd, 0, SEEK_SET);
    Q8ObjectBlock& object = job->request.object;
    memset(&object, 0, sizeof object);
    object.size = sizeof object;
    object.version = 1;
    object.kind = kQ8ObjectFile;
    object.data = static_cast<u64>(fd);
    PostScan(job->Settings(), job, false);
}

void Scanner::PostFileScan(ScanJob* job) {
    const char* path = static_cast<const char*>(job->data);
    const int fd = path != nullptr ? OpenFile(path, false) : -1;
    if (fd < 0) {
        // Nothing to scan: the caller's wait ends at once with a result
        // that counts as not scanned.
        CompleteUnscanned(job, kQ8ReadError);
        return;
    }
    PostHandleScan(job, fd);
}

// O_EXCL makes the create fail when the name exists, so no existing file or link is written
// through. Mode 0600 keeps the scanned content readable by the service's user alone, and O_CLOEXEC
// keeps the descriptor out of started programs.
int Scanner::OpenFile(const char* path, bool write) {
    const int fd = write ? open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600) : open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Saved first, because the logging calls may change errno before the second line uses it.
        const int error = errno;
        m_log.Log("Scanner: error opening file %s: %d(%s)", path, error, strerror(error));
        g_zvlogGlobal.Print(LOGT_ALERT, "Scanner: error opening file %s: %d(%s)", path, error, strerror(error));
    }
    return fd;
}

// Must follow the completion event, and each file scan needs it, since the descriptor is closed
// here. A second call does no harm to the path or to descriptors: the kind is zeroed and the
// nested context is gone.
bool Scanner::EvaluateResult(ScanSettings* settings, ScanResult* result, ScanRequest* request) {
    if (request->object.kind == kQ8ObjectFile) {
        close(static_cast<int>(request->object.data));
        request->object.kind = 0;
    }
    result->Clear();
    // Taken before a saved nested result replaces the block below, so it is the value of the outer
    // object.
    result->engineValue = request->result.engineValue;
    ScanContext* context = settings != nullptr ? settings->nested : nullptr;
    if (context != nullptr && context->hasSaved) {
        // A result saved for a nested object takes the place of the outer one, and its chain tells
        // where inside the object it lies.
        memcpy(&request->result, &context->saved, sizeof request->result);
        result->innerPath.AssignFString(context->chain);
    }
    const bool found = request->result.found == 1;
    if (found) {
        // One byte longer than the engine's field, which may be filled to its end without a
        // terminating zero.
        char name[sizeof request->result.name + 1];
        memcpy(name, request->result.name, sizeof request->result.name);
        name[sizeof request->result.name] = 0;
        result->name.SetCStr(name);
        result->flags = kScanResultInfected;
        result->signatureId = request->result.signatureId;
        // A finding outranks the engine's code: an object that ended with an error but has a
        // detection is infected, not unscanned.
        result->verdict = ScanVerdict::Infected;
    } else if (request->code != kQ8Ok) {
        result->verdict = ScanVerdict::NotScanned;
        result->engineCode = request->code;
    }
    result->AppendInnerPath();
    if (settings != nullptr) {
        delete settings->nested;
        settings->nested = nullptr;
    }
    return found;
}

void Scanner::ScanFunctionResult(ScanJob* job) {
    ScanResult* result = &job->result;
    EvaluateResult(job->Settings(), result, &job->request);
    m_log.Log("function scanning: scanresult: {%u, %s}", result->flags,
              result->name.Length() != 0 ? result->name.CStr() : "<EMPTY>");
    // Without a detection the engine's result name says why it stopped.
    if (result->verdict == ScanVerdict::NotScanned)
        m_log.Log("not scanned: engine code %u (%.*s)", result->engineCode,
                  static_cast<int>(strnlen(job->request.result.name, sizeof job->request.result.name)),
                  job->request.result.name);
    if (result->IsInfected()) ReportFinding(result, job);
    if (result->flags & kScanResultRemoved) m_log.Log("virus removed");
}

void Scanner::ScanMemory(ScanJob* job) {
    FEvent* completion = job->Completion();
    // Reset before posting: a scan may finish before the post returns, and a later reset would
    // wipe out its signal and leave the wait below without end.
    completion->Reset();
    m_log.Log("Scanning Memory (%u bytes)", job->length);
    // Completed already when it ran on this thread.
    if (!PostMemoryScan(job)) completion->Wait(INFINITE);
    ScanFunctionResult(job);
}

bool Scanner::PostMemoryScanJob(ScanJob* job) {
    job->Completion()->Reset();
    m_log.Log("Scanning Memory (%u bytes)", job->length);
    return PostMemoryScan(job);
}

void Scanner::ScanFile(ScanJob* job) {
    job->Completion()->Reset();
    m_log.Log("Scanning File %s", job->data != nullptr ? static_cast<const char*>(job->data) : "");
    PostFileScan(job);
}

void Scanner::ScanOpenFile(ScanJob* job, int fd) {
    job->Completion()->Reset();
    m_log.Log("Scanning File %s", job->data != nullptr ? static_cast<const char*>(job->data) : "");
    PostHandleScan(job, fd);
}

// head holds what the caller has already read from the stream; the rest is read from the stream's
// present position, so the stream must not be moved in between.
bool Scanner::SpoolStream(CMyStream* stream, const u8* head, u32 headLength, const char* path) {
    // A file left by an earlier run under this name would make the
    // exclusive create fail for this thread for good.
    unlink(path);
    const int fd = OpenFile(path, true);
    if (fd < 0) return false;
    u8* block = static_cast<u8*>(malloc(kResourceBlock));
    // A short write counts as failure, because a cut file could be scanned as clean without the
    // part that is missing.
    bool ok = block != nullptr && write(fd, head, headLength) == static_cast<ssize_t>(headLength);
    while (ok) {
        const u32 got = stream->Read(block, kResourceBlock);
        if (got == 0) break;
        ok = write(fd, block, got) == static_cast<ssize_t>(got);
    }
    free(block);
    // Some file systems report a failed write only at close, so its result counts too.
    if (close(fd) != 0) ok = false;
    if (!ok) {
        m_log.Log("Scanner: error writing file %s", path);
        unlink(path);
    }
    return ok;
}

void Scanner::ScanResource(ScanJob* job) {
    CMyStream* stream = static_cast<CMyStream*>(const_cast<void*>(job->data));
    // Content that lies whole in a file of its own is scanned there, not
    // copied into another file first.
    FString_G ownFile;
    if (const int fd = stream != nullptr ? OwnContentFile(stream, &ownFile) : -1; fd >= 0) {
        m_log.Log("Scanning Resource '%s' (in its own file '%s')", job->resourceName.CStr(), ownFile.CStr());
        // A finding names the file, as it names a temporary copy.
        job->data = ownFile.CStr();
        job->length = 0;
        job->Completion()->Reset();
        PostHandleScan(job, fd);
        // The wait may not be left out: ownFile, to which job->data points, lives only in this
        // block.
        job->Completion()->Wait(INFINITE);
        ScanFunctionResult(job);
        job->data = stream;
        return;
    }
    // One byte past the size it says, so that content that grew since is
    // not taken for whole; larger or unsized content goes through a file
    // and this buffer holds its first block.
    const u64 size = stream != nullptr ? stream->GetSize() : CMyStream::kSeekFailed;
    // A stream of 1000 bytes gets 1001. Reading 1000 leaves the buffer short of full, so the
    // content is whole; a 1001st byte fills it and sends the content through a file. Content
    // without a known size gets 65536 bytes and stays in memory only if it ends before that.
    const u32 capacity = size < kMemoryScanLimit ? static_cast<u32>(size) + 1 : kResourceBlock;
    u8* buffer = static_cast<u8*>(malloc(capacity));
    u32 count = 0;
    if (buffer != nullptr && stream != nullptr && stream->Seek(0, 0) == 0) {
        // A read may return less than asked for, so only a read of 0 counts as the end; stopping
        // sooner would take part of the content for the whole.
        while (count < capacity) {
            const u32 got = stream->Read(buffer + count, capacity - count);
            if (got == 0) break;
            count += got;
        }
    }
    if (buffer == nullptr || stream == nullptr) {
        free(buffer);
        job->Completion()->Reset();
        // The event was reset just above and is set again inside this call, so the evaluation that
        // follows has a complete result without waiting.
        CompleteUnscanned(job, buffer == nullptr ? kQ8NoMemory : kQ8BadArgument);
        ScanFunctionResult(job);
        return;
    }
    if (count < capacity) {
        m_log.Log("Scanning Resource '%s' (in memory)", job->resourceName.CStr());
        job->data = buffer;
        job->length = count;
        ScanMemory(job);
    } else {
        FString_G directory, path;
        TemporaryDirectory(&directory);
        MakeContentTempName(directory.CStr(), path);
        m_log.Log("Scanning Resource '%s' (convert to file '%s')", job->resourceName.CStr(), path.CStr());
        if (SpoolStream(stream, buffer, count, path.CStr())) {
            job->data = path.CStr();
            job->length = 0;
            ScanFile(job);
            job->Completion()->Wait(INFINITE);
            ScanFunctionResult(job);
            // Removed only after the evaluation, which has closed the descriptor and reported any
            // finding under this path.
            unlink(path.CStr());
        } else {
            job->Completion()->Reset();
            CompleteUnscanned(job, kQ8ReadError);
            ScanFunctionResult(job);
        }
    }
    // The job names its stream again, not buffers that are gone.
    job->data = stream;
    job->length = 0;
    // Only now, because the memory scan reads this buffer and the spooled copy begins with it.
    free(buffer);
}
