#include "net/client/FairShares.h"

#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "core/sync/SessionWake.h"
#include "core/winport/ThreadClock.h"
#include "net/socket/FSockAddr.h"
#include "streams/ffile/FMutexHold.h"

FairShares::FairShares(u32 capacity, u32 perKey) : m_capacity(0), m_perKey(0) {
    // Which newcomers are dropped must not be foreseeable by a client.
    if (getrandom(&m_randomState, sizeof m_randomState, GRND_NONBLOCK) != sizeof m_randomState)
        m_randomState = static_cast<u64>(GetTickMs()) << 32 ^ reinterpret_cast<uintptr_t>(this);
    if (m_randomState == 0) m_randomState = 0x9e3779b97f4a7c15ull;
    m_holders.Init(64, 1, ~0ull, kKeySize);
    m_proven.Init(64, 1, ~0ull, kKeySize);
    SetLimits(capacity, perKey);
}

FairShares::~FairShares() {
    // Places still held keep a dangling holder: owners give theirs back
    // before the pool goes.
    for (CMyHashTable::Entry* e = m_holders.GetFirst(); e != nullptr;) {
        delete static_cast<Holder*>(e->value);
        if (!m_holders.GetNext(e)) break;
    }
    delete[] m_ranks;
    delete[] m_watched;
    if (m_watchFd >= 0) close(m_watchFd);
}

void FairShares::GrowRanks(u32 size) {
    if (size <= m_rankSize) return;
    Holder** grown = new Holder*[size]();
    for (u32 i = 0; i < m_rankSize; ++i) grown[i] = m_ranks[i];
    delete[] m_ranks;
    m_ranks = grown;
    m_rankSize = size;
}

void FairShares::SetLimits(u32 capacity, u32 perKey) {
    FMutexHold hold(m_lock);
    m_capacity = capacity < 1 ? 1 : capacity;
    m_perKey = perKey < 1 ? 1 : perKey > m_capacity.load() ? m_capacity.load() : perKey;
    // A key's rank never passes its share: Take refuses it first. Places
    // held beyond a lowered share keep the ranks they had.
    GrowRanks(m_perKey + 1);
}

u32 FairShares::GetCapacity() {
    FMutexHold hold(m_lock);
    return m_capacity;
}

u32 FairShares::GetPerKey() {
    FMutexHold hold(m_lock);
    return m_perKey;
}

void FairShares::Unrank(Holder* holder) {
    if (holder->rankPrev != nullptr)
        holder->rankPrev->rankNext = holder->rankNext;
    else
        m_ranks[holder->active] = holder->rankNext;
    if (holder->rankNext != nullptr) holder->rankNext->rankPrev = holder->rankPrev;
    holder->rankPrev = holder->rankNext = nullptr;
    while (m_top > 0 && m_ranks[m_top] == nullptr) --m_top;
}

void FairShares::Rank(Holder* holder) {
    if (holder->active == 0) return;  // rank 0 is never looked at
    holder->rankNext = m_ranks[holder->active];
    if (holder->rankNext != nullptr) holder->rankNext->rankPrev = holder;
    holder->rankPrev = nullptr;
    m_ranks[holder->active] = holder;
    if (holder->active > m_top) m_top = holder->active;
}

void FairShares::Detach(Holder* holder, SharePlace* place, bool unwatch) {
    if (unwatch) Unwatch(place);
    if (place->prev != nullptr)
        place->prev->next = place->next;
    else
        holder->oldest = place->next;
    if (place->next != nullptr)
        place->next->prev = place->prev;
    else
        holder->newest = place->prev;
    place->prev = place->next = nullptr;
    if (holder->active != 0) Unrank(holder);
    --holder->active;
    Rank(holder);
    --m_active;
}

void FairShares::Yield(Holder* holder, SharePlace* place) {
    Detach(holder, place);
    place->yielding = true;
    ++m_yielded;
    if (place->socket >= 0)
        shutdown(place->socket, SHUT_RDWR);
    else if (place->giveWay != nullptr)
        place->giveWay(place);
    // Its session may wait elsewhere than on its client: on its server, a
    // lookup, a verdict.
    if (place->wake != nullptr) place->wake->Ask(m_reason);
}

void FairShares::SetWake(SharePlace* place, SessionWake* wake) {
    FMutexHold hold(m_lock);
    if (place->holder == nullptr) return;
    place->wake = wake;
    if (wake != nullptr && place->yielding) wake->Ask(m_reason);
}

void FairShares::SetReason(const char* reason) {
    FMutexHold hold(m_lock);
    m_reason = reason;
}

FairShares::Holder* FairShares::GiverFor(const u8* key, u32 has) {
    const bool classic = m_top >= has + 2;
    // No key proved an account: the biggest holder, in constant time.
    if (!AnyProvenLocked()) return classic ? m_ranks[m_top] : nullptr;
    // A proven newcomer takes the place of any unproven key, else of a
    // proven one at least two ahead of it; an unproven newcomer only that of
    // an unproven key at least two ahead: proven keys never give way to it.
    if (IsProvenLocked(key)) {
        if (Holder* unproven = BiggestUnproven(1)) return unproven;
        return classic ? m_ranks[m_top] : nullptr;
    }
    return BiggestUnproven(has + 2);
}

FairShares::Holder* FairShares::BiggestUnproven(u32 least) {
    // The biggest first and among equals the one longest at its count
    // (ranks are pushed at the front).
    for (u32 rank = m_top; rank >= least && rank != 0; --rank) {
        Holder* longest = nullptr;
        for (Holder* h = m_ranks[rank]; h != nullptr; h = h->rankNext)
            if (!IsProvenLocked(h->key)) longest = h;
        if (longest != nullptr) return longest;
    }
    return nullptr;
}

namespace {

void Remember(CMyHashTable& proven, const u8* key) {
    if (proven.Find(key) != nullptr) return;
    if (proven.GetCount() >= FairShares::kMaxProvenKeys) proven.RemoveAll();
    proven.Set(key, nullptr, 0);
}

// The proofs the pools that share them (SetSharedProofs) read: never freed,
// pools of static objects read them until the process ends.
struct SharedProofs {
    FMutex lock;
    CMyHashTable keys;
    SharedProofs() { keys.Init(64, 1, ~0ull, FairShares::kKeySize); }
};

SharedProofs& TheSharedProofs() {
    static SharedProofs* proofs = new SharedProofs;
    return *proofs;
}

}  // namespace

void FairShares::Prove(const u8* key) {
    FMutexHold hold(m_lock);
    Remember(m_proven, key);
    if (m_sharedProofs) ProveShared(key);
}

void FairShares::ProveShared(const u8* key) {
    SharedProofs& shared = TheSharedProofs();
    FMutexHold hold(shared.lock);
    Remember(shared.keys, key);
}

void FairShares::SetSharedProofs(bool shared) {
    FMutexHold hold(m_lock);
    m_sharedProofs = shared;
}

bool FairShares::IsProven(const u8* key) {
    FMutexHold hold(m_lock);
    return IsProvenLocked(key);
}

bool FairShares::IsProvenLocked(const u8* key) {
    if (m_proven.GetCount() != 0 && m_proven.Find(key) != nullptr) return true;
    if (!m_sharedProofs) return false;
    SharedProofs& shared = TheSharedProofs();
    FMutexHold hold(shared.lock);
    return shared.keys.Find(key) != nullptr;
}

bool FairShares::AnyProvenLocked() {
    if (m_proven.GetCount() != 0) return true;
    if (!m_sharedProofs) return false;
    SharedProofs& shared = TheSharedProofs();
    FMutexHold hold(shared.lock);
    return shared.keys.GetCount() != 0;
}

void FairShares::SetPressureDrop(u32 start, u32 ratePercent) {
    FMutexHold hold(m_lock);
    m_dropStart = start;
    m_dropRate = ratePercent > 100 ? 100 : ratePercent;
}

void FairShares::SetRandom(RandomSource source, void* context) {
    FMutexHold hold(m_lock);
    m_random = source;
    m_randomContext = context;
}

u64 FairShares::GetDropped() {
    FMutexHold hold(m_lock);
    return m_dropped;
}

u32 FairShares::NextRandom() {
    if (m_random != nullptr) return m_random(m_randomContext);
    m_randomState ^= m_randomState >> 12;
    m_randomState ^= m_randomState << 25;
    m_randomState ^= m_randomState >> 27;
    return static_cast<u32>((m_randomState * 0x2545f4914f6cdd1dull) >> 32);
}

bool FairShares::DropUnderPressure(const u8* key, u32 has) {
    const u32 capacity = m_capacity;
    const u32 active = m_active;
    if (m_dropStart == 0 || m_dropStart >= capacity || active < m_dropStart) return false;
    // A key holding at least two fewer than the biggest is no part of a
    // tie: at a full pool the biggest gives way to it.
    if (m_top >= has + 2) return false;
    if (IsProvenLocked(key)) return false;
    // In millionths: rate at start, all at the capacity.
    const u64 rate = static_cast<u64>(m_dropRate) * 10000;
    const u64 above = active >= capacity ? capacity - m_dropStart : active - m_dropStart;
    const u64 chance = rate + (1000000 - rate) * above / (capacity - m_dropStart);
    if (static_cast<u64>(NextRandom()) * 1000000 >> 32 >= chance) return false;
    ++m_dropped;
    return true;
}

FairShares::Taken FairShares::TakeReclaiming(const u8* key, SharePlace* place, i32 socket) {
    const Taken taken = Take(key, place, socket);
    // A drop is final: asking again would only draw once more.
    if (IsTaken(taken) || taken == Taken::kDropped || YieldClosed() == 0) return taken;
    return Take(key, place, socket);
}

void FairShares::Watch(SharePlace* place) {
    const i32 fd = place->socket;
    if (fd < 0) return;
    if (m_watchFd < 0) m_watchFd = epoll_create1(EPOLL_CLOEXEC);
    if (m_watchFd < 0) return;
    if (static_cast<u32>(fd) >= m_watchedSize) {
        const u32 size = static_cast<u32>(fd) < 64 ? 128 : static_cast<u32>(fd) * 2;
        Watched* grown = new (std::nothrow) Watched[size]();
        if (grown == nullptr) return;
        for (u32 i = 0; i < m_watchedSize; ++i) grown[i] = m_watched[i];
        delete[] m_watched;
        m_watched = grown;
        m_watchedSize = size;
    }
    const u32 registration = ++m_registrations;
    // Hang-ups and errors are reported whether asked for or not.
    epoll_event ev{};
    ev.events = EPOLLRDHUP;
    ev.data.u64 = static_cast<u64>(registration) << 32 | static_cast<u32>(fd);
    if (epoll_ctl(m_watchFd, EPOLL_CTL_ADD, fd, &ev) != 0 &&
        (errno != EEXIST || epoll_ctl(m_watchFd, EPOLL_CTL_MOD, fd, &ev) != 0))
        return;
    m_watched[fd] = {place, registration};
}

void FairShares::Unwatch(SharePlace* place) { UnwatchSocket(place, place->socket); }

void FairShares::UnwatchSocket(SharePlace* place, i32 fd) {
    if (!IsWatched(place, fd)) return;
    m_watched[fd].place = nullptr;
    epoll_ctl(m_watchFd, EPOLL_CTL_DEL, fd, nullptr);
}

bool FairShares::IsWatched(const SharePlace* place, i32 fd) const {
    return fd >= 0 && static_cast<u32>(fd) < m_watchedSize && m_watched[fd].place == place;
}

u32 FairShares::YieldClosed() {
    FMutexHold hold(m_lock);
    if (m_watchFd < 0) return 0;
    u32 yielded = 0;
    epoll_event events[64];
    // Reports that name no place (see m_watched) may stay: a bounded number
    // of rounds, the rest found at the next call.
    for (u32 round = 0; round < 16; ++round) {
        const int count = epoll_wait(m_watchFd, events, 64, 0);
        for (int i = 0; i < count; ++i) {
            const u32 fd = static_cast<u32>(events[i].data.u64);
            const u32 registration = static_cast<u32>(events[i].data.u64 >> 32);
            if (fd >= m_watchedSize || m_watched[fd].place == nullptr ||
                m_watched[fd].registration != registration) {
                // Not a place's any more: the kernel forgets it where it
                // still names this descriptor's socket.
                if (fd < m_watchedSize && m_watched[fd].place == nullptr)
                    epoll_ctl(m_watchFd, EPOLL_CTL_DEL, static_cast<i32>(fd), nullptr);
                continue;
            }
            // A hang-up alone is a socket not connected yet (an upstream
            // connect about to begin), not a peer that went away.
            if ((events[i].events & (EPOLLRDHUP | EPOLLERR)) == 0) continue;
            SharePlace* place = m_watched[fd].place;
            Yield(static_cast<Holder*>(place->holder), place);
            ++yielded;
        }
        if (count < 64) break;
    }
    return yielded;
}

FairShares::Taken FairShares::Take(const u8* key, SharePlace* place, i32 socket, bool newcomer) {
    FMutexHold hold(m_lock);
    return TakeLocked(key, place, socket, true, newcomer);
}

FairShares::Taken FairShares::TakeLocked(const u8* key, SharePlace* place, i32 socket, bool watch, bool newcomer) {
    if (place->holder != nullptr) return Taken::kTaken;
    CMyHashTable::Entry* entry = m_holders.Find(key);
    Holder* holder = entry != nullptr ? static_cast<Holder*>(entry->value) : nullptr;
    const u32 has = holder != nullptr ? holder->active : 0;
    if (has >= m_perKey) return Taken::kKeyFull;
    // Below the capacity only: a full pool has its own rule (the biggest
    // gives way, or the newcomer is refused).
    if (newcomer && m_active < m_capacity && DropUnderPressure(key, has)) return Taken::kDropped;
    Taken taken = Taken::kTaken;
    Holder* giver = nullptr;
    if (m_active >= m_capacity) {
        // Only a holder with at least two more than the newcomer would have
        // gives way, or for a proven key an unproven one it ties with.
        giver = GiverFor(key, has);
        if (giver == nullptr) return Taken::kPoolFull;
        taken = Taken::kTakenFromBiggest;
    }
    if (holder == nullptr) {
        holder = new (std::nothrow) Holder;
        if (holder == nullptr) return Taken::kPoolFull;
        memcpy(holder->key, key, kKeySize);
        if (m_holders.Set(key, holder, 0) == nullptr) {
            delete holder;
            return Taken::kPoolFull;
        }
    }
    if (giver != nullptr) Yield(giver, giver->oldest);
    place->holder = holder;
    place->socket = socket;
    place->yielding = false;
    place->wake = nullptr;
    place->pool = this;
    place->next = nullptr;
    place->prev = holder->newest;
    if (holder->newest != nullptr)
        holder->newest->next = place;
    else
        holder->oldest = place;
    holder->newest = place;
    if (holder->active != 0) Unrank(holder);
    ++holder->active;
    ++holder->total;
    Rank(holder);
    ++m_active;
    ++m_total;
    if (watch) Watch(place);
    return taken;
}

void FairShares::Give(SharePlace* place) {
    FMutexHold hold(m_lock);
    GiveLocked(place, true);
}

FairShares::Taken FairShares::Retake(const u8* key, SharePlace* place, i32 socket) {
    FMutexHold hold(m_lock);
    // The kernel keeps watching the socket for the place: two system calls
    // per reused connection fewer than a Give and a Take.
    const bool keep = place->holder != nullptr && !place->yielding && place->socket == socket &&
                      IsWatched(place, socket);
    GiveLocked(place, !keep);
    const Taken taken = TakeLocked(key, place, socket, !keep);
    if (keep && !IsTaken(taken)) UnwatchSocket(place, socket);
    return taken;
}

void FairShares::GiveLocked(SharePlace* place, bool unwatch) {
    Holder* holder = static_cast<Holder*>(place->holder);
    if (holder == nullptr) return;
    if (!place->yielding) Detach(holder, place, unwatch);
    place->holder = nullptr;
    place->yielding = false;
    place->socket = -1;
    place->wake = nullptr;
    place->pool = nullptr;
    --m_total;
    if (--holder->total == 0) {
        m_holders.Remove(holder->key, nullptr);
        delete holder;
    }
}

void FairShares::Rebind(SharePlace* place, i32 socket) {
    FMutexHold hold(m_lock);
    if (place->holder == nullptr) return;
    const bool watched = !place->yielding;
    if (watched) Unwatch(place);
    place->socket = socket;
    if (watched)
        Watch(place);
    else if (socket >= 0)
        // Asked to give way before it named this socket: it ends now.
        shutdown(socket, SHUT_RDWR);
}

u32 FairShares::Count() {
    FMutexHold hold(m_lock);
    return m_total;
}

u32 FairShares::CountOf(const u8* key) {
    FMutexHold hold(m_lock);
    CMyHashTable::Entry* entry = m_holders.Find(key);
    return entry != nullptr ? static_cast<Holder*>(entry->value)->total : 0;
}

u64 FairShares::GetYielded() {
    FMutexHold hold(m_lock);
    return m_yielded;
}

void FairShares::KeyOfIPv4(u32 address, u8* key) {
    memset(key, 0, kKeySize);
    memcpy(key, &address, sizeof address);
    key[15] = 4;
}

void FairShares::KeyOfAddress(const FSockAddr& address, u8* key) {
    memset(key, 0, kKeySize);
    if (address.IsIPv4()) {
        KeyOfIPv4(address.GetIPv4(), key);
    } else if (address.IsIPv6()) {
        const in6_addr& a = address.GetV6()->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            u32 v4;
            memcpy(&v4, a.s6_addr + 12, sizeof v4);
            KeyOfIPv4(ntohl(v4), key);
            return;
        }
        // One host has a whole /64 to pick addresses from.
        memcpy(key, &a, 8);
        key[15] = 6;
    }
}

void FairShares::KeyOfUser(u32 uid, u8* key) {
    memset(key, 0, kKeySize);
    memcpy(key, &uid, sizeof uid);
    key[15] = 'U';
}
