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
FZvLogD g_zvlogProxy("zvlog_proxy", 3, "log/log_proxy", "proxy.log");
FZvLogD g_zvlogMail("zvlog_mail", 124, "log/log_mail", "mail.log");
FZvLogD g_zvlogWebApi("zvlog_webapi", 128, "log/log_webapi", "webapi.log");

namespace {

constexpr const char kModulePrefix[] = "zvlog_";

void SlashesForward(FString& text) {
    for (u32 i = 0; i < text.Length(); i++)
        if (text.Data()[i] == '\\')
            text.Data()[i] = '/';
}

}  // namespace

FZvLogD::FZvLogD(const char* moduleName, i32 serviceMask, const char* sectionPath, const char* fileName)
    : CZvLogFile(), Module(moduleName, "config"), m_serviceMask(serviceMask), m_sectionPath(sectionPath),
      m_fileName(fileName) {
    const char* shortName = moduleName;
    if (strncmp(shortName, kModulePrefix, sizeof kModulePrefix - 1) == 0)
        shortName += sizeof kModulePrefix - 1;
    char name[128];
    MySnprintf(name, sizeof name, "%s/%s[%u]", "vigilox", shortName, static_cast<unsigned>(getpid()));
    SetName(name);
}

FZvLogD::~FZvLogD() = default;

void FZvLogD::LoadConfig(ConfigSnapshot* snapshot) {
    CCfgTree* section = snapshot->GetSubTree(m_sectionPath);
    if (section == nullptr) {
        if (m_serviceMask & 0x80) {
            CloseFile();
            return;
        }
        FString_G text;
        text.Format("Config-section %s not present", m_sectionPath);
        throw FLogException(text);
    }

    // The directory: forward slashes, exactly one trailing "/".
    FString_G directory;
    directory.SetCStr(section->GetString("path", "log/"));
    SlashesForward(directory);
    if (directory.Length() > 0 && directory.Data()[directory.Length() - 1] == '/')
        directory.CutRight(1);
    directory.AppendChar('/');
    FString_G fullPath;
    fullPath.AssignFString(directory);
    fullPath.AppendCString(m_fileName);
    section->SetValue("path", fullPath.CStr(), true);

    char number[32];
    const i64 maxBytes = section->GetSizeValue("maxsize", 10, 1048576);
    MySnprintf(number, sizeof number, "%lldK", static_cast<long long>(maxBytes / 1024));
    section->SetValue("maxsize", number, true);
    if (section->GetString("overflow", nullptr) == nullptr)
        section->SetValue("overflow", "savebak", true);
    CCfgTree* syslog = section->GetSubTree("syslog");
    if (syslog != nullptr && syslog->GetString("type", nullptr) == nullptr)
        syslog->SetValue("type", "3", true);

    const bool active = (static_cast<u32>(m_serviceMask) & snapshot->GetServiceMask()) != 0;
    if (active) {
        FFile probe;
        const u32 mode = FFile::kWrite | FFile::kCreateIfMissing;
        if (!probe.Open(fullPath.CStr(), mode)) {
            FString_G messages;
            if (!CheckDirectoryWritable(messages, directory, m_sectionPath, true))
                throw FLogException(messages);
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
    SlashesForward(path);
    SetPathOnly(path.CStr());
}

void FZvLogD::Update() {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    if (snapshot == nullptr)
        return;
    try {
        if (snapshot != m_lastApplied || snapshot->GetSerial() != m_lastSerial)
            LoadConfig(snapshot);
    } catch (...) {
        ConfigSnapshot::ReleaseRef(snapshot);
        throw;
    }
    ConfigSnapshot::ReleaseRef(snapshot);
}
