/*
 * Runs the loop that turns spool files into running items. MainLoop wakes on the new-work event or
 * after the poll time, reaps ended items so that their places are free, then lets TakeFiles start
 * more. TakeFiles draws names from m_listed, which ListQueue refills when NeedsListing agrees, and
 * TakeFile claims and opens a file and gives it to CreateItem. Once the stop event is set the loop
 * ends and StopItems empties the item list.
 */
#include "smtp/server/CBaseServer.h"

#include <cstdio>
#include <cstring>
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
#include "smtp/spool/SmtpQueueServers.h"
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
    // The value is unsigned, so a negative setting shows up as a huge number and gets the default
    // as well.
    return value >= 1 && value <= 10000 ? value : def;
}

// The name time as a local time; -1 when it is no valid time.
time_t DueTime(const SpoolFileName& name) {
    struct tm when = {};
    // struct tm counts years from 1900 and months from 0: March 2024 is stored as 124 and 2.
    when.tm_year = name.time.wYear - 1900;
    when.tm_mon = name.time.wMonth - 1;
    when.tm_mday = name.time.wDay;
    when.tm_hour = name.time.wHour;
    when.tm_min = name.time.wMinute;
    when.tm_sec = name.time.wSecond;
    // Lets mktime work out whether daylight saving time applies at that moment.
    when.tm_isdst = -1;
    return mktime(&when);
}

// The states a server takes from its queue.
bool Queued(const SpoolFileName& name, u32 kind, bool retryMode) {
    const bool retry = strcmp(name.state, "scan-retry") == 0;
    if (retryMode) return retry;
    return strcmp(name.state, "wait") == 0 || (retry && kind == CBaseServer::kScanner);
}

}  // namespace

CBaseServer::CBaseServer(u32 kind, FEvent* newWork) : CWorkThread(30000, 0, 0), m_newWork(newWork), m_kind(kind) {}

CBaseServer::~CBaseServer() { Stop(); }

void CBaseServer::Stop() {
    if (m_newWork != nullptr && IsStillRunning(0)) {
        // The stop event has to be set before the wake-up. In the other order the loop could use
        // up the wake-up, see no stop yet and wait for another 5000 ms.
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
    // The finished text goes in as an argument, so a percent sign in it is not read as a format
    // again. Text beyond 4095 characters is cut off.
    g_zvlogMail.Print(level, kServerPrefix[m_kind < 3 ? m_kind : 2], text);
}

void CBaseServer::Run() {
    LogPrintf(LOGT_INFO, "Start");
    MainLoop();
}

void CBaseServer::AddItem(CBaseServerItem* item) {
    item->next = nullptr;
    *m_tail = item;
    // m_tail holds the address of the null link at the end: m_items for an empty list, else the
    // last item's next. Appending therefore needs no walk and no special case.
    m_tail = &item->next;
    ++m_itemCount;
}

void CBaseServer::ReapItems(u32 now) {
    // link is the address of the pointer that leads to the current item, so unlinking works the
    // same for the first item and for later ones.
    CBaseServerItem** link = &m_items;
    while (CBaseServerItem* item = *link) {
        if (item->IsStillRunning(0)) {
            // With the last activity at 1000 and a time-out of 300 the limit is 1300: the item is
            // asked to stop from 1301 on, and Stop is called from 1541 on.
            const u32 idleLimit = item->LastActivity() + item->inactivityTimeout;
            if (now > idleLimit + kStopGrace) {
                // Stop can block for the item's stop time-out, and no files are taken meanwhile.
                LogPrintf(LOGT_INFO, "terminate Thread");
                // Cooperative: the item stays listed until its body returns.
                item->Stop();
            } else if (now > idleLimit && item->stopAsked == 0) {
                // Keeps the request and its log line to one per item, however many passes still
                // find it running.
                item->stopAsked = 1;
                SetEvent(item->GetStopEvent());
                if (item->Kind() == CBaseServerItem::kReceiver)
                    LogPrintf(LOGT_INFO, "Inactive connection from %s is removed", item->ClientText());
                else
                    LogPrintf(LOGT_INFO, "Inactive connection is removed");
            }
            // Asked again because the item may have ended in the meantime; it is then unlinked and
            // deleted in this same pass.
            if (item->IsStillRunning(0)) {
                link = &item->next;
                continue;
            }
        }
        *link = item->next;
        // When the last item goes, m_tail would point into freed memory; it moves back to the link
        // that now ends the list.
        if (m_tail == &item->next) m_tail = link;
        --m_itemCount;
        delete item;
    }
}

void CBaseServer::StopItems() {
    // All items are signalled before the first wait, so they wind down side by side and the waits
    // below do not add up in full.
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

u32 CBaseServer::Arrivals() const {
    SmtpQueueServers& queues = SmtpQueueServers::Instance();
    return m_kind == kScanner ? queues.ScanArrivals() : queues.SendArrivals();
}

bool CBaseServer::NeedsListing(bool retryMode, time_t now) const {
    // The arrival counts are compared for difference, not for size, so a counter that wrapped
    // round still brings a listing.
    if (!m_everListed || retryMode != m_listedRetryMode || Arrivals() != m_listedArrivals) return true;
    if (m_nextDue != 0 && now >= m_nextDue) return true;
    // Also files put in by hand, or a clock set back.
    return now >= m_listedAt + static_cast<time_t>(kPollMs / 1000) || now < m_listedAt;
}

void CBaseServer::ListQueue(bool retryMode, time_t now) {
    m_listed.RemoveAll();
    m_nextDue = 0;
    // Read before the listing: a file counted in while it runs brings
    // another listing.
    m_listedArrivals = Arrivals();
    m_listedRetryMode = retryMode;
    m_listedAt = now;
    // The listing counts as made even if no snapshot or no matching file turns up below, so
    // TakeFiles does not repeat it on every pass.
    m_everListed = true;
    __atomic_add_fetch(&m_listings, 1, __ATOMIC_RELAXED);
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    if (snapshot == nullptr) return;
    // The pattern and later the file names are appended directly, so this text has to end with the
    // path separator.
    m_listedDirectory.AssignCStr(SnapshotText(m_kind == kScanner ? snapshot->dirs.spoolScan : snapshot->dirs.spoolOut));
    ConfigSnapshot::ReleaseRef(snapshot);
    FString_G pattern;
    pattern.AssignFString(m_listedDirectory);
    // The scanner takes two states outside retry mode, which one pattern cannot express; it lists
    // everything and leaves the choice to Queued.
    pattern.AppendCString(retryMode ? "*.scan-retry" : m_kind == kScanner ? "*" : "*.wait");
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA(pattern.CStr(), &entry);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
        SpoolFileName name;
        if (!name.Parse(entry.cFileName) || !Queued(name, m_kind, retryMode)) continue;
        const time_t due = DueTime(name);
        // A name whose time cannot be converted counts as due at once. Of the files still waiting
        // only the earliest time is kept: with files due in 60 and 90 seconds, m_nextDue is the
        // one in 60.
        if (due != static_cast<time_t>(-1) && due > now) {
            if (m_nextDue == 0 || due < m_nextDue) m_nextDue = due;
            continue;
        }
        m_listed.AddTail(entry.cFileName);
    } while (FindNextFileA(find, &entry));
    FindClose(find);
}

bool CBaseServer::TakeFile(const char* fileName) {
    SpoolFileName name;
    if (!name.Parse(fileName)) return false;
    FString_G path;
    path.AssignFString(m_listedDirectory);
    path.AppendCString(fileName);
    // Taken away (deleted, moved) since the listing.
    if (access(path.CStr(), F_OK) != 0) return false;
    name.SetState(m_kind == kScanner ? "scan" : "send");
    // The name is passed by pointer and the path is formatted from it only afterwards, so the open
    // below uses the name as the claim left it.
    if (ClaimSpoolFile(path.CStr(), &name) == 0) return false;
    path.AssignFString(m_listedDirectory);
    name.Format(path);
    int fd = -1;
    int tries = 0;
    // Up to 200 tries with 5 ms before each but the first, so about one second before giving up.
    // This blocks the server's thread.
    while (fd < 0 && tries < kOpenTries) {
        if (tries++ > 0) usleep(5000);
        fd = open(path.CStr(), O_RDWR | O_CLOEXEC);
    }
    if (fd < 0) {
        LogPrintf(LOGT_ALERT, "SMTPprocess failed to open file '%s' for reading", path.CStr());
        return false;
    }
    if (tries > 1) LogPrintf(LOGT_WARN, "SMTPprocess needed %d tries to open file '%s' for reading", tries, path.CStr());
    CBaseServerItem* item = CreateItem(fd, path.CStr(), name);
    if (item == nullptr) {
        // Without an item nobody else owns fd. Once an item exists it owns fd, which is why the
        // failed start below deletes the item and does not close fd.
        close(fd);
        return false;
    }
    if (item->Start() == 0) {
        delete item;
        return false;
    }
    // Added only after a successful start, since ReapItems deletes any listed item that is not
    // running.
    AddItem(item);
    return true;
}

bool CBaseServer::TakeFiles(bool retryMode, u32* taken) {
    *taken = 0;
    // The limit is compared with all listed items, so in retry mode a file is taken only when no
    // other item is left.
    const u32 limit = retryMode ? 1 : ReadLimit(m_kind);
    const time_t now = time(nullptr);
    // Names of the other mode are not taken in this one.
    if (retryMode != m_listedRetryMode) m_listed.RemoveAll();
    bool listedNow = false;
    while (true) {
        // Checked before each file, so a stop or a full server ends the pass with the remaining
        // names kept for the next one.
        if (WaitForSingleObject(GetStopEvent(), 0) == 0 || m_itemCount >= limit) return false;
        if (m_listed.head == nullptr) {
            // One listing per pass at most: what it found is all there is.
            if (listedNow || !NeedsListing(retryMode, now)) return true;
            ListQueue(retryMode, now);
            listedNow = true;
            continue;
        }
        CMyStringListT::Node* node = m_listed.head;
        if (TakeFile(node->Text())) ++*taken;
        // The name goes whether or not the file was taken, so one that fails cannot hold up those
        // behind it. It goes last because TakeFile reads the node's text.
        m_listed.RemoveAt(node);
    }
}

void CBaseServer::MainLoop() {
    if (m_kind == kScanner) {
        // Held back until the service is ready to scan.
        while (g_main.GetEngineLoadedEvent().Wait(500) == 0)
            if (WaitForSingleObject(GetStopEvent(), 0) == 0) break;
    }
    bool retryMode = m_kind == kScanner;
    // Makes the first wait return at once, so files already in the queue at the start are not left
    // until the poll time.
    m_newWork->Set();
    while (WaitForSingleObject(GetStopEvent(), 0) != 0) {
        m_newWork->Wait(kPollMs);
        if (WaitForSingleObject(GetStopEvent(), 0) == 0) break;
        // Ended items count towards the limit until they are reaped, so this comes before
        // TakeFiles.
        ReapItems(static_cast<u32>(time(nullptr)));
        u32 taken = 0;
        const bool ranOut = TakeFiles(retryMode, &taken);
        // Retry files go one at a time; "wait" files follow only once a
        // retry pass finds none left.
        if (ranOut && retryMode && taken == 0) {
            // This is not set back: later scanner passes take both states together. Setting the
            // event starts the next pass without waiting for the poll time.
            retryMode = false;
            m_newWork->Set();
        }
    }
    LogPrintf(LOGT_INFO, "Abort");
    StopItems();
}
