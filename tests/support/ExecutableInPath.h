#pragma once
// Finds a program the way a shell does: the first executable of that name
// in the directories of PATH (/usr/bin:/bin when it is not set).

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

// The program's path, or empty when there is none.
inline std::string FindInPath(const std::string& name) {
    const char* path = getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        const std::filesystem::path candidate = std::filesystem::path(dirs.substr(at, end - at)) / name;
        if (!candidate.empty() && access(candidate.c_str(), X_OK) == 0) return candidate.string();
        at = end + 1;
    }
    return "";
}
