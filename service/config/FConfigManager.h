#pragma once
// FConfigManager: the service module "config" that turns the configuration
// files into a complete ConfigSnapshot and makes it the current one.
//
// Files, in the configuration directory: "local.conf" (optional, read first,
// so its keys override the same keys of the main file), "vigilox.conf" (the
// main file) and "vigilox.conf~" (the backup, read when the main file cannot
// be opened or does not load). A one-shot override file (an uploaded
// configuration) replaces the main file for one load and never falls back
// to an older file.
//
// A load always builds a new snapshot and installs it only when it is
// complete; a failed load changes nothing, neither the current snapshot nor
// the process-wide settings, which are applied only after the install.
// Every installed snapshot, also one from the backup file, notifies the
// modules that depend on "config".
//
// Loads run on the main thread only (the first one called directly at
// start-up, later ones as tasks of the module queue), so they never overlap;
// other threads only take and release snapshot references.

#include "config/ConfigSnapshot.h"
#include "core/strings/FString.h"
#include "service/base/Module.h"

class CCfgTree;

class FConfigManager : public Module {
public:
    // Results of a load.
    static constexpr unsigned kLoadedMain = 0;    // main or override file
    static constexpr unsigned kLoadedBackup = 1;  // the backup file
    static constexpr unsigned kLoadFailed = 2;    // the previous snapshot stays

    // Registers the module "config" without dependencies. The first manager
    // constructed becomes the process's manager (GetInstance).
    FConfigManager();
    // Does not release the current snapshot: holders keep theirs.
    ~FConfigManager() override;

    // One load, then, when a snapshot was installed, one notification for
    // every dependent module. The result stays readable in GetResult.
    void Update() override;

    // One complete load without notifications; returns and stores the
    // result and fills the message text.
    unsigned Load();

    // Parses "local.conf" (when it exists) and the file of attempt (0 the
    // override or main file, 1 the backup) into tree, appending messages.
    // False when local.conf exists but cannot be read or does not parse
    // (then the chosen file is not read), or the chosen file cannot be
    // opened, is empty or does not parse (a file with a NUL byte is named
    // as not a configuration file). A value of a known key that does not
    // parse fails the file as well (ConfigLint).
    // Lines the grammar cannot read are named with their line numbers in
    // messages and counted as warnings. Consumes the override file on
    // attempt 0.
    bool ReadConfigFiles(CCfgTree* tree, int attempt, FString& messages);

    // Whether a start would load the configuration: the whole build of a
    // load (files, values, listeners, directories, access rules, SMTP
    // routes), the backup file tried where a start would try it, without
    // installing anything. False with the reason in *reason, in the words
    // of a start that fails. Changes neither the snapshot in force nor a
    // pending override file; for a process that is not the loading service
    // (the "-restart" tool).
    bool CheckFiles(FString* reason);

    // The configuration directory with a trailing "/" ("conf/" until set).
    // Set it once at start-up, before the first load and before other
    // threads read it; the main file path follows it.
    void SetConfigDirectory(const char* directory);
    const char* GetConfigDirectory() const { return SnapshotText(m_configDirectory); }
    // configuration directory + "vigilox.conf".
    const char* GetConfigFileName() const;
    // The file that failed the last load or check: local.conf when it did
    // not read or when the first message names it (a rule or a route that
    // does not build), else the main file.
    const char* GetFailedFileName();

    // The file to read instead of the main file on the next load (copied);
    // null for none. Set by the reload requester before it posts the task.
    void SetOverrideFile(const char* path);

    unsigned GetResult() const { return m_result; }
    // Whether the configuration in force came from the backup file (the
    // main file failed at its load); a failed load leaves it as it was.
    bool IsBackupInForce() const { return __atomic_load_n(&m_backupInForce, __ATOMIC_ACQUIRE); }
    // The messages of the last load, emptied at the start of every load.
    const char* GetMessageText() { return m_messages.CStr(); }
    bool IsFirstLoad() const { return m_firstLoad; }

    // The current snapshot with one more reference for the caller, or null.
    static ConfigSnapshot* AcquireSnapshot() { return ConfigSnapshot::AcquireCurrent(); }
    // Copies whether a restart reason is set into the snapshot.
    void SetRestartFlag(ConfigSnapshot* snapshot);

    // Computes the snapshot's service mask from the section "services";
    // returns 1.
    static u32 ApplyServiceSwitches(ConfigSnapshot* snapshot);
    // Writes the process-wide settings (GlobalSettings.h) from tree.
    static void ApplyGlobalSettings(CCfgTree* tree);

    // The URL filter's reload-done callback: when done is not 0, makes the
    // access-control builds report unknown category names, reloads the
    // configuration through the module queue, waits for it and logs the
    // outcome. Never call it on the main thread.
    static void OnUrlFilterReloaded(int done);
    // Whether access-control builds report unknown URL-category names.
    static bool ReportUnknownUrlCategories();

    // Names the file and line of each option that a message blames ("...
    // (specified via option 'SECTION/key')"): the first file that sets it,
    // local.conf before the file the last load read. A " - aborting" goes:
    // whether the service stops or goes on is said by the caller's own line.
    // Only on the thread that loads (the main thread).
    void NameOptionLines(FString& messages);

    // The process's manager; null before one is constructed.
    static FConfigManager* GetInstance();

protected:
    // Hands the news of an installed snapshot to the dependent modules: one
    // notify entry each in the module queue.
    virtual void NotifyDependentModules();

private:
    // The attempts of a load (main or override file, then the backup file)
    // up to the first snapshot built, which the caller owns; null when
    // none builds (the reasons in m_messages). Leaves m_attempt at the
    // attempt that built.
    ConfigSnapshot* BuildAttempts();
    // Steps of one attempt up to the install; false fails the attempt.
    bool BuildSnapshot(ConfigSnapshot* snapshot, bool& noBackup);
    // After the install: what the snapshot applies to the process.
    void ApplyToProcess(ConfigSnapshot* snapshot);
    // "http_proxy/scip" and "wccp" of the snapshot.
    static void LoadScip(ConfigSnapshot* snapshot);
    static void LoadWccp(ConfigSnapshot* snapshot);

    bool m_firstLoad = true;
    // Of the last ReadConfigFiles: lines noted, and whether the chosen file
    // held a NUL byte.
    u32 m_notedLines = 0;
    bool m_notConfigText = false;
    // Of the last ReadConfigFiles: local.conf did not parse.
    bool m_localFailed = false;
    // Of the last ReadConfigFiles that read both files: where in the message
    // text the warnings of their lines begin and end.
    u32 m_notesStart = 0;
    u32 m_notesEnd = 0;
    // Checks the values of a file that loaded (ConfigLint): its warnings
    // are counted as noted lines; false with the refused values appended
    // when one does not parse.
    bool LintFile(const char* path, FString& messages);
    // An attempt failed after its files were read: the lines that failed it
    // go before that attempt's warnings, which did not.
    void PutCauseFirst();
    FString_G m_configDirectory;
    FString_G m_mainFile;
    FString_G m_localFile;
    FString_G m_restartReason;
    int m_attempt = 0;
    bool m_hasOverride = false;
    FString_G m_overrideFile;
    // The configuration file the last ReadConfigFiles read (main, backup or
    // override file).
    FString_G m_readFile;
    unsigned m_result = kLoadedMain;
    bool m_backupInForce = false;
    FString_G m_messages;

    // The debug-log settings read by the load, applied after the install.
    bool m_debugEnabled = false;
    FString_G m_debugPath;
    u64 m_debugMaxSize = 0;
};
