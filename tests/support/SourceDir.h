#pragma once
// The source tree's absolute path, for tests that read files beside their
// sources (scripts, the installed configuration file). __FILE__ is not used:
// a compiler cache may make it relative to the build directory.

#include <string>

// Compiled into every suite with the path CMake gives it.
const char* VxSourceDir();

inline std::string VxSourcePath(const std::string& relative) {
    return std::string(VxSourceDir()) + "/" + relative;
}
