#include "net/client/ClientSocketShare.h"

#include "core/sync/FMutex.h"
#include "streams/ffile/FMutexHold.h"

namespace {

thread_local ClientSocketShare* t_share = nullptr;

// The reclaimer and its context, under ReclaimLock() (taken only when a
// pool is full). The lock is made at its first use and never freed: pools
// of clients may be made and deleted during static construction and
// destruction.
FMutex& ReclaimLock() {
    static FMutex* lock = new FMutex;
    return *lock;
}
ClientSocketShare::IdleReclaimer g_reclaim = nullptr;
void* g_reclaimContext = nullptr;

// Closings tried per call: each gives one place back, and a newcomer needs
// one; a few more cover kept connections charged to no client.
constexpr u32 kReclaimRounds = 4;

}  // namespace

ClientSocketShare::~ClientSocketShare() {
    if (t_share == this) t_share = nullptr;
}

ClientSocketShare* ClientSocketShare::Current() { return t_share; }

ClientSocketShare* ClientSocketShare::Install(ClientSocketShare* share) {
    ClientSocketShare* before = t_share;
    t_share = share;
    return before;
}

void ClientSocketShare::SetIdleReclaimer(IdleReclaimer reclaim, void* context) {
    FMutexHold hold(ReclaimLock());
    if (reclaim == nullptr && context != g_reclaimContext) return;
    g_reclaim = reclaim;
    g_reclaimContext = context;
}

void ClientSocketShare::MakeRoom(FairShares* pool) {
    if (!pool->Full()) return;
    FMutexHold hold(ReclaimLock());
    for (u32 round = 0; round < kReclaimRounds && g_reclaim != nullptr && pool->Full(); ++round)
        if (g_reclaim(g_reclaimContext, 1) == 0) break;
}

bool ClientSocketShare::TakeForSocket(SharePlace* place) {
    ClientSocketShare* share = t_share;
    if (share == nullptr || share->pool == nullptr) return true;
    MakeRoom(share->pool);
    return FairShares::IsTaken(share->pool->TakeReclaiming(share->key, place, -1));
}

bool ClientSocketShare::MoveToCurrentShare(SharePlace* place, i32 socket) {
    ClientSocketShare* share = t_share;
    if (share == nullptr || share->pool == nullptr || place->pool != share->pool) return false;
    return FairShares::IsTaken(share->pool->Retake(share->key, place, socket));
}
