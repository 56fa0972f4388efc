/*
 * Decides whether a new connection gets a handshake place, a waiting place or nothing, and follows
 * it until it ends. Admit turns the peer into a 16-byte key, takes shares from the pools and
 * counts the connection in the key's Entry; Readmit, HandshakeDone and Ended find that Entry again
 * through the key kept in the WebApiPlace. The place's stage names the Entry counter that holds
 * the connection, so both change together under m_lock. An admitted connection stays counted until
 * Ended, or until HandshakeDone turns it away. Logins use a pool of their own beside these stages.
 */
#include "webapi/server/ApiConnectionLimits.h"

#include <netinet/in.h>
#include <string.h>

#include "core/winport/ThreadClock.h"
#include "net/socket/FNetwork.h"
#include "net/socket/FSockAddr.h"
#include "net/socket/LocalPeerProof.h"
#include "service/log/FZvLogD.h"
#include "streams/ffile/FMutexHold.h"

namespace {

// A peer counts as local when it has a loopback address or the same host address as the
// connection's own end. The second test catches a local program that connects to the machine's
// network address instead of loopback.
bool IsThisHost(const FNetwork& client) {
    const FSockAddr& peer = client.GetPeer();
    // The first octet is in the top byte: 0x7F000001 >> 24 is 127, so the whole loopback network
    // matches.
    if (peer.IsIPv4()) return (peer.GetIPv4() >> 24) == 127 || peer.SameHost(client.GetLocal());
    if (peer.IsIPv6()) {
        const in6_addr& a = peer.GetV6()->sin6_addr;
        // A mapped address keeps its IPv4 part in bytes 12 to 15, so byte 12 is the first octet.
        // It needs its own branch because IN6_IS_ADDR_LOOPBACK matches only ::1.
        if (IN6_IS_ADDR_V4MAPPED(&a)) return a.s6_addr[12] == 127 || peer.SameHost(client.GetLocal());
        return IN6_IS_ADDR_LOOPBACK(&a) || peer.SameHost(client.GetLocal());
    }
    return false;
}

} // namespace

ApiConnectionLimits::ApiConnectionLimits() {
    // Entry has no initialisers of its own, and InUse reads an entry with three zero counters as
    // free.
    memset(m_entries, 0, sizeof(m_entries));
    // Told to a session whose place gives way (its log line says why).
    m_remoteConnections.SetReason("the web API's limit of connections");
    for (FairShares& shares : m_handshakeShares) shares.SetReason("the web API's limit of TLS handshakes");
    for (FairShares& shares : m_waitingShares) shares.SetReason("the web API's limit of waiting connections");
    for (FairShares* pool : {&m_remoteConnections, &m_handshakeShares[0], &m_handshakeShares[1], &m_waitingShares[0],
                             &m_waitingShares[1], &m_logins})
        pool->SetPressureDrop(pool->GetCapacity() / 2, kDropRatePercent);
}

void ApiConnectionLimits::SetRandom(FairShares::RandomSource source, void* context) {
    for (FairShares* pool : {&m_remoteConnections, &m_handshakeShares[0], &m_handshakeShares[1], &m_waitingShares[0],
                             &m_waitingShares[1], &m_logins})
        pool->SetRandom(source, context);
}

void ApiConnectionLimits::ShareProofs() {
    for (FairShares* pool : {&m_remoteConnections, &m_handshakeShares[0], &m_handshakeShares[1], &m_waitingShares[0],
                             &m_waitingShares[1], &m_logins})
        pool->SetSharedProofs(true);
}

ApiConnectionLimits& TheApiConnectionLimits() {
    // Made on the first call, which C++ guards against a race of threads, and never deleted, so no
    // destructor runs at exit while another thread may still use it. The proofs are shared before
    // any caller sees the object.
    static ApiConnectionLimits* limits = [] {
        ApiConnectionLimits* made = new ApiConnectionLimits;
        made->ShareProofs();
        return made;
    }();
    return *limits;
}

// Byte 15 gives the kind of key, so a uid and an IPv4 address with the same four bytes stay
// different keys. All 16 bytes are compared, which is why the unused ones must be zero.
void ApiConnectionLimits::MakeKey(const FSockAddr& client, const LocalPeerOwner* localOwner, u8* key) {
    memset(key, 0, 16);
    if (localOwner != nullptr) {
        // A user on this host, or all the local peers that proved nothing.
        if (localOwner->found) {
            memcpy(key, &localOwner->uid, sizeof localOwner->uid);
            // Tells root from a peer that proved nothing: uid 0 leaves the first four bytes zero
            // in both cases, and only this byte differs.
            key[14] = 1;
        }
        key[15] = 'L';
    } else if (client.IsIPv6()) {
        // One host has a whole /64 to pick addresses from.
        memcpy(key, &client.GetV6()->sin6_addr, 8);
        key[15] = 6;
    } else if (client.IsIPv4()) {
        const u32 address = client.GetIPv4();
        memcpy(key, &address, sizeof address);
        key[15] = 4;
    }
}

ApiConnectionLimits::Entry* ApiConnectionLimits::Find(const u8* key) {
    for (Entry& e : m_entries)
        if (e.InUse() && memcmp(e.key, key, sizeof e.key) == 0) return &e;
    return nullptr;
}

// Call under m_lock. A new entry is not reserved yet: it stays free by InUse until the caller
// raises one of its counters, which must happen before the lock is released.
ApiConnectionLimits::Entry* ApiConnectionLimits::FindOrAdd(const u8* key) {
    if (Entry* e = Find(key)) return e;
    // A free entry exists while fewer than kMaxConnections are counted.
    for (Entry& e : m_entries) {
        if (e.InUse()) continue;
        memcpy(e.key, key, sizeof e.key);
        return &e;
    }
    return nullptr;
}

namespace {

// Sets the flag on a drop but does not clear it, so several attempts can share one flag that
// starts as false.
bool TakenOrDropped(FairShares::Taken taken, bool* dropped) {
    if (taken == FairShares::Taken::kDropped && dropped != nullptr) *dropped = true;
    return FairShares::IsTaken(taken);
}

} // namespace

bool ApiConnectionLimits::TakeHandshake(WebApiPlace* place, bool local, bool* dropped, bool newcomer) {
    // The bool picks the pool: false is index 0, other hosts, and true is index 1, this host.
    return TakenOrDropped(
        m_handshakeShares[local].Take(place->key, &place->handshake, place->descriptor, newcomer), dropped);
}

bool ApiConnectionLimits::TakeWaiting(WebApiPlace* place, bool local, bool* dropped) {
    return TakenOrDropped(m_waitingShares[local].Take(place->key, &place->waiting, place->descriptor), dropped);
}

// Offers all three places back whichever of them were taken, so callers need not keep track. A
// local client, for instance, has taken none from m_remoteConnections.
void ApiConnectionLimits::GiveShares(WebApiPlace* place) {
    const bool local = IsLocalKey(place->key);
    m_handshakeShares[local].Give(&place->handshake);
    m_waitingShares[local].Give(&place->waiting);
    m_remoteConnections.Give(&place->connection);
}

Admission ApiConnectionLimits::Admit(const FNetwork& client, WebApiPlace* place) {
    // A waiting place keeps the key its socket proved when it came.
    if (place->stage == WebApiPlace::kWaiting) return Readmit(place);
    if (!IsThisHost(client)) return Admit(client.GetPeer(), nullptr, place, client.GetDescriptor());
    // The kernel's word, read while the peer's socket is established.
    LocalPeerOwner owner = ProveLocalPeer(client.GetDescriptor());
    // A socket of this very process is the service acting for someone
    // else (a proxy's upstream or data connection aimed here by a client
    // or a server): it proves no user, least of all the service's own.
    if (IsOwnProcessSocket(owner)) owner = LocalPeerOwner{};
    return Admit(client.GetPeer(), &owner, place, client.GetDescriptor());
}

// Takes the shares first and counts only when all of them were granted. On a refusal the shares
// taken so far go back, no counter changes and the stage stays as it was, so a fresh place remains
// kNone and Ended ignores it.
Admission ApiConnectionLimits::Admit(const FSockAddr& client, const LocalPeerOwner* localOwner, WebApiPlace* place,
                                     i32 descriptor) {
    MakeKey(client, localOwner, place->key);
    place->descriptor = descriptor;
    const bool local = localOwner != nullptr;
    // The kernel proved this host's root or the service's user: an
    // administrator, never dropped under pressure.
    if (local && IsServiceUser(*localOwner)) ProveKey(place->key);
    const char* refusal = nullptr;
    bool dropped = false;
    Admission decided = Admission::kRefuse;
    {
        FMutexHold lock(m_lock);
        // An Entry in use stands for at least one counted connection, so below this limit
        // FindOrAdd still has a free entry for a new key.
        if (m_total >= kMaxEntries) {
            refusal = "too many connections";
        } else if (!local) {
            const FairShares::Taken taken = m_remoteConnections.Take(place->key, &place->connection, descriptor);
            if (taken == FairShares::Taken::kKeyFull)
                refusal = "too many connections from this client";
            else if (!TakenOrDropped(taken, &dropped))
                refusal = "too many connections from other hosts";
        }
        // Three attempts in order: a handshake place if none of the key's connections wait, then a
        // waiting place, then a handshake place after all. With no other local client and no
        // handshake finishing, one local user's first 8 connections are served, the next 16 wait
        // and the 25th is refused.
        if (refusal == nullptr) {
            // The key's waiting connections go first.
            if (m_waitingShares[local].CountOf(place->key) == 0 && TakeHandshake(place, local, &dropped))
                decided = Admission::kServe;
            else if (TakeWaiting(place, local, &dropped))
                decided = Admission::kWait;
            else if (TakeHandshake(place, local, &dropped))
                decided = Admission::kServe;
            else
                refusal = "too many unfinished TLS handshakes";
        }
        Entry* entry = refusal == nullptr ? FindOrAdd(place->key) : nullptr;
        if (refusal == nullptr && entry == nullptr) refusal = "too many connections";
        if (refusal == nullptr) {
            ++m_total;
            if (!local) ++m_remote;
            if (decided == Admission::kServe) {
                ++entry->handshakes;
                ++(local ? m_localHandshakes : m_remoteHandshakes);
                place->stage = WebApiPlace::kHandshake;
            } else {
                ++entry->waiting;
                ++(local ? m_localWaiting : m_remoteWaiting);
                place->stage = WebApiPlace::kWaiting;
            }
        } else {
            // A remote client may already hold its connection place when both the handshake and
            // the waiting pool turned it down; without this the place would stay taken.
            GiveShares(place);
        }
    }
    // Logged after the lock is released, so that writing the line does not hold up other threads.
    if (refusal != nullptr) Refused(client, refusal, dropped);
    return decided;
}

Admission ApiConnectionLimits::Readmit(WebApiPlace* place) {
    if (place->stage != WebApiPlace::kWaiting) return Admission::kRefuse;
    const bool local = IsLocalKey(place->key);
    FMutexHold lock(m_lock);
    Entry* entry = Find(place->key);
    if (entry == nullptr) return Admission::kRefuse;
    // Asked as no newcomer, so pressure does not drop it. On failure nothing has changed yet, and
    // the connection keeps its waiting place for the next try.
    if (!TakeHandshake(place, local, nullptr, false)) return Admission::kWait;
    // Given back only now that the handshake place is held. m_total and m_remote stay as they are,
    // since Admit has already counted this connection.
    m_waitingShares[local].Give(&place->waiting);
    --entry->waiting;
    --(local ? m_localWaiting : m_remoteWaiting);
    ++entry->handshakes;
    ++(local ? m_localHandshakes : m_remoteHandshakes);
    place->stage = WebApiPlace::kHandshake;
    return Admission::kServe;
}

// A connection that gave way still counts here until Ended is called for it, because only Readmit
// and Ended lower these counters.
bool ApiConnectionLimits::HasWaiting() {
    FMutexHold lock(m_lock);
    return m_localWaiting + m_remoteWaiting != 0;
}

bool ApiConnectionLimits::HandshakeDone(WebApiPlace* place) {
    // A repeated call for an established place returns true without counting it twice; a waiting
    // or unused place gets false.
    if (place->stage != WebApiPlace::kHandshake) return place->stage == WebApiPlace::kEstablished;
    bool room = false;
    {
        FMutexHold lock(m_lock);
        Entry* entry = Find(place->key);
        if (entry == nullptr) return false;
        const bool local = IsLocalKey(place->key);
        // The handshake place goes back whether or not there is room. A remote client keeps its
        // place in m_remoteConnections, which it holds until the connection ends.
        m_handshakeShares[local].Give(&place->handshake);
        --entry->handshakes;
        --(local ? m_localHandshakes : m_remoteHandshakes);
        // With 31 finished connections this one becomes the 32nd; with 32 it is turned away.
        room = entry->established < kMaxPerKey;
        if (room) {
            ++entry->established;
            place->stage = WebApiPlace::kEstablished;
        } else {
            GiveShares(place);
            --m_total;
            if (!local) --m_remote;
            // All counts are settled here, so a later Ended for this place does nothing.
            place->stage = WebApiPlace::kNone;
        }
    }
    if (!room) {
        FSockAddr none;
        Refused(none, "too many connections from this client");
    }
    return room;
}

void ApiConnectionLimits::Ended(WebApiPlace* place) {
    if (place->stage == WebApiPlace::kNone) return;
    // Kept in a variable because the stage is already kNone when the log line is chosen below.
    const bool waited = place->stage == WebApiPlace::kWaiting;
    // Given way: shut down to make room for another client.
    const bool pushedOut = place->waiting.yielding;
    {
        FMutexHold lock(m_lock);
        Entry* entry = Find(place->key);
        if (entry == nullptr) return;
        const bool local = IsLocalKey(place->key);
        GiveShares(place);
        if (place->stage == WebApiPlace::kHandshake) {
            --entry->handshakes;
            --(local ? m_localHandshakes : m_remoteHandshakes);
        } else if (waited) {
            --entry->waiting;
            --(local ? m_localWaiting : m_remoteWaiting);
        } else {
            // Only kEstablished is left here: kNone returned at the top, and the other two stages
            // have their own branches.
            --entry->established;
        }
        --m_total;
        if (!local) --m_remote;
        place->stage = WebApiPlace::kNone;
    }
    // A connection ends while it waits only when its wait is over, or when
    // it gave way.
    if (waited) {
        FSockAddr none;
        Refused(none, pushedOut ? "a waiting connection gave way to another client's"
                                : "no TLS handshake place came free in time");
    }
}

bool ApiConnectionLimits::BeginLogin(const WebApiPlace& place, SharePlace* login) {
    // Root and the service's user take no place in m_logins, so logins of others cannot use up
    // theirs; login is left untouched.
    if (IsServiceUserPlace(place)) return true;
    bool dropped = false;
    if (TakenOrDropped(m_logins.Take(place.key, login), &dropped)) return true;
    FSockAddr none;
    Refused(none, "too many logins in progress", dropped);
    return false;
}

void ApiConnectionLimits::EndLogin(SharePlace* login) { m_logins.Give(login); }

void ApiConnectionLimits::Prove(const WebApiPlace& place) { ProveKey(place.key); }

void ApiConnectionLimits::ProveKey(const u8* key) {
    m_remoteConnections.Prove(key);
    for (FairShares& pool : m_handshakeShares) pool.Prove(key);
    for (FairShares& pool : m_waitingShares) pool.Prove(key);
    m_logins.Prove(key);
    // The service's other pools know a local user by the key of its uid.
    if (IsLocalKey(key) && key[14] == 1) {
        u32 uid;
        memcpy(&uid, key, sizeof uid);
        u8 user[FairShares::kKeySize];
        FairShares::KeyOfUser(uid, user);
        FairShares::ProveShared(user);
    }
}

void ApiConnectionLimits::Refused(const FSockAddr& client, const char* reason, bool dropped) {
    u32 unlogged = 0;
    // The throttle is asked before the address is formatted, so a suppressed refusal costs little
    // during a flood. The number it returns goes into the next line that is printed.
    if (!m_refusals.Pass(static_cast<u32>(time32(nullptr)), &unlogged)) return;
    FString_G peer = client.ToString();
    g_zvlogGlobal.Print(LOGT_WARN, "Web API: %s%s (%s), connection closed; %u more refusal(s) not logged before",
                        reason, dropped ? ", a newcomer dropped at random under load" : "", peer.CStr(), unlogged);
}

namespace {

// What a local key says its client proved (nothing for another host's).
LocalPeerOwner OwnerOfKey(const u8* key) {
    LocalPeerOwner owner;
    // Reverses MakeKey for a local key. An unproven key gives uid 0, the same as root, so the uid
    // means nothing unless found is true.
    owner.found = key[14] == 1;
    memcpy(&owner.uid, key, sizeof owner.uid);
    return owner;
}

} // namespace

bool ApiConnectionLimits::IsServiceUserPlace(const WebApiPlace& place) {
    // The stage is checked because a refused or ended place still has its old key bytes, which
    // must not count as proof any more.
    return place.stage != WebApiPlace::kNone && IsLocalKey(place.key) && IsServiceUser(OwnerOfKey(place.key));
}

void ApiConnectionLimits::PeerProofWords(const WebApiPlace& place, FString& out) {
    // Cleared first, because several paths below return or fall through without writing, and an
    // old text in out would pass for this client's proof.
    out.Empty();
    if (place.stage == WebApiPlace::kNone || !IsLocalKey(place.key)) return;
    const LocalPeerOwner owner = OwnerOfKey(place.key);
    if (!owner.found)
        out.AssignCStr("unproven");
    else if (!IsServiceUser(owner))
        out.Format("uid %u", static_cast<unsigned>(owner.uid));
}

// The total covers every stage on both sides, including connections that gave way but have not
// ended. It is a snapshot and may be outdated once the lock is released.
u32 ApiConnectionLimits::Count() {
    FMutexHold lock(m_lock);
    return m_total;
}

u32 ApiConnectionLimits::CountHandshakes() {
    FMutexHold lock(m_lock);
    return m_localHandshakes + m_remoteHandshakes;
}

u32 ApiConnectionLimits::CountWaiting() {
    FMutexHold lock(m_lock);
    return m_localWaiting + m_remoteWaiting;
}
