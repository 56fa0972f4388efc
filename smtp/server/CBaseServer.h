#pragma once
// CBaseServer: a long-running thread of the SMTP relay that starts one
// CBaseServerItem per unit of work and reaps them. The scanner and sender
// servers take files of their spool queue (scan/, out/) when woken by their
// new-work event or by an item that finished, and every 5000 ms. They keep
// the names a listing of the queue found and take them one by one, so a
// finished item costs no listing; the queue is listed again once the names
// ran out and files came in since (SmtpQueueServers counts them), a file
// then not due yet came due, or the 5000 ms passed. The receiver
// (CSmtpReceiver) replaces the loop with its accept loop.
//
// The item list belongs to the server's thread: the loop, ReapItems and
// StopItems all run there.

#include <cstdarg>
#include <ctime>

#include "core/containers/CMyStringListT.h"
#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"
#include "net/thread/CWorkThread.h"

class CBaseServerItem;
class FEvent;
struct SpoolFileName;

class CBaseServer : public CWorkThread {
public:
    static constexpr u32 kScanner = 0;
    static constexpr u32 kSender = 1;
    static constexpr u32 kReceiver = 2;
    // Seconds past the inactivity time-out after which an item is stopped.
    static constexpr u32 kStopGrace = 240;

    // newWork: the queue's event (the server does not own it); null for
    // the receiver.
    CBaseServer(u32 kind, FEvent* newWork);
    // Stops the thread; items still running are stopped by StopItems.
    ~CBaseServer() override;

    // "Start", the loop, then the items are stopped.
    void Run() override;
    // Also wakes the polling loop.
    void Stop() override;
    // The polling loop of the queue servers.
    virtual void MainLoop();
    // The item for a spool file taken from the queue (the item owns fd);
    // null leaves the file in its working state. The base makes none.
    virtual CBaseServerItem* CreateItem(i32 fd, const char* path, const SpoolFileName& name);

    // One mail-log line with the server prefix of the kind.
    void LogPrintf(u32 level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // One pass over the items: asks idle ones to stop, stops hung ones,
    // deletes those whose thread ended. now: seconds (time(), 32 bits).
    void ReapItems(u32 now);
    // Asks every item to stop, then stops and deletes them.
    void StopItems();
    // Appends a started item.
    void AddItem(CBaseServerItem* item);
    u32 ItemCount() const { return m_itemCount; }
    u32 Kind() const { return m_kind; }
    // How often the queue directory was listed (for tests and statistics).
    u32 ListingCount() const { return __atomic_load_n(&m_listings, __ATOMIC_RELAXED); }

protected:
    // One pass of the queue: takes due files up to the limit, from the names
    // kept since the last listing, and lists the directory again only when
    // they ran out and new files may have come (see NeedsListing); *taken
    // counts them. False when the pass stopped early (stop or limit).
    bool TakeFiles(bool retryMode, u32* taken);

    // The first started item, the others by their next; on the server's
    // thread only.
    CBaseServerItem* FirstItem() const { return m_items; }

    FEvent* m_newWork;

private:
    // True when the kept names ran out and the queue may hold more: files
    // were counted in since the last listing, a file seen then has come
    // due, the poll time passed, or the mode changed.
    bool NeedsListing(bool retryMode, time_t now) const;
    // Keeps the names of the due files of the queue (scan-retry files only
    // in retry mode; the scanner takes both kinds otherwise) and notes when
    // the first file not due yet comes due.
    void ListQueue(bool retryMode, time_t now);
    // Renames one kept name to the working state and starts its item.
    bool TakeFile(const char* fileName);
    u32 Arrivals() const;

    CMyStringListT m_listed;
    FString_G m_listedDirectory;
    bool m_listedRetryMode = false;
    bool m_everListed = false;
    u32 m_listedArrivals = 0;
    time_t m_listedAt = 0;
    time_t m_nextDue = 0;  // 0: no file waiting for its time
    u32 m_listings = 0;
    CBaseServerItem* m_items = nullptr;
    CBaseServerItem** m_tail = &m_items;
    u32 m_itemCount = 0;
    u32 m_kind;
};
