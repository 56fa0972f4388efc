#pragma once
// The source tree's absolute path, for tests that read files beside their
// sources (scripts, the installed configuration file). __FILE__ is not used:
// a compiler cache may make it relative to the build directory.

#include <string>

// Compiled into every suite with the path CMake gives it.
const char* VxSourceDir();

// The one Python interpreter the tests run (the one Debian's python3-*
// packages install into); ctest also puts it first on PATH as "python3".
const char* VxPython();

inline std::string VxSourcePath(const std::string& relative) {
    return std::string(VxSourceDir()) + "/" + relative;
}
