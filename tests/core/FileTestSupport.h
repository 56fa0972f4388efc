#pragma once
// Helpers of the file tests: a temporary directory per test and small file
// writers and readers on top of the C library.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// A fresh directory under base, removed with everything in it at the end.
class CTestDir {
public:
    explicit CTestDir(const std::string& base = "/tmp") {
        std::string pattern = base + "/vxfile.XXXXXX";
        char* made = mkdtemp(pattern.data());
        if (made != nullptr)
            m_path = made;
    }
    ~CTestDir() {
        if (!m_path.empty())
            std::system(("rm -rf '" + m_path + "'").c_str());
    }
    bool Ok() const { return !m_path.empty(); }
    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

inline bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}
