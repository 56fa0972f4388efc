/*
 * Binds the antispam library at run time and drives its one engine through function pointers. Load
 * fills the pointers before it creates the engine; when that creation fails, Reload repeats it
 * from the init record Load left behind. ScanStream gives the library a mail as two callbacks over
 * a CMyStream and collects points and text. Scans share m_engine with Reload: it is published by a
 * release store and read by an acquire load, so a scan sees either no engine or a created one.
 */
#include "scan/antispam/CScanSpam.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "core/containers/HeapCString.h"
#include "core/sync/CrashGuard.h"
#include "core/winport/ModuleLoading.h"
#include "core/winport/TimeRecords.h"
#include "service/alerts/CAlert.h"
#include "service/log/FZvLogD.h"
#include "streams/store/CInfoStore.h"
#include "streams/stream/CMyStream.h"

namespace {

constexpr u32 kReportBufferSize = 4096;

// Engine handles 0 and -1 mean that no engine could be created.
bool IsEngine(void* handle) { return handle != nullptr && handle != reinterpret_cast<void*>(-1); }

// Has the library's callback shape; context is the CMyStream that ScanStream put into
// request->source.
uint32_t ReadStream(void* context, void* buffer, uint32_t size) {
    return static_cast<CMyStream*>(context)->Read(buffer, size);
}

// Seek reports failure as an unsigned value, which is turned into the signed -1 here.
int64_t SeekStream(void* context, int64_t offset, uint32_t whence) {
    const u64 position = static_cast<CMyStream*>(context)->Seek(offset, whence);
    return position == CMyStream::kSeekFailed ? -1 : static_cast<int64_t>(position);
}

} // namespace

CScanSpam::CScanSpam() { AssignCStringCopy(&m_databasePath, nullptr); }

CScanSpam::~CScanSpam() {
    Unload(false);
    FreeHeapString(&m_databasePath);
}

i32 CScanSpam::Load(const char* installDirectory) {
    if (m_library != nullptr)
        return 0;
    FString_G directory;
    directory.SetCStr(installDirectory != nullptr ? installDirectory : "");
    directory.AppendCString("antispam/");
    FString_G libraryPath;
    libraryPath.AssignFString(directory);
    libraryPath.AppendCString("filtra_l64.so");
    void* library = LoadLibraryExA(libraryPath.CStr(), nullptr, 0);
    if (library == nullptr)
        return -1;
    m_init = reinterpret_cast<InitFn>(GetProcAddress(library, "AntiSpam_Init"));
    m_exit = reinterpret_cast<ExitFn>(GetProcAddress(library, "AntiSpam_Exit"));
    m_startScan = reinterpret_cast<StartScanFn>(GetProcAddress(library, "AntiSpam_StartScan"));
    m_getResult = reinterpret_cast<GetResultFn>(GetProcAddress(library, "AntiSpam_GetResult"));
    m_getVersion = reinterpret_cast<GetVersionFn>(GetProcAddress(library, "AntiSpam_GetAsdbVersion"));
    m_reload = reinterpret_cast<ReloadFn>(GetProcAddress(library, "AntiSpam_Reload"));
    // The binding is all or nothing. On a missing entry the pointers found so far are cleared too,
    // because they lead into the module just released.
    if (m_init == nullptr || m_exit == nullptr || m_startScan == nullptr || m_getResult == nullptr ||
        m_getVersion == nullptr || m_reload == nullptr) {
        FreeLibrary(library);
        m_init = nullptr;
        m_exit = nullptr;
        m_startScan = nullptr;
        m_getResult = nullptr;
        m_getVersion = nullptr;
        m_reload = nullptr;
        return -1;
    }
    // Set only when all six pointers are bound, so the other methods can take a non-null m_library
    // as proof that the entries are callable.
    m_library = library;

    FString_G databasePath;
    databasePath.AssignFString(directory);
    databasePath.AppendCString("antispam.sdb");
    AssignCStringCopy(&m_databasePath, databasePath.CStr());
    std::memset(&m_initRecord, 0, sizeof m_initRecord);
    m_initRecord.size = sizeof m_initRecord;
    // The record points at the member copy and not at the local databasePath, because Reload may
    // pass the same record to m_init long after Load has returned.
    m_initRecord.database = m_databasePath;

    void* engine = m_init(&m_initRecord);
    if (!IsEngine(engine))
        return 0;  // no database yet: a later reload tries again
    __atomic_store_n(&m_engine, engine, __ATOMIC_RELEASE);
    std::memset(&m_version, 0, sizeof m_version);
    // The size has to be in the record before RecordDatabaseVersion hands it to the library.
    m_version.size = sizeof m_version;
    RecordDatabaseVersion();
    return 0;
}

void CScanSpam::RecordDatabaseVersion() {
    if (m_engine == nullptr)
        return;
    m_getVersion(m_engine, &m_version, nullptr, 0);
    // The number holds three decimal digits per part: 12003045 becomes "12.3.45".
    const u32 module = m_version.libraryVersion;
    std::snprintf(m_moduleVersion, sizeof m_moduleVersion, "%d.%d.%d", static_cast<int>(module / 1000000 % 1000),
                  static_cast<int>(module / 1000 % 1000), static_cast<int>(module % 1000));
    SYSTEMTIME utc;
    SYSTEMTIME local;
    // The build date is unpacked as UTC and shown in local time; if the conversion fails, the UTC
    // value is shown.
    UnpackSystemTime(&utc, m_version.buildDate, m_version.buildTime);
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
        local = utc;
    m_databaseSerial = m_version.databaseVersion;
    std::snprintf(m_databaseText, sizeof m_databaseText, "%.2d.%.2d.%.4d %.2d:%.2d:%.2d (%u)", local.wDay,
                  local.wMonth, local.wYear, local.wHour, local.wMinute, local.wSecond, m_databaseSerial);

    char known[CInfoStore::kValueSize];
    // A true result raises the alert, which gets the text in known beside the new version.
    if (g_infoStore.KeepModuleVersion("antispam", m_moduleVersion, known))
        SendUpdateAlert("Module 'antispam'", "antispam", known, m_moduleVersion, nullptr);
    g_infoStore.SetValueF(m_databaseText, "modules/sdb");
    g_infoStore.SaveIfChanged();
}

i32 CScanSpam::ScanStream(CMyStream* mail, AntiSpamScanRequest* request, i32* points, FString* report) {
    // Scans run beside a reload that may create the engine.
    void* engine = __atomic_load_n(&m_engine, __ATOMIC_ACQUIRE);
    // The check and the scan use the same local engine value, so a Reload in between cannot change
    // what was tested.
    if (m_library == nullptr || engine == nullptr) {
        ReportChecksOff(m_library == nullptr);
        *points = 0;
        report->Empty();
        return 0;
    }
    // The stream pointer travels as a 64-bit integer and comes back as the callbacks' context, so
    // mail has to stay alive for the whole call.
    request->source = reinterpret_cast<uint64_t>(mail);
    request->read = ReadStream;
    request->seek = SeekStream;
    void* context = m_startScan(engine, request);
    if (context == nullptr || context == reinterpret_cast<void*>(-1))
        return -1;
    char buffer[kReportBufferSize];
    // Terminated before the call and again at the last byte after it, so the buffer is a valid
    // string whether the library writes nothing or fills all 4095 bytes.
    buffer[0] = '\0';
    // The library frees the scan context.
    const i32 total = m_getResult(context, buffer, kReportBufferSize - 1);
    buffer[kReportBufferSize - 1] = '\0';
    *points = total;
    report->SetCStr(buffer);
    return 0;
}

// The atomic exchange lets one of several simultaneous scans write the line; the others see 1 and
// return. Reload clears the flag when it creates an engine.
void CScanSpam::ReportChecksOff(bool noLibrary) {
    // Every mail would pass with 0 points in silence: the operator is told
    // once, until an engine is there again.
    if (__atomic_exchange_n(&m_offReported, 1, __ATOMIC_ACQ_REL) != 0) return;
    if (noLibrary)
        g_zvlogGlobal.Print(LOGT_WARN, "Antispam: the filter library antispam/filtra_l64.so is not loaded: spam "
                                       "checks are off, every mail passes with 0 points");
    else
        g_zvlogGlobal.Print(LOGT_WARN, "Antispam: the database %s could not be loaded: spam checks are off, every "
                                       "mail passes with 0 points until a database is installed",
                            m_databasePath);
}

i32 CScanSpam::Reload() {
    if (m_library == nullptr)
        return -1;
    // A fault in the library calls below jumps back here with a non-zero result. The paths that
    // return without a fault must call LeaveCrashGuard first.
    if (EnterCrashGuard() != 0)
        return -2;
    if (m_engine == nullptr) {
        void* engine = m_init(&m_initRecord);
        if (!IsEngine(engine)) {
            LeaveCrashGuard();
            return -1;
        }
        std::memset(&m_version, 0, sizeof m_version);
        m_version.size = sizeof m_version;
        __atomic_store_n(&m_engine, engine, __ATOMIC_RELEASE);
        __atomic_store_n(&m_offReported, 0, __ATOMIC_RELEASE);
    }
    // A newly created engine is reloaded as well, so both cases share one result check and one
    // version update.
    const i32 rc = m_reload(m_engine);
    LeaveCrashGuard();
    // The versions are refreshed outside the guard: the info store's lock
    // must never be held by a jump out of a fault.
    if (rc != 0)
        return 0;
    RecordDatabaseVersion();
    return 1;
}

// Without an engine nothing changes: m_library stays set and a later Reload can still create one.
// After keep true m_engine keeps its value, but ScanStream and Reload turn callers away because
// m_library is null.
void CScanSpam::Unload(bool keep) {
    if (m_library == nullptr || m_engine == nullptr)
        return;
    if (!keep) {
        m_exit(m_engine);
        m_engine = nullptr;
    }
    // The library stays mapped: its process-wide handle store lives as long
    // as the process, and the URL filter's binding holds the same module.
    m_library = nullptr;
}
