/*
 * Ties each of the process's four named logs to its section of the configuration.
 * CompleteNamedLogSections fills in the sections' defaults ahead of time; Update later takes the
 * current snapshot and, when it has changed, lets LoadConfig complete the section again, probe the
 * log file and hand the settings on through ApplySettings. Failures leave as FLogException, and a
 * snapshot is recorded as applied only in the last step, so one that failed is tried again at the
 * next Update.
 */
#include "service/log/FZvLogD.h"

#include <cstring>
#include <unistd.h>

#include "config/ConfigSnapshot.h"
#include "core/strings/FString.h"
#include "core/text/MyPrintf.h"
#include "service/base/CheckDirectoryWritable.h"
#include "streams/config/CCfgTree.h"
#include "streams/ffile/FFile.h"
#include "streams/ffile/FLogException.h"
#include "streams/ffile/FilePathHelpers.h"

// Construction order matters: the global log first.
FZvLogD g_zvlogGlobal("zvlog_global", -1, "log/log_global", "vxlogfile.log");
// The masks are bit sets matched against the snapshot's service mask: 3 is bits 0 and 1, 124 bits
// 2 to 6, 128 bit 7. The global log's -1 has every bit set, so any service switches it on.
FZvLogD g_zvlogProxy("zvlog_proxy", 3, "log/log_proxy", "proxy.log");
FZvLogD g_zvlogMail("zvlog_mail", 124, "log/log_mail", "mail.log");
FZvLogD g_zvlogWebApi("zvlog_webapi", 128, "log/log_webapi", "webapi.log");
FZvLogD* const g_namedLogs[4] = {&g_zvlogGlobal, &g_zvlogProxy, &g_zvlogMail, &g_zvlogWebApi};

namespace {

constexpr const char kModulePrefix[] = "zvlog_";

}  // namespace

FZvLogD::FZvLogD(const char* moduleName, i32 serviceMask, const char* sectionPath, const char* fileName)
    : CZvLogFile(), Module(moduleName, "config"), m_serviceMask(serviceMask), m_sectionPath(sectionPath),
      m_fileName(fileName) {
    // "zvlog_proxy" in process 1234 gives the log name "vigilox/proxy[1234]".
    const char* shortName = moduleName;
    if (strncmp(shortName, kModulePrefix, sizeof kModulePrefix - 1) == 0)
        shortName += sizeof kModulePrefix - 1;
    char name[128];
    MySnprintf(name, sizeof name, "%s/%s[%u]", "vigilox", shortName, static_cast<unsigned>(getpid()));
    SetName(name);
}

FZvLogD::~FZvLogD() = default;

namespace {

// Writes the value only when it differs from the one stored.
void SetIfDifferent(CCfgTree* node, const char* key, const char* value) {
    // The null default tells a missing key, which must be written, from a stored empty value.
    const char* current = node->GetString(key, nullptr);
    if (current == nullptr || strcmp(current, value) != 0)
        node->SetValue(key, value, true);
}

}  // namespace

CCfgTree* FZvLogD::CompleteSection(ConfigSnapshot* snapshot, FString_G* directory) const {
    CCfgTree* section = snapshot->GetSubTree(m_sectionPath);
    if (section == nullptr)
        return nullptr;

    // The directory: forward slashes, exactly one trailing "/". A path that
    // already names this log's file (a completed section) keeps it.
    directory->SetCStr(section->GetString("path", "log/"));
    directory->NormalizeSlashes(1);
    const u32 nameLength = static_cast<u32>(strlen(m_fileName));
    // With the file name "proxy.log" (9 characters), "log/proxy.log" is cut by 10 to "log" and
    // rebuilt below unchanged. The slash test keeps "log/myproxy.log" a directory, and the strict
    // length comparison keeps the index of that slash from falling below zero.
    if (directory->Length() > nameLength &&
        memcmp(directory->Data() + directory->Length() - nameLength, m_fileName, nameLength) == 0 &&
        directory->Data()[directory->Length() - nameLength - 1] == '/')
        directory->CutRight(nameLength + 1);
    directory->AppendChar('/');
    FString_G fullPath;
    fullPath.AssignFString(*directory);
    fullPath.AppendCString(m_fileName);
    SetIfDifferent(section, "path", fullPath.CStr());

    char number[32];
    const i64 maxBytes = section->GetSizeValue("maxsize", 10, 1048576);
    // Stored in whole KiB: 5242880 bytes become "5120K".
    MySnprintf(number, sizeof number, "%lldK", static_cast<long long>(maxBytes / 1024));
    SetIfDifferent(section, "maxsize", number);
    if (section->GetString("overflow", nullptr) == nullptr)
        section->SetValue("overflow", "savebak", true);
    CCfgTree* syslog = section->GetSubTree("syslog");
    if (syslog != nullptr && syslog->GetString("type", nullptr) == nullptr)
        syslog->SetValue("type", "3", true);
    return section;
}

void CompleteNamedLogSections(ConfigSnapshot* snapshot) {
    FString_G directory;
    for (FZvLogD* log : g_namedLogs)
        log->CompleteSection(snapshot, &directory);
}

void FZvLogD::LoadConfig(ConfigSnapshot* snapshot) {
    FString_G directory;
    CCfgTree* section = CompleteSection(snapshot, &directory);
    if (section == nullptr) {
        // The masks 128 and -1 hold this bit, so the web API and global logs close their file
        // quietly, while the proxy (3) and mail (124) logs throw. Neither way records the snapshot
        // as applied.
        if (m_serviceMask & 0x80) {
            CloseFile();
            return;
        }
        FString_G text;
        text.Format("Config-section %s not present", m_sectionPath);
        throw FLogException(text);
    }
    FString_G fullPath;
    fullPath.SetCStr(section->GetString("path", ""));

    const bool active = (static_cast<u32>(m_serviceMask) & snapshot->GetServiceMask()) != 0;
    if (active) {
        // The probe finds an unwritable file before ApplySettings changes anything in the log.
        FFile probe;
        const u32 mode = FFile::kWrite | FFile::kCreateIfMissing;
        if (!probe.Open(fullPath.CStr(), mode)) {
            FString_G messages;
            if (!CheckDirectoryWritable(messages, directory, m_sectionPath, true)) {
                // The service goes on without this log's file: the text
                // must not say that it aborts.
                static const char kAborting[] = " - aborting\n";
                static const char kGoingOn[] = " - this log is not written to a file\n";
                messages.Replace(kAborting, sizeof kAborting - 1, kGoingOn, sizeof kGoingOn - 1);
                throw FLogException(messages);
            }
            // A second try, because the first may have failed only for want of the directory,
            // which the check above creates when needed.
            if (!probe.Open(fullPath.CStr(), mode)) {
                char cwd[4096];
                FString_G absolute;
                JoinPaths(absolute, getcwd(cwd, sizeof cwd) != nullptr ? cwd : "", fullPath.CStr());
                FString_G text;
                text.Format("Cannot open file '%s' for writing", absolute.CStr());
                throw FLogException(text);
            }
        }
        probe.Close();
    }

    ApplySettings(section, active);
    m_lastApplied = snapshot;
    m_lastSerial = snapshot->GetSerial();
}

void FZvLogD::ApplySettings(CCfgTree* section, bool active) {
    if (active) {
        CZvLogFile::LoadConfig(section, 0);
        return;
    }
    FString_G path;
    path.SetCStr(section->GetString("path", ""));
    path.ReplaceChar('\\', '/');
    SetPathOnly(path.CStr());
}

void FZvLogD::Update() {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    if (snapshot == nullptr)
        return;
    // The reference taken by AcquireCurrent is given back on both paths, and the exception still
    // reaches the caller.
    try {
        if (snapshot != m_lastApplied || snapshot->GetSerial() != m_lastSerial)
            LoadConfig(snapshot);
    } catch (...) {
        ConfigSnapshot::ReleaseRef(snapshot);
        throw;
    }
    ConfigSnapshot::ReleaseRef(snapshot);
}
