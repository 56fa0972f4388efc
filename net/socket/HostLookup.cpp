#include "net/socket/HostLookup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <resolv.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>

#include "core/sync/FEvent.h"
#include "core/sync/SessionWake.h"
#include "core/winport/ThreadClock.h"
#include "core/winport/Threads.h"

namespace {

HostResolveFn g_resolve = getaddrinfo;

constexpr u64 kLookupStack = 0x40000;
// At most this many helper threads at once: a name server that hangs must
// not add one thread per waiting session (nor keep them after the callers
// gave up). A caller that finds every helper busy waits for one within its
// time-out.
constexpr u32 kMaxLookupThreads = 32;

std::atomic<u32> g_helpers{0};
// Set each time a helper ends; the callers waiting for a helper look again.
FEvent g_helperFreed{0};

// Takes a helper slot within timeoutMs; false when none came free.
bool TakeHelperSlot(u32 timeoutMs) {
    const u64 start = GetTickCount64();
    for (;;) {
        u32 running = g_helpers.load(std::memory_order_relaxed);
        while (running < kMaxLookupThreads) {
            if (g_helpers.compare_exchange_weak(running, running + 1, std::memory_order_acq_rel)) return true;
        }
        const u64 spent = GetTickCount64() - start;
        if (timeoutMs != INFINITE && spent >= timeoutMs) return false;
        // A short wait bounds a wake-up that another waiter took.
        const u32 left = timeoutMs == INFINITE ? 100 : static_cast<u32>(timeoutMs - spent);
        SessionWake::WaitEvent(g_helperFreed, left < 100 ? left : 100);
        if (SessionWake::CurrentAsked()) return false;
    }
}

void ReleaseHelperSlot() {
    g_helpers.fetch_sub(1, std::memory_order_acq_rel);
    g_helperFreed.Set();
}

// Shared by the caller and the helper thread; the last one to let go frees
// it (with a result the caller did not take).
struct Lookup {
    int refs = 2;
    FEvent done{1};
    char* host = nullptr;
    HostResolveFn resolve = nullptr;
    int status = EAI_FAIL;
    addrinfo* result = nullptr;
    // When the caller stops waiting (GetTickCount64), 0 for never.
    u64 deadline = 0;
};

void Release(Lookup* lookup) {
    if (__atomic_sub_fetch(&lookup->refs, 1, __ATOMIC_ACQ_REL) != 0) return;
    if (lookup->result != nullptr) freeaddrinfo(lookup->result);
    free(lookup->host);
    delete lookup;
}

void Run(Lookup* lookup) {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    lookup->status = lookup->resolve(lookup->host, nullptr, &hints, &lookup->result);
}

// The name servers are given no more time than the caller waits: the
// resolver's own settings (resolv.conf "timeout" and "attempts", up to 30 s
// times 5 for each server) would keep a helper busy long after the session
// that wanted the answer has gone, and hold its slot. The settings are the
// thread's own resolver state; only the waits are cut, never lengthened.
void BoundResolverTime(u64 deadline) {
    if (deadline == 0 || res_init() != 0) return;
    const u64 now = GetTickCount64();
    const int budget = deadline > now + 1000 ? static_cast<int>((deadline - now + 999) / 1000) : 1;
    const int servers = _res.nscount > 0 ? _res.nscount : 1;
    if (_res.retrans < 1) _res.retrans = 1;
    if (_res.retry < 1) _res.retry = 1;
    // The resolver gives up after about attempts x servers x timeout.
    if (_res.retry * servers * _res.retrans <= budget) return;
    _res.retry = budget / (servers * _res.retrans) > 1 ? budget / (servers * _res.retrans) : 1;
    if (_res.retry * servers * _res.retrans > budget)
        _res.retrans = budget / (servers * _res.retry) > 1 ? budget / (servers * _res.retry) : 1;
}

void* LookupThread(void* argument) {
    Lookup* lookup = static_cast<Lookup*>(argument);
    if (lookup->resolve == getaddrinfo) BoundResolverTime(lookup->deadline);
    Run(lookup);
    lookup->done.Set();
    Release(lookup);
    ReleaseHelperSlot();
    return nullptr;
}

}  // namespace

void SetHostResolver(HostResolveFn resolve) { g_resolve = resolve != nullptr ? resolve : getaddrinfo; }

int ResolveHostWithin(const char* host, u32 timeoutMs, addrinfo** result) {
    *result = nullptr;
    Lookup* lookup = new Lookup;
    lookup->host = strdup(host != nullptr ? host : "");
    lookup->resolve = g_resolve;
    lookup->deadline = timeoutMs == INFINITE ? 0 : GetTickCount64() + timeoutMs;
    if (lookup->host == nullptr) {
        delete lookup;
        return EAI_MEMORY;
    }
    // A numeric address needs no name server: no helper thread for it.
    unsigned char numeric[sizeof(in6_addr)];
    bool literal = inet_pton(AF_INET, lookup->host, numeric) == 1 || inet_pton(AF_INET6, lookup->host, numeric) == 1;
    if (literal) {
        Run(lookup);
        lookup->done.Set();
        Release(lookup);
    } else if (!TakeHelperSlot(timeoutMs)) {
        // Every helper is busy with lookups that hang: this one times out.
        lookup->status = EAI_AGAIN;
        lookup->done.Set();
        Release(lookup);
    } else if (CreateThread(LookupThread, lookup, kLookupStack) == 0) {
        // No thread to spare: resolve here rather than not at all.
        ReleaseHelperSlot();
        Run(lookup);
        lookup->done.Set();
        Release(lookup);
    }
    int status = EAI_AGAIN;
    // A session asked to end stops waiting; the lookup finishes on its own.
    if (SessionWake::WaitEvent(lookup->done, timeoutMs) != 0) {
        status = lookup->status;
        *result = lookup->result;
        lookup->result = nullptr;
    }
    Release(lookup);
    return status;
}
