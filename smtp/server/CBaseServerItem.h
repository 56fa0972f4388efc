#pragma once
// CBaseServerItem: one unit of work of a relay server (an SMTP connection,
// a spool file to scan or to deliver) on a thread of its own: a worker of
// the service's pool once that runs, else a new thread. The item
// refreshes its activity time while it makes progress; the server's
// reaping asks an idle item to stop and deletes items whose thread ended.
//
// Stopping is cooperative only: the stop event ends the item's waits (its
// socket reads, DNS look-ups), and the item returns. A thread is never
// cancelled, so no item can leave a lock, a database or a file half-used.

#include <cstdarg>

#include "core/winport/WinTypes.h"
#include "net/thread/CWorkThread.h"

class FEvent;

class CBaseServerItem : public CWorkThread {
public:
    // Kinds, as for the servers.
    static constexpr u32 kScanner = 0;
    static constexpr u32 kSender = 1;
    static constexpr u32 kReceiver = 2;
    static constexpr u32 kInactivityTimeout = 300;

    // wake: set when the body returns (may be null); last activity now.
    CBaseServerItem(FEvent* wake, u32 kind);
    ~CBaseServerItem() override;

    // The thread body: Process, then sets the wake event.
    void Run() override;
    // Sets the stop event and waits up to the stop time-out for the body;
    // a body that does not return stays running (it is never cancelled).
    void Stop() override;
    // The item's work.
    virtual void Process() = 0;
    // The client's address text of a receiver item; "" for the others.
    virtual const char* ClientText() const { return ""; }

    // One mail-log line with the item prefix; a negative level writes the
    // text at the level's absolute value without a prefix.
    void LogPrintf(i32 level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void LogPrintV(i32 level, const char* format, va_list args);

    void Touch();
    u32 LastActivity() const { return __atomic_load_n(&m_lastActivity, __ATOMIC_SEQ_CST); }
    u32 Kind() const { return m_kind; }

    // Used by the server's reaping only.
    u32 inactivityTimeout = kInactivityTimeout;
    u8 stopAsked = 0;
    CBaseServerItem* next = nullptr;

private:
    FEvent* m_wake;
    u32 m_lastActivity;
    u32 m_kind;
};
