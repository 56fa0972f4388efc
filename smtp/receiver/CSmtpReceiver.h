#pragma once
// CSmtpReceiver: the SMTP server of the relay. As a module ("SMTPreceiver",
// after "config") its first update recovers the spool and starts the
// receiver thread and the queue servers; later updates make the receiver
// re-apply its listening address. As a server it owns the listening socket
// ("smtp/receive" "ip" and "port", while "services/smtp" is on) and starts
// one CSmtpReceiverItem per connection, within "max_connections".
// The limit counts live sessions: a session that answered QUIT or whose
// connection ended no longer counts, whether or not its item was reaped.
// A refused connection gets its 421 and the loop accepts the next one at
// once, so a burst is taken as fast as the listen queue delivers it. Only
// when a counted session's client has already closed its connection (its
// thread has not read that yet) does the loop wait, up to
// kClientGoneGraceMs, for that session to end before it refuses.
//
// An "ip" that is not a dotted IPv4 address is refused with a warning and
// the listener in place is kept: a typo never opens the relay on every
// address.

#include "core/sync/FEvent.h"
#include "core/winport/WinTypes.h"
#include "net/tcp/CListenSocketList.h"
#include "service/base/Module.h"
#include "smtp/server/CBaseServer.h"

class CSmtpReceiver : public CBaseServer, public Module {
public:
    CSmtpReceiver();
    ~CSmtpReceiver() override;

    // Module update: the first one starts everything, later ones signal the
    // receiver thread.
    void Update() override;
    // Makes the listener match the configuration; false when it could not.
    bool ApplyListenerConfig();
    // The accept loop of the receiver thread.
    void MainLoop() override;

    // The port listened on, 0 when none (tests).
    u16 ListeningPort() const { return __atomic_load_n(&m_port, __ATOMIC_SEQ_CST); }
    // Sessions started and not yet ended.
    u32 LiveSessions() const { return __atomic_load_n(&m_liveSessions, __ATOMIC_SEQ_CST); }

    static constexpr u32 kClientGoneGraceMs = 2000;

private:
    void Refuse(i32 socket);
    // At the limit: true when a session whose client is gone ended within
    // the grace and the live sessions are below limit again.
    bool WaitForGoneClient(u32 limit);

    u8 m_firstUpdate = 1;
    HANDLE m_configChanged;
    CListenSocketList m_listeners;
    u16 m_port = 0;
    u32 m_liveSessions = 0;  // counted up here, down by the items
    FEvent m_sessionEnded{0};  // set by an item when it counts out
    u32 m_reapedAt = 0;
};
