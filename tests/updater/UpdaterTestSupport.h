#pragma once
// Helpers of the updater tests (also used by the service suite's test of
// the updater with the running service): files, databases built by q7vdb,
// their differences made by q7vdb mkinc, and the build in a header.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "streams/stream/CMyStreamHandle.h"
#include "unpack/vdb/VdbContainer.h"

namespace updatertest {

inline int Shell(const std::string& command) { return std::system(command.c_str()); }

inline bool HaveOpenssl() { return Shell("openssl version >/dev/null 2>&1") == 0; }

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Builds a database of the given build with q7vdb (tool), one pattern per
// name; false when the tool fails.
inline bool MakeDatabase(const std::string& tool, const std::string& path, unsigned build,
                         const std::vector<std::string>& names) {
    std::string list = "version " + std::to_string(build) + "\ndate 2026-01-01 00:00:00\n";
    unsigned id = 9000001;
    for (const std::string& name : names) {
        std::string hex;
        char two[3];
        for (unsigned char c : "VX-" + name) {
            snprintf(two, sizeof two, "%02x", c);
            hex += two;
        }
        list += "pattern " + std::to_string(id++) + " " + name + " * " + hex + "\n";
    }
    WriteFile(path + ".list", list);
    return Shell(tool + " build '" + path + ".list' '" + path + "' >/dev/null") == 0;
}

// The incremental file that turns base into next, made by q7vdb mkinc.
inline bool MakeDifference(const std::string& tool, const std::string& base, const std::string& next,
                           const std::string& out) {
    return Shell(tool + " mkinc '" + base + "' '" + next + "' '" + out + "' >/dev/null") == 0;
}

// The build number in the database's header; 0 when it has none.
inline unsigned DatabaseBuild(const std::string& path) {
    CMyStreamHandle s(0, 0, 0);
    VdbHeader header;
    if (!s.OpenSequentialRead(path.c_str()) || ReadVdbHeader(&s, &header) != 0) return 0;
    return header.version;
}

} // namespace updatertest
