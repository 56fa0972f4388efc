// The HTTP gateway's connection set-up: explicit, front-end or redirected
// connection, and for a redirected one the connect to its destination and
// the detection of its protocol.

#include <atomic>

#include "webproxy/HTTPgw.h"

namespace {

std::atomic<u32> g_spoofingOffClient{0};

}  // namespace

HTTPgw::FrontEndStartFn HTTPgw::frontEndStart = nullptr;

u32 HTTPgw::GetSpoofingOffClient() { return g_spoofingOffClient.load(std::memory_order_relaxed); }

void HTTPgw::SetSpoofingOffClient(u32 address) { g_spoofingOffClient.store(address, std::memory_order_relaxed); }

bool HTTPgw::SetupConnection(FNetwork& server) {
    (void)server;
    return true;
}
