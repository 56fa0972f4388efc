#pragma once
// A second network namespace joined to the proxy's by a veth pair, for
// origins that the proxy reaches as a LAN host (no rule needed): the
// proxy's side has 10.77.0.1 and fd77::1, the far side 10.77.0.2 and
// fd77::2. Nothing leaves the two namespaces. Include after
// ProxyWithOrigin.h.

#include "support/NetNamespace.h"

namespace {

struct FarSide {
    Namespace far;
    // Makes the far namespace and the veth pair to the namespace of near;
    // false when this host cannot (the test skips).
    bool Join(pid_t near) {
        if (!far.Make()) return false;
        const auto in = [](pid_t pid, std::vector<std::string> argv) { return RunIn(pid, std::move(argv)).first == 0; };
        return in(near, {"ip", "link", "add", "vxa", "type", "veth", "peer", "name", "vxb", "netns",
                         std::to_string(far.holder.pid)}) &&
               in(near, {"ip", "addr", "add", "10.77.0.1/24", "dev", "vxa"}) &&
               in(near, {"ip", "-6", "addr", "add", "fd77::1/64", "dev", "vxa", "nodad"}) &&
               in(near, {"ip", "link", "set", "vxa", "up"}) &&
               far.Run({"ip", "addr", "add", "10.77.0.2/24", "dev", "vxb"}) &&
               far.Run({"ip", "-6", "addr", "add", "fd77::2/64", "dev", "vxb", "nodad"}) &&
               far.Run({"ip", "link", "set", "vxb", "up"});
    }
    // Starts argv in the far namespace.
    void Start(Child* child, std::vector<std::string> argv) { StartInNamespaceOf(child, far.holder.pid, std::move(argv)); }
};

}  // namespace
