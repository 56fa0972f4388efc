#pragma once
// Test helpers for cross-checks against the system's tools: a set of sample
// inputs written to a private temporary directory, and a way to run a shell
// command and read its standard output.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace vxtest {

struct Sample {
    std::string name;
    std::vector<unsigned char> data;
    std::string path;
};

// Runs cmd through the shell; returns its standard output (empty on failure).
inline std::string RunCapture(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Owns a fresh directory under the system's temporary directory and removes
// it with everything in it when destroyed.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vxtest-XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Sizes around the block and padding boundaries of the digests (55/56/64 for
// 64-byte blocks, 111/112/128 for 128-byte blocks) plus a large random input.
inline std::vector<Sample> MakeSamples(const std::string& dir) {
    std::vector<Sample> out;
    std::mt19937 rng(12345);
    const size_t sizes[] = {0, 1, 3, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129, 1000, 1 << 20};
    for (size_t size : sizes) {
        Sample s;
        s.name = "s";
        s.name += std::to_string(size);
        s.data.resize(size);
        for (auto& b : s.data) b = static_cast<unsigned char>(rng());
        s.path = dir + "/" + s.name + ".bin";
        std::ofstream f(s.path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(s.data.data()), static_cast<std::streamsize>(s.data.size()));
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace vxtest
