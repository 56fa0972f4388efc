#pragma once
// CScanSpam: the service's binding of the antispam functions of the filter
// library antispam/filtra_l64.so. It loads the library, creates one engine
// on antispam/antispam.sdb, records the module and database versions in the
// info store, reloads the database on command and runs the spam check of
// one mail stream. The scanner holds the one binding of the service.
//
// Scans run on many threads at once with the one engine handle; Load and
// Reload run on one thread at a time (the engine initialisation task, the
// reload command).

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"
#include "filterlib/antispam/AntiSpamApi.h"

class CMyStream;

class CScanSpam {
public:
    CScanSpam();
    // Exits the engine (Unload(false)).
    virtual ~CScanSpam();
    CScanSpam(const CScanSpam&) = delete;
    CScanSpam& operator=(const CScanSpam&) = delete;

    // Loads "<installDirectory>antispam/filtra_l64.so" (installDirectory
    // empty or ending in "/"), binds its six entry points and creates the
    // engine on "<installDirectory>antispam/antispam.sdb". 0 when the
    // library is loaded (with or without an engine; at once when it already
    // was), -1 when it or an entry point is missing (the library is then
    // unloaded again).
    i32 Load(const char* installDirectory);

    // The spam check of one mail: puts the stream and its read and seek
    // adapters into the caller's request (the caller fills every other
    // field), scans, and returns the total points (signed: a negative total
    // is ham) and the report text (at most 4095 bytes). 0; without library
    // or engine 0 with points 0 and an empty report, and the first such
    // call writes a WARN line to the global log that spam checks are off
    // and why (again after an engine came and went). -1 when the library
    // refused the scan; points and report are then unchanged.
    i32 ScanStream(CMyStream* mail, AntiSpamScanRequest* request, i32* points, FString* report);

    // Reloads the database, creating the engine first when there is none. 1
    // reloaded, 0 the library refused (versions kept), -1 no library or no
    // engine could be created, -2 the library faulted.
    i32 Reload();

    // Refreshes the version texts from the engine and stores them in the
    // info store ("modules/antispam", "modules/sdb"); a changed module
    // version raises the update alert.
    void RecordDatabaseVersion();

    // With a library and an engine: keep false exits the engine, keep true
    // leaves it; either way the library handle is forgotten. The library is
    // never unmapped (its handle store lives as long as the process).
    void Unload(bool keep);

    bool HasLibrary() const { return m_library != nullptr; }
    bool HasEngine() const { return __atomic_load_n(&m_engine, __ATOMIC_ACQUIRE) != nullptr; }
    const char* GetModuleVersionText() const { return m_moduleVersion; }
    const char* GetDatabaseText() const { return m_databaseText; }
    u32 GetDatabaseSerial() const { return m_databaseSerial; }

private:
    // The WARN line of ScanStream without library or engine, once.
    void ReportChecksOff(bool noLibrary);

    using InitFn = void* (*)(const AntiSpamInitParams*);
    using ExitFn = void (*)(void*);
    using StartScanFn = void* (*)(void*, const AntiSpamScanRequest*);
    using GetResultFn = int32_t (*)(void*, char*, uint32_t);
    using GetVersionFn = int32_t (*)(void*, AsdbVersionRecord*, char*, uint32_t);
    using ReloadFn = int32_t (*)(void*);

    void* m_library = nullptr;
    InitFn m_init = nullptr;
    ExitFn m_exit = nullptr;
    StartScanFn m_startScan = nullptr;
    GetResultFn m_getResult = nullptr;
    GetVersionFn m_getVersion = nullptr;
    ReloadFn m_reload = nullptr;
    void* m_engine = nullptr;
    char* m_databasePath = nullptr;  // heap C string
    AntiSpamInitParams m_initRecord{};
    AsdbVersionRecord m_version{};
    char m_moduleVersion[64] = {};
    char m_databaseText[64] = {};
    u32 m_databaseSerial = 0;
    u8 m_offReported = 0;
};
