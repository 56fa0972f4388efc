#pragma once
// Files for the filter library's tests: URL databases built at test time
// from a short description, by the project's mkfilterdb tool or by the
// independent Python writer, and list folders.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/SampleFiles.h"

namespace filtertest {

// A mail in memory behind an antispam request's read and seek callbacks.
struct MemoryMail {
    std::string data;
    size_t pos = 0;
};

inline uint32_t ReadMemory(void* context, void* buffer, uint32_t size) {
    auto* m = static_cast<MemoryMail*>(context);
    size_t n = std::min<size_t>(size, m->data.size() - m->pos);
    std::memcpy(buffer, m->data.data() + m->pos, n);
    m->pos += n;
    return static_cast<uint32_t>(n);
}

inline int64_t SeekMemory(void* context, int64_t offset, uint32_t origin) {
    auto* m = static_cast<MemoryMail*>(context);
    int64_t base = origin == 0 ? 0 : origin == 1 ? static_cast<int64_t>(m->pos) : static_cast<int64_t>(m->data.size());
    int64_t target = base + offset;
    if (target < 0 || target > static_cast<int64_t>(m->data.size()))
        return -1;
    m->pos = static_cast<size_t>(target);
    return target;
}

inline void WriteText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::binary);
    f << text;
}

inline std::string ReadText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

enum class Writer { Tool, Python };

// Writes the description next to output and builds the database with the
// chosen writer. True when the writer succeeded.
inline bool BuildDatabase(const std::string& description, const std::string& output, Writer writer) {
    std::string descPath = output + ".txt";
    WriteText(descPath, description);
    std::string command = writer == Writer::Tool
                              ? std::string(VX_MKFILTERDB) + " '" + descPath + "' '" + output + "'"
                              : "python3 " + std::string(VX_URLDB_WRITER) + " '" + descPath + "' '" + output + "'";
    return std::system(command.c_str()) == 0;
}

// The same for an antispam database: mkfilterdb or write_asdb.py.
inline bool BuildAntiSpamDatabase(const std::string& description, const std::string& output, Writer writer) {
    std::string descPath = output + ".txt";
    WriteText(descPath, description);
    std::string command = writer == Writer::Tool
                              ? std::string(VX_MKFILTERDB) + " '" + descPath + "' '" + output + "'"
                              : "python3 " + std::string(VX_ASDB_WRITER) + " '" + descPath + "' '" + output + "'";
    return std::system(command.c_str()) == 0;
}

// The keys of each URL as the Python writer computes them (path keys up to
// 64 bytes): one "0x%016X,<length>" line each, in one text per URL.
inline std::map<std::string, std::string> PythonKeys(const std::vector<std::string>& urls) {
    std::string command = "python3 " + std::string(VX_URLDB_WRITER) + " --keys";
    for (const std::string& url : urls)
        command += " '" + url + "'";
    std::map<std::string, std::string> keys;
    std::istringstream out(vxtest::RunCapture(command));
    std::string line;
    std::string current;
    while (std::getline(out, line)) {
        if (line.rfind("url ", 0) == 0)
            current = line.substr(4);
        else
            keys[current] += line + "\n";
    }
    return keys;
}

} // namespace filtertest
