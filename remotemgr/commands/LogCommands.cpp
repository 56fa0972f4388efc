// READ LOG <word>: the last 256 KiB of one of the service's logs. The word
// picks the file from a fixed table; nothing of the request reaches a path.

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include "remotemgr/commands/LogReportCommands.h"
#include "remotemgr/commands/LogTail.h"
#include "service/alerts/CAlert.h"
#include "service/log/FZvLogD.h"
#include "streams/stream/CMyStreamBuf.h"

namespace {

using tRequest = RemoteManagerBase::tRequest;
using tResponse = RemoteManagerBase::tResponse;

constexpr u64 kReadLogTail = 262144;
constexpr const char kUpdateLogPath[] = "log/update.log";

// A log that has not been written yet (a fresh installation's mail or
// alert log) has no lines: it is sent as an empty text, not refused.
bool NotWrittenYet(const char* path) {
    struct stat info;
    return path[0] != 0 && stat(path, &info) != 0 && errno == ENOENT;
}

// Sends text (the tail read before) and sets the final answer; false when
// the transfer failed. A file that did not open is refused unless it does
// not exist yet.
bool SendTail(RemoteManager& s, tResponse& response, bool opened, const char* path, CMyStreamBuf& text) {
    if (!opened && !NotWrittenYet(path)) {
        response.Set(530, "Error opening logfile");
        return true;
    }
    text.Seek(0, 0);
    if (!s.SendText(&text)) return false;
    response.Set(230, "Transfer complete");
    return true;
}

bool SendNamedLog(RemoteManager& s, tResponse& response, CZvLogFile& log) {
    // The tail is copied under the log's lock and sent after it is freed, so
    // a slow peer never holds up the threads that log.
    CMyStreamBuf text(0, CMyStreamBuf::kUnlimited, CMyStream::kReadBuffer, 65536, 0);
    const bool opened = CopyLogTail(log, kReadLogTail, &text);
    char path[CZvLogFile::kPathSize];
    const bool locked = log.Lock();
    snprintf(path, sizeof(path), "%s", log.Path());
    if (locked) log.Unlock();
    return SendTail(s, response, opened, path, text);
}

bool SendFileLog(RemoteManager& s, tResponse& response, const char* path) {
    CMyStreamBuf text(0, CMyStreamBuf::kUnlimited, CMyStream::kReadBuffer, 65536, 0);
    const bool opened = CopyLogTail(path, kReadLogTail, &text, nullptr);
    return SendTail(s, response, opened, path, text);
}

bool cmd_READ_LOG_GLOBAL(RemoteManager& s, tRequest&, tResponse& response) {
    return SendNamedLog(s, response, g_zvlogGlobal);
}

bool cmd_READ_LOG_PROXY(RemoteManager& s, tRequest&, tResponse& response) {
    return SendNamedLog(s, response, g_zvlogProxy);
}

bool cmd_READ_LOG_MAIL(RemoteManager& s, tRequest&, tResponse& response) {
    return SendNamedLog(s, response, g_zvlogMail);
}

bool cmd_READ_LOG_UPDATE(RemoteManager& s, tRequest&, tResponse& response) {
    return SendFileLog(s, response, kUpdateLogPath);
}

bool cmd_READ_LOG_ALERTS(RemoteManager& s, tRequest&, tResponse& response) {
    FString_G path;
    FindAlertLogFile(path);
    return SendFileLog(s, response, path.CStr());
}

}  // namespace

void RegisterLogCommands(RemoteManager::CommandTable& top) {
    RemoteManager::CommandTable* read = top.AddSubTable("READ", 0x3F | RemoteManager::kPrivLoopback);
    RemoteManager::CommandTable* log = read != nullptr ? read->AddSubTable("LOG", RemoteManager::kPrivLoggedIn) : nullptr;
    if (log == nullptr) return;
    log->Add("GLOBAL", RemoteManager::kPrivLoggedIn, cmd_READ_LOG_GLOBAL);
    log->Add("PROXY", RemoteManager::kPrivLoggedIn, cmd_READ_LOG_PROXY);
    log->Add("MAIL", RemoteManager::kPrivLoggedIn, cmd_READ_LOG_MAIL);
    log->Add("UPDATE", RemoteManager::kPrivLoggedIn, cmd_READ_LOG_UPDATE);
    log->Add("ALERTS", RemoteManager::kPrivLoggedIn, cmd_READ_LOG_ALERTS);
}
