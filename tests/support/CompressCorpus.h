#pragma once
// Inputs for the compression round-trip tests (empty, text, random, zeros,
// a large mixed case), and file helpers for handing data to the real tools.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "support/SanitizerScale.h"

namespace vxtest {

struct CorpusCase {
    std::string name;
    std::string data;
};

inline std::string MakeText(size_t size, unsigned seed) {
    static const char* const words[] = {"gateway ", "mail ", "scanner ", "proxy\n", "the ", "stream ", "of ",
                                        "bytes ",   "zip ",  "rule ",    "42 ",     "\t",   "header: ", "value\r\n"};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < size) s += words[rng() % (sizeof(words) / sizeof(words[0]))];
    s.resize(size);
    return s;
}

inline std::string MakeRandom(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// The corpus of the round trips; large adds a case of 10 MiB (4 MiB under the
// sanitizers) of text with random and zero stretches, so every coder path
// runs on it, many buffers long.
inline std::vector<CorpusCase> MakeCorpus(bool large) {
    std::vector<CorpusCase> out;
    out.push_back({"empty", ""});
    out.push_back({"one byte", "x"});
    out.push_back({"text", MakeText(200000, 1)});
    out.push_back({"random", MakeRandom(150000, 2)});
    out.push_back({"zeros", std::string(300000, '\0')});
    if (large) {
        std::string big;
        const size_t size = Scaled(10u << 20, 4u << 20);
        for (unsigned i = 0; big.size() < size; i++) {
            big += MakeText(700000, 10 + i);
            big += MakeRandom(300000, 20 + i);
            big += std::string(100000, static_cast<char>(i));
        }
        big.resize(size);
        out.push_back({std::to_string(size >> 20) + " MiB", big});
    }
    return out;
}

// The python3 interpreter itself, looked up once: going through a version
// manager's shim costs over a second per run.
inline const std::string& Python3() {
    static const std::string path = [] {
        std::string out;
        if (FILE* p = popen("python3 -c 'import sys; print(sys.executable)' 2>/dev/null", "r")) {
            char buf[512];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            pclose(p);
        }
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out.empty() ? std::string("python3") : out;
    }();
    return path;
}

inline bool WriteFileBytes(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(f);
}

inline std::string ReadFileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace vxtest
