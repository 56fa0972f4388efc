#pragma once
// LockPageSession: one client's state of the lock page and the data
// collector, kept in the client's record of the listener's client table: the
// end of the current lock-page period, the deadline of an awaited e-mail
// confirmation, the submissions that wait for confirmation, the submissions
// left in the period, and the KiB the client moved in the period (read by the
// transfer-limit check).
//
// Sessions are reached from the worker threads of all connections of one
// client. The period end, the deadline and the traffic counter are read and
// written atomically; starting a period, submitting and confirming run under
// the session's lock. No operation returns holding the lock.
//
// Ticks are 32-bit millisecond ticks of the monotonic clock (GetTickMs),
// compared by their signed difference with the current tick; 0 means none,
// so a computed 0 is stored as 1.
//
// The operations that need the access control, the configuration and the
// data-collector store are defined with the access control
// (access/acl/LockPageSession.cpp).

#include "core/strings/FString.h"
#include "core/sync/FMutex.h"
#include "core/winport/WinTypes.h"

class AccessControlContext;
class CMyHashTable;
namespace FAccessControl {
class DataCollectorForm;
}

// The key of one submission in the data-collector store: 24 bytes, of which
// 20 carry random bits (A, B, C and D0..D7; the last four are zero).
struct DataCollectorToken {
    static constexpr u32 kTextSize = 48;  // text form (44 characters) with its zero

    u64 a = 0;
    u16 b = 0;
    u16 c = 0;
    u8 d[8] = {};
    u8 zero[4] = {};

    // A token of fresh random bits from the system (getrandom); false when
    // the system gave none.
    static bool MakeRandom(DataCollectorToken* out);
    // "%016llX-%04X-%04X-%04X-%08X%04X" with A, B, C, the 16-bit value
    // D6 + 256 D7, the little-endian 32-bit value of D2..D5 and D0 + 256 D1.
    void Text(char out[kTextSize]) const;
};
static_assert(sizeof(DataCollectorToken) == 24, "the store's key is 24 bytes");

class LockPageSession {
public:
    // Results of SubmitForm.
    static constexpr i32 kSubmitIncomplete = 0;
    static constexpr i32 kSubmitStored = 1;
    static constexpr i32 kSubmitAwaitingConfirmation = 2;

    LockPageSession() = default;
    LockPageSession(const LockPageSession&) = delete;
    LockPageSession& operator=(const LockPageSession&) = delete;

    // Before a request is evaluated: sets the context's lockState from the
    // session (1 period running, 5 confirmation awaited, 8 no submissions
    // left), or, when the period is over or a confirmation passed with
    // submissions left, turns an earlier 1 or 5 into 6 and starts the
    // context over at the first rule.
    static void Check(LockPageSession& session, AccessControlContext& context);
    // The client acknowledged the lock page: unless a period is running,
    // clears the deadline and starts a new one. With formPending nothing
    // happens: SubmitForm starts the period itself.
    static void Refresh(LockPageSession& session, bool formPending);
    // Stores a submitted data-collector form (values: field name to value).
    // kSubmitIncomplete when a mandatory field is missing (nothing stored,
    // the deadline passed at once), kSubmitAwaitingConfirmation while a
    // confirmation is awaited (nothing changes), else kSubmitStored with the
    // submission's id text and e-mail address. A first submission starts a
    // new period.
    static i32 SubmitForm(LockPageSession& session, const FAccessControl::DataCollectorForm& form,
                          const CMyHashTable& values, u32 sourceIPv4, u32 routerIPv4, FString& idText,
                          FString& email);
    // The confirmation link of idText: true when it belongs to a pending
    // submission of a running period (the store marks it confirmed, the
    // deadline is cleared and the pending list emptied). Compared in
    // constant time.
    static bool ConfirmSubmission(LockPageSession& session, const char* idText);

    // Adds kib to the period's traffic counter; the counter saturates at
    // 0xFFFFFFFF and then never changes.
    void AddTraffic(u32 kib);
    u32 GetTraffic() const { return __atomic_load_n(&m_trafficKiB, __ATOMIC_RELAXED); }

    // True while the tick value is set and lies after now.
    static bool IsRunning(i32 tick, u32 now) { return tick != 0 && static_cast<i32>(static_cast<u32>(tick) - now) > 0; }
    // now + ms as a stored tick (0 becomes 1).
    static i32 TickAfter(u32 now, u64 ms);

    i32 GetPeriodEnd() const { return __atomic_load_n(&m_periodEnd, __ATOMIC_SEQ_CST); }
    i32 GetConfirmDeadline() const { return __atomic_load_n(&m_confirmDeadline, __ATOMIC_SEQ_CST); }
    i32 GetTriesLeft() const { return m_triesLeft; }
    u32 GetPendingCount() const { return m_pending.Length() / sizeof(DataCollectorToken); }

private:
    // With the lock held: period end = now + the configured period length,
    // traffic 0; then releases the lock.
    void StartPeriodAndUnlock();

    FMutex m_lock;
    i32 m_confirmDeadline = 0;
    i32 m_periodEnd = 0;
    // The pending submissions' tokens, one after the other.
    FString_G m_pending;
    i32 m_triesLeft = 0;
    u32 m_trafficKiB = 0;
};
