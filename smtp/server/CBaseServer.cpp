#include "smtp/server/CBaseServer.h"

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "config/ConfigSnapshot.h"
#include "core/strings/FString.h"
#include "core/sync/FEvent.h"
#include "core/sync/WinportStore.h"
#include "core/winport/FileFind.h"
#include "core/winport/TimeRecords.h"
#include "service/log/FZvLogD.h"
#include "service/main/Main.h"
#include "smtp/server/CBaseServerItem.h"
#include "smtp/spool/SpoolFileName.h"
#include "smtp/spool/SpoolFiles.h"

namespace {

const char* const kServerPrefix[] = {"ScannerServ  : %s", "SenderServ   : %s", "ReceiverServ : %s"};

constexpr u32 kPollMs = 5000;
constexpr int kOpenTries = 200;

// A limit of the configuration: outside 1..10000 the default.
u32 ReadLimit(u32 kind) {
    const char* section = kind == CBaseServer::kScanner ? "smtp/check" : "smtp/send";
    const char* key = kind == CBaseServer::kScanner ? "max_scans" : "max_connections";
    const u32 def = kind == CBaseServer::kScanner ? 10 : 50;
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    u32 value = def;
    if (snapshot != nullptr) {
        const CCfgTree* tree = snapshot->GetSubTree(section);
        if (tree != nullptr) value = tree->GetInt(key, def);
    }
    ConfigSnapshot::ReleaseRef(snapshot);
    return value >= 1 && value <= 10000 ? value : def;
}

// True while the name time, as a local time, lies ahead of now.
bool NotYetDue(const SpoolFileName& name, time_t now) {
    struct tm when = {};
    when.tm_year = name.time.wYear - 1900;
    when.tm_mon = name.time.wMonth - 1;
    when.tm_mday = name.time.wDay;
    when.tm_hour = name.time.wHour;
    when.tm_min = name.time.wMinute;
    when.tm_sec = name.time.wSecond;
    when.tm_isdst = -1;
    const time_t due = mktime(&when);
    return due != static_cast<time_t>(-1) && due > now;
}

}  // namespace

CBaseServer::CBaseServer(u32 kind, FEvent* newWork) : CWorkThread(30000, 0, 0), m_newWork(newWork), m_kind(kind) {}

CBaseServer::~CBaseServer() { Stop(); }

void CBaseServer::Stop() {
    if (m_newWork != nullptr && IsStillRunning(0)) {
        SetEvent(GetStopEvent());
        m_newWork->Set();
    }
    CWorkThread::Stop();
}

void CBaseServer::LogPrintf(u32 level, const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    g_zvlogMail.Print(level, kServerPrefix[m_kind < 3 ? m_kind : 2], text);
}

void CBaseServer::Run() {
    LogPrintf(LOGT_INFO, "Start");
    MainLoop();
}

void CBaseServer::AddItem(CBaseServerItem* item) {
    item->next = nullptr;
    *m_tail = item;
    m_tail = &item->next;
    ++m_itemCount;
}

void CBaseServer::ReapItems(u32 now) {
    CBaseServerItem** link = &m_items;
    while (CBaseServerItem* item = *link) {
        if (item->IsStillRunning(0)) {
            const u32 idleLimit = item->LastActivity() + item->inactivityTimeout;
            if (now > idleLimit + kStopGrace) {
                LogPrintf(LOGT_INFO, "terminate Thread");
                // Cooperative: the item stays listed until its body returns.
                item->Stop();
            } else if (now > idleLimit && item->stopAsked == 0) {
                item->stopAsked = 1;
                SetEvent(item->GetStopEvent());
                if (item->Kind() == CBaseServerItem::kReceiver)
                    LogPrintf(LOGT_INFO, "Inactive connection from %s is removed", item->ClientText());
                else
                    LogPrintf(LOGT_INFO, "Inactive connection is removed");
            }
            if (item->IsStillRunning(0)) {
                link = &item->next;
                continue;
            }
        }
        *link = item->next;
        if (m_tail == &item->next) m_tail = link;
        --m_itemCount;
        delete item;
    }
}

void CBaseServer::StopItems() {
    for (CBaseServerItem* item = m_items; item != nullptr; item = item->next)
        if (item->IsStillRunning(0)) SetEvent(item->GetStopEvent());
    while (CBaseServerItem* item = m_items) {
        item->Stop();
        m_items = item->next;
        --m_itemCount;
        // An item whose body does not return is left alone rather than
        // deleted under its running thread.
        if (!item->IsStillRunning(0)) delete item;
    }
    m_tail = &m_items;
}

CBaseServerItem* CBaseServer::CreateItem(i32, const char*, const SpoolFileName&) { return nullptr; }

bool CBaseServer::TakeFiles(bool retryMode, u32* taken) {
    *taken = 0;
    const u32 limit = retryMode ? 1 : ReadLimit(m_kind);
    FString_G directory;
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    if (snapshot == nullptr) return true;
    directory.AssignCStr(SnapshotText(m_kind == kScanner ? snapshot->dirs.spoolScan : snapshot->dirs.spoolOut));
    ConfigSnapshot::ReleaseRef(snapshot);
    FString_G pattern;
    pattern.AssignFString(directory);
    pattern.AppendCString(retryMode ? "*.scan-retry" : "*.wait");
    const time_t now = time(nullptr);
    bool stoppedEarly = false;
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA(pattern.CStr(), &entry);
    if (find == INVALID_HANDLE_VALUE) return true;
    do {
        if (WaitForSingleObject(GetStopEvent(), 0) == 0 || m_itemCount >= limit) {
            stoppedEarly = true;
            break;
        }
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
        SpoolFileName name;
        if (!name.Parse(entry.cFileName) || NotYetDue(name, now)) continue;
        FString_G path;
        path.AssignFString(directory);
        path.AppendCString(entry.cFileName);
        name.SetState(m_kind == kScanner ? "scan" : "send");
        if (ClaimSpoolFile(path.CStr(), &name) == 0) continue;
        path.AssignFString(directory);
        name.Format(path);
        int fd = -1;
        int tries = 0;
        while (fd < 0 && tries < kOpenTries) {
            if (tries++ > 0) usleep(5000);
            fd = open(path.CStr(), O_RDWR | O_CLOEXEC);
        }
        if (fd < 0) {
            LogPrintf(LOGT_ALERT, "SMTPprocess failed to open file '%s' for reading", path.CStr());
            continue;
        }
        if (tries > 1) LogPrintf(LOGT_WARN, "SMTPprocess needed %d tries to open file '%s' for reading", tries, path.CStr());
        CBaseServerItem* item = CreateItem(fd, path.CStr(), name);
        if (item == nullptr) {
            close(fd);
            continue;
        }
        if (item->Start() == 0) {
            delete item;
            continue;
        }
        AddItem(item);
        ++*taken;
    } while (FindNextFileA(find, &entry));
    FindClose(find);
    return !stoppedEarly;
}

void CBaseServer::MainLoop() {
    if (m_kind == kScanner) {
        // Held back until the service is ready to scan.
        while (g_main.GetEngineLoadedEvent().Wait(500) == 0)
            if (WaitForSingleObject(GetStopEvent(), 0) == 0) break;
    }
    bool retryMode = m_kind == kScanner;
    m_newWork->Set();
    while (WaitForSingleObject(GetStopEvent(), 0) != 0) {
        m_newWork->Wait(kPollMs);
        if (WaitForSingleObject(GetStopEvent(), 0) == 0) break;
        ReapItems(static_cast<u32>(time(nullptr)));
        u32 taken = 0;
        const bool ranOut = TakeFiles(retryMode, &taken);
        // Retry files go one at a time; "wait" files follow only once a
        // retry pass finds none left.
        if (ranOut && retryMode && taken == 0) {
            retryMode = false;
            m_newWork->Set();
        }
    }
    LogPrintf(LOGT_INFO, "Abort");
    StopItems();
}
