#pragma once
// A peer program of a test (a scripted server, dovecot's starter, an FTP
// server) with its standard input and output on pipes. It is started by
// posix_spawn: between fork and exec the child runs none of this process's
// code. A child made by fork() that allocates (building its argument list)
// can wait for ever on an allocator lock that another thread of the test
// held at the fork, and the test then waits for ever for its first line.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace testsupport {

struct PeerProcess {
    pid_t pid = -1;
    int input = -1;   // the peer's standard input (closing it asks it to stop)
    int output = -1;  // the peer's standard output
};

// Starts argv (argv[0] a path). False, nothing left open, when it cannot be
// started.
inline bool SpawnPeer(const std::vector<std::string>& argv, PeerProcess* peer) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copies; the originals close at exec.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        return false;
    }
    peer->pid = pid;
    peer->input = in[1];
    peer->output = out[0];
    return true;
}

// The peer's first line (with its line feed), read byte by byte so that
// nothing after it is taken; "" when it ends or writes no line feed within
// ms.
inline std::string FirstPeerLine(int fd, int ms = 30000) {
    std::string line;
    while (line.empty() || line.back() != '\n') {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return "";
        char c;
        if (read(fd, &c, 1) != 1) return "";
        line += c;
    }
    return line;
}

}  // namespace testsupport
