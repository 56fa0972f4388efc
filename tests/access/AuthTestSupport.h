#pragma once
// Helpers of the authentication tests: a temporary directory that also
// receives the global log, and file helpers.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "service/log/FZvLogD.h"
#include "support/CommandOutput.h"

namespace authtest {

// A temporary directory for the test; the global log writes to log.txt in it.
class TempDirWithLog {
public:
    TempDirWithLog() {
        char pattern[] = "/tmp/vx-auth-XXXXXX";
        dir = mkdtemp(pattern) != nullptr ? pattern : "";
        g_zvlogGlobal.OpenFile((dir + "/log.txt").c_str());
    }
    ~TempDirWithLog() {
        g_zvlogGlobal.OpenFile("");
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string Path(const std::string& name) const { return dir + "/" + name; }
    std::string Read(const std::string& name) const {
        std::ifstream in(Path(name), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void Write(const std::string& name, const std::string& text) const {
        std::ofstream(Path(name), std::ios::binary) << text;
    }
    std::string Log() const { return Read("log.txt"); }

    std::string dir;
};

// SHA-1 of text as lower-case hex, computed by sha1sum.
inline std::string Sha1Hex(const std::string& text) {
    std::string out;
    const std::string command = "printf '%s' '" + text + "' | sha1sum";
    EXPECT_EQ(RunCommandOutput(command, &out), 0);
    return out.substr(0, 40);
}

}  // namespace authtest
