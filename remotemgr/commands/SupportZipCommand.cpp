// SUPPORTZIP [PROXYLOG] [MAILLOG] [UPDATELOG]: a ZIP archive for support
// with what support needs and nothing else: the configuration files that
// the service reads (the main file and the local overlay) with every secret
// masked, the end of the global log and of the logs asked for, and a short
// report of the system and the versions. Keys, certificates, password and
// cluster secret files and whatever else lies in the configuration
// directory stay out. It needs the right of the configuration download.

#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "core/winport/WideText.h"
#include "remotemgr/commands/CommandHelpers.h"
#include "config/SecretRedaction.h"
#include "remotemgr/commands/LogReportCommands.h"
#include "remotemgr/commands/LogTail.h"
#include "service/config/FConfigManager.h"
#include "service/log/FZvLogD.h"
#include "streams/store/CInfoStore.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamHandle.h"
#include "unpack/frame/CArchiveHandle.h"

namespace {

using tRequest = RemoteManagerBase::tRequest;
using tResponse = RemoteManagerBase::tResponse;

constexpr u64 kZipLogTail = 65536;
constexpr const char kUpdateLogPath[] = "log/update.log";
constexpr u32 kMaxEntryName = 1024;

// The only files of the configuration directory that go in, masked.
constexpr const char* kConfigFiles[] = {"vigilox.conf", "local.conf"};

struct ExtraLogs {
    bool proxy = false;
    bool mail = false;
    bool update = false;
};

bool ParseWords(const tRequest& request, ExtraLogs& logs) {
    for (const CMyStringListT::Node* n = request.head; n != nullptr; n = n->next) {
        const char* word = n->Text();
        if (strncasecmp(word, "PROXYLOG", 8) == 0) logs.proxy = true;
        else if (strncasecmp(word, "MAILLOG", 7) == 0) logs.mail = true;
        else if (strncasecmp(word, "UPDATELOG", 9) == 0) logs.update = true;
        else return false;
    }
    return true;
}

i32 AddEntry(CArchiveHandle& zip, CMyStream* data, const char* name) {
    wchar_t wide[kMaxEntryName];
    if (Utf8ToWideBuffer(name, wide, kMaxEntryName, nullptr) == 0) return -1;
    return zip.AddStream(data, wide, nullptr, nullptr, false);
}

// A configuration file of directory as "conf/<name>", every secret masked.
// A file that does not open is left out.
i32 AddConfigFile(CArchiveHandle& zip, const char* directory, const char* name) {
    FString_G path;
    path.Format("%s%s", directory, name);
    CMyStreamHandle file(CMyStream::kReadBuffer, CMyStreamHandle::kBufferSize, 0);
    if (!file.OpenSequentialRead(path.CStr())) return 0;
    CMyStreamBuf masked(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    if (!CopyRedactedConfig(&file, &masked)) return -1;
    masked.Seek(0, 0);
    FString_G entry;
    entry.Format("conf/%s", name);
    return AddEntry(zip, &masked, entry.CStr());
}

// The end of a log as "log/<file name>"; a log that does not open gives an
// empty entry.
i32 AddLogTail(CArchiveHandle& zip, const char* path, CZvLogFile* log) {
    CMyStreamBuf tail(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    char name[CZvLogFile::kPathSize + 8];
    if (log != nullptr) {
        log->Lock();
        SupportLogEntryName(log->Path(), name, sizeof(name));
        CopyLogTail(*log, kZipLogTail, &tail);
        log->Unlock();
    } else {
        SupportLogEntryName(path, name, sizeof(name));
        CopyLogTail(path, kZipLogTail, &tail, nullptr);
    }
    tail.Seek(0, 0);
    return AddEntry(zip, &tail, name);
}

const char* SystemVariable(const char* name) {
    CMyHashTable::Entry* entry = g_infoStore.SystemVariables().Find(name);
    return entry != nullptr && entry->value != nullptr ? static_cast<const char*>(entry->value) : "undefined";
}

void PrintModule(CMyStream& out, const char* label, const char* key) {
    char value[CInfoStore::kValueSize];
    g_infoStore.GetValueF(value, "%s", key);
    out.Printf("%s: %s\r\n", label, value);
}

void WriteSupportReport(const RemoteManager& s, CMyStream& out) {
    out.Printf("ZORVEK Kestrane report\r\n=====================\r\n\r\n");
    out.Printf("System information\r\n------------------\r\n");
    out.Printf("Operating system: %s (%s)\r\n", SystemVariable("OS"), SystemVariable("BUILDOS"));
    out.Printf("Hostname: %s\r\n", SystemVariable("HOSTNAME"));
    out.Printf("Proxy executable: %s\r\n\r\n", SystemVariable("MODULEPATH"));
    out.Printf("Version information\r\n-------------------\r\n");
    out.Printf("Proxy: %s\r\n", SystemVariable("VERSION"));
    const i32 version = s.GetVersionNumber();
    if (version != -1) {
        const u32 v = static_cast<u32>(version);
        out.Printf("Quillmere: %u.%u.%u\r\n", v / 1000000 % 1000, v / 1000 % 1000, v % 1000);
    }
    PrintModule(out, "ZvQ7", "modules/zorvekq7");
    PrintModule(out, "VDB", "modules/vdb");
    PrintModule(out, "Antispam", "modules/antispam");
    PrintModule(out, "SDB", "modules/sdb");
    PrintModule(out, "UDB", "modules/Udb");
}

// Writes the whole archive into file; false on any failure.
bool BuildArchive(const RemoteManager& s, CMyStreamHandle& file, const ExtraLogs& logs) {
    FConfigManager* manager = FConfigManager::GetInstance();
    const char* directory = manager != nullptr ? manager->GetConfigDirectory() : "conf/";
    CArchiveHandle zip;
    if (zip.CreateZip(&file, L"support.zip", nullptr, 0) != 0) return false;
    for (const char* name : kConfigFiles)
        if (AddConfigFile(zip, directory, name) != 0) return false;
    if (AddLogTail(zip, nullptr, &g_zvlogGlobal) != 0) return false;
    if (logs.proxy && AddLogTail(zip, nullptr, &g_zvlogProxy) != 0) return false;
    if (logs.mail && AddLogTail(zip, nullptr, &g_zvlogMail) != 0) return false;
    if (logs.update && AddLogTail(zip, kUpdateLogPath, nullptr) != 0) return false;
    CMyStreamBuf report(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    WriteSupportReport(s, report);
    report.Seek(0, 0);
    if (AddEntry(zip, &report, "report.txt") != 0) return false;
    zip.Close();
    return file.FlushWriteBuffer() >= 0;
}

bool cmd_SUPPORTZIP(RemoteManager& s, tRequest& request, tResponse& response) {
    ExtraLogs logs;
    if (!ParseWords(request, logs)) {
        response.Set(501, RemoteManager::kSyntaxError);
        return true;
    }
    FString_G tempName;
    MakeTempFileName(tempName);
    CMyStreamHandle file(CMyStream::kReadBuffer | CMyStream::kWriteBuffer, CMyStreamHandle::kBufferSize,
                         CMyStreamHandle::kBufferSize);
    if (!CMyStream::CreateFile(&file, tempName.CStr()) || !BuildArchive(s, file, logs)) {
        file.Close();
        unlink(tempName.CStr());
        response.Set(530, "Support-ZIP not available");
        return true;
    }
    file.Seek(0, 0);
    const bool sent = s.SendBinary(&file, nullptr);
    file.Close();
    unlink(tempName.CStr());
    if (!sent) return false;
    response.Set(230, "Transfer complete");
    return true;
}

}  // namespace

void RegisterSupportZipCommand(RemoteManager::CommandTable& top) {
    top.Add("SUPPORTZIP", RemoteManager::kPrivLocal | RemoteManager::kPrivWriteRight, cmd_SUPPORTZIP);
}
