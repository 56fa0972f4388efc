/*
 * Reads and writes whole files in binary mode and makes repeatable random content, so tests can
 * compare files byte by byte.
 */
#pragma once
// Small file helpers for the file-stream tests.

#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace filetest {

inline std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string RandomBytes(size_t n, unsigned seed) {
    std::string s(n, 0);
    // The same seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(seed);
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

}  // namespace filetest
