#pragma once
// ScanEngine: the binding of the outside virus-scanning engine library
// "<installDirectory>zorvekq7/libQ7_l64.so". It loads the library, binds its
// twelve entry points by name, creates the one engine instance of the
// process, reads the engine and database versions, checks for and loads a
// newer signature database, and switches the engine's SIGQA part on and off.
//
// Load, CheckUpdate and ApplySigQA run on one thread at a time (the engine
// initialisation task, a reload command, the main thread's module update);
// the binding has no lock of its own. Scan is called by any number of scan
// threads at once with the one engine handle.

#include "core/strings/FString.h"
#include "core/winport/ModuleLoading.h"
#include "core/winport/WinTypes.h"
#include "platform/zorvekq7/Q8Api.h"

// What GetVersionInfo reads from the engine.
struct ScanEngineVersions {
    u32 databaseSerial = 0;
    // "dd.mm.yyyy hh:mm:ss (serial)", the database time in local time.
    char databaseText[64] = {};
    // "a.b.c.d" from the four bytes of the engine version.
    char engineVersion[64] = {};
};

class ScanEngine {
public:
    // installDirectory is empty or ends in "/"; copied.
    explicit ScanEngine(const char* installDirectory);
    // Forgets the library without exiting the engine (Release).
    ~ScanEngine();
    ScanEngine(const ScanEngine&) = delete;
    ScanEngine& operator=(const ScanEngine&) = delete;

    // Names another installation directory; only before the first Load.
    void SetInstallDirectory(const char* installDirectory);

    // Loads and initialises the engine and fills versions. 0 on success (at
    // once when a library is already loaded), -1 on failure: the library is
    // missing, lacks one of its nine required entries (nothing logged), or
    // Q8Init failed (ALERT "call init finish ..."); the binding is then
    // unloaded again, so a later call retries. Missing SIGQA entries only
    // log WARN "Cannot load SIGQA functions.".
    i32 Load(ScanEngineVersions* versions);
    // Why the last Load or CheckUpdate failed, naming the file ("the
    // signature database '<dir>zorvekq7/Q7Sigs.vdb' is missing"); empty
    // after a success. On the thread that loads.
    const char* GetLoadFailure() { return m_loadFailure.CStr(); }

    // Refreshes versions from Q8GetVdbInfo and Q8GetVersion.
    void GetVersionInfo(ScanEngineVersions* versions);

    // -1 no library; 0 the database on disk is the one in use; 1 a newer
    // database is there (mode 1, not loaded) or has been loaded (mode 0;
    // versions refreshed); kReloadFailed the database on disk is missing or
    // did not load (GetLoadFailure says which; the database in use stays).
    // Mode kReloadAlways loads the database on disk whether or not it is
    // newer: 1 when it loaded, kReloadFailed when it did not.
    static constexpr u32 kReloadAlways = 2;
    static constexpr i32 kReloadFailed = -2;
    i32 CheckUpdate(u32 mode, ScanEngineVersions* versions);

    // True when the bytes begin a file type the engine knows.
    bool HasKnownHeader(const void* buffer, u32 length);
    // The engine's Q8IsMzPEOrArchive; 0 without a library.
    u32 IsExecutableOrArchive(const void* buffer, u32 length);

    // One scan through Q8Scan; kQ8BadArgument without a library.
    u32 Scan(Q8Options* options, Q8ObjectBlock* object, Q8ResultBlock* result) {
        return m_scan != nullptr ? m_scan(m_handle, options, object, result) : kQ8BadArgument;
    }

    // Switches SIGQA on (useSigQa) or off: on calls Q8SigQAInit with the
    // program's name, version and the work directory (every time, also when
    // it runs already); off calls Q8SigQAExit when it was on. Nothing
    // without a library or without the SIGQA entries. Returns the new
    // SIGQA-active flag.
    bool ApplySigQA(bool useSigQa, const char* workDirectory);

    // With keep false: Q8Exit(handle, 1) and the library is unloaded; with
    // keep true the library handle is only forgotten.
    void Unload(bool keep);
    // Unload(true): what the service does, so the engine is never exited.
    void Release() { Unload(true); }

    bool IsLoaded() const { return m_library != nullptr; }
    bool IsSigQAActive() const { return m_sigQaActive != 0; }
    bool HasSigQA() const { return m_sigQaInit != nullptr; }
    const char* GetEngineDirectory() { return m_engineDir.CStr(); }

private:
    void ForgetEntries();
    // Puts the reason for the engine's result code rc into m_loadFailure;
    // what says what the engine did for other codes ("did not initialise").
    void DescribeEngineFailure(u32 rc, const char* what);

    FString_G m_engineDir;  // "<installDirectory>zorvekq7/"
    FString_G m_loadFailure;
    HMODULE m_library = nullptr;
    Q8InitFn m_init = nullptr;
    Q8ExitFn m_exit = nullptr;
    Q8ScanFn m_scan = nullptr;
    Q8IsMzPEOrArchiveFn m_isMzPe = nullptr;
    Q8GetVdbInfoFn m_vdbInfo = nullptr;
    Q8CheckVdbUpdateFn m_checkVdb = nullptr;
    Q8ReloadVdbFn m_reloadVdb = nullptr;
    Q8GetVersionFn m_version = nullptr;
    Q8ScanBufferForKnownHeadersFn m_knownHeaders = nullptr;
    Q8SigQAInitFn m_sigQaInit = nullptr;
    Q8SigQAExitFn m_sigQaExit = nullptr;
    Q8SigQAUpdateFn m_sigQaUpdate = nullptr;
    Q8Handle m_handle = 0;
    u8 m_sigQaActive = 0;
};

// The SIGQA log callback handed to the engine: writes the wide text (fifth
// argument) through the log object "SigQA" (key "sigqa"); returns 1.
i32 SigQALogCallback(void*, u32, u32, u32, const wchar_t* text);
