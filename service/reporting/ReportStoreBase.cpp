/*
 * Turns requests and mails into event records and queues them in the ring for the store's writer.
 * PostRequest reduces a logged request to the arguments of PostHttp; PostHttp and PostSmtp measure
 * their texts and hand Publish a function that fills the record in place. The object built last is
 * reachable through Instance, by an atomic pointer that is shared by all threads.
 */
#include "service/reporting/ReportStoreBase.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>

#include "net/httpproto/ConnectionInfo.h"
#include "service/reporting/RequestLogRecord.h"

namespace {

ReportStoreBase* g_instance = nullptr;

// Must count exactly what PlaceText copies, as the room is reserved from this sum: "ab" takes 3
// bytes with its terminator, null and "" take 0.
u64 TextBytes(const char* text) { return text != nullptr && text[0] != 0 ? strlen(text) + 1 : 0; }

// Copies text behind the record at *cursor and points field at the copy;
// an empty text stays null.
void PlaceText(const char*& field, const char* text, char*& cursor) {
    field = nullptr;
    if (text == nullptr || text[0] == 0) return;
    const size_t n = strlen(text) + 1;
    memcpy(cursor, text, n);
    field = cursor;
    cursor += n;
}

// Reserves, builds, packs and publishes one record of kind R; fill sets its
// fixed fields and places its texts.
template <class R, class Fill>
bool Publish(ReportEvents::EventRing& ring, u64 textBytes, bool noWait, Fill fill) {
    using Record = ReportEvents::_Entry::T<R>;
    const u64 bytes = sizeof(Record) + textBytes;
    i64 position = 0;
    // Without noWait this waits for room, yet a record too big for the ring still fails at once.
    if (!ReportEvents::ReserveEvent(&ring, bytes, &position, noWait)) return false;
    Record* record = new (ReportEvents::RecordAt(&ring, position)) Record();
    char* cursor = reinterpret_cast<char*>(record) + sizeof(Record);
    fill(*record, cursor);
    // Only after fill: Pack turns the pointers set by PlaceText into offsets, so the first text
    // placed gets the offset sizeof(Record).
    record->Pack();
    if (ReportEvents::PublishEvent(&ring.commit, position, noWait)) return true;
    // The reserved words must be marked free, or the consumed mark would stop at them and the ring
    // would fill up for good.
    ReportEvents::AbandonEvent(&ring, position);
    return false;
}

} // namespace

ReportStoreBase::ReportStoreBase() : m_ring(new EventRing()) { __atomic_store_n(&g_instance, this, __ATOMIC_SEQ_CST); }

ReportStoreBase::~ReportStoreBase() {
    ReportStoreBase* self = this;
    // Clears the pointer only if it still names this object, so a store built later stays
    // registered.
    __atomic_compare_exchange_n(&g_instance, &self, nullptr, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    delete m_ring;
}

ReportStoreBase* ReportStoreBase::Instance() { return __atomic_load_n(&g_instance, __ATOMIC_SEQ_CST); }

u32 ReportStoreBase::StoreAddress(u32 hostOrder) { return htonl(hostOrder); }

bool ReportStoreBase::PostHttp(i64 timestamp, u32 sourceIp, u32 destinationIp, i64 size, const char* permissionSet,
                               const char* host, const char* state, bool noWait) {
    const u64 textBytes = TextBytes(permissionSet) + TextBytes(host) + TextBytes(state);
    return Publish<Entry::_HTTP>(*m_ring, textBytes, noWait, [&](Entry::_HTTP& e, char*& cursor) {
        e.timestamp = timestamp;
        e.sourceIp = sourceIp;
        e.destinationIp = destinationIp;
        e.size = size;
        PlaceText(e.permissionSet, permissionSet, cursor);
        PlaceText(e.host, host, cursor);
        PlaceText(e.state, state, cursor);
    });
}

bool ReportStoreBase::PostSmtp(i64 timestamp, i64 size, bool attachmentsBlocked, bool infected, bool blocked,
                               const char* mailbox, const char* rating, const char* direction, bool noWait) {
    const u64 textBytes = TextBytes(mailbox) + TextBytes(rating) + TextBytes(direction);
    return Publish<Entry::_SMTP>(*m_ring, textBytes, noWait, [&](Entry::_SMTP& e, char*& cursor) {
        e.timestamp = timestamp;
        e.size = size;
        e.attachmentsBlocked = attachmentsBlocked ? 1 : 0;
        e.infected = infected ? 1 : 0;
        e.blocked = blocked ? 1 : 0;
        PlaceText(e.mailbox, mailbox, cursor);
        PlaceText(e.rating, rating, cursor);
        PlaceText(e.direction, direction, cursor);
    });
}

bool ReportStoreBase::PostRequest(RequestLogRecord& record, i64 now, bool noWait) {
    if (!record.IsRecording() || record.IsWebApi() != 0) return false;
    const ConnectionInfo* connection = record.Connection();
    const u64 traffic = record.ServerTraffic();
    const u32 source = connection != nullptr ? StoreAddress(connection->clientAddress.GetIPv4()) : 0;
    // Without server traffic the destination stays 0, the record's value for none, even if the
    // connection holds a server address.
    const u32 destination =
        connection != nullptr && traffic != 0 ? StoreAddress(connection->serverAddress.GetIPv4()) : 0;
    return PostHttp(now, source, destination, static_cast<i64>(traffic), record.permissionSet.CStr(),
                    record.hostName.CStr(), record.HttpStateText(), noWait);
}
