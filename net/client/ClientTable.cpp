// ClientTable: the radix tree of client records and their expiry wheel.

#include "net/client/ClientTable.h"

#include "core/winport/ThreadClock.h"

namespace {

// Keeps records in a tree indexed by address digits and, while they have no references, also in a
// wheel slot picked by their due minute. Acquire takes a record out of the wheel, the Release that
// drops its last reference links it in, and ExpireIdle frees it from both. Child pointers are
// untyped: on the last level they are records, above it nodes, so the level decides each cast.
constexpr int kLevels = 8;

// Level 0 is the top digit: 0xC0A80114 gives 12 at level 0 and 4 at level 7.
u32 Digit(u32 address, int level) { return (address >> (28 - 4 * level)) & 15; }

}  // namespace

ClientTable::ClientTable(ClockFn clock) : m_clock(clock) {}

ClientTable::~ClientTable() { FreeSubtree(&m_top, 0); }

// Leaves node itself to the caller, because m_top is a member and must not be deleted.
void ClientTable::FreeSubtree(Node* node, int level) {
    for (void*& child : node->child) {
        if (!child) continue;
        if (level == kLevels - 1) {
            delete static_cast<ClientRecord*>(child);
        } else {
            Node* inner = static_cast<Node*>(child);
            FreeSubtree(inner, level + 1);
            delete inner;
        }
        child = nullptr;
    }
    node->children = 0;
}

u64 ClientTable::NowMs() const { return m_clock ? m_clock() : GetTickCount64(); }

// secondKey takes no part in the lookup; an existing record keeps the one it was created with.
ClientRecord* ClientTable::Acquire(u32 address, u32 secondKey) {
    Node* node = &m_top;
    for (int level = 0; level < kLevels - 1; ++level) {
        void*& child = node->child[Digit(address, level)];
        if (!child) {
            child = new Node;
            ++node->children;
        }
        node = static_cast<Node*>(child);
    }
    void*& leaf = node->child[Digit(address, kLevels - 1)];
    ClientRecord* record = static_cast<ClientRecord*>(leaf);
    if (!record) {
        record = new ClientRecord;
        record->address = address;
        record->secondKey = secondKey;
        record->references = 1;
        leaf = record;
        ++node->children;
        ++m_records;
        return record;
    }
    // ExpireIdle does not look at references, so a record left in the wheel would be freed while
    // in use.
    if (record->references == 0) UnlinkFromWheel(record);
    ++record->references;
    return record;
}

void ClientTable::Release(ClientRecord* record) {
    // A record at 0 is already in the wheel; another decrement would wrap the unsigned count.
    if (!record || record->references == 0) return;
    if (--record->references != 0) return;
    // Whole minutes are counted: a release at 125000 ms is minute 2, due at minute 2882, which is
    // 5 seconds short of 48 hours.
    record->dueMinute = NowMs() / kMinuteMs + kWheelMinutes;
    LinkIntoWheel(record);
}

void ClientTable::LinkIntoWheel(ClientRecord* record) {
    ClientRecord*& head = m_wheel[record->dueMinute % kWheelMinutes];
    record->prevExpiry = nullptr;
    record->nextExpiry = head;
    if (head) head->prevExpiry = record;
    head = record;
    // An empty wheel has m_nextDue at 0, which no due minute is below, so the first record sets it
    // regardless.
    if (m_idle++ == 0 || record->dueMinute < m_nextDue) m_nextDue = record->dueMinute;
}

void ClientTable::UnlinkFromWheel(ClientRecord* record) {
    // Finds the slot again from dueMinute, which must not change while the record is linked.
    u32 slot = record->dueMinute % kWheelMinutes;
    if (record->prevExpiry) {
        record->prevExpiry->nextExpiry = record->nextExpiry;
    } else {
        m_wheel[slot] = record->nextExpiry;
    }
    if (record->nextExpiry) record->nextExpiry->prevExpiry = record->prevExpiry;
    record->prevExpiry = record->nextExpiry = nullptr;
    --m_idle;
    if (m_idle == 0) {
        m_nextDue = 0;
    } else if (!m_wheel[slot] && slot == m_nextDue % kWheelMinutes) {
        m_nextDue = FindNextDue(m_nextDue);
    }
}

u64 ClientTable::FindNextDue(u64 minute) const {
    if (m_idle == 0) return 0;
    for (u32 k = 0; k < kWheelMinutes; ++k) {
        const ClientRecord* r = m_wheel[(minute + k) % kWheelMinutes];
        if (!r) continue;
        u64 due = r->dueMinute;
        // The list is unsorted and can mix rounds: minutes 100 and 2980 share slot 100.
        for (; r; r = r->nextExpiry) {
            if (r->dueMinute < due) due = r->dueMinute;
        }
        return due;
    }
    return 0;
}

u32 ClientTable::ExpireIdle() {
    for (;;) {
        if (m_idle == 0) {
            m_nextDue = 0;
            return INFINITE;
        }
        u64 nowMs = NowMs();
        u64 now = nowMs / kMinuteMs;
        // With m_nextDue 2882 and the clock at 172900000 ms, this returns 20000.
        if (now < m_nextDue) return static_cast<u32>(m_nextDue * kMinuteMs - nowMs);
        u64 from = m_nextDue;  // unlinking below may move m_nextDue
        u64 span = now - from + 1;
        // One full turn visits every slot, however long the last call was ago.
        if (span > kWheelMinutes) span = kWheelMinutes;
        for (u64 k = 0; k < span; ++k) {
            ClientRecord* r = m_wheel[(from + k) % kWheelMinutes];
            while (r) {
                // Read before Destroy frees r.
                ClientRecord* next = r->nextExpiry;
                // A slot can also hold records of a later round.
                if (r->dueMinute <= now) {
                    UnlinkFromWheel(r);
                    Destroy(r);
                }
                r = next;
            }
        }
        m_nextDue = FindNextDue(now + 1);
    }
}

void ClientTable::Destroy(ClientRecord* record) {
    // Nodes have no parent link, so the way down is recorded for the cleanup, which climbs until a
    // node still has children.
    Node* path[kLevels];
    Node* node = &m_top;
    for (int level = 0; level < kLevels; ++level) {
        path[level] = node;
        if (level < kLevels - 1) node = static_cast<Node*>(node->child[Digit(record->address, level)]);
    }
    for (int level = kLevels - 1; level >= 0; --level) {
        Node* n = path[level];
        n->child[Digit(record->address, level)] = nullptr;
        if (--n->children != 0 || level == 0) break;
        delete n;
    }
    delete record;
    --m_records;
}
