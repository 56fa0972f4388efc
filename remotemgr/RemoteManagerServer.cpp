// The remote-manager module: listeners, admission, the write lock.

#include "remotemgr/RemoteManagerServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/ConfigLoadHooks.h"
#include "config/ConfigSnapshot.h"
#include "core/sync/CrashGuard.h"
#include "core/winport/CmdLine.h"
#include "core/winport/Threads.h"
#include "core/winport/ThreadClock.h"
#include "net/socket/LocalPeerProof.h"
#include "remotemgr/RemoteManagerSettings.h"
#include "service/listen/AcceptedSession.h"
#include "service/listen/SocketHandler.h"
#include "service/log/FZvLogD.h"

#define VX_NET_IPV4_ARGS(a)                                                                       \
    static_cast<u32>(ntohl(a) >> 24), static_cast<u32>((ntohl(a) >> 16) & 0xFF),                  \
        static_cast<u32>((ntohl(a) >> 8) & 0xFF), static_cast<u32>(ntohl(a) & 0xFF)

namespace {

// The remote manager serves or refuses; no connection waits.
Admission AdmitOrRefuse(AcceptedSession* accepted) {
    return RemoteManager::Server::AdmitSession(accepted) ? Admission::kServe : Admission::kRefuse;
}

const ListenerEntry g_entry = {&RemoteManager::Server::SessionEntry, 1, 0, 0, nullptr, 0, &AdmitOrRefuse};
// Sessions admitted and not ended, by what their peer proved when it
// connected.
std::atomic<u32> g_provenSessions{0};
std::atomic<u32> g_unprovenSessions{0};

// An admitted record's place: key[0] says which count holds it. A waiting
// place its session has not given back goes too (before the record's
// socket closes).
void ReleaseGatePlace(AcceptedSession* accepted) {
    RemoteManager::Server::Get().GetLimits().Leave(SessionLimits::kWaiting, &accepted->place.waiting);
    (accepted->place.key[0] != 0 ? g_provenSessions : g_unprovenSessions).fetch_sub(1);
    accepted->place.stage = ConnectionPlace::kNone;
}
const u32 kLoopbackAddress = htonl(0x7F000001u);

// A connection refused at admission: logged at the limits' rate, and the
// peer learns why (the answer fits the socket's send buffer).
void Refuse(AcceptedSession* accepted, const char* peerText, const char* logText, const char* answer) {
    RemoteManager::Server::Get().GetLimits().LogRefusal(peerText, logText, static_cast<u32>(time32(nullptr)));
    send(accepted->socket.GetDescriptor(), answer, strlen(answer), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// reason: the address that could not be listened on, and why.
void ExitAtFirstSetup(const char* reason) {
    FatalExit(1, "Remote-Manager: no listening socket, service stopped - %s; free the port or set another PORT in "
                 "<REMOTEMANAGER>\n",
              reason);
}

}  // namespace

RemoteManager::Server g_remoteManagerServer;

RemoteManager::Server::Server() : Module("remotemanager", "config zvlog_global") {
    m_firstFailure = ExitAtFirstSetup;
    g_configLoadHooks.loadRemoteManager = &RemoteManagerSettings::LoadHook;
    // A peer that logged in over the web API keeps its reserve here too.
    m_limits.ShareProofs();
}

RemoteManager::Server::~Server() {
    // As the proxy listeners do: the listener thread, when there is one,
    // takes the sockets back and destroys them.
    for (FNetwork* socket : {m_main, m_loopback}) {
        if (socket == nullptr) continue;
        if (SocketHandler* handler = SocketHandler::Get()) handler->PostListenSocketRemove(socket);
        else delete socket;
    }
}

RemoteManager::Server& RemoteManager::Server::Get() { return g_remoteManagerServer; }

u32 RemoteManager::Server::GetActiveSessions() { return g_provenSessions.load() + g_unprovenSessions.load(); }

u16 RemoteManager::Server::GetMainPort() const { return m_main != nullptr ? m_mainPort : 0; }

FNetwork* RemoteManager::Server::OpenListener(u32 address, u16 port) {
    FNetwork* socket = new FNetwork;
    try {
        socket->Listen(ntohl(address), port);
    } catch (...) {
        delete socket;
        throw;
    }
    socket->SetListenerEntry(&g_entry);
    g_zvlogGlobal.Print(LOGT_INFO, "Remote-Manager listening on %u.%u.%u.%u:%u", VX_NET_IPV4_ARGS(address),
                        static_cast<u32>(socket->GetLocal().GetPort()));
    if (SocketHandler* handler = SocketHandler::Get()) handler->PostListenSocketAdd(socket);
    return socket;
}

void RemoteManager::Server::CloseListener(FNetwork*& slot) {
    if (slot == nullptr) return;
    const FSockAddr& local = slot->GetLocal();
    const u32 address = htonl(local.GetIPv4());
    g_zvlogGlobal.Print(LOGT_INFO, "Remote-Manager no longer listening on %u.%u.%u.%u:%u", VX_NET_IPV4_ARGS(address),
                        static_cast<u32>(local.GetPort()));
    if (SocketHandler* handler = SocketHandler::Get()) handler->PostListenSocketRemove(slot);
    else delete slot;
    slot = nullptr;
}

void RemoteManager::Server::StopListening() {
    CloseListener(m_main);
    m_mainAddress = 0;
    m_mainPort = 0;
}

void RemoteManager::Server::CloseListeners() {
    StopListening();
    CloseListener(m_loopback);
}

void RemoteManager::Server::ApplyConfiguration() {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    RemoteManagerSettings defaults;
    const RemoteManagerSettings* settings = RemoteManagerSettings::Of(snapshot);
    if (settings == nullptr) {
        defaults.Load(snapshot);
        settings = &defaults;
    }
    const u32 newAddress = settings->address;
    const u16 newPort = settings->port;
    ConfigSnapshot::ReleaseRef(snapshot);

    const u32 oldAddress = m_main != nullptr ? m_mainAddress : 0;
    const u16 oldPort = m_main != nullptr ? m_mainPort : 0;
    if (m_main != nullptr && oldPort == newPort && oldAddress == newAddress) {
        m_firstSetup = false;
        return;
    }
    if (m_main != nullptr && oldPort == newPort) StopListening();
    const bool needLoopback = newAddress != 0 && newAddress != kLoopbackAddress;
    bool closedLoopback = false;
    if (m_loopback != nullptr && !needLoopback) {
        CloseListener(m_loopback);
        closedLoopback = true;
    }

    FNetwork* fresh = nullptr;
    FNetwork* freshLoopback = nullptr;
    u32 firstFailure = 0;
    bool logged = false;
    for (;;) {
        u32 tried = newAddress;
        try {
            fresh = OpenListener(newAddress, newPort);
            tried = kLoopbackAddress;
            if (needLoopback && m_loopback == nullptr) freshLoopback = OpenListener(kLoopbackAddress, newPort);
            break;
        } catch (const FX_NetworkError& e) {
            // Which address and port, and why: the operator frees the port
            // or picks another.
            FString_G reason;
            reason.Format("listening on %u.%u.%u.%u:%u failed: %s", VX_NET_IPV4_ARGS(tried),
                          static_cast<u32>(newPort), e.GetText() != nullptr ? e.GetText() : "");
            if (!logged) {
                logged = true;
                firstFailure = static_cast<u32>(time32(nullptr));
                g_zvlogGlobal.Print(LOGT_WARN, "Failed to setup Remote-Manager-socket: '%s'", reason.CStr());
            }
            if (m_firstSetup && m_firstFailure != nullptr) {
                m_firstFailure(reason.CStr());
                CloseListener(fresh);
                break;
            }
            CloseListener(fresh);
            if (static_cast<u32>(time32(nullptr)) - firstFailure < kRetrySeconds) {
                Sleep(500);
                continue;
            }
            // Give up: what was open before comes back as far as it can.
            try {
                if (closedLoopback && m_loopback == nullptr) m_loopback = OpenListener(kLoopbackAddress, newPort);
            } catch (const FX_NetworkError&) {
            }
            try {
                if (m_main == nullptr && oldPort != 0 && oldPort == newPort) {
                    m_main = OpenListener(oldAddress, oldPort);
                    m_mainAddress = oldAddress;
                    m_mainPort = oldPort;
                }
            } catch (const FX_NetworkError&) {
            }
            break;
        }
    }
    if (fresh != nullptr) {
        CloseListener(m_main);
        m_main = fresh;
        m_mainAddress = newAddress;
        m_mainPort = fresh->GetLocal().GetPort();
    }
    if (freshLoopback != nullptr) m_loopback = freshLoopback;
    m_firstSetup = false;
}

// --- Sessions ---

namespace {

// The session loop runs inside the crash guard: a fault in a session ends
// that session only. The session lives on the heap so that it is destroyed
// (write lock released, connection closed) also after a caught fault.
void RunGuardedSession(i32 descriptor, u32 peer, u16 peerPort, const char* peerText, const LocalPeerOwner* proof,
                       SharePlace* waitingPlace) {
    // volatile: the pointer is read again after a fault jumps back into
    // this frame, so it must live in memory, not in a register.
    RemoteManager* volatile session = nullptr;
    try {
        session = new RemoteManager(descriptor, peer, peerPort);
    } catch (const FX_NoMem&) {
        g_zvlogGlobal.Print(LOGT_DBG, "Remote-Manager[%s]: EXCEPTION(RemoteManager::thread) out of memory", peerText);
        // Nobody adopted the descriptor: its place goes back, then it closes.
        RemoteManager::Server::Get().GetLimits().Leave(SessionLimits::kWaiting, waitingPlace);
        close(descriptor);
        return;
    }
    if (proof != nullptr) session->AdoptPeerProof(*proof);
    session->AdoptWaitingPlace(waitingPlace);
    if (EnterCrashGuard() == 0) {
        try {
            session->Run();
        } catch (const FX_MediaError& e) {
            g_zvlogGlobal.Print(LOGT_DBG, "Remote-Manager[%s]: EXCEPTION(RemoteManager::thread) %s", peerText,
                                e.GetText() != nullptr ? e.GetText() : "");
        } catch (const FX_NoMem&) {
            g_zvlogGlobal.Print(LOGT_DBG, "Remote-Manager[%s]: EXCEPTION(RemoteManager::thread) out of memory",
                                peerText);
        }
        LeaveCrashGuard();
    } else {
        g_zvlogGlobal.Print(LOGT_DBG, "Remote-Manager[%s]: %s", "", "EXCEPTION(RemoteManager::thread)");
    }
    delete session;
}

}  // namespace

bool RemoteManager::Server::AdmitSession(AcceptedSession* accepted) {
    const u32 peer = htonl(accepted->socket.GetPeer().GetIPv4());
    char peerText[16];
    snprintf(peerText, sizeof(peerText), "%u.%u.%u.%u", VX_NET_IPV4_ARGS(peer));

    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    const RemoteManagerSettings* settings = RemoteManagerSettings::Of(snapshot);
    const bool admitted = (ntohl(peer) >> 24) == 127 || (settings != nullptr && settings->allow.Find(peer) != nullptr);
    ConfigSnapshot::ReleaseRef(snapshot);
    if (!admitted) {
        g_zvlogGlobal.Print(LOGT_WARN, "Remote-Manager[%s]: %s", peerText, "client not in allow list");
        return false;
    }
    // Only peers that proved nothing count against kMaxSessions, so however
    // many of them connect, and however fast they close and come again,
    // the service's own users (the web API's logins among them) keep their
    // places, and their sessions never wait for a worker.
    LocalPeerOwner owner;
    const bool sameHost = (ntohl(peer) >> 24) == 127 || accepted->socket.GetPeer().SameHost(accepted->socket.GetLocal());
    if (sameHost) owner = ProveLocalPeer(accepted->socket.GetDescriptor());
    const bool proven = IsServiceUser(owner);
    std::atomic<u32>& active = proven ? g_provenSessions : g_unprovenSessions;
    const u32 limit = proven ? SessionLimits::kMaxProven : kMaxSessions;
    if (active.fetch_add(1) >= limit) {
        active.fetch_sub(1);
        Refuse(accepted, peerText, "too many sessions, connection closed", "421 Too many sessions, try again later\r\n");
        return false;
    }
    // A peer that proved nothing takes its waiting place here, on the
    // listener thread: one past its share (or past a full pool) is refused
    // before it takes a worker, however fast it connects again.
    if (!proven) {
        u8 key[FairShares::kKeySize];
        if (sameHost)
            FairShares::KeyOfUser(owner.found ? owner.uid : ~0u, key);
        else
            FairShares::KeyOfAddress(accepted->socket.GetPeer(), key);
        bool dropped = false;
        if (!Get().GetLimits().EnterWaiting(key, &accepted->place.waiting, accepted->socket.GetDescriptor(),
                                            &dropped)) {
            active.fetch_sub(1);
            Refuse(accepted, peerText, SessionLimits::WaitingRefusalText(dropped),
                   "421 Too many sessions waiting for a login, try again later\r\n");
            return false;
        }
    }
    accepted->place.key[0] = proven ? 1 : 0;
    accepted->place.stage = ConnectionPlace::kEstablished;
    accepted->release = ReleaseGatePlace;
    accepted->reserved = proven ? 1 : 0;
    return true;
}

void RemoteManager::Server::SessionEntry(AcceptedSession* accepted) {
    // A record that did not come through the listener's admission is
    // admitted here.
    if (accepted->release == nullptr && !AdmitSession(accepted)) {
        SocketHandler::DropSession(accepted);
        return;
    }
    const u32 peer = htonl(accepted->socket.GetPeer().GetIPv4());
    const u16 peerPort = accepted->socket.GetPeer().GetPort();
    char peerText[16];
    snprintf(peerText, sizeof(peerText), "%u.%u.%u.%u", VX_NET_IPV4_ARGS(peer));
    // A peer on this host is proven before any command runs: the session
    // acts on what its socket proves now.
    LocalPeerOwner owner;
    const bool sameHost = (ntohl(peer) >> 24) == 127 || accepted->socket.GetPeer().SameHost(accepted->socket.GetLocal());
    if (sameHost) owner = ProveLocalPeer(accepted->socket.GetDescriptor());
    // The session's connection takes its own descriptor; the record keeps
    // its client-table entry and its place until the session ends.
    // Its waiting place moves with it, before the first descriptor closes.
    const i32 descriptor = fcntl(accepted->socket.GetDescriptor(), F_DUPFD_CLOEXEC, 0);
    SessionLimits& limits = Get().GetLimits();
    if (descriptor >= 0)
        limits.RebindWaiting(&accepted->place.waiting, descriptor);
    else
        limits.Leave(SessionLimits::kWaiting, &accepted->place.waiting);
    accepted->socket.Close();
    if (descriptor >= 0)
        RunGuardedSession(descriptor, peer, peerPort, peerText, sameHost ? &owner : nullptr, &accepted->place.waiting);
    SocketHandler::DropSession(accepted);
}

// --- Write lock ---

bool RemoteManager::Server::TryTakeWriteLock(const char* user, const char* address) {
    m_lock.Lock();
    bool taken = !m_writeLocked.load();
    if (taken) {
        m_holderUser.SetCStr(user);
        m_holderAddress.SetCStr(address);
        m_holderSince = time32(nullptr);
        m_writeLocked.store(true);
    }
    m_lock.Unlock();
    return taken;
}

void RemoteManager::Server::GetWriteLockHolder(FString& user, FString& address, i32* since) {
    m_lock.Lock();
    if (m_writeLocked.load()) {
        user.AssignFString(m_holderUser);
        address.AssignFString(m_holderAddress);
        if (since != nullptr) *since = m_holderSince;
    }
    m_lock.Unlock();
}

void RemoteManager::Server::ReleaseWriteLock() {
    m_lock.Lock();
    m_holderUser.Empty();
    m_holderAddress.Empty();
    m_holderSince = 0;
    m_writeLocked.store(false);
    m_lock.Unlock();
}
