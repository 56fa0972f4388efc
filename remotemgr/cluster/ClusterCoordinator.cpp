// Soft shutdown and run-state answers.

#include "remotemgr/cluster/ClusterCoordinator.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "core/sync/FEvent.h"
#include "core/sync/FMutex.h"
#include "core/winport/Threads.h"
#include "remotemgr/RemoteManagerClient.h"
#include "remotemgr/cluster/ClusterAuth.h"
#include "remotemgr/cluster/ClusterSettings.h"
#include "service/log/FZvLogD.h"
#include "service/main/Main.h"

namespace {

constexpr u64 kMemberThreadStack = 0x80000;
constexpr u32 kDefaultWaitSeconds = 180;
constexpr u32 kSliceSeconds = 30;

// The process-wide state of the member threads of one request.
struct ClusterState {
    FMutex lock;
    FEvent reported{0};
    u32 pending = 0;
    u32 up = 0;
};

ClusterState& State() {
    static ClusterState* state = new ClusterState;
    return *state;
}

// What a member thread gets: its member's address and the secret.
struct MemberJob {
    FString_G address;
    FString_G secret;
};

void Report(bool wasUp) {
    ClusterState& state = State();
    if (wasUp) __atomic_add_fetch(&state.up, 1, __ATOMIC_SEQ_CST);
    __atomic_sub_fetch(&state.pending, 1, __ATOMIC_SEQ_CST);
    state.reported.Set();
}

void* ClusterRunStateThread(void* argument) {
    MemberJob* job = static_cast<MemberJob*>(argument);
    bool running = false;
    {
        RemoteManagerClient client(job->address.CStr());
        if (ClusterAuthenticate(client, job->address.CStr(), job->secret, "ClusterRunState"))
            running = client.ClusterRunState();
    }
    delete job;
    Report(running);
    return nullptr;
}

void WaitForMembers() {
    ClusterState& state = State();
    while (__atomic_load_n(&state.pending, __ATOMIC_SEQ_CST) != 0) state.reported.Wait(1000);
}

// Starts one thread of body per other member; the number started goes to
// *started, and whether the list names this host to *ownListed. False
// when a thread could not be started; the threads already started have
// then reported.
bool StartMemberThreads(ThreadStartRoutine body, u32* started, bool* ownListed) {
    ClusterState& state = State();
    *started = 0;
    *ownListed = false;
    CMyStringListT members;
    GetClusterMembers(members);
    FString_G secret;
    ReadClusterSecret(secret);
    for (const CMyStringListT::Node* node = members.head; node != nullptr; node = node->next) {
        if (IsOwnAddress(node->Text())) {
            *ownListed = true;
            continue;
        }
        MemberJob* job = new MemberJob;
        job->address.SetCStr(node->Text());
        job->secret.AssignFString(secret);
        __atomic_add_fetch(&state.pending, 1, __ATOMIC_SEQ_CST);
        if (CreateThread(body, job, kMemberThreadStack) == 0) {
            __atomic_sub_fetch(&state.pending, 1, __ATOMIC_SEQ_CST);
            delete job;
            WaitForMembers();
            return false;
        }
        ++*started;
    }
    return true;
}

// The first argument as seconds: missing or above 179 gives 180. False for
// a word that is no decimal number.
bool ParseSeconds(RemoteManagerBase::tRequest& request, u32* seconds) {
    *seconds = kDefaultWaitSeconds;
    if (request.head == nullptr) return true;
    const char* text = request.head->Text();
    char* end = nullptr;
    errno = 0;
    const long long value = strtoll(text, &end, 10);
    if (end == text || *end != 0) return false;
    if (errno == 0 && value >= 0 && value < static_cast<long long>(kDefaultWaitSeconds))
        *seconds = static_cast<u32>(value);
    return true;
}

bool SendNow(RemoteManager& s, u32 status, const char* text) {
    char buffer[RemoteManagerBase::kLineBufferSize];
    RemoteManagerBase::tResponse line;
    line.Set(status, text);
    return line.Send(&s.GetConnection(), buffer);
}

bool SoftShutdown(RemoteManager& s, RemoteManagerBase::tRequest& request, RemoteManagerBase::tResponse& response) {
    u32 seconds = 0;
    if (!ParseSeconds(request, &seconds)) {
        response.Set(501, RemoteManager::kSyntaxError);
        return true;
    }
    ClusterState& state = State();
    state.lock.Lock();
    g_zvlogGlobal.Print(LOGT_INFO, "VX-control: Soft-Shutdown requested, checking other cluster-members...");
    __atomic_store_n(&state.up, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&state.pending, 0, __ATOMIC_SEQ_CST);
    Main::SetRunState(kRunSoftShutdownRequested);
    state.reported.Reset();
    // The decision uses the settings in force when the request came, not
    // those of a reload while the members answer.
    const bool enabled = IsClusterEnabled();
    const i32 limit = GetClusterHostsDownLimit();
    u32 others = 0;
    bool ownListed = false;
    if (!StartMemberThreads(ClusterRunStateThread, &others, &ownListed)) {
        Main::SetRunState(kRunNormal);
        g_zvlogGlobal.Print(LOGT_WARN, "VX-control: Soft-Shutdown aborted, a member thread could not be started");
        state.lock.Unlock();
        return false;
    }
    WaitForMembers();
    const u32 up = __atomic_load_n(&state.up, __ATOMIC_SEQ_CST);
    const u32 total = others + (ownListed ? 1 : 0);
    if (!SoftShutdownAllowed(enabled, total, up, limit)) {
        Main::SetRunState(kRunNormal);
        SendNow(s, 530, "RUNSTATE denied");
        g_zvlogGlobal.Print(LOGT_INFO, "VX-control: Soft-Shutdown denied; up=%u total=%u down_allowed=%d", up + 1,
                            total, SoftShutdownDownAllowed(total, limit));
        state.lock.Unlock();
        return false;
    }
    Main::SetRunState(kRunDraining);
    // This remote-manager session is one of the running sessions: it is
    // the one that waits, not one to wait for.
    const u32 running = g_main.GetRunningSessions();
    g_zvlogGlobal.Print(LOGT_INFO, "VX-control: Soft-Shutdown initiated, wait for %u sessions to end normally",
                        running > 0 ? running - 1 : 0);
    while (seconds > 0) {
        if (!SendNow(s, 330, "RUNSTATE shutdown in progress")) break;
        const u32 slice = seconds < kSliceSeconds ? seconds : kSliceSeconds;
        if (g_main.StopListeningAndDrain(slice * 1000, 1)) break;
        seconds -= slice;
    }
    SendNow(s, 230, "RUNSTATE shutdown");
    g_main.RequestShutdown(false);
    state.lock.Unlock();
    return false;
}

}  // namespace

const char* ClusterRunStateWord(i32 state) {
    switch (state) {
    case kRunNormal: return "running";
    case kRunSoftShutdownRequested: return "shutdown_requested";
    default: return "shutdown";
    }
}

i32 SoftShutdownDownAllowed(u32 total, i32 limit) {
    const i64 others = static_cast<i64>(total) - 1;
    const i64 allowed = others > limit ? others : limit;
    return allowed > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<i32>(allowed);
}

bool SoftShutdownAllowed(bool clusterEnabled, u32 total, u32 up, i32 limit) {
    if (!clusterEnabled) return true;
    const i64 down = static_cast<i64>(total) - (up < total ? up : total);
    return down < SoftShutdownDownAllowed(total, limit);
}

bool cmd_SERVICE_RUNSTATE(RemoteManager& s, RemoteManagerBase::tRequest& request,
                          RemoteManagerBase::tResponse& response) {
    if ((s.GetPrivileges() & RemoteManager::kPrivLocal) != 0) return SoftShutdown(s, request, response);
    response.AddWord(ClusterRunStateWord(Main::GetRunState()));
    response.Set(230, "OK");
    return true;
}

void RegisterClusterCommands(RemoteManager::CommandTable& table) {
    // Only a peer on another host proves membership; the member bit is not
    // in any other row's reach before that.
    table.Add("CLUSTERAUTH", RemoteManager::kPrivRemote, cmd_CLUSTERAUTH);
    // Not for kPrivLoopback: a loopback peer of another user must not shut
    // the service down.
    RemoteManager::CommandTable* service = table.AddSubTable(
        "SERVICE", RemoteManager::kPrivLocal | RemoteManager::kPrivCluster | RemoteManager::kPrivTmg |
                       RemoteManager::kPrivLoggedIn);
    if (service != nullptr)
        service->Add("RUNSTATE", RemoteManager::kPrivLocal | RemoteManager::kPrivCluster, cmd_SERVICE_RUNSTATE);
}
