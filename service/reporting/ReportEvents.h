#pragma once
// The event records of the report store and the lock-free ring that carries
// them from the gateways to the store's writer thread.
//
// A producer (any thread) reserves words in the ring, builds its record
// there, turns the record's text pointers into offsets (Pack) and publishes
// the record's position in the commit queue; it never locks. The one
// consumer, the writer thread, takes positions from the commit queue in
// ticket order, turns the offsets back into pointers (Unpack) and stores the
// record through an EventSink. A record stays valid until the consumer takes
// the next one.
//
// Records are taken in publish order, which need not be reservation order,
// so room is reused only behind the oldest reservation still in use: a
// record taken (or abandoned) is marked free in its header, and the consumer
// moves the consumed mark over the run of free records that starts there.

#include "core/sync/FEvent.h"
#include "core/winport/WinTypes.h"

namespace ReportEvents {

class EventSink;

// Base of every event record. The record is built in place in the ring and
// never destroyed there; the destructor is empty.
class _Entry {
public:
    template <class R>
    class T;

    virtual ~_Entry() = default;
    // Turns the text offsets into pointers; false (record unusable) when an
    // offset does not lie inside the record's bytes or its text is not ended
    // there.
    virtual bool Unpack(u64 bytes) = 0;
    // Turns the text pointers into offsets from the start of the record.
    virtual void Pack() = 0;
    // Writes the event into the store.
    virtual void Store(EventSink& sink) = 0;
};

struct Entry {
    // One HTTP request. IPv4 addresses in the store's integer form: the first
    // octet in the lowest byte (a.b.c.d is a + 256b + 65536c + 16777216d).
    struct _HTTP : _Entry {
        i64 timestamp = 0;  // seconds since 1970 UTC
        u32 sourceIp = 0;
        u32 destinationIp = 0;  // 0 = none
        i64 size = 0;
        const char* permissionSet = nullptr;  // null = empty
        const char* host = nullptr;
        const char* state = nullptr;
    };
    // One mail (per mailbox).
    struct _SMTP : _Entry {
        i64 timestamp = 0;
        i64 size = 0;
        u8 attachmentsBlocked = 0;
        u8 infected = 0;
        u8 blocked = 0;
        const char* mailbox = nullptr;
        const char* rating = nullptr;
        const char* direction = nullptr;
    };
};

// What the writer stores events into.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void StoreHttp(const Entry::_HTTP& event) = 0;
    virtual void StoreSmtp(const Entry::_SMTP& event) = 0;
};

// The concrete record of kind R (Entry::_HTTP or Entry::_SMTP).
template <class R>
class _Entry::T : public R {
public:
    bool Unpack(u64 bytes) override;
    void Pack() override;
    void Store(EventSink& sink) override;
};

// A consumer of the commit queue: the ticket it waits for and the event its
// publisher sets.
struct Consumer {
    Consumer* next = nullptr;
    volatile i64 ticket = 0;
    FEvent wake{0};
    i64 held = 0;  // position of the record handed out last; 0 = none
};

constexpr u64 kRingWords = 0x20000;  // 1 MiB of 64-bit words
constexpr u64 kCommitSlots = 4096;

struct CommitQueue {
    volatile i64 taken = 0;   // tickets handed to consumers
    volatile i64 ticket = 0;  // tickets handed to publishers
    // Waiting consumers; kNoConsumer until one registers, null while the
    // list is being replaced.
    Consumer* volatile waiting;
    // Record positions by ticket mod kCommitSlots; 0 = empty (no record ever
    // starts at position 0).
    volatile i64 slots[kCommitSlots] = {};
    // Producers waiting for room in the ring or the queue, and the event
    // the consumer sets for them when it has taken a record.
    volatile i32 waitingProducers = 0;
    FEvent room{1};

    CommitQueue();
};

// Marker head of a commit queue without consumers.
extern Consumer* const kNoConsumer;

struct EventRing {
    volatile i64 reserved = 0;  // reservation counter, in words
    u64 words[kRingWords] = {};
    // Start of the oldest reservation in use: every word before it was
    // taken or abandoned, and has been cleared to 0.
    volatile i64 consumed = 0;
    CommitQueue commit;
};

// A header word with this bit holds the length of words that are free
// (taken or abandoned); without it, of a record in use. 0: not yet written.
constexpr u64 kFreeWords = u64(1) << 63;

// Words a record of bytes bytes takes, its header word included.
inline u64 RecordWords(u64 bytes) { return (bytes + 15) / 8; }

// Reserves room for a record of bytes bytes (at most the ring's size less
// one header). True with the position of its header in *position; false
// only with noWait when the ring has no room (nothing is reserved then).
// Without noWait a full ring makes the caller wait until the consumer has
// taken enough: it wakes when the consumer takes a record, and looks again
// at least every 100 ms. A record never starts at ring index 0 and
// never runs past the ring's end.
bool ReserveEvent(EventRing* ring, u64 bytes, i64* position, bool noWait);
// The record memory of a reserved position (the word after its header).
void* RecordAt(EventRing* ring, i64 position);
// Gives up a reserved record that will never be published, so that its
// room can be reused.
void AbandonEvent(EventRing* ring, i64 position);
// Queues a packed record's position for the consumer. Without noWait the
// caller waits (as ReserveEvent) while the queue is full and the call always
// returns true.
// With noWait it returns false, having queued nothing and taken no ticket,
// when the queue has no room at once.
bool PublishEvent(CommitQueue* queue, i64 position, bool noWait);
// Registers the one consumer: its first ticket is the next one to be taken.
void RegisterConsumer(CommitQueue* queue, Consumer* consumer);
// The next record, unpacked in place, or null when none arrived within
// timeoutMs or the consumer's wake event was set without one. A record whose
// texts do not lie inside it is skipped (null for this call). The record
// stays valid until the next call, which frees its room.
_Entry* TakeEvent(EventRing* ring, Consumer* consumer, u32 timeoutMs);

} // namespace ReportEvents
