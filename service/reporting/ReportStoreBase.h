#pragma once
// ReportStoreBase: the side of the report store that the gateways see. It
// owns the event ring; the gateways build one event record per request or
// mail and publish it here, without a lock and without touching the
// database. The store itself (the writer thread and the database) derives
// from this class; there is one store object in the process, which
// registers itself when it is constructed.

#include "core/winport/WinTypes.h"
#include "service/reporting/ReportEvents.h"

class RequestLogRecord;

class ReportStoreBase {
public:
    using _Entry = ReportEvents::_Entry;
    using Entry = ReportEvents::Entry;
    using EventRing = ReportEvents::EventRing;
    using Consumer = ReportEvents::Consumer;

    // Registers this object as the process's store (the last one built).
    ReportStoreBase();
    // Unregisters it when it is the registered one.
    virtual ~ReportStoreBase();
    ReportStoreBase(const ReportStoreBase&) = delete;
    ReportStoreBase& operator=(const ReportStoreBase&) = delete;

    // The process's store; null when none is built.
    static ReportStoreBase* Instance();

    // Starts the writer thread; false when it could not be started.
    virtual bool StartThread() = 0;
    // Stops the writer: it stores what was published, closes the database
    // and ends. Returns once the database is closed.
    virtual void Shutdown() = 0;

    // Publishes one HTTP event (texts may be null for empty). Waits while
    // the ring is full; with noWait returns false instead. True when queued.
    bool PostHttp(i64 timestamp, u32 sourceIp, u32 destinationIp, i64 size, const char* permissionSet,
                  const char* host, const char* state, bool noWait = false);
    // Publishes one SMTP event; as PostHttp.
    bool PostSmtp(i64 timestamp, i64 size, bool attachmentsBlocked, bool infected, bool blocked,
                  const char* mailbox, const char* rating, const char* direction, bool noWait = false);
    // The HTTP event of a logged request, stamped with now: client address,
    // permission set, host, the server traffic as size, the server's address
    // when there was server traffic (else 0) and the state text ("OK" when
    // none). Nothing for a record that holds no request or belongs to a
    // web-API session. True when an event was queued.
    // With noWait a full ring drops the event (false).
    bool PostRequest(RequestLogRecord& record, i64 now, bool noWait = false);

    // An IPv4 address in host order (first octet highest) in the store's
    // integer form (first octet lowest).
    static u32 StoreAddress(u32 hostOrder);

    EventRing& Ring() { return *m_ring; }

protected:
    // 1 MiB: on the heap, so that the store stays a small object.
    EventRing* const m_ring;
};
