#pragma once
// ClientTable: one ClientRecord per client IPv4 address, kept while any
// session of the address runs and for 48 hours (2880 minutes) after the last
// one ended. It belongs to the listener thread: only that thread calls it;
// sessions hand their record back through a command to that thread.
//
// Records sit in a 4-bit radix tree over the address (8 levels). An
// unreferenced record waits in a one-minute wheel of 2880 slots, which
// ExpireIdle advances before every wait of the listener thread.

#include "core/winport/WinTypes.h"
#include "net/client/ClientRecord.h"

class ClientTable {
public:
    static constexpr u32 kWheelMinutes = 2880;
    static constexpr u64 kMinuteMs = 60000;
    // Milliseconds of a monotonic clock (GetTickCount64 by default).
    using ClockFn = u64 (*)();

    explicit ClientTable(ClockFn clock = nullptr);
    // Frees every record, referenced or not.
    ~ClientTable();

    ClientTable(const ClientTable&) = delete;
    ClientTable& operator=(const ClientTable&) = delete;

    // The record of address (host order) with one more reference: created
    // empty with one reference, or taken out of the wheel when it had none.
    ClientRecord* Acquire(u32 address, u32 secondKey = 0);
    // Drops one reference; at 0 the record waits 2880 minutes in the wheel.
    void Release(ClientRecord* record);
    // Frees the records whose time is up and returns the milliseconds until
    // the next one is due; INFINITE when the wheel is empty.
    u32 ExpireIdle();

    // Records in the table, referenced or waiting.
    u64 GetRecordCount() const { return m_records; }
    // Records waiting in the wheel.
    u64 GetIdleCount() const { return m_idle; }

private:
    struct Node {
        u64 children = 0;
        void* child[16] = {};
    };

    u64 NowMs() const;
    void LinkIntoWheel(ClientRecord* record);
    void UnlinkFromWheel(ClientRecord* record);
    // The due minute of the first non-empty slot from minute on; 0 when the
    // wheel is empty.
    u64 FindNextDue(u64 minute) const;
    // Clears the record's leaf, frees inner nodes left empty, deletes it.
    void Destroy(ClientRecord* record);
    void FreeSubtree(Node* node, int level);

    ClockFn m_clock;
    Node m_top;
    ClientRecord* m_wheel[kWheelMinutes] = {};
    u64 m_nextDue = 0;
    u64 m_records = 0;
    u64 m_idle = 0;
};
