// Configuration hand-off to the other cluster members.

#include "remotemgr/cluster/ClusterHandOff.h"

#include <string.h>

#include "core/containers/CMyStringListT.h"
#include "core/strings/FString.h"
#include "core/sync/FEvent.h"
#include "core/sync/FMutex.h"
#include "core/winport/ThreadClock.h"
#include "core/winport/Threads.h"
#include "remotemgr/RemoteManagerClient.h"
#include "remotemgr/cluster/ClusterAuth.h"
#include "remotemgr/cluster/ClusterSettings.h"
#include "remotemgr/commands/ClusterConfigHandOff.h"
#include "service/alerts/CAlert.h"
#include "service/log/FZvLogD.h"

namespace {

constexpr u64 kMemberThreadStack = 0x80000;
constexpr u32 kMemberLockSlots = 64;

enum MemberResult : u32 { kPending, kTaken, kFailed };

// One member's lock: hand-offs to it run one after the other. Slots are
// made on first use and live with the process (members are few).
struct MemberLock {
    char address[64] = {};
    FMutex lock;
};

FMutex& MemberLockTableLock() {
    static FMutex* lock = new FMutex;
    return *lock;
}

// The lock of address; null when every slot is taken by other addresses
// (the hand-off then goes without one).
MemberLock* LockOfMember(const char* address) {
    static MemberLock* slots[kMemberLockSlots] = {};
    MemberLockTableLock().Lock();
    MemberLock* found = nullptr;
    for (u32 i = 0; i < kMemberLockSlots && found == nullptr; ++i) {
        if (slots[i] == nullptr) {
            slots[i] = new MemberLock;
            strncpy(slots[i]->address, address, sizeof(slots[i]->address) - 1);
            found = slots[i];
        } else if (strcmp(slots[i]->address, address) == 0) {
            found = slots[i];
        }
    }
    MemberLockTableLock().Unlock();
    return found;
}

// One member of a hand-off and what became of it.
struct MemberRecord {
    FString_G address;
    u32 result = kPending;
    MemberRecord* next = nullptr;
};

// One hand-off: shared by the writing session and the member threads; the
// last of them to leave deletes it with its member records.
struct HandOff {
    FMutex lock;
    FEvent reported{0};
    FString_G secret;
    MemberRecord* members = nullptr;
    u32 references = 1;  // the session's
    u32 pending = 0;
    bool answered = false;  // later failures are reported by alert only

    ~HandOff() {
        while (members != nullptr) {
            MemberRecord* next = members->next;
            delete members;
            members = next;
        }
    }
};

// What a member thread gets.
struct MemberJob {
    HandOff* handOff;
    MemberRecord* member;
};

void Release(HandOff* handOff) {
    handOff->lock.Lock();
    const bool last = --handOff->references == 0;
    handOff->lock.Unlock();
    if (last) delete handOff;
}

void SendFailureAlert(const char* address) {
    CAlert alert("update");
    alert.Line("Cluster member %s did not take the new configuration", address);
    alert.Line("The configuration is active on this host; the member runs its previous one.");
    alert.Send(0);
}

bool SendToMember(const char* address, const FString& secret) {
    MemberLock* memberLock = LockOfMember(address);
    if (memberLock != nullptr) memberLock->lock.Lock();
    bool ok = false;
    {
        RemoteManagerClient client(address);
        if (ClusterAuthenticate(client, address, secret, "ClusterUpdateConfig")) ok = client.ClusterUpdateConfig();
    }
    if (memberLock != nullptr) memberLock->lock.Unlock();
    return ok;
}

void* ClusterUpdateConfigThread(void* argument) {
    MemberJob* job = static_cast<MemberJob*>(argument);
    HandOff* handOff = job->handOff;
    MemberRecord* member = job->member;
    delete job;
    const char* address = member->address.CStr();
    const bool ok = SendToMember(address, handOff->secret);
    if (ok)
        g_zvlogGlobal.Print(LOGT_INFO, "Remote-Manager: ClusterUpdateConfig %s: Config-Update successful", address);
    else
        g_zvlogGlobal.Print(LOGT_WARN, "Remote-Manager: ClusterUpdateConfig %s: Config-Update failed", address);
    handOff->lock.Lock();
    member->result = ok ? kTaken : kFailed;
    // A failure after the answer is told by alert; the session alerts the
    // failures it names itself.
    const bool alertNow = !ok && handOff->answered;
    --handOff->pending;
    handOff->lock.Unlock();
    handOff->reported.Set();
    if (alertNow) SendFailureAlert(address);
    Release(handOff);
    return nullptr;
}

// Starts the thread of member; false when it could not be started.
bool StartMember(HandOff* handOff, MemberRecord* member) {
    handOff->lock.Lock();
    ++handOff->pending;
    ++handOff->references;
    handOff->lock.Unlock();
    MemberJob* job = new MemberJob{handOff, member};
    if (CreateThread(ClusterUpdateConfigThread, job, kMemberThreadStack) != 0) return true;
    delete job;
    handOff->lock.Lock();
    --handOff->pending;
    --handOff->references;
    member->result = kFailed;
    handOff->lock.Unlock();
    return false;
}

// Waits until every member reported or ms passed.
void WaitForMembers(HandOff* handOff, u32 ms) {
    const u64 deadline = GetTickCount64() + ms;
    for (;;) {
        handOff->lock.Lock();
        const u32 pending = handOff->pending;
        handOff->lock.Unlock();
        const u64 now = GetTickCount64();
        if (pending == 0 || now >= deadline) return;
        handOff->reported.Wait(static_cast<u32>(deadline - now));
    }
}

}  // namespace

bool ClusterDistributeConfig(RemoteManagerBase::tResponse& response) {
    CMyStringListT members;
    GetClusterMembers(members);
    if (members.head == nullptr) return true;
    g_zvlogGlobal.Print(LOGT_INFO, "VX-control: Sending configuration file to other cluster-members...");

    HandOff* handOff = new HandOff;
    ReadClusterSecret(handOff->secret);
    MemberRecord** tail = &handOff->members;
    for (const CMyStringListT::Node* node = members.head; node != nullptr; node = node->next) {
        if (IsOwnAddress(node->Text())) continue;
        MemberRecord* member = new MemberRecord;
        member->address.SetCStr(node->Text());
        *tail = member;
        tail = &member->next;
    }
    bool allStarted = true;
    for (MemberRecord* member = handOff->members; member != nullptr && allStarted; member = member->next)
        allStarted = StartMember(handOff, member);

    // Refused and unreachable members answer at once; a frozen one is named
    // as not answering yet and reported by alert when its time-out ends.
    WaitForMembers(handOff, kHandOffAnswerWaitMs);

    FString_G missing;
    CMyStringListT failed;
    handOff->lock.Lock();
    handOff->answered = true;
    for (MemberRecord* member = handOff->members; member != nullptr; member = member->next) {
        if (member->result == kTaken) continue;
        missing.AppendFormat("%s%s (%s)", missing.Length() == 0 ? "" : ", ", member->address.CStr(),
                             member->result == kFailed ? "failed" : "no answer yet");
        if (member->result == kFailed) failed.AddTail(member->address.CStr());
    }
    handOff->lock.Unlock();
    Release(handOff);

    for (const CMyStringListT::Node* node = failed.head; node != nullptr; node = node->next)
        SendFailureAlert(node->Text());
    if (missing.Length() != 0) {
        if (response.text.Length() != 0) response.text.AppendCString("; ");
        response.text.AppendFormat("%s%s", kClusterNote, missing.CStr());
    }
    return allStarted;
}

namespace {
// WRITE CONFIG hands a file written by a logged-in administrator on through
// this pointer.
struct HandOffBinding {
    HandOffBinding() {
        g_clusterConfigHandOff = [](RemoteManager&, RemoteManagerBase::tResponse& response) {
            return ClusterDistributeConfig(response);
        };
    }
} g_handOffBinding;
}  // namespace
