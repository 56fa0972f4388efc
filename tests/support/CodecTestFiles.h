#pragma once
// Helpers for the text-codec tests that cross-check against real tools:
// byte files in a temporary directory, random inputs, and splitting tool
// output into lines.

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "support/SampleFiles.h"

namespace codectest {

inline void WriteBytes(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string ReadBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Random bytes; with textLike, mostly printable ASCII with line breaks,
// blanks before them, "=" and some high and control bytes, the shapes that
// make encoders take their special paths.
inline std::string RandomBytes(std::mt19937& rng, size_t size, bool textLike) {
    std::string s(size, '\0');
    static const char kSpecial[] = " \t\n\r=?_.";
    for (char& c : s) {
        unsigned r = rng();
        if (!textLike || r % 16 == 0) c = static_cast<char>(rng());
        else if (r % 16 < 4) c = kSpecial[rng() % (sizeof kSpecial - 1)];
        else c = static_cast<char>(0x21 + rng() % 0x5E);
    }
    return s;
}

// Splits at "\n"; a text ending in "\n" gives no empty last line.
inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// Runs a python3 program given as text with the arguments (already quoted
// for the shell); returns its exit status and standard output.
inline int RunPython(const vxtest::TempDir& dir, const std::string& program, const std::string& args,
                     std::string* out) {
    std::string script = dir.path() + "/check.py";
    WriteBytes(script, program);
    std::string cmd = "python3 '" + script + "' " + args;
    FILE* p = popen(cmd.c_str(), "r");
    out->clear();
    if (p == nullptr) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    return pclose(p);
}

}  // namespace codectest
