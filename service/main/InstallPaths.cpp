/*
 * Derives the program, installation and configuration directories purely from the text of the
 * executable's path, which a separate lookup obtains for the running process; nothing here checks
 * that a directory exists.
 */
#include "service/main/InstallPaths.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/winport/ModuleLoading.h"

void ComputeInstallPaths(const char* executablePath, const char* workingDir, InstallPaths* out) {
    out->executable.Empty();
    if (executablePath[0] != '/' && workingDir != nullptr) {
        out->executable.SetCStr(workingDir);
        u32 n = out->executable.Length();
        // The length test comes first so that an empty workingDir never reads before the buffer;
        // it yields "/" as the base.
        if (n == 0 || out->executable.Data()[n - 1] != '/') out->executable.Append("/", 1);
        out->executable.Append(executablePath, static_cast<u32>(strlen(executablePath)));
    } else {
        out->executable.SetCStr(executablePath);
    }

    const char* full = out->executable.CStr();
    const char* slash = strrchr(full, '/');
    u32 dirLength = slash != nullptr ? static_cast<u32>(slash - full + 1) : 0;
    out->programDir.SetCStr("");
    out->programDir.Append(full, dirLength);
    if (dirLength == 0) out->programDir.SetCStr("./");

    // ".../bin/": the installation directory is the parent.
    const char* dir = out->programDir.CStr();
    u32 length = out->programDir.Length();
    // The leading slash in the comparison keeps a directory such as "/opt/sbin/" from matching.
    bool inBin = length >= 5 && strncasecmp(dir + length - 5, "/bin/", 5) == 0;
    out->installDir.SetCStr("");
    // Dropping 4 characters removes "bin/" but keeps the slash before it: "/opt/x/bin/" (11)
    // becomes "/opt/x/" (7).
    out->installDir.Append(dir, inBin ? length - 4 : length);
    out->configDir.SetCStr(out->installDir.CStr());
    if (inBin) out->configDir.Append("conf/", 5);
}

bool GetOwnExecutablePath(FString_G* out) {
    // The buffer grows in steps of 256 bytes until the path fits.
    for (u32 size = 256; size <= 65536; size += 256) {
        char* buffer = static_cast<char*>(std::malloc(size));
        if (buffer == nullptr) return false;
        u32 n = GetModuleFileNameA(nullptr, buffer, size);
        if (n == 0) {
            // readlink neither terminates nor reports truncation, so a result equal to size counts
            // as cut off, and a shorter one leaves room for the zero.
            ssize_t r = readlink("/proc/self/exe", buffer, size);
            if (r > 0 && static_cast<u32>(r) < size) {
                buffer[r] = 0;
                n = static_cast<u32>(r);
            } else if (r <= 0) {
                std::free(buffer);
                return false;
            }
        }
        if (n != 0) {
            out->SetCStr(buffer);
            std::free(buffer);
            return true;
        }
        // Reached only when the link filled the buffer; the next pass retries with 256 bytes more.
        std::free(buffer);
    }
    return false;
}
