// The login sessions of the web API server: the list, the identifiers,
// use counts and the expiry sweep.

#include <errno.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#include "core/containers/CMyList.h"
#include "core/winport/FileFind.h"
#include "core/winport/ThreadClock.h"
#include "net/httpproto/HttpCookie.h"
#include "service/main/Main.h"
#include "service/threads/ThreadJob.h"
#include "webapi/info/ModelValues.h"
#include "webapi/server/VigiloxAPIServer.h"

namespace {

class ListLock {
public:
    explicit ListLock(FMutex& mutex) : m_mutex(mutex) { m_mutex.Lock(); }
    ~ListLock() { m_mutex.Unlock(); }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;

private:
    FMutex& m_mutex;
};

// 128 fresh random bits as 32 lower-case hex digits; false when the system
// has no randomness to give (no session is then made).
bool MakeIdentifier(char* out) {
    u8 bytes[16];
    u32 filled = 0;
    while (filled < sizeof bytes) {
        const ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        filled += static_cast<u32>(n);
    }
    static const char kHex[] = "0123456789abcdef";
    for (u32 i = 0; i < sizeof bytes; ++i) {
        out[2 * i] = kHex[bytes[i] >> 4];
        out[2 * i + 1] = kHex[bytes[i] & 15];
    }
    out[VigiloxAPIServer::kIdLength] = 0;
    return true;
}

bool Expired(u32 expiry, u32 now) { return static_cast<i32>(expiry - now) < 0; }

// Unused and past its expiry; a session in use stays, whatever its expiry:
// its request renews the expiry when it ends.
bool IsSweepable(const VigiloxAPIServer::SessionEntry* entry, u32 now) {
    return entry->useCount.load() == 0 && Expired(entry->expiry.load(), now);
}

void SweepJob(void* argument, ThreadJob*, FEvent*) {
    VigiloxAPIServer* server = static_cast<VigiloxAPIServer*>(argument);
    server->TendLinks();
    server->SweepSessions();
}

void ScheduleOnThreadManager(VigiloxAPIServer* server, u32 delayMs) {
    // Programs without a running pool (tools) never sweep.
    if (!g_main.GetThreadMgr().IsStarted()) return;
    g_main.GetThreadMgr().RunTask(SweepJob, server, delayMs, kJobOnWorker);
}

}  // namespace

VigiloxAPIServer::VigiloxAPIServer() : m_scheduler(ScheduleOnThreadManager), m_clock(GetTickMs) {
    ConfModel::AttachInfoAndCommand(&m_root);
    FString_G installDir = g_main.GetPaths().installDir;
    m_webClientDirectory = CheckWebClientDirectory(installDir.CStr());
}

bool VigiloxAPIServer::CheckWebClientDirectory(const char* installDir) {
    FString_G pattern;
    pattern.SetCStr(installDir);
    pattern.AppendCString("webclient/*");
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA(pattern.CStr(), &found);
    if (find == INVALID_HANDLE_VALUE) return false;
    FindClose(find);
    return true;
}

VigiloxAPIServer::~VigiloxAPIServer() {
    while (m_head != nullptr) {
        SessionEntry* entry = m_head;
        m_head = entry->next;
        delete entry->session;
        delete entry;
    }
}

WebApi::Session* VigiloxAPIServer::LogIn(u32 clientAddress, const char* user, const char* password,
                                         FString* busy, const char* peerProof) {
    try {
        return new WebApi::Session(WebApi::Session::LoginOnly{}, clientAddress, user, password, peerProof);
    } catch (const WebApi::Session::LoginFailed& failed) {
        if (failed.busy && busy != nullptr) {
            busy->AssignFString(failed.refusal);
            if (busy->IsEmpty()) busy->AssignCStr("Too many sessions");
        }
        return nullptr;
    }
}

VigiloxAPIServer::SessionEntry* VigiloxAPIServer::AdmitSession(WebApi::Session* session) {
    try {
        TakeOverOwnLock(*session);
        session->Load();
    } catch (...) {
        delete session;
        throw;
    }
    SessionEntry* entry = InsertSession(session);
    if (entry == nullptr) delete session;
    return entry;
}

void VigiloxAPIServer::TakeOverOwnLock(WebApi::Session& session) {
    if (session.HoldsWriteLock() || !session.HasWriteRight()) return;
    // Another session of the same account holds the lock: most likely a
    // page closed without logging out. It gives the lock up (its text
    // stays; a commit of it would be refused while it lacks the lock).
    bool released = false;
    {
        ListLock lock(m_listLock);
        for (SessionEntry* entry = m_head; entry != nullptr; entry = entry->next) {
            WebApi::Session* other = entry->session;
            if (other == nullptr || strcasecmp(other->UserName(), session.UserName()) != 0) continue;
            // A session whose request is under way (a commit waiting for
            // the service) is in use, not left behind: it keeps its link.
            if (!entry->requestLock.LockIfUnowned()) continue;
            if (other->HoldsWriteLock()) {
                other->Client().Disconnect();
                released = true;
            }
            entry->requestLock.Unlock();
        }
    }
    if (!released) return;
    // The remote manager frees the lock once its session sees the link
    // closed: a new login takes it then.
    FString_G reason;
    const u32 start = m_clock();
    while (!session.TakeWriteLock(reason) && m_clock() - start < kLockTakeOverMs) usleep(50000);
}

VigiloxAPIServer::SessionEntry* VigiloxAPIServer::InsertSession(WebApi::Session* session) {
    SessionEntry* entry = new SessionEntry;
    if (!MakeIdentifier(entry->id)) {
        delete entry;
        return nullptr;
    }
    entry->session = session;
    // In use by the caller from the start, and with an expiry already: a
    // sweep during the login request leaves it alone.
    entry->useCount.store(1);
    entry->expiry.store(m_clock() + kSessionIdleMs);
    {
        ListLock lock(m_listLock);
        entry->next = m_head;
        m_head = entry;
    }
    if (!m_sweepScheduled.exchange(true)) m_scheduler(this, kSweepIntervalMs);
    return entry;
}

VigiloxAPIServer::SessionEntry* VigiloxAPIServer::FindSession(const char* cookie) {
    const char* value = nullptr;
    u32 length = 0;
    if (!FindCookieValue(cookie, "value", &value, &length) || length != kIdLength) return nullptr;
    ListLock lock(m_listLock);
    for (SessionEntry* entry = m_head; entry != nullptr; entry = entry->next) {
        if (memcmp(entry->id, value, kIdLength) == 0) {
            // One the sweep would take is gone already: taking it up here
            // would renew its expiry and bring it back to life.
            if (IsSweepable(entry, m_clock())) return nullptr;
            entry->useCount.fetch_add(1);
            return entry;
        }
    }
    return nullptr;
}

void VigiloxAPIServer::ReleaseSession(SessionEntry* entry) {
    if (entry == nullptr) return;
    // The expiry is renewed before the count drops: once it is 0 the sweep
    // may free the entry at any moment.
    entry->expiry.store(m_clock() + kSessionIdleMs);
    entry->useCount.fetch_sub(1);
}

bool VigiloxAPIServer::touchSession(const char* cookie) {
    SessionEntry* entry = FindSession(cookie);
    ReleaseSession(entry);
    return entry != nullptr;
}

void VigiloxAPIServer::WaitAndDestroy(SessionEntry* entry) {
    while (entry->useCount.load() != 0) usleep(10000);
    delete entry->session;
    delete entry;
}

void VigiloxAPIServer::Unlink(SessionEntry* entry) {
    ListLock lock(m_listLock);
    for (SessionEntry** link = &m_head; *link != nullptr; link = &(*link)->next) {
        if (*link == entry) {
            *link = entry->next;
            break;
        }
    }
    entry->unlinked.store(true);
}

void VigiloxAPIServer::Logout(SessionEntry* entry) {
    if (entry == nullptr) return;
    Unlink(entry);
    entry->useCount.fetch_sub(1);
    WaitAndDestroy(entry);
}

static_assert(EndedSessions::kIdLength == VigiloxAPIServer::kIdLength, "ended sessions keep whole identifiers");

void VigiloxAPIServer::EndSession(SessionEntry* entry, const char* reason) {
    if (entry == nullptr) return;
    m_ended.Remember(entry->id, reason, m_clock());
    Logout(entry);
}

void VigiloxAPIServer::SweepSessions() {
    ListLock lock(m_listLock);
    if (m_head == nullptr) {
        m_sweepScheduled.store(false);
        return;
    }
    const u32 now = m_clock();
    SessionEntry** link = &m_head;
    while (*link != nullptr) {
        SessionEntry* entry = *link;
        // FindSession counts uses under this lock, so an unused session
        // cannot be taken up while it is unlinked.
        if (IsSweepable(entry, now)) {
            *link = entry->next;
            WaitAndDestroy(entry);
        } else {
            link = &entry->next;
        }
    }
    m_scheduler(this, kSweepIntervalMs);
}

void VigiloxAPIServer::TendLinks() {
    // No request runs meanwhile: the links are free to use. Server lock
    // before list lock, as requests take them.
    m_serverLock.Lock();
    CMyList idle;
    idle.ownsData = false;
    {
        ListLock lock(m_listLock);
        const u32 now = m_clock();
        for (SessionEntry* entry = m_head; entry != nullptr; entry = entry->next) {
            // The last use ended kSessionIdleMs before the expiry.
            const u32 unused = now - (entry->expiry.load() - kSessionIdleMs);
            if (entry->session == nullptr || entry->useCount.load() != 0 || unused < kSweepIntervalMs) continue;
            if (idle.AddTail(entry) == nullptr) break;
            entry->useCount.fetch_add(1);
        }
    }
    for (CMyList::Node* node = idle.head; node != nullptr; node = node->next) {
        SessionEntry* entry = static_cast<SessionEntry*>(node->data);
        const u32 unused = m_clock() - (entry->expiry.load() - kSessionIdleMs);
        // The write lock's holder keeps its link, and with it the lock, while
        // its client asks; another session gives its link up after a while.
        // Either opens it again at its next request.
        const bool holder = entry->session->HoldsWriteLock();
        if (holder && unused < kLockIdleMs) entry->session->KeepLinkAlive();
        else if (unused >= (holder ? kLockIdleMs : kLinkIdleMs)) entry->session->Client().Disconnect();
        // Not a use: the expiry stays as it is.
        entry->useCount.fetch_sub(1);
    }
    idle.RemoveAll();
    m_serverLock.Unlock();
}

u32 VigiloxAPIServer::SessionCount() {
    ListLock lock(m_listLock);
    u32 count = 0;
    for (SessionEntry* entry = m_head; entry != nullptr; entry = entry->next) ++count;
    return count;
}
