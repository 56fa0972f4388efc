// The session object: loop, dispatch, log line, privileges, data blocks and
// the command table.

#include "remotemgr/RemoteManager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdarg.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/text/MyPrintf.h"
#include "core/winport/ThreadClock.h"
#include "net/socket/LocalPeerProof.h"
#include "remotemgr/InternalChannel.h"
#include "remotemgr/RemoteManagerServer.h"
#include "remotemgr/RemoteManagerWords.h"
#include "remotemgr/commands/LogReportCommands.h"
#include "remotemgr/commands/ServiceCommands.h"
#include "remotemgr/commands/ConfigCommands.h"
#include "remotemgr/cluster/ClusterCoordinator.h"
#include "service/log/FZvLogD.h"
#include "streams/stream/CMyStreamBuf.h"

// --- Command table ---

RemoteManager::CommandTable::~CommandTable() {
    for (u32 i = 0; i < m_count; ++i) delete m_rows[i].sub;
}

bool RemoteManager::CommandTable::Add(const char* word, u32 mask, Handler handler) {
    if (m_count == kMaxRows) return false;
    m_rows[m_count++] = Row{word, mask, handler, nullptr};
    return true;
}

RemoteManager::CommandTable* RemoteManager::CommandTable::AddSubTable(const char* word, u32 mask) {
    for (u32 i = 0; i < m_count; ++i)
        if (m_rows[i].sub != nullptr && strcasecmp(m_rows[i].word, word) == 0) return m_rows[i].sub;
    if (m_count == kMaxRows) return nullptr;
    CommandTable* sub = new CommandTable;
    m_rows[m_count++] = Row{word, mask, nullptr, sub};
    return sub;
}

const RemoteManager::CommandTable::Row* RemoteManager::CommandTable::Find(const char* word) const {
    for (u32 i = m_count; i-- > 0;)
        if (strcasecmp(m_rows[i].word, word) == 0) return &m_rows[i];
    return nullptr;
}

RemoteManager::CommandTable& RemoteManager::Commands() {
    static CommandTable* table = [] {
        CommandTable* t = new CommandTable;
        // A loopback peer that proved nothing (kPrivLoopback) may announce
        // itself, start TLS and log in, nothing more.
        t->Add("GUIVERSION", kPrivLocal | kPrivCluster | kPrivRemote | kPrivLoopback, cmd_GUIVERSION);
        t->Add("LOGIN", kPrivGui, cmd_LOGIN);
        t->Add("NOOP", kPrivLoggedIn, cmd_NOOP);
        CommandTable* read = t->AddSubTable("READ", 0x3F | kPrivLoopback);
        read->Add("CONFIG", kPrivLoggedIn, cmd_READ_CONFIG);
        t->Add("STARTTLS", 0x1F | kPrivLoopback, cmd_STARTTLS);
        // The front-end privilege: for a peer proven as this service's own
        // (root or the service's user) or a login with the write right.
        t->Add("TMGVERSION", kPrivLocal | kPrivWriteRight, cmd_TMGVERSION);
        t->Add("QUIT", 0, cmd_QUIT);
        t->Add("WEBAPI", kPrivLocal, cmd_WEBAPI);
        RegisterLogReportCommands(*t);
        RegisterServiceCommands(*t);
        RegisterConfigCommands(*t);
        RegisterClusterCommands(*t);
        return t;
    }();
    return *table;
}

// --- Session ---

RemoteManager::RemoteManager(i32 socket, u32 peerAddress, u16 peerPort)
    : m_peerAddress(peerAddress), m_peerPort(peerPort) {
    m_connection.Attach(socket, peerAddress, htons(peerPort), INVALID_HANDLE_VALUE, kTimeoutBeforeLoginMs);
    // Answers are flushed whole: a data block sent after its announcement
    // line must not wait for the client's delayed ACK of that line (40 ms
    // per answer on a connection that asks and answers in turn, as the web
    // API's does at every login).
    const int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    SetClientAddress(peerAddress);
    FairShares::KeyOfIPv4(ntohl(peerAddress), m_shareKey);
}

RemoteManager::~RemoteManager() {
    ReleaseWriteLock();
    ReleaseAccount();
    LeaveLimits();
}

// --- Session limits ---

bool RemoteManager::IsProven() const {
    return m_provenLocal || m_ownProcess || (m_privileges & (kPrivCluster | kPrivLoggedIn)) != 0;
}

bool RemoteManager::EnterLimits() {
    SessionLimits& limits = Server::Get().GetLimits();
    const SessionLimits::Kind kind = IsProven() ? SessionLimits::kProven : SessionLimits::kWaiting;
    bool entered;
    bool dropped = false;
    if (kind == SessionLimits::kWaiting) {
        // A waiting place taken when the listener admitted the connection
        // is the session's already.
        entered = m_waitingPlace->Held() ||
                  limits.EnterWaiting(m_shareKey, m_waitingPlace, m_connection.GetSocket(), &dropped);
    } else {
        // A proven peer holds no waiting place.
        limits.Leave(SessionLimits::kWaiting, m_waitingPlace);
        entered = limits.Enter(kind);
    }
    if (entered) {
        m_limitKind = kind;
        m_loginDeadline = GetTickCount64() + limits.GetLoginDeadlineMs();
        return true;
    }
    const bool waiting = kind == SessionLimits::kWaiting;
    limits.LogRefusal(m_clientAddress,
                      waiting ? SessionLimits::WaitingRefusalText(dropped) : "too many sessions, connection closed",
                      static_cast<u32>(time32(nullptr)));
    tResponse busy;
    busy.Set(SessionLimits::kBusyStatus,
             waiting ? "Too many sessions waiting for a login, try again later" : "Too many sessions, try again later");
    busy.Send(&m_connection, m_line);
    return false;
}

void RemoteManager::PromoteIfProven() {
    if (m_limitKind != SessionLimits::kWaiting || !IsProven()) return;
    Server::Get().GetLimits().Promote(m_waitingPlace);
    m_limitKind = SessionLimits::kProven;
}

bool RemoteManager::KeepWithinLimits() {
    PromoteIfProven();
    if (m_limitKind != SessionLimits::kWaiting) return true;
    SessionLimits& limits = Server::Get().GetLimits();
    // However slowly it sends, a peer that proved nothing keeps its place
    // only until its login deadline.
    const u64 now = GetTickCount64();
    if (now >= m_loginDeadline) {
        limits.LogRefusal(m_clientAddress, "no login in time, connection closed", static_cast<u32>(time32(nullptr)));
        return false;
    }
    const u64 left = m_loginDeadline - now;
    m_connection.SetTimeout(left < kTimeoutBeforeLoginMs ? static_cast<u32>(left) : kTimeoutBeforeLoginMs);
    return true;
}

void RemoteManager::LeaveLimits() {
    if (m_limitKind == SessionLimits::kNone) return;
    Server::Get().GetLimits().Leave(m_limitKind, m_waitingPlace);
    m_limitKind = SessionLimits::kNone;
}

bool RemoteManager::HoldAccount(const char* user) {
    ReleaseAccount();
    if (!Server::Get().GetLimits().TakeAccount(user)) return false;
    m_account.SetCStr(user);
    return true;
}

void RemoteManager::ReleaseAccount() {
    if (m_account.IsEmpty()) return;
    Server::Get().GetLimits().ReleaseAccount(m_account.CStr());
    m_account.Empty();
}

void RemoteManager::ReleaseWriteLock() {
    if (!m_holdsWriteLock) return;
    m_holdsWriteLock = false;
    Server::Get().ReleaseWriteLock();
}

void RemoteManager::SetClientAddress(u32 address) {
    const u32 host = ntohl(address);
    snprintf(m_clientAddress, sizeof(m_clientAddress), "%u.%u.%u.%u", host >> 24, (host >> 16) & 0xFF,
             (host >> 8) & 0xFF, host & 0xFF);
}

void RemoteManager::ProveLoopbackPeer() {
    if (m_proofDone) return;
    // Read before the first command: only the established socket of a
    // live process proves anything, never the line a closed peer left.
    AdoptPeerProof(ProveLocalPeer(m_connection.GetSocket()));
}

void RemoteManager::AdoptPeerProof(const LocalPeerOwner& owner) {
    m_proofDone = true;
    // A connection of this very process may be the service acting for
    // someone else (a proxy's upstream or data connection aimed here by a
    // client or a server): it is no administrator. Only the service's own
    // client is, once its socket is found registered (TrustInternalChannel).
    m_ownProcess = IsOwnProcessSocket(owner);
    m_peerInode = m_ownProcess ? owner.inode : 0;
    m_provenLocal = IsServiceUser(owner) && !m_ownProcess;
    // A user of this host picks any address of 127.0.0.0/8: its share of
    // the waiting places is its user's. No user has uid -1: the peers whose
    // socket proved nothing share that key.
    FairShares::KeyOfUser(owner.found ? owner.uid : ~0u, m_shareKey);
    if (m_provenLocal) return;
    SetLocalThrottleKey(owner.found, owner.uid);
}

void RemoteManager::TrustInternalChannel() {
    if (!m_ownProcess || m_provenLocal || !IsInternalChannel(m_peerInode)) return;
    m_provenLocal = true;
    m_unprovenKey[0] = 0;
    if (m_privileges == kPrivLoopback) m_privileges = kPrivLocal;
}

void RemoteManager::SetLocalThrottleKey(bool found, u32 uid) {
    // Not the address: a user of this host picks any of 127.0.0.0/8 (and
    // the host's own addresses), so a key per address would give each of
    // them a throttle of its own.
    if (found)
        snprintf(m_unprovenKey, sizeof(m_unprovenKey), "this host uid %u", static_cast<unsigned>(uid));
    else
        snprintf(m_unprovenKey, sizeof(m_unprovenKey), "this host unproven");
}

void RemoteManager::SetPeerPrivileges() {
    sockaddr_in local;
    socklen_t length = sizeof(local);
    bool sameHost = (ntohl(m_peerAddress) >> 24) == 127;
    if (!sameHost && getsockname(m_connection.GetSocket(), reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        local.sin_family == AF_INET)
        sameHost = local.sin_addr.s_addr == m_peerAddress;
    if (sameHost) {
        ProveLoopbackPeer();
        m_privileges = m_provenLocal ? kPrivLocal : kPrivLoopback;
        return;
    }
    // A cluster member is remote until it proves itself with CLUSTERAUTH
    // over TLS: its address alone is no proof.
    if (m_privileges == 0) m_privileges = kPrivRemote;
}

void RemoteManager::Log(u32 type, const char* format, ...) {
    if ((g_zvlogGlobal.TypeMask() & type) == 0) return;
    char message[2000];
    va_list args;
    va_start(args, format);
    MyVsnprintf(message, sizeof(message), format, args);
    va_end(args);
    if (!m_userName.IsEmpty())
        g_zvlogGlobal.Print(type, "Remote-Manager[%s@%s]: %s", m_userName.CStr(), m_clientAddress, message);
    else
        g_zvlogGlobal.Print(type, "Remote-Manager[%s]: %s", m_clientAddress, message);
}

void RemoteManager::Run() {
    SetPeerPrivileges();
    tRequest request;
    tResponse response;
    const char* greeting = "ZORVEK Kestrane Remote-Manager";
    if (m_privileges == kPrivLocal || m_privileges == kPrivLoopback)
        greeting = "ZORVEK Kestrane Remote-Manager for localhost";
    else if (m_privileges == kPrivCluster)
        greeting = "ZORVEK Kestrane Remote-Manager for cluster member";
    response.Set(220, greeting);
    if (!EnterLimits()) {
        m_connection.Close();
        return;
    }
    for (;;) {
        PromoteIfProven();
        if (!response.Send(&m_connection, m_line)) break;
        if (!KeepWithinLimits()) break;
        bool whole = true;
        i32 n = ReadLine(&m_connection, m_line, &whole);
        if (n < 0) break;
        if (!whole) {
            // A line over the limit is refused whole: its pieces are read
            // and dropped, none of them runs as a command.
            while (!whole && n >= 0) n = ReadLine(&m_connection, m_line, &whole);
            if (n < 0) break;
            response.Set(501, kLineTooLong);
            continue;
        }
        request.Clear();
        if (!SplitRemoteManagerWords(m_line, static_cast<u32>(n), request)) break;
        // The service's own client registers its socket before it sends
        // its first request, maybe after this session began.
        TrustInternalChannel();
        AccountStillStands();
        if (!Dispatch(request, response)) break;
    }
    // The place goes back while the socket is open: the waiting places
    // shut down the sockets of places that give way.
    LeaveLimits();
    m_connection.EndSsl();
    m_connection.Close();
}

bool RemoteManager::TakeWord(tRequest& request, FString_G& word) {
    if (request.head == nullptr) return false;
    word.AssignCStr(request.head->Text());
    request.RemoveAt(request.head);
    return true;
}

bool RemoteManager::DispatchOn(const CommandTable& table, tRequest& request, tResponse& response) {
    FString_G word;
    if (!TakeWord(request, word)) {
        response.Set(501, kSyntaxError);
        return true;
    }
    request.text.AssignFString(word);
    const CommandTable::Row* row = table.Find(word.CStr());
    if (row == nullptr) {
        response.Set(501, kSyntaxError);
        return true;
    }
    if (row->mask != 0 && (row->mask & m_privileges) == 0) {
        // A login that ended with its account's change says so; one with
        // the write right that waits for the lock names its holder.
        if (!m_loginEnded.IsEmpty()) {
            response.Set(530, m_loginEnded.CStr());
        } else if ((row->mask & kPrivWrite) != 0 && (m_privileges & kPrivWriteRight) != 0) {
            FString_G user, address, text;
            Server::Get().GetWriteLockHolder(user, address);
            if (user.IsEmpty()) text.SetCStr("The write lock was held by another session at the login; log in again to take it");
            else text.Format("The write lock is held by %s at %s", user.CStr(), address.CStr());
            response.Set(530, text.CStr());
        } else {
            response.Set(501, kNoPrivileges);
        }
        return true;
    }
    if (row->sub != nullptr) return DispatchOn(*row->sub, request, response);
    return row->handler(*this, request, response);
}

// --- Data blocks ---

namespace {

bool Announce(RemoteManager& session, u32 status, const char* text, char* line) {
    RemoteManagerBase::tResponse announce;
    announce.Set(status, text);
    return announce.Send(&session.GetConnection(), line);
}

}  // namespace

bool RemoteManager::SendText(CMyStream* source) {
    return Announce(*this, 331, "Transmitting text", m_line) && WriteDotBlock(source, &m_connection, m_line);
}

bool RemoteManager::SendValues(const CMyStringListT& values) {
    return Announce(*this, 332, "Transmitting values", m_line) && WriteDotBlockList(values, &m_connection);
}

bool RemoteManager::SendTree(CMyStream* source) {
    return Announce(*this, 333, "Transmitting tree", m_line) && WriteDotBlock(source, &m_connection, m_line);
}

bool RemoteManager::SendTreeList(const CMyStringListT& lines) {
    return Announce(*this, 333, "Transmitting tree", m_line) && WriteDotBlockList(lines, &m_connection);
}

bool RemoteManager::SendBinary(CMyStream* source, const char* name) {
    const u64 size = source->GetSize();
    const u64 position = source->Seek(0, 1);
    const u64 count = size > position ? size - position : 0;
    tResponse announce;
    announce.AddNumber(static_cast<i64>(count));
    if (name != nullptr && name[0] != 0) announce.AddWord(name);
    announce.Set(330, "Transmitting binary data");
    if (!announce.Send(&m_connection, m_line)) return false;
    if (!CopyBytes(source, &m_connection, count)) return false;
    return m_connection.FlushWriteBuffer() >= 0;
}

bool RemoteManager::ReceiveText(CMyStream* target) {
    return Announce(*this, 331, "Receiving text, end with <CR><LF>.<CR><LF>", m_line) &&
           ReadDotBlock(&m_connection, target, m_line);
}

bool RemoteManager::ReceiveTree(CMyStream* target) {
    return Announce(*this, 333, "Receiving tree, end with <CR><LF>.<CR><LF>", m_line) &&
           ReadDotBlock(&m_connection, target, m_line);
}
