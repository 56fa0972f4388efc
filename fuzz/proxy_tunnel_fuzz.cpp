// libFuzzer target: the byte relay of a web proxy tunnel (CONNECT, or a
// transparent connection that does not speak HTTP). Bytes 0-1 of the input
// split the rest: the first part is what the client sends (some of it
// already in the line reader, as behind a CONNECT request), the second what
// the server sends; each side then shuts its end. The relay runs until one
// side ends.
//
// Checks: each side receives a prefix of what the other sent (the relay
// ends with the first side that ends), unchanged, and the tunnel closes the
// connection after it.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "config/ConfigSnapshot.h"
#include "fuzz/SocketPairFeed.h"
#include "net/socket/FNetwork.h"
#include "net/socket/FReadBuffer.h"
#include "service/listen/AcceptedSession.h"
#include "webproxy/HTTPgw.h"

namespace {

constexpr size_t kMaxInput = 65536;
constexpr int kSocketRoom = 1 << 20;

void Setup() {
    static const bool ready = [] {
        ConfigSnapshot* snapshot = new ConfigSnapshot();
        snapshot->hostName.AssignCStr("gw.test");
        snapshot->TerminateTexts();
        ConfigSnapshot::SetCurrent(snapshot);
        return true;
    }();
    (void)ready;
}

bool IsPrefix(const std::string& part, const uint8_t* whole, size_t size) {
    return part.size() <= size && memcmp(part.data(), whole, part.size()) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > kMaxInput) return 0;
    Setup();
    size_t split = (static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8);
    data += 2;
    size -= 2;
    if (split > size) split = size;
    const uint8_t* fromClient = data;
    const uint8_t* fromServer = data + split;
    const size_t serverSize = size - split;
    int client[2], server[2];
    if (!FeedSocketPair(fromClient, split, kSocketRoom, client)) return 0;
    if (!FeedSocketPair(fromServer, serverSize, kSocketRoom, server)) {
        close(client[0]);
        close(client[1]);
        return 0;
    }

    AcceptedSession* session = new AcceptedSession;
    session->socket.AdoptDescriptor(client[0]);
    HTTPgw::connection* connection = new HTTPgw::connection(session);
    HTTPgw* gateway = new HTTPgw(connection, false);
    // What the client sent first, read by the line reader with its request.
    if (split > 0) connection->reader.ReadMore();
    FNetwork* upstream = new FNetwork();
    upstream->AdoptDescriptor(server[0]);
    gateway->RelayTunnel(*upstream);
    if (gateway->closeAfterRequest == 0) abort();
    delete gateway;
    delete upstream;    // closes server[0]
    delete connection;  // closes client[0]

    const std::string atServer = DrainSocket(server[1]);
    const std::string atClient = DrainSocket(client[1]);
    close(server[1]);
    close(client[1]);
    if (!IsPrefix(atServer, fromClient, split)) abort();
    if (!IsPrefix(atClient, fromServer, serverSize)) abort();
    return 0;
}
