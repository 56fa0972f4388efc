#pragma once
// For targets whose code reads files by name: a folder of this process (in
// memory under /dev/shm when the system has it), made once, and files
// written into it whole for each input.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

// The folder, with a trailing "/"; aborts when it cannot be made.
inline const std::string& ScratchFolder() {
    static const std::string folder = [] {
        const char* tmp = getenv("TMPDIR");
        std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : tmp != nullptr && *tmp ? tmp : "/tmp";
        std::string pattern = base + "/vxfuzz-XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) abort();
        return pattern + "/";
    }();
    return folder;
}

// Writes size bytes of data to name inside the folder (sub-folders must
// exist) and returns the file's path; aborts when the write fails.
inline std::string WriteScratchFile(const std::string& name, const void* data, size_t size) {
    const std::string path = ScratchFolder() + name;
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr || (size > 0 && fwrite(data, 1, size, file) != size) || fclose(file) != 0) abort();
    return path;
}
