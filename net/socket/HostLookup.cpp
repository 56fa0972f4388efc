#include "net/socket/HostLookup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "core/sync/FEvent.h"
#include "core/winport/Threads.h"

namespace {

HostResolveFn g_resolve = getaddrinfo;

constexpr u64 kLookupStack = 0x40000;

// Shared by the caller and the helper thread; the last one to let go frees
// it (with a result the caller did not take).
struct Lookup {
    int refs = 2;
    FEvent done{1};
    char* host = nullptr;
    HostResolveFn resolve = nullptr;
    int status = EAI_FAIL;
    addrinfo* result = nullptr;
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

void* LookupThread(void* argument) {
    Lookup* lookup = static_cast<Lookup*>(argument);
    Run(lookup);
    lookup->done.Set();
    Release(lookup);
    return nullptr;
}

}  // namespace

void SetHostResolver(HostResolveFn resolve) { g_resolve = resolve != nullptr ? resolve : getaddrinfo; }

int ResolveHostWithin(const char* host, u32 timeoutMs, addrinfo** result) {
    *result = nullptr;
    Lookup* lookup = new Lookup;
    lookup->host = strdup(host != nullptr ? host : "");
    lookup->resolve = g_resolve;
    if (lookup->host == nullptr) {
        delete lookup;
        return EAI_MEMORY;
    }
    // A numeric address needs no name server: no helper thread for it.
    unsigned char numeric[sizeof(in6_addr)];
    bool literal = inet_pton(AF_INET, lookup->host, numeric) == 1 || inet_pton(AF_INET6, lookup->host, numeric) == 1;
    if (literal || CreateThread(LookupThread, lookup, kLookupStack) == 0) {
        // Literal, or no thread to spare: resolve here rather than not at all.
        Run(lookup);
        lookup->done.Set();
        Release(lookup);
    }
    int status = EAI_AGAIN;
    if (lookup->done.Wait(timeoutMs) != 0) {
        status = lookup->status;
        *result = lookup->result;
        lookup->result = nullptr;
    }
    Release(lookup);
    return status;
}
