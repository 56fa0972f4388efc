#pragma once
// CAutoUpdate: the state of one run of the update program vxupdate_l64 and
// its steps: settings, the state file update/update.data, the installed and
// offered versions, the update-info request, downloads into update/cache,
// installation with one backup per run and roll-back, service control and
// the reload notices. The program is single-threaded; all paths are
// relative to the installation directory, which is the working directory.

#include "core/containers/CMyStringListT.h"
#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"
#include "streams/config/CCfgTree.h"
#include "streams/log/CZvLogFile.h"
#include "net/http/HttpGet.h"
#include "updater/UpdateProducts.h"

class CMyStream;

// Exit codes of a run (the process status is their low 8 bits).
constexpr i32 kUpdNothing = 0;
constexpr i32 kUpdSelfStaged = 1;
constexpr i32 kUpdSelfReplaced = 2;
constexpr i32 kUpdBinaryDone = 3;
constexpr i32 kUpdDatabaseDone = 4;
constexpr i32 kUpdRestored = 5;
constexpr i32 kUpdNoInfo = -1;
constexpr i32 kUpdSelfFailed = -2;
constexpr i32 kUpdDatabaseFailed = -3;
constexpr i32 kUpdRestoreFailed = -4;
constexpr i32 kUpdStartFailed = -5;
constexpr i32 kUpdDownloadFailed = -7;
constexpr i32 kUpdInstallFailed = -9;
constexpr i32 kUpdAlreadyRunning = -14;

enum UpdateMode : u32 { kModeNormal = 0, kModeDumpVersions = 1, kModeServer = 2, kModeClient = 3 };
enum BinaryUpdateMode : u32 { kBinaryNo = 0, kBinaryYes = 1, kBinaryModulesOnly = 2 };
// Fetch kinds.
enum FetchKind : u32 { kFetchFullDb = 0, kFetchDbDiff = 1, kFetchPackage = 2 };

// The state file and its atomic rewrite.
constexpr const char* kStateFilePath = "update/update.data";

class CAutoUpdate {
public:
    CAutoUpdate();
    ~CAutoUpdate();
    CAutoUpdate(const CAutoUpdate&) = delete;
    CAutoUpdate& operator=(const CAutoUpdate&) = delete;

    // The whole program after the process-title and single-instance steps:
    // the command in argv[1] and its options; returns the exit code.
    i32 RunCommand(int argc, char** argv);

    // Steps, public for the tests.
    bool InitUpdater(int optionCount, char** options);
    bool LoadUpdateSettings(int optionCount, char** options);
    void ReadInstalledVersions();
    bool ReadClientVersions();
    void DumpVersions();
    i32 FetchUpdateInfo();
    i32 FetchFile(u32 kind, u32 fromVersion, u32 toVersion, FString_G* cachePath, const char* name);
    bool CheckCachedPackage(u32 kind, u32 fromVersion, u32 toVersion, const char* path);
    i32 InstallUpdates();
    i32 InstallDownloadedBinaries();
    void CleanUpdateCache();
    void SetValue(const char* key, const char* value);
    void SetDateValue(const char* key);

    // Service control and notices.
    void StopService();
    void StartService();
    void NotifyRemoteManager(const char* kind);

    // -newautoupdate and -lastversion (no settings, no log).
    static i32 ReplaceUpdater();
    static bool RestoreLastVersion(CZvLogFile* log);
    // Completes or rolls back a package install that a killed run left
    // unfinished (see UpdateJournal.h) and logs what it did. False when the
    // journal stays because it could not be finished.
    static bool FinishInterruptedInstall(CZvLogFile* log);

    CZvLogFile& Log() { return m_log; }
    const ProductEntry* Product() const { return m_product; }
    const VersionSet& Installed() const { return m_installed; }
    const VersionSet& Offered() const { return m_offered; }
    const char* ProductId() { return m_productId.CStr(); }
    u32 Mode() const { return m_mode; }
    u32 BinaryMode() const { return m_binaryMode; }
    u16 RemoteManagerPort() const { return m_remotePort; }
    bool ServiceRunning() const { return m_serviceRunning; }
    const HttpGetRequest& Request() const { return m_request; }

private:
    void SelectProduct();
    void SaveState();
    void LogVersions(const char* label, const VersionSet& set);
    // The version of path could not be read: a file that is not installed
    // (an optional database on a fresh installation) is told as
    // information, a file that is there but unreadable as a warning.
    void LogUnreadableVersion(const char* path);
    void ReadOfferedVersions();
    const char* InfoValue(const char* key);
    u32 ReadMachineId();
    void StoreForClient(const char* path, const char* name);
    // fs_client: when the storage path names an archive with items, unpacks
    // them into update/tmp/<pid> (removed at exit), which becomes the
    // storage path.
    void UnpackStorageArchive();
    static void ShowDownloadProgress(uintptr_t context, u64 total, u64 received);
    bool VerifyDownload(const char* path, const char* name);

    i32 SelfUpdate();
    i32 UpdateBinaryModule(const char* moduleName, bool isModule, u32 installed, u32 offered,
                           const char* installedText, const char* newText, const char* const texts[2]);
    bool InstallPackage(const char* path, bool full, bool isModule, const char* installedText,
                        const char* newText);
    bool BinaryStepAllowed(bool isModule) const;
    i32 UpdateDatabase(const char* name, u32 installed, u32 offered, const char* const texts[2],
                       const char* reloadKind, const char* target, const char* suffix);
    void RecordUpdateDone(const char* text, const char* kind, const char* installedText, const char* newText,
                          bool noNotice);
    // Empties update/lastversion and copies the program folders into it,
    // once per run. False when either fails: nothing may be replaced then.
    bool BackupCurrentVersion();
    bool ReloadThroughProgram(const char* kind);

    // Settings.
    u64 m_nextProgress = 0;
    bool m_serviceRunning = false;
    CMyStringListT m_state;
    CCfgTree* m_info;
    FString_G m_logDir;
    HttpGetRequest m_request = {};
    FString_G m_server;
    FString_G m_productId;
    FString_G m_updaterModule;
    FString_G m_engineModule;
    FString_G m_antispamModule;
    FString_G m_platform;
    u16 m_remotePort = 0;
    u32 m_mode = kModeNormal;
    FString_G m_storage;
    FString_G m_forcedProduct;
    const ProductEntry* m_product = nullptr;
    bool m_installOnly = false;
    u32 m_binaryMode = kBinaryYes;
    VersionSet m_installed;
    VersionSet m_offered;
    FString_G m_unpackDir;
    bool m_backupDone = false;
    CZvLogFile m_log;
};
