#pragma once
// FZvLogD: the service's named logs (global, proxy, mail, web API). Each is a
// log file and a module that depends on the configuration manager ("config"):
// it owns one section below LOG of the configuration, completes its
// defaults, checks that its file can be written while one of its services is
// switched on, and applies the section to the log. Settings come from the
// configuration, which the administrator writes.

#include "core/strings/FString.h"
#include "service/base/Module.h"
#include "streams/log/CZvLogFile.h"

class CCfgTree;
class ConfigSnapshot;

class FZvLogD : public CZvLogFile, public Module {
public:
    // The log's name becomes "vigilox/<module name without "zvlog_">[pid]".
    // sectionPath and fileName are constant texts, not copied.
    FZvLogD(const char* moduleName, i32 serviceMask, const char* sectionPath, const char* fileName);
    ~FZvLogD() override;

    // Applies the snapshot's section. Without the section a log that records
    // bit 0x80 closes its file, the others throw FLogException "Config-section
    // <path> not present". Completes the section's defaults in the snapshot's
    // tree (path becomes the full file path, maxsize "<n>K", overflow,
    // syslog/type). When one of the log's services is on, the file must open
    // for writing (its directory is created when needed), else FLogException.
    // Afterwards the snapshot counts as applied.
    void LoadConfig(ConfigSnapshot* snapshot);
    // Completes the defaults of the log's section in the snapshot's tree
    // (see LoadConfig) and returns the section, null when it is missing.
    // Only values that differ are written, so a section completed before
    // the snapshot was installed is never written again while others read
    // it. directory receives the log's directory with a trailing "/".
    CCfgTree* CompleteSection(ConfigSnapshot* snapshot, FString_G* directory) const;
    // active: CZvLogFile::LoadConfig(section, 0). Not active: only the
    // section's path becomes the log's path; the open file stays.
    void ApplySettings(CCfgTree* section, bool active);
    // Applies the current snapshot unless it is the one applied last; may
    // throw FLogException.
    void Update() override;

    i32 GetServiceMask() const { return m_serviceMask; }
    const char* GetSectionPath() const { return m_sectionPath; }
    const char* GetFileName() const { return m_fileName; }

private:
    // Only compared, never dereferenced: no reference is held.
    ConfigSnapshot* m_lastApplied = nullptr;
    // Serial of m_lastApplied: a later snapshot may reuse its address.
    u64 m_lastSerial = 0;
    i32 m_serviceMask;
    const char* m_sectionPath;
    const char* m_fileName;
};

// Completes the sections of the four named logs in a snapshot that is not
// installed yet, so that applying it later writes nothing into a tree that
// sessions may be reading.
void CompleteNamedLogSections(ConfigSnapshot* snapshot);

// The four process-wide logs, constructed in this order.
extern FZvLogD g_zvlogGlobal;
extern FZvLogD g_zvlogProxy;
extern FZvLogD g_zvlogMail;
extern FZvLogD g_zvlogWebApi;
// The same four, in that order.
extern FZvLogD* const g_namedLogs[4];
