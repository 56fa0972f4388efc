#pragma once
// Helpers of the archive tests: archives made by real tools in a temporary
// directory, archives held in memory streams, and the small "unpack a whole
// archive into a directory" program that the cross-checks compare with
// unzip and 7z.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "streams/stream/CMyStreamBuf.h"
#include "support/SampleFiles.h"
#include "support/SourceDir.h"
#include "unpack/frame/CArchiveHandle.h"

namespace unpacktest {

namespace fs = std::filesystem;
using Bytes = std::string;

inline Bytes ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const Bytes& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path, std::ios::binary);
    f.write(data.data(), std::streamsize(data.size()));
}

// Runs a shell command with its output discarded; its exit status.
inline int Shell(const std::string& command) { return std::system(("(" + command + ") >/dev/null 2>&1").c_str()); }

// The system's python3 (a version manager's shim takes seconds to start).
inline std::string Python() { return VxPython(); }

// Runs a python3 program given as text with the arguments; its exit status.
inline int RunPython(const std::string& dir, const std::string& program, const std::string& args) {
    WriteFile(dir + "/script.py", program);
    return Shell(Python() + " " + dir + "/script.py " + args);
}

inline Bytes RandomBytes(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes s(size, '\0');
    for (char& c : s) c = char(rng());
    return s;
}

inline Bytes TextBytes(size_t size, unsigned seed) {
    static const char* kWords[] = {"archive ", "member ", "deflate ", "stored\n", "zip ", "gateway ", "scan "};
    std::mt19937 rng(seed);
    Bytes s;
    while (s.size() < size) s += kWords[rng() % 7];
    s.resize(size);
    return s;
}

// Little-endian values written into a byte string at an offset.
inline void PutLe16(Bytes* b, size_t at, u32 v) {
    (*b)[at] = char(v);
    (*b)[at + 1] = char(v >> 8);
}
inline void PutLe32(Bytes* b, size_t at, u32 v) {
    PutLe16(b, at, v);
    PutLe16(b, at + 2, v >> 16);
}

// A memory stream with the given content, positioned at 0.
struct MemArchive {
    CMyStreamBuf stream{32768, CMyStreamBuf::kUnlimited, 0, 0, 0};
    explicit MemArchive(const Bytes& content = {}) {
        if (!content.empty()) stream.Write(content.data(), u32(content.size()));
        stream.Seek(0, 0);
    }
    Bytes Content() {
        Bytes out(size_t(stream.GetSize()), '\0');
        stream.Seek(0, 0);
        if (!out.empty()) {
            EXPECT_TRUE(stream.ReadExact(out.data(), u32(out.size())));
        }
        return out;
    }
};

inline std::string Narrow(const wchar_t* text) {
    std::string s;
    for (; text != nullptr && *text != 0; text++) s += *text < 256 ? char(*text) : '?';
    return s;
}

// The names of every item, in archive order.
inline std::vector<std::string> ItemNames(CArchiveHandle* handle) {
    std::vector<std::string> names;
    for (u64 i = 0; i < handle->GetItemCount(); i++) {
        EXPECT_EQ(handle->SetCurrentItem(i), 0);
        names.push_back(Narrow(handle->GetItemName()));
    }
    return names;
}

// Extracts every item (with the CRC check) into a map name -> content;
// directory entries (names ending in '/') are left out. The first failure
// is returned.
inline i32 ExtractAll(CArchiveHandle* handle, std::map<std::string, Bytes>* files, const char* password = nullptr) {
    for (u64 i = 0; i < handle->GetItemCount(); i++) {
        handle->SetCurrentItem(i);
        std::string name = Narrow(handle->GetItemName());
        if (!name.empty() && name.back() == '/') continue;
        MemArchive out;
        i32 rc = handle->ExtractItem(&out.stream, password, true);
        if (rc != 0) return rc;
        (*files)[name] = out.Content();
    }
    return 0;
}

// Writes the extracted items below dir, as an unpacking tool would.
inline i32 ExtractAllToDir(CArchiveHandle* handle, const std::string& dir, const char* password = nullptr) {
    std::map<std::string, Bytes> files;
    i32 rc = ExtractAll(handle, &files, password);
    for (const auto& [name, content] : files) WriteFile(dir + "/" + name, content);
    return rc;
}

// Every regular file below dir, by path relative to it.
inline std::map<std::string, Bytes> TreeFiles(const std::string& dir) {
    std::map<std::string, Bytes> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) files[fs::relative(entry.path(), dir).string()] = ReadFile(entry.path().string());
    return files;
}

// Opens the file's content from memory.
struct OpenedArchive {
    MemArchive data;
    CArchiveHandle handle;
    i32 rc;
    explicit OpenedArchive(const Bytes& content, const char* password = nullptr, u32* warnings = nullptr)
        : data(content), rc(handle.Open(&data.stream, nullptr, password, warnings)) {}
};

}  // namespace unpacktest
