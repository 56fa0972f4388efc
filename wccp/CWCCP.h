#pragma once
// CWCCP: the module "WCCP" (depends on "config"). When switched on it binds
// UDP port 2048, announces this proxy to every configured router with a
// HereIAm every 10 s, follows the routers' ISeeYou views and, when this proxy
// is the designated web cache, hands the 256 hash buckets out among the web
// caches of a changed view with a RedirectAssign 15 s after the change. One
// timer thread sends the pending assignment: changes that come while one is
// pending join it (datagrams can be spoofed, so no thread or state per
// packet).
//
// Datagrams come from the network: only ISeeYou messages of service 0 from
// a configured router address change any state; everything else is logged
// and dropped.

#include "core/containers/UIntArray.h"
#include "core/containers/CMyHashTable.h"
#include "core/sync/FMutex.h"
#include "net/socket/FNetwork.h"
#include "net/thread/CWorkThread.h"
#include "service/base/Module.h"
#include "streams/ffile/FLogInterface.h"

class CWCCP;
class ConfigSnapshot;
class FSockAddr;

// The state kept for one configured router; zeros until it answers.
struct WccpRouterState {
    u32 routerId;
    u32 receiveId;
    u32 memberChangeNumber;
};
static_assert(sizeof(WccpRouterState) == 12, "router state is 12 bytes");

// Addresses and intervals of the service. The defaults are the protocol's;
// tests bind loopback, an ephemeral port and shorten the waits.
struct WccpEndpoints {
    u32 listenAddress = 0;      // host order; 0.0.0.0
    u16 listenPort = 2048;      // 0: any free port
    u16 routerPort = 2048;      // where HereIAm and RedirectAssign go
    u32 hereIAmIntervalMs = 10000;
    u32 assignDelayMs = 15000;
};

class CWCCP_HereIAmLoop : public CWorkThread {
public:
    explicit CWCCP_HereIAmLoop(CWCCP* owner) : CWorkThread(30000, 0, 0), m_owner(owner) {}
    ~CWCCP_HereIAmLoop() override { Stop(); }
    void Run() override;

private:
    CWCCP* m_owner;
};

// Sends the pending RedirectAssign when its time comes.
class CWCCP_AssignTimer : public CWorkThread {
public:
    explicit CWCCP_AssignTimer(CWCCP* owner);
    ~CWCCP_AssignTimer() override;
    void Run() override;
    // Wakes the thread to look at the pending assignment again.
    void Wake();

private:
    CWCCP* m_owner;
    HANDLE m_wake;  // auto-reset
};

class CWCCP : public Module, public FLogInterface, public CWorkThread {
public:
    static constexpr u32 kReceiveBufferSize = 12448;

    // Registers the module; opens and starts nothing.
    explicit CWCCP(const WccpEndpoints& endpoints = WccpEndpoints());
    // Stops both threads, waits for pending delayed assignments, closes the
    // socket.
    ~CWCCP() override;

    void Update() override { ApplyConfiguration(); }
    // Takes the settings and routers of the current configuration snapshot;
    // opens the socket and starts the threads when switched on, stops them
    // and forgets every router's state when switched off.
    virtual void ApplyConfiguration();
    // Receive thread body.
    virtual void ReceiveLoop();
    void Run() override { ReceiveLoop(); }

    // Parses and handles one datagram; false for anything but an ISeeYou of
    // service 0 and when a due delayed assignment could not be started.
    bool HandlePacket(const u8* data, u32 length, const FSockAddr& sender);
    void SendHereIAm();
    void SendRedirectAssign(u8 serviceId, u32 routerAddress);
    // Makes the router table hold exactly the given (ascending) addresses;
    // routers that stay keep their state.
    void SetRouters(const UIntArray& routers);

    // For tests and status: the bound port (0 when closed), the stored state
    // of a router (false when not configured), the web-cache list.
    u16 GetListenPort() const;
    bool GetRouterState(u32 address, WccpRouterState* state);
    u32 GetWebCacheCount();
    u32 GetWebCache(u32 i);
    bool IsRunning() { return IsStillRunning(0); }

private:
    friend class CWCCP_HereIAmLoop;
    friend class CWCCP_AssignTimer;
    // With the lock held: the wait until the pending assignment is due
    // (INFINITE when none is pending); when due, sends it and clears it.
    u32 ServeAssignmentLocked();
    // SendRedirectAssign with the lock already held.
    void SendRedirectAssignLocked(u8 serviceId, u32 routerAddress);
    void StopThreads();
    bool OpenSocket();
    void CloseSocket();

    WccpEndpoints m_endpoints;
    FNetwork m_socket{true};
    CWCCP_HereIAmLoop m_hereIAm{this};
    u32 m_ownAddress = 0;
    u32 m_designated = 0;
    u32 m_forwardingMethod = 1;
    CMyHashTable m_routers;
    UIntArray m_webCaches;
    FMutex m_lock;
    CWCCP_AssignTimer m_assignTimer{this};
    // The pending assignment: the routers whose view changed (each at most
    // once, all configured ones) and when it is due (GetTickCount64).
    UIntArray m_assignRouters;
    u64 m_assignDue = 0;
};
