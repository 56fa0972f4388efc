#pragma once
// A child in the network namespace of another process, with its output on
// a pipe and, when asked, its input on one too (peers that run until their
// input closes). Include after support/ServiceProgram.h.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Forks a child that joins the network namespace of pid and runs argv with
// its output on a pipe (and its input on one when input is given).
pid_t SpawnIn(pid_t pid, const std::vector<std::string>& argv, int* output, int* input) {
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        const int ns = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(126);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(in[1]);
        close(out[0]);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    close(in[0]);
    *output = out[0];
    if (input != nullptr)
        *input = in[1];
    else
        close(in[1]);
    return child;
}

}  // namespace
