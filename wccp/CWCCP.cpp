/*
 * Keeps a conversation with each configured router going on three threads: one sends HereIAm at a
 * fixed interval, one receives, and one waits for a pending assignment to fall due. A router's
 * answer updates its entry in m_routers, and the next HereIAm returns the stored ids to it. A
 * changed view also replaces m_webCaches and may queue the router for a RedirectAssign. m_lock
 * guards these tables, the pending assignment and the settings used in messages; functions ending
 * in Locked expect the caller to hold it.
 */
#include "wccp/CWCCP.h"

#include <cstring>

#include "config/ConfigSnapshot.h"
#include "core/errors/FX_NetworkError.h"
#include "core/sync/WinportStore.h"
#include "core/winport/ThreadClock.h"
#include "net/socket/FSockAddr.h"
#include "service/log/FZvLogD.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamStaticBuffer.h"
#include "wccp/WccpMessages.h"

using namespace WCCPpacket;

namespace {

// Entry values are raw bytes, so the state is copied out and a change takes effect only after
// WriteState. Both rely on the entry having been created with a full WccpRouterState, which
// SetRouters does.
WccpRouterState ReadState(const CMyHashTable::Entry* e) {
    WccpRouterState state;
    memcpy(&state, e->value, sizeof(state));
    return state;
}

void WriteState(CMyHashTable::Entry* e, const WccpRouterState& state) { memcpy(e->value, &state, sizeof(state)); }

// Serializes message and sends it as one datagram when it came out whole at
// the expected size; the size on success, 0 otherwise.
u32 SendMessage(FNetwork& socket, CWCCP2_Message& message, u32 address, u16 port) {
    CMyStreamBuf stream(4096, ~0ull, 0, 0, 0);
    if (!message.Write(&stream)) return 0;
    // The length is valid only after Write, which computes and stores it; the 8 covers type,
    // version and length in front of the sections. The length field has 16 bits, so a larger body
    // would wrap, and the comparison with the stream's real size catches that.
    u32 expected = u32(message.GetHeaderLength()) + 8;
    u8 bytes[CWCCP::kReceiveBufferSize];
    if (stream.GetSize() != expected || expected > sizeof(bytes)) return 0;
    stream.Seek(0, 0);
    if (!stream.ReadExact(bytes, expected)) return 0;
    if (!socket.SendTo(bytes, expected, address, port)) return 0;
    return expected;
}

}  // namespace

void CWCCP_HereIAmLoop::Run() {
    // The wait for the stop event doubles as the interval. The first HereIAm thus goes out one
    // full interval after the start, and a stop ends the wait at once.
    while (WaitForSingleObject(GetStopEvent(), m_owner->m_endpoints.hereIAmIntervalMs) == WAIT_TIMEOUT)
        m_owner->SendHereIAm();
}

CWCCP::CWCCP(const WccpEndpoints& endpoints)
    : Module("WCCP", "config"), FLogInterface("WCCP", "wccp"), CWorkThread(30000, 0, 0), m_endpoints(endpoints) {
    m_routers.Init(256, 1, ~0ull, 4);
    // The timeout lets ReceiveLoop return to its check of the stop event even when no datagram
    // arrives.
    m_socket.SetReceiveTimeout(1000);
}

CWCCP::~CWCCP() {
    // The threads use the socket and the tables, so they are stopped before either goes away. The
    // catch below is needed because an exception must not leave a destructor.
    StopThreads();
    if (m_socket.IsOpen()) {
        try {
            m_socket.Close();
        } catch (const FX_NetworkError&) {
        }
    }
}

// The lock is taken only after the three stops, since the threads take it themselves. The list is
// cleared last because the receive thread can still queue a router until it is stopped.
void CWCCP::StopThreads() {
    m_hereIAm.Stop();
    m_assignTimer.Stop();
    Stop();
    // A switch-off drops the assignment that was pending.
    m_lock.Lock();
    m_assignRouters.Clear();
    m_lock.Unlock();
}

bool CWCCP::OpenSocket() {
    u16 port = m_endpoints.listenPort;
    try {
        m_socket.Listen(m_endpoints.listenAddress, port);
        m_socket.DisablePathMtuDiscovery();
        m_socket.GetLocalAddress();
    } catch (const FX_NetworkError& e) {
        const char* text = e.GetText() != nullptr ? e.GetText() : "";
        g_zvlogGlobal.Print(LOGT_ALERT, "WCCP: failed to listen on UDP port %d: %s", int(port), text);
        Log("failed to listen on UDP port %d: %s", int(port), text);
        return false;
    }
    g_zvlogGlobal.Print(LOGT_INFO, "WCCP: listening on UDP port %d", int(port));
    Log("listening on UDP port %d", int(port));
    return true;
}

// A failed close is logged and not passed on, so switching off continues with forgetting the
// routers.
void CWCCP::CloseSocket() {
    u16 port = m_endpoints.listenPort;
    try {
        m_socket.Close();
        g_zvlogGlobal.Print(LOGT_INFO, "WCCP: shut down listening socket on UDP port %d", int(port));
        Log("shut down listening socket on UDP port %d", int(port));
    } catch (const FX_NetworkError& e) {
        const char* text = e.GetText() != nullptr ? e.GetText() : "";
        g_zvlogGlobal.Print(LOGT_ALERT, "WCCP: error while shutting down the socket: %s", text);
        Log("error while shutting down the socket: %s", text);
    }
}

// Covers three transitions. From off to on it opens the socket and starts the threads; while on it
// only takes over settings and routers, leaving socket and threads alone; from on to off it stops
// everything. Each path that acquired a snapshot must release it.
void CWCCP::ApplyConfiguration() {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    if (snapshot == nullptr) return;
    if (snapshot->wccp.enabled) {
        bool running = IsStillRunning(0);
        // If the socket cannot be opened, settings and routers stay as they were. The threads are
        // not started, so the next call tries again.
        if (!running && !OpenSocket()) {
            ConfigSnapshot::ReleaseRef(snapshot);
            return;
        }
        m_lock.Lock();
        m_forwardingMethod = snapshot->wccp.redirectionType == WccpSettings::kLayer2 ? 2 : 1;
        m_designated = snapshot->wccp.designated ? 1 : 0;
        m_ownAddress = snapshot->wccp.ipAddress;
        m_lock.Unlock();
        // SetRouters locks m_lock itself, so it is called after the unlock. It runs before the
        // threads start, so they begin with the new router table.
        SetRouters(snapshot->wccpRouters);
        if (!running) {
            Start();
            m_hereIAm.Start();
            m_assignTimer.Start();
        }
    } else if (IsStillRunning(0)) {
        StopThreads();
        CloseSocket();
        m_lock.Lock();
        // Dropping the states also resets the change numbers. After the next switch-on, a router's
        // first view counts as a first contact again and does not trigger an assignment.
        m_routers.RemoveAll();
        m_webCaches.Clear();
        m_lock.Unlock();
    }
    ConfigSnapshot::ReleaseRef(snapshot);
}

// Needs strictly ascending input. The search below finds only the first of equal addresses, so a
// repeated one would count as new and its state would be set back to zeros.
void CWCCP::SetRouters(const UIntArray& routers) {
    // The set of wanted addresses, ascending; 0.0.0.0 and the broadcast
    // address are no router and are left out.
    UIntArray wanted;
    for (u32 i = 0; i < routers.GetCount(); ++i) {
        u32 a = routers.At(i);
        if (a != 0 && a != 0xFFFFFFFFu) wanted.Append(a);
    }
    u32 count = wanted.GetCount();
    // The parentheses start the flags at false. With no wanted address the pointer stays null and
    // is never indexed, because lo < count fails first.
    bool* kept = count ? new bool[count]() : nullptr;
    m_lock.Lock();
    // Routers to drop are collected first and removed after the walk, so the table does not change
    // under the iteration.
    UIntArray gone;
    for (CMyHashTable::Entry* e = m_routers.GetFirst(); e != nullptr;) {
        u32 key;
        memcpy(&key, e->Key(), 4);
        // Finds the first wanted address not below key. For {10, 20, 30} and key 20: mid 1 sets hi
        // to 1, mid 0 sets lo to 1, and At(1) equals the key, so kept[1] is set. For key 25 the
        // search ends at 30 and the router goes.
        u32 lo = 0;
        u32 hi = count;
        while (lo < hi) {
            u32 mid = lo + (hi - lo) / 2;
            if (wanted.At(mid) < key)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo < count && wanted.At(lo) == key)
            kept[lo] = true;
        else
            gone.Append(key);
        if (!m_routers.GetNext(e)) break;
    }
    for (u32 i = 0; i < gone.GetCount(); ++i) {
        u32 key = gone.At(i);
        m_routers.Remove(&key, nullptr);
    }
    static const WccpRouterState zeros = {0, 0, 0};
    for (u32 i = 0; i < count; ++i) {
        u32 key = wanted.At(i);
        if (!kept[i]) m_routers.Set(&key, &zeros, sizeof(zeros));
    }
    m_lock.Unlock();
    delete[] kept;
}

// One message serves all routers: the common parts are filled once and only the router element
// changes. The lock is held over the sends, so a packet that arrives meanwhile waits to be
// handled. A router that could not be reached is skipped without a log line.
void CWCCP::SendHereIAm() {
    m_lock.Lock();
    CWCCP2_HereIAmMessage message;
    message.identity.element.address = m_ownAddress;
    for (u32 i = 0; i < m_webCaches.GetCount(); ++i) message.view.AddWebCache(m_webCaches.At(i));
    message.capabilities.AddCapability(1, 4, m_forwardingMethod);
    // Without this flag the section would be neither counted in the length nor written.
    message.hasCapabilities = true;
    for (CMyHashTable::Entry* e = m_routers.GetFirst(); e != nullptr;) {
        u32 router;
        memcpy(&router, e->Key(), 4);
        WccpRouterState state = ReadState(e);
        // A router that has not answered yet is announced with both ids 0.
        message.view.AddRouter(state.routerId, state.receiveId);
        u32 sent = SendMessage(m_socket, message, router, m_endpoints.routerPort);
        if (sent != 0)
            Log("sent WCCP HereIAm packet to %u.%u.%u.%u:%u (len %u)", router >> 24, (router >> 16) & 255,
                (router >> 8) & 255, router & 255, unsigned(m_endpoints.routerPort), sent);
        // Otherwise the next router's message would also carry the elements of those before it.
        message.view.ClearRouters();
        if (!m_routers.GetNext(e)) break;
    }
    m_lock.Unlock();
}

void CWCCP::ReceiveLoop() {
    u8* buffer = new u8[kReceiveBufferSize];
    while (WaitForSingleObject(GetStopEvent(), 0) != WAIT_OBJECT_0) {
        FSockAddr sender;
        i32 n = m_socket.ReceiveFrom(buffer, kReceiveBufferSize, &sender);
        // A timeout or an error gives no positive count and simply leads back to the stop check.
        // HandlePacket is done with the bytes when it returns, so one buffer serves the whole
        // loop.
        if (n > 0) HandlePacket(buffer, u32(n), sender);
    }
    delete[] buffer;
}

bool CWCCP::HandlePacket(const u8* data, u32 length, const FSockAddr& sender) {
    CMyStreamStaticBuffer stream(data, length);
    CWCCP2_Message* parsed = CreateMessage(&stream);
    FString_G from = sender.ToString();
    const char* fromText = from.CStr();
    // A null result means the parser refused the datagram. A well-formed message of another type
    // ends here too; the type check is what makes the cast below valid.
    if (parsed == nullptr || parsed->GetType() != kISeeYou) {
        Log("received unknown/invalid WCCP packet from %s:%hu (len %u)", fromText, sender.GetPort(), length);
        delete parsed;
        return false;
    }
    Log("received WCCP ISeeYou packet from %s:%hu (len %u)", fromText, sender.GetPort(), length);
    CWCCP2_ISeeYouMessage* message = static_cast<CWCCP2_ISeeYouMessage*>(parsed);
    if (message->service.serviceId != 0) {
        delete message;
        return false;
    }
    bool result = true;
    m_lock.Lock();
    u32 address = sender.GetIPv4();
    CMyHashTable::Entry* e = m_routers.Find(&address);
    // An ISeeYou from an address that is not configured changes nothing, yet the function still
    // returns true.
    if (e != nullptr) {
        WccpRouterState state = ReadState(e);
        // The ids are taken from each accepted message, whether or not the view changed, because
        // the next HereIAm sends them back.
        message->identity.GetRouterElement(state.routerId, state.receiveId);
        u32 before = state.memberChangeNumber;
        // The change number decides whether the view is new. With 0 stored and 5 received the list
        // is loaded but nothing is queued; a later 6 queues an assignment if this proxy is
        // designated. There is one web-cache list for all routers, so the latest changed view
        // replaces it.
        if (message->view.memberChangeNumber != before) {
            m_webCaches.Clear();
            for (u64 i = 0; i < message->view.webCaches.GetCount(); ++i)
                m_webCaches.Append(message->view.webCaches.At(i).address);
            state.memberChangeNumber = message->view.memberChangeNumber;
            if (m_designated && before != 0) {
                // The assignment goes out the delay after the first change
                // it covers; later changes join it with their router.
                bool known = false;
                for (u32 i = 0; i < m_assignRouters.GetCount() && !known; ++i) known = m_assignRouters.At(i) == address;
                if (m_assignRouters.GetCount() == 0) m_assignDue = GetTickCount64() + m_endpoints.assignDelayMs;
                if (!known && !m_assignRouters.Append(address)) result = false;
                // The due time is stored before the wake. The event stays set until a wait
                // consumes it, so a wake is not lost while the timer thread is busy.
                m_assignTimer.Wake();
            }
        }
        WriteState(e, state);
    }
    m_lock.Unlock();
    delete message;
    return result;
}

CWCCP_AssignTimer::CWCCP_AssignTimer(CWCCP* owner)
    : CWorkThread(30000, 0, 0), m_owner(owner), m_wake(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}

CWCCP_AssignTimer::~CWCCP_AssignTimer() {
    // The thread waits on m_wake, so it has to be stopped before the handle is closed.
    Stop();
    if (m_wake != nullptr) CloseHandle(m_wake);
}

void CWCCP_AssignTimer::Wake() {
    if (m_wake != nullptr) SetEvent(m_wake);
}

void CWCCP_AssignTimer::Run() {
    // The stop event comes first because the wait reports the lowest signalled index, so a stop
    // wins over a wake that is set at the same time.
    HANDLE events[2] = {GetStopEvent(), m_wake};
    for (;;) {
        m_owner->m_lock.Lock();
        // The wait time is computed under the lock, but the waiting is done without it. After a
        // wake or a timeout the loop simply computes it anew.
        u32 wait = m_owner->ServeAssignmentLocked();
        m_owner->m_lock.Unlock();
        if (WaitForMultipleObjects(m_wake != nullptr ? 2 : 1, events, FALSE, wait) == WAIT_OBJECT_0) return;
    }
}

u32 CWCCP::ServeAssignmentLocked() {
    if (m_assignRouters.GetCount() == 0) return INFINITE;
    u64 now = GetTickCount64();
    if (now < m_assignDue) {
        u64 left = m_assignDue - now;
        // INFINITE would mean a wait without end, so a very long remainder is cut to one less.
        // With now at 1000 and the due time at 16000 the result is 15000.
        return left < INFINITE ? u32(left) : INFINITE - 1;
    }
    // A router taken out of the configuration meanwhile gets nothing.
    for (u32 i = 0; i < m_assignRouters.GetCount(); ++i) {
        u32 router = m_assignRouters.At(i);
        if (m_routers.Find(&router) != nullptr) SendRedirectAssignLocked(0, router);
    }
    // The list is emptied whether or not the sends succeeded; an assignment that could not be sent
    // is not repeated. The thread then sleeps until the next Wake.
    m_assignRouters.Clear();
    return INFINITE;
}

void CWCCP::SendRedirectAssign(u8 serviceId, u32 routerAddress) {
    m_lock.Lock();
    SendRedirectAssignLocked(serviceId, routerAddress);
    m_lock.Unlock();
}

void CWCCP::SendRedirectAssignLocked(u8 serviceId, u32 routerAddress) {
    CWCCP2_RedirectAssignMessage message;
    message.service.serviceId = serviceId;
    message.assignment.FillBuckets(m_webCaches.GetCount());
    CMyHashTable::Entry* e = m_routers.Find(&routerAddress);
    // The public entry may name a router that is not in the table; its message then goes out
    // without a router element and key. The change number is the stored one, so an assignment that
    // covered several changes refers to the latest view.
    if (e != nullptr) {
        WccpRouterState state = ReadState(e);
        message.assignment.AddRouter(state.routerId, state.receiveId, state.memberChangeNumber);
        message.assignment.SetKey(m_ownAddress, state.memberChangeNumber);
    }
    for (u32 i = 0; i < m_webCaches.GetCount(); ++i) message.assignment.AddWebCache(m_webCaches.At(i));
    u32 sent = SendMessage(m_socket, message, routerAddress, m_endpoints.routerPort);
    if (sent != 0)
        Log("sent WCCP RedirectAssign packet to %u.%u.%u.%u:%u (len %u)", routerAddress >> 24,
            (routerAddress >> 16) & 255, (routerAddress >> 8) & 255, routerAddress & 255,
            unsigned(m_endpoints.routerPort), sent);
}

u16 CWCCP::GetListenPort() const { return m_socket.IsOpen() ? m_socket.GetLocal().GetPort() : 0; }

bool CWCCP::GetRouterState(u32 address, WccpRouterState* state) {
    m_lock.Lock();
    CMyHashTable::Entry* e = m_routers.Find(&address);
    // *state is written only when the router is found.
    if (e != nullptr) *state = ReadState(e);
    m_lock.Unlock();
    return e != nullptr;
}

u32 CWCCP::GetWebCacheCount() {
    m_lock.Lock();
    u32 n = m_webCaches.GetCount();
    m_lock.Unlock();
    return n;
}

u32 CWCCP::GetWebCache(u32 i) {
    m_lock.Lock();
    // The list can shrink between GetWebCacheCount and this call, so an index past the end gives
    // 0.
    u32 v = i < m_webCaches.GetCount() ? m_webCaches.At(i) : 0;
    m_lock.Unlock();
    return v;
}
