#pragma once
// CSmtpReceiver: the SMTP server of the relay. As a module ("SMTPreceiver",
// after "config") its first update recovers the spool and starts the
// receiver thread and the queue servers; later updates make the receiver
// re-apply its listening address. As a server it owns the listening socket
// ("smtp/receive" "ip" and "port", while "services/smtp" is on) and starts
// one CSmtpReceiverItem per connection, within "max_connections".
// The limit counts the sessions that hold a place: a session that answered
// QUIT, whose connection ended or that was asked to give way no longer
// counts, whether or not its item was reaped.
// The sessions are shared by the clients (FairShares, keyed by
// KeyOfConnection: a client's address, a local user's uid): a relay
// host may take every free session (a burst of its connections is served
// whole), but when every session is taken the address that holds the most
// gives way first (its oldest session's connection is shut down), so one
// address's silent connections never keep other senders out. Before a
// connection is refused, sessions whose client has already closed or reset
// its connection (their threads have not read that yet) give way too: a
// client that closes without QUIT and connects again at once is served.
// When the new connection comes before the old one's close shows, the loop
// waits up to kClientGoneGraceMs for a session to end or a close to show,
// from a budget that grows by a tenth of the time that passes, so that a
// flood of refused connections costs the loop at most that tenth.
// A refused connection gets its 421 and the loop accepts the next one at
// once, so a burst is taken as fast as the listen queue delivers it.
// Refusals are logged once a minute with the count of those not logged.
//
// An "ip" that is not a dotted IPv4 address is refused with a warning and
// the listener in place is kept: a typo never opens the relay on every
// address.

#include "core/sync/FEvent.h"
#include "core/winport/WinTypes.h"
#include "net/client/FairShares.h"
#include "net/tcp/CListenSocketList.h"
#include "service/base/Module.h"
#include "service/log/LogThrottle.h"
#include "smtp/server/CBaseServer.h"

class CSmtpReceiverItem;
class FString;

class CSmtpReceiver : public CBaseServer, public Module {
public:
    static constexpr u32 kClientGoneGraceMs = 500;
    static constexpr u32 kGraceSliceMs = 20;

    CSmtpReceiver();
    ~CSmtpReceiver() override;

    // Module update: the first one starts everything, later ones signal the
    // receiver thread.
    void Update() override;
    // Makes the listener match the configuration; false when it could not.
    // A port that does not open is named among the start failures, so that
    // the answer to the change does not say that everything runs.
    bool ApplyListenerConfig();
    // The accept loop of the receiver thread.
    void MainLoop() override;

    // The port listened on, 0 when none (tests).
    u16 ListeningPort() const { return __atomic_load_n(&m_port, __ATOMIC_SEQ_CST); }
    // Sessions started and not yet ended.
    u32 LiveSessions() const { return __atomic_load_n(&m_liveSessions, __ATOMIC_SEQ_CST); }

private:
    bool ApplyListener(FString* failure);
    void Refuse(i32 socket, u32 peerAddr);
    // A place for item in its client's share (the limit applied first);
    // false when it gets none.
    bool TakeSharePlace(CSmtpReceiverItem* item, i32 socket, u32 limit);
    // Adds what the time passed since the last call earned to the budget of
    // waits for a session to end (m_graceBudgetMs), which the waits spend.
    void EarnGrace();

    u8 m_firstUpdate = 1;
    HANDLE m_configChanged;
    CListenSocketList m_listeners;
    u16 m_port = 0;
    u32 m_liveSessions = 0;  // counted up here, down by the items
    u32 m_reapedAt = 0;
    FEvent m_sessionEnded{0};  // set by an item when it counts out
    FEvent m_listenerApplied{0};  // set by the receiver thread after each listener change
    u32 m_graceBudgetMs = kClientGoneGraceMs;
    u32 m_graceEarnedAt = 0;
    FairShares m_shares{50, 50};
    LogThrottle m_refusals{60};
};
