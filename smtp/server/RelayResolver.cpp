#include "smtp/server/RelayResolver.h"

#include <arpa/inet.h>

#include "config/ConfigSnapshot.h"
#include "net/dns/CDnsResolver.h"

namespace {

u32 ParseServer(const char* text) {
    in_addr address{};
    if (text == nullptr || text[0] == '\0' || inet_pton(AF_INET, text, &address) != 1) return 0;
    return address.s_addr;
}

}  // namespace

void InitRelayResolver(CDnsResolver* resolver, HANDLE stopEvent) {
    u32 servers[3] = {0, 0, 0};
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    if (snapshot != nullptr) {
        const CCfgTree* send = snapshot->GetSubTree("smtp/send");
        if (send != nullptr) {
            servers[0] = ParseServer(send->GetString("dns1", "0.0.0.0"));
            servers[1] = ParseServer(send->GetString("dns2", "0.0.0.0"));
        }
    }
    ConfigSnapshot::ReleaseRef(snapshot);
    if (servers[0] == 0) {
        // dns1 decides alone: when only dns2 is set, it is dropped.
        servers[1] = 0;
        ReadResolvConfNameservers(servers, 3);
    }
    resolver->Configure(0, stopEvent, servers[0], servers[1], nullptr, 20, 100);
}
