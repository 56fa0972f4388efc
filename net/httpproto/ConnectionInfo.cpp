// The transparent mode of a session.

#include "net/httpproto/ConnectionInfo.h"

#include "net/socket/FNetwork.h"

namespace {

// IPv4 and IPv6 addresses are copied; anything else leaves the target empty.
void CopyAddress(FSockAddr* target, const FSockAddr& source) {
    if (source.IsIPv4() || source.IsIPv6())
        *target = source;
    else
        target->Clear();
}

}  // namespace

void ConnectionInfo::SetClientFromSocket(const FNetwork& socket) {
    CopyAddress(&clientAddress, socket.GetPeer());
    const FSockAddr& second = socket.GetForward();
    if (second.IsIPv4()) clientSecondIPv4 = second.GetIPv4();
}

void ConnectionInfo::SetServerAddress(const FSockAddr& address) { CopyAddress(&serverAddress, address); }

i32 TransparentModeFor(u32 facilityVersion, u32 clientIPv4, u32 spoofingOffIPv4) {
    if (facilityVersion == 0 || clientIPv4 == spoofingOffIPv4) return kModeTransparent;
    return kModeSpoofing;
}
