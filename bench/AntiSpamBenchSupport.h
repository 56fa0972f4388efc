#pragma once
// What the antispam benchmarks share: a mail held in memory behind the scan
// request's read and seek callbacks, and the engine loaded with a database
// of 100,000 body tokens and 500 expression rules.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "filterlib/antispam/AntiSpamApi.h"
#include "filterlib/tools/FilterDbDescription.h"
#include "streams/stream/CMyStreamBuf.h"

namespace antispam_bench {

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
    m->pos = static_cast<size_t>(base + offset);
    return base + offset;
}

// A scan request reading the mail through the callbacks above.
inline AntiSpamScanRequest MemoryScanRequest(MemoryMail* mail) {
    AntiSpamScanRequest request{};
    request.size = sizeof request;
    request.source = reinterpret_cast<uint64_t>(mail);
    request.read = ReadMemory;
    request.seek = SeekMemory;
    request.detailLevel = 1;
    return request;
}

// Writes the benchmark database to path: true, or false with a message in
// error.
inline bool BuildBenchDatabase(const char* path, std::string& error) {
    std::string description = "version 1\n";
    for (int i = 0; i < 100000; ++i)
        description += "bodytoken tok" + std::to_string(i) + " " + std::to_string(i % 2000 - 1000) + " 3\n";
    for (int i = 0; i < 500; ++i)
        description += "rule " + std::to_string(1000 + i) + " 1 RULE_" + std::to_string(i) + "\nexpression " +
                       std::to_string(1000 + i) + " 0 /word" + std::to_string(i) + "/i || body\n";
    CMyStreamBuf input(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    input.Write(description.data(), static_cast<u32>(description.size()));
    input.Seek(0, 0);
    char message[256];
    if (BuildFilterDatabase(&input, path, message, sizeof message) != 0) {
        error = message;
        return false;
    }
    return true;
}

// Loads the database at path: the engine's handle, or null.
inline void* LoadEngine(const char* path) {
    AntiSpamInitParams params{sizeof params, 0, path, nullptr, nullptr, 0, 0};
    void* handle = AntiSpam_Init(&params);
    return handle == reinterpret_cast<void*>(-1) ? nullptr : handle;
}

// Builds the benchmark database in a temporary file and loads it. The
// engine's handle, or null with a message in error.
inline void* LoadBenchEngine(std::string& error) {
    char path[] = "/tmp/asbench-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        error = "no temporary file";
        return nullptr;
    }
    close(fd);
    void* handle = BuildBenchDatabase(path, error) ? LoadEngine(path) : nullptr;
    unlink(path);
    if (handle == nullptr && error.empty())
        error = "database not loaded";
    return handle;
}

} // namespace antispam_bench
