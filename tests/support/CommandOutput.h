#pragma once
// Runs a shell command for a cross-check against a real tool and collects
// what it prints on standard output.

#include <cstdio>
#include <string>

// Returns the command's exit status as pclose gives it (0 for success, -1
// when it could not be started); *out gets standard output.
inline int RunCommandOutput(const std::string& command, std::string* out) {
    out->clear();
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out->append(buf, n);
    return pclose(p);
}
