#pragma once
// A network namespace of its own for tests that need two (a veth pair
// between them): held by a sleeping process, with its loopback up. Include
// after support/ServiceProgram.h.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/ServiceProgram.h"

namespace {

// A network namespace held by a sleeping process, with its loopback up.
struct Namespace {
    Child holder;
    bool Make() {
        StartCommand(&holder, {"unshare", "-n", "sleep", "900"});
        const auto self = fs::read_symlink("/proc/self/ns/net");
        for (int i = 0; i < 500; ++i) {
            std::error_code ec;
            auto ns = fs::read_symlink("/proc/" + std::to_string(holder.pid) + "/ns/net", ec);
            if (!ec && ns != self) return Run({"ip", "link", "set", "lo", "up"});
            usleep(10000);
        }
        return false;
    }
    bool Run(std::vector<std::string> argv) {
        Child c;
        StartInNamespaceOf(&c, holder.pid, std::move(argv));
        const int status = c.WaitExit();
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    ~Namespace() {
        if (holder.pid > 0) {
            kill(holder.pid, SIGKILL);
            holder.WaitExit();
        }
    }
};

}  // namespace
