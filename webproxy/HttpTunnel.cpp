// CONNECT tunnels: the connect (direct or through an upstream HTTPS proxy)
// and the byte relay between client and server.

#include "webproxy/HTTPgw.h"
#include "webproxy/HttpRequestStages.h"

i32 HTTPgw::OpenTunnel() { return kRequestAnsweredClose; }

void HTTPgw::RelayTunnel(FNetwork& server) { (void)server; }
