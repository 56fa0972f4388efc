#pragma once
// The descriptors and threads of a running program, for tests that check
// that connections, pipes and files come back after the sessions that held
// them.

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace webproxytest {

// The program's open descriptors: pipes apart from all others, of which
// sockets are counted apart too (files such as the spool files threads
// keep are neither).
struct Descriptors {
    size_t pipes = 0, others = 0, sockets = 0;
};

inline Descriptors CountDescriptors(pid_t pid) {
    Descriptors d;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        (target.rfind("pipe:", 0) == 0 ? d.pipes : d.others)++;
        if (target.rfind("socket:", 0) == 0) d.sockets++;
    }
    return d;
}

inline size_t Threads(pid_t pid) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        n++;
    return n;
}

// Connections of pid's listening TCP socket on port that wait to be
// accepted (its line in the kernel's table of its namespace's sockets), or
// -1 when it has none.
inline int AcceptQueue(pid_t pid, unsigned port) {
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
    char local[32];
    snprintf(local, sizeof local, ":%04X", port);
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues;
        fields >> slot >> address >> remote >> state >> queues;
        if (state != "0A" || address.size() < 5 || address.compare(address.size() - 5, 5, local) != 0) continue;
        const size_t colon = queues.find(':');
        return colon == std::string::npos ? -1 : static_cast<int>(strtol(queues.c_str() + colon + 1, nullptr, 16));
    }
    return -1;
}

// The program's TCP sockets connected to port (of any address of its
// network namespace): its upstream connections to a server there.
inline size_t SocketsToPort(pid_t pid, unsigned port) {
    std::set<std::string> inodes;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    char hexPort[8];
    snprintf(hexPort, sizeof hexPort, ":%04X", port);
    size_t n = 0;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (remote.size() > 5 && remote.compare(remote.size() - 5, 5, hexPort) == 0 && inodes.count(inode) != 0)
                n++;
        }
    }
    return n;
}

// Waits until count() is no more than before, at most 20 s; the count then.
inline size_t SettlesAt(size_t before, const std::function<size_t()>& count) {
    size_t now = count();
    for (int i = 0; i < 200 && now > before; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        now = count();
    }
    return now;
}

// Waits until the part of the program's descriptors that field names is
// no more than before (its connections close as their sessions end), at
// most 20 s; the count then.
inline size_t SettlesAt(pid_t pid, size_t before,
                        size_t Descriptors::*field = &Descriptors::others) {
    return SettlesAt(before, [&] { return CountDescriptors(pid).*field; });
}

// The count of descriptors other than pipes once it stays the same for a
// second (at most 20 s).
inline size_t SteadyOthers(pid_t pid) {
    size_t last = CountDescriptors(pid).others;
    for (int i = 0, same = 0; i < 200 && same < 10; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const size_t now = CountDescriptors(pid).others;
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

} // namespace webproxytest
