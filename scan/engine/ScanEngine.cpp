/*
 * Loads the scan engine library, binds its entries and passes the service's calls to it through
 * one engine handle. Load sets m_library only after the entries are bound and the engine is
 * initialised, and the methods that call the engine test it first, so they do nothing harmful
 * before Load or after Unload. GetVersionInfo fills the caller's version texts after a load and
 * after a reload. Failures of either leave a readable reason in m_loadFailure. SigQA is an
 * optional group of entries that ApplySigQA switches on and off once the engine is loaded.
 */
#include "scan/engine/ScanEngine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/text/Charset.h"
#include "core/text/TextCopy.h"
#include "core/winport/TimeRecords.h"
#include "service/log/FZvLogD.h"
#include "streams/ffile/FLogInterface.h"
#include "streams/version/ModuleVersion.h"

namespace {

const char kEngineSubdirectory[] = "zorvekq7/";
const char kEngineLibrary[] = "libQ7_l64.so";
const char kEngineDatabase[] = "Q7Sigs.vdb";
const char kBinaryName[] = "vglx_l64";

// Created on first use; the language makes sure that simultaneous first calls create only one
// object.
FLogInterface& SigQALog() {
    // Never destroyed: the engine may call back from any thread until exit.
    static FLogInterface* log = new FLogInterface("SigQA", "sigqa");
    return *log;
}

// A wide string may point at the shared g_EmptyWideString, which must not be passed to free.
void FreeWide(wchar_t* text) {
    if (text != nullptr && text != g_EmptyWideString) free(text);
}

} // namespace

i32 SigQALogCallback(void*, u32, u32, u32, const wchar_t* text) {
    char line[1024];
    line[0] = 0;
    // Text that cannot be converted is logged as an empty line. The last byte is set to zero below
    // in case the conversion fills the buffer without terminating it.
    if (text != nullptr && WcsToMbs(line, text, sizeof line) == static_cast<size_t>(-1)) line[0] = 0;
    line[sizeof line - 1] = 0;
    // The engine's text goes in as an argument, so percent signs in it are not read as format
    // instructions.
    SigQALog().Log("%s", line);
    return 1;
}

ScanEngine::ScanEngine(const char* installDirectory) { SetInstallDirectory(installDirectory); }

// The subdirectory is appended without a separator, so "/opt/app/" gives "/opt/app/zorvekq7/". A
// later change affects the next Load and the failure texts; an engine already loaded is not moved.
void ScanEngine::SetInstallDirectory(const char* installDirectory) {
    m_engineDir.SetCStr(installDirectory != nullptr ? installDirectory : "");
    m_engineDir.AppendCString(kEngineSubdirectory);
}

ScanEngine::~ScanEngine() { Release(); }

// Only resets members and releases nothing. Callers that free the library or exit the engine have
// to do so before this call, because it clears the pointers and the handle needed for that.
void ScanEngine::ForgetEntries() {
    m_library = nullptr;
    m_init = nullptr;
    m_exit = nullptr;
    m_scan = nullptr;
    m_isMzPe = nullptr;
    m_vdbInfo = nullptr;
    m_checkVdb = nullptr;
    m_reloadVdb = nullptr;
    m_version = nullptr;
    m_knownHeaders = nullptr;
    m_sigQaInit = nullptr;
    m_sigQaExit = nullptr;
    m_sigQaUpdate = nullptr;
    m_handle = 0;
    m_sigQaActive = 0;
}

i32 ScanEngine::Load(ScanEngineVersions* versions) {
    if (m_library != nullptr) return 0;
    FString_G path;
    path.AssignFString(m_engineDir);
    path.AppendCString(kEngineLibrary);
    m_loadFailure.Empty();
    HMODULE library = LoadLibraryExA(path.CStr(), nullptr, 0);
    if (library == nullptr) {
        m_loadFailure.Format("the engine library '%s' cannot be loaded", path.CStr());
        return -1;
    }

    // The nine required entries, in binding order; the first one missing
    // ends the load.
    void* required[9];
    // The order must match the casts below: index 3 names Q8IsMzPEOrArchive, so required[3]
    // becomes m_isMzPe. A name moved here without its cast would be called with the wrong
    // signature.
    static const char* const kRequired[9] = {"Q8Init", "Q8Exit", "Q8Scan", "Q8IsMzPEOrArchive", "Q8GetVdbInfo",
                                             "Q8CheckVdbUpdate", "Q8ReloadVdb", "Q8GetVersion",
                                             "Q8ScanBufferForKnownHeaders"};
    // Addresses are gathered in the local array, so no required entry member is set until all nine
    // have been found.
    for (u32 i = 0; i < 9; i++) {
        required[i] = GetProcAddress(library, kRequired[i]);
        if (required[i] == nullptr) {
            m_loadFailure.Format("the engine library '%s' lacks its entry %s", path.CStr(), kRequired[i]);
            FreeLibrary(library);
            ForgetEntries();
            return -1;
        }
    }
    m_init = reinterpret_cast<Q8InitFn>(required[0]);
    m_exit = reinterpret_cast<Q8ExitFn>(required[1]);
    m_scan = reinterpret_cast<Q8ScanFn>(required[2]);
    m_isMzPe = reinterpret_cast<Q8IsMzPEOrArchiveFn>(required[3]);
    m_vdbInfo = reinterpret_cast<Q8GetVdbInfoFn>(required[4]);
    m_checkVdb = reinterpret_cast<Q8CheckVdbUpdateFn>(required[5]);
    m_reloadVdb = reinterpret_cast<Q8ReloadVdbFn>(required[6]);
    m_version = reinterpret_cast<Q8GetVersionFn>(required[7]);
    m_knownHeaders = reinterpret_cast<Q8ScanBufferForKnownHeadersFn>(required[8]);

    m_sigQaInit = reinterpret_cast<Q8SigQAInitFn>(GetProcAddress(library, "Q8SigQAInit"));
    m_sigQaExit = reinterpret_cast<Q8SigQAExitFn>(GetProcAddress(library, "Q8SigQAExit"));
    m_sigQaUpdate = reinterpret_cast<Q8SigQAUpdateFn>(GetProcAddress(library, "Q8SigQAUpdate"));
    // The three entries are kept or dropped together, which lets ApplySigQA test m_sigQaInit
    // alone. Their absence does not fail the load.
    if (m_sigQaInit == nullptr || m_sigQaExit == nullptr || m_sigQaUpdate == nullptr) {
        g_zvlogGlobal.Print(LOGT_WARN, "Cannot load SIGQA functions.");
        m_sigQaInit = nullptr;
        m_sigQaExit = nullptr;
        m_sigQaUpdate = nullptr;
    }

    // Both records start zeroed and carry their own size and version.
    Q8InitRecord first{};
    first.size = sizeof first;
    first.version = 1;
    first.mode = 2;
    Q8InitPaths second{};
    second.size = sizeof second;
    second.version = 1;
    second.engineDir = m_engineDir.CStr();
    m_handle = 0;
    u32 rc = m_init(&first, &second, &m_handle);
    if (rc != 0) {
        g_zvlogGlobal.Print(LOGT_ALERT, "call init finish %X %u %s", static_cast<u32>(m_handle), rc,
                            m_engineDir.CStr());
        // m_exit is not called on this path, because no engine was initialised; the library is
        // only released.
        DescribeEngineFailure(rc, "did not initialise");
        FreeLibrary(library);
        ForgetEntries();
        return -1;
    }
    // Must be set before GetVersionInfo, which returns at once while m_library is null.
    m_library = library;
    GetVersionInfo(versions);
    return 0;
}

void ScanEngine::GetVersionInfo(ScanEngineVersions* versions) {
    if (m_library == nullptr || versions == nullptr) return;
    // Zeroed first, so a field the engine does not fill reads as 0.
    Q8VdbInfo info{};
    info.size = sizeof info;
    m_vdbInfo(m_handle, &info);
    const u32 version = m_version();
    SYSTEMTIME utc;
    SYSTEMTIME local;
    UnpackSystemTime(&utc, info.date, info.time);
    // If the conversion to local time fails, the UTC time is shown.
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
    versions->databaseSerial = info.serial;
    snprintf(versions->databaseText, sizeof versions->databaseText, "%.2d.%.2d.%.4d %.2d:%.2d:%.2d (%u)",
             local.wDay, local.wMonth, local.wYear, local.wHour, local.wMinute, local.wSecond, info.serial);
    snprintf(versions->engineVersion, sizeof versions->engineVersion, "%d.%d.%d.%d", static_cast<int>(version >> 24),
             static_cast<int>(version >> 16 & 0xFF), static_cast<int>(version >> 8 & 0xFF),
             static_cast<int>(version & 0xFF));
}

// The two database codes have fixed texts that name the file; the words in what are used only for
// other codes, together with the number.
void ScanEngine::DescribeEngineFailure(u32 rc, const char* what) {
    if (rc == kQ8NoDatabase)
        m_loadFailure.Format("the signature database '%s%s' is missing", m_engineDir.CStr(), kEngineDatabase);
    else if (rc == kQ8BadDatabase)
        m_loadFailure.Format("the signature database '%s%s' cannot be read or failed its check", m_engineDir.CStr(),
                             kEngineDatabase);
    else
        m_loadFailure.Format("the engine in '%s' %s (code %u)", m_engineDir.CStr(), what, rc);
}

i32 ScanEngine::CheckUpdate(u32 mode, ScanEngineVersions* versions) {
    if (m_library == nullptr) return -1;
    m_loadFailure.Empty();
    // kReloadAlways skips the check and reloads at once. Mode 1 only asks and returns 1 if an
    // update is waiting; other modes go on to reload it.
    if (mode != kReloadAlways) {
        const u32 check = m_checkVdb(m_handle);
        if (check == kQ8NoDatabase) {
            DescribeEngineFailure(check, "did not check its database");
            return kReloadFailed;
        }
        // A check result of 0 means there is something to load. Other codes, apart from a missing
        // database, mean there is nothing to do.
        if (check != 0) return 0;
        if (mode == 1) return 1;
    }
    const u32 rc = m_reloadVdb(m_handle);
    // On failure the caller's version texts are left as they were.
    if (rc != 0) {
        DescribeEngineFailure(rc, "did not reload its database");
        return kReloadFailed;
    }
    GetVersionInfo(versions);
    return 1;
}

// Without a library the answer is false; otherwise any result but kQ8NoKnownHeader counts as a
// known header.
bool ScanEngine::HasKnownHeader(const void* buffer, u32 length) {
    return m_library != nullptr && m_knownHeaders(m_handle, buffer, length) != kQ8NoKnownHeader;
}

u32 ScanEngine::IsExecutableOrArchive(const void* buffer, u32 length) {
    return m_library != nullptr ? m_isMzPe(m_handle, buffer, length) : 0;
}

bool ScanEngine::ApplySigQA(bool useSigQa, const char* workDirectory) {
    if (m_library == nullptr || m_sigQaInit == nullptr) return false;
    // Read before the flag is overwritten, because switching off calls the engine only if SigQA
    // was on.
    const bool wasActive = m_sigQaActive != 0;
    m_sigQaActive = useSigQa ? 1 : 0;
    if (useSigQa) {
        g_zvlogGlobal.Print(LOGT_INFO, "SIGQA is enabled");
        wchar_t* binaryName = nullptr;
        wchar_t* workDir = nullptr;
        AssignWideString(&binaryName, kBinaryName);
        AssignWideString(&workDir, workDirectory);
        u32 programVersion = 0;
        u32 kind = 0;
        GetModuleVersion(nullptr, &programVersion, &kind, nullptr);
        Q8SigQARecord record{};
        record.size = sizeof record;
        record.version = 1;
        // The record refers to the two wide strings, so they are freed only after m_sigQaInit has
        // returned.
        record.binaryName = binaryName;
        record.programVersion = programVersion;
        record.workDir = workDir;
        record.allOnes = 0xFFFFFFFF;
        record.log = SigQALogCallback;
        record.one = 1;
        const u32 rc = m_sigQaInit(m_handle, &record);
        g_zvlogGlobal.Print(LOGT_DBG, "SIGQA using binary name: %s", kBinaryName);
        g_zvlogGlobal.Print(LOGT_DBG, "SIGQA returned %u on initialization.", rc);
        // The flag follows the engine's answer and not the request, so the caller gets false when
        // the initialisation failed.
        m_sigQaActive = rc == 0 ? 1 : 0;
        if (rc != 0)
            g_zvlogGlobal.Print(LOGT_WARN, "SIGQA is disabled due to initialization error (Return code %u).", rc);
        FreeWide(binaryName);
        FreeWide(workDir);
    } else if (wasActive) {
        const u32 rc = m_sigQaExit(m_handle);
        g_zvlogGlobal.Print(LOGT_DBG, "SIGQA returned %u on exit.", rc);
    }
    return m_sigQaActive != 0;
}

// With keep true the engine is not exited and the library stays mapped, yet the object forgets
// both, so a later Load starts anew. With keep false m_exit has to run before FreeLibrary, because
// its code lies in that library.
void ScanEngine::Unload(bool keep) {
    if (m_library == nullptr) return;
    if (!keep) {
        m_exit(m_handle, 1);
        FreeLibrary(m_library);
    }
    ForgetEntries();
}
