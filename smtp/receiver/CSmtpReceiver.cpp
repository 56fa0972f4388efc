#include "smtp/receiver/CSmtpReceiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>

#include "config/ConfigSnapshot.h"
#include "core/sync/WinportStore.h"
#include "core/winport/ThreadClock.h"
#include "net/client/ConnectionShareKey.h"
#include "net/tcp/CSocketWait.h"
#include "service/base/StartFailures.h"
#include "service/log/FZvLogD.h"
#include "smtp/receiver/CSmtpReceiverItem.h"
#include "smtp/receiver/ReceiveSettings.h"
#include "smtp/server/QueueServers.h"
#include "smtp/spool/RecoverSpool.h"

namespace {

constexpr u32 kAcceptWaitMs = 30000;
// How long a configuration change waits for the receiver thread's bind.
constexpr u32 kListenerApplyWaitMs = 5000;
constexpr u32 kItemTimeoutMs = 180000;
constexpr u32 kRefuseWriteMs = 60000;
constexpr char kTooMany[] = "421 too many connections, closing connection";

void FormatAddress(u32 networkOrder, char* out, u32 size) {
    in_addr a{};
    a.s_addr = networkOrder;
    inet_ntop(AF_INET, &a, out, size);
}

}  // namespace

CSmtpReceiver::CSmtpReceiver()
    : CBaseServer(kReceiver, nullptr), Module("SMTPreceiver", "config"),
      m_configChanged(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {
    HANDLE events[2] = {GetStopEvent(), m_configChanged};
    m_listeners.SetItems(events, 2);
    m_shares.SetReason("the limit of connections");
    // A client that logged in to an account from its address (the web API,
    // the remote manager) keeps a reserve of sessions over clients that
    // never did: many keys that tie cannot lock its mail out.
    m_shares.SetSharedProofs(true);
}

CSmtpReceiver::~CSmtpReceiver() {
    CBaseServer::Stop();
    m_listeners.CloseAll();
    CloseHandle(m_configChanged);
}

void CSmtpReceiver::Update() {
    if (m_firstUpdate == 0) {
        SetEvent(m_configChanged);
    } else {
        m_firstUpdate = 0;
        RecoverSpool();
        Start();
        StartQueueServers();
    }
    // The receiver thread binds the port: the answer to the change (the
    // start, a reload) names a port that does not open, so the bind is
    // waited for, a little while.
    m_listenerApplied.Wait(kListenerApplyWaitMs);
}

bool CSmtpReceiver::ApplyListenerConfig() {
    FString_G failure;
    const bool applied = ApplyListener(&failure);
    StartFailures::Set(this, StartFailures::kListener, failure.CStr());
    m_listenerApplied.Set();
    return applied;
}

bool CSmtpReceiver::ApplyListener(FString* failure) {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    u32 address = 0;
    u16 port = 0;
    bool valid = true;
    char ipText[64] = "";
    if (snapshot != nullptr && (snapshot->GetServiceMask() & SVC_SMTP) != 0) {
        port = static_cast<u16>(ReceiveSetting(snapshot, "port", 25));
        const CCfgTree* section = snapshot->GetSubTree("smtp/receive");
        const char* ip = section != nullptr ? section->GetString("ip", "") : "";
        snprintf(ipText, sizeof ipText, "%s", ip);
        in_addr parsed{};
        if (ip[0] != '\0' && inet_pton(AF_INET, ip, &parsed) != 1)
            valid = false;
        else
            address = parsed.s_addr;
    }
    ConfigSnapshot::ReleaseRef(snapshot);
    if (!valid) {
        g_zvlogGlobal.Print(LOGT_WARN, "SMTP-Forwarder: listening address '%s' is not an IPv4 address; listener kept",
                            ipText);
        return false;
    }
    if (m_listeners.GetCount() == 1 && m_listeners.Find(address, htons(port)) == 0) return true;
    char text[32];
    const CListenSocketList::Listener* old = m_listeners.Get(0);
    const bool hadListener = old != nullptr;
    const u32 oldAddress = hadListener ? old->address : 0;
    const u16 oldPort = hadListener ? old->port : 0;
    m_listeners.CloseAll();
    __atomic_store_n(&m_port, 0, __ATOMIC_SEQ_CST);
    // Logged once the socket is closed: the line says it no longer listens.
    if (hadListener) {
        FormatAddress(oldAddress, text, sizeof text);
        g_zvlogGlobal.Print(LOGT_INFO, "SMTP-Forwarder no longer listening on %s:%d", text, ntohs(oldPort));
    }
    HANDLE events[2] = {GetStopEvent(), m_configChanged};
    m_listeners.SetItems(events, 2);
    if (port == 0) return true;
    FString_G error;
    FormatAddress(address, text, sizeof text);
    if (m_listeners.AddListener(address, htons(port), &error) == 0) {
        g_zvlogGlobal.Print(LOGT_WARN, "SMTP-Forwarder: %s", error.CStr());
        failure->Format("Service SMTP failed to listen on %s:%d: %s", text, port, error.CStr());
        m_listeners.CloseAll();
        m_listeners.SetItems(events, 2);
        return false;
    }
    __atomic_store_n(&m_port, port, __ATOMIC_SEQ_CST);
    g_zvlogGlobal.Print(LOGT_INFO, "SMTP-Forwarder listening on %s:%d", text, port);
    return true;
}

void CSmtpReceiver::Refuse(i32 socket, u32 peerAddr) {
    u32 unlogged = 0;
    if (m_refusals.Pass(static_cast<u32>(time(nullptr)), &unlogged)) {
        char address[32];
        FormatAddress(peerAddr, address, sizeof address);
        LogPrintf(LOGT_INFO, "%s (%s; %u refusal(s) not logged)", kTooMany, address, unlogged);
    }
    CSocketWait wait;
    wait.Init(socket, CSocketWait::kSelect);
    static const char line[] = "421 too many connections, closing connection\r\n";
    wait.WriteAll(GetStopEvent(), kRefuseWriteMs, line, sizeof line - 1);
    close(socket);
}

bool CSmtpReceiver::TakeSharePlace(CSmtpReceiverItem* item, i32 socket, u32 limit) {
    m_shares.SetLimits(limit, limit);
    u8 key[FairShares::kKeySize];
    KeyOfConnection(socket, key);
    // Sessions whose client has closed already (their threads have not
    // read that yet) give way before anyone is refused: a client that
    // closes and connects again at once finds its old place free.
    SharePlace* place = item->GetSharePlace();
    bool taken = FairShares::IsTaken(m_shares.TakeReclaiming(key, place, socket));
    // On a busy machine the kernel may hand over the new connection before
    // the old one's close: a session that ends, or a close that shows,
    // within the grace still makes room.
    if (!taken) EarnGrace();
    while (!taken && m_graceBudgetMs > 0) {
        const u32 start = GetTickMs();
        m_sessionEnded.Wait(m_graceBudgetMs < kGraceSliceMs ? m_graceBudgetMs : kGraceSliceMs);
        const u32 spent = GetTickMs() - start;
        m_graceBudgetMs = spent < m_graceBudgetMs ? m_graceBudgetMs - spent : 0;
        taken = FairShares::IsTaken(m_shares.TakeReclaiming(key, place, socket));
    }
    if (!taken) return false;
    item->HoldsShareOf(&m_shares);
    return true;
}

void CSmtpReceiver::EarnGrace() {
    // A tenth of the time that passed, up to one grace.
    const u32 now = GetTickMs();
    const u32 earned = (now - m_graceEarnedAt) / 10;
    m_graceEarnedAt += earned * 10;
    m_graceBudgetMs = m_graceBudgetMs + earned > kClientGoneGraceMs ? kClientGoneGraceMs : m_graceBudgetMs + earned;
}

void CSmtpReceiver::MainLoop() {
    ApplyListenerConfig();
    for (;;) {
        i32 socket = -1;
        u32 peerAddr = 0, listenAddr = 0;
        u16 peerPort = 0, listenPort = 0;
        const i32 rc = m_listeners.AcceptAny(kAcceptWaitMs, &socket, &peerAddr, &peerPort, &listenAddr, &listenPort);
        // Reaping walks every item: once a second is enough, and a burst of
        // accepts does not walk the list for each connection.
        const u32 now = static_cast<u32>(time(nullptr));
        if (rc != CListenSocketList::kAccepted || now != m_reapedAt) {
            ReapItems(now);
            m_reapedAt = now;
        }
        if (rc == 1) break;
        if (rc == 2) {
            ApplyListenerConfig();
            continue;
        }
        if (rc != CListenSocketList::kAccepted) {
            // No listener: AcceptAny returns at once, so wait for an event.
            if (m_listeners.GetCount() == 0) {
                HANDLE events[2] = {GetStopEvent(), m_configChanged};
                const u32 w = WaitForMultipleObjects(2, events, FALSE, kAcceptWaitMs);
                if (w == 0) break;
                if (w == 1) ApplyListenerConfig();
            }
            continue;
        }
        ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
        u32 limit = ReceiveSetting(snapshot, "max_connections", 50);
        ConfigSnapshot::ReleaseRef(snapshot);
        if (limit < 1 || limit > 10000) limit = 50;
        CSmtpReceiverItem* item = new CSmtpReceiverItem();
        if (!TakeSharePlace(item, socket, limit)) {
            delete item;
            Refuse(socket, peerAddr);
            continue;
        }
        const u32 live = LiveSessions();
        item->Attach(socket, peerAddr, peerPort, item->GetStopEvent(), kItemTimeoutMs);
        if (live <= 99) item->SetLinger(false, 0);
        __atomic_add_fetch(&m_liveSessions, 1, __ATOMIC_SEQ_CST);
        item->CountSessionIn(&m_liveSessions, &m_sessionEnded);
        if (item->Start() == 0) {
            delete item;  // counts the session out
            continue;
        }
        AddItem(item);
    }
    LogPrintf(LOGT_INFO, "Abort");
    StopItems();
}
