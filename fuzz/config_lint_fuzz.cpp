// libFuzzer target: the readers of the text that administrators and
// uploads write into local.conf and the main configuration file, beside the
// tree loader: the configuration checker (with the key table), the search
// for the line of an option, and the description of the keys local.conf
// holds against a changed main file. The input is split at its first NUL
// byte into local.conf and a new main file. Nothing may crash; the checker
// counts exactly the lines it writes.

#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/strings/FString.h"
#include "fuzz/ScratchFiles.h"
#include "remotemgr/commands/LocalConfOverrides.h"
#include "service/config/ConfigLint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    const uint8_t* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
    const size_t localSize = nul != nullptr ? static_cast<size_t>(nul - data) : size;
    const std::string local = WriteScratchFile("local.conf", data, localSize);
    const std::string main = nul != nullptr ? WriteScratchFile("vigilox.conf", nul + 1, size - localSize - 1)
                                            : WriteScratchFile("vigilox.conf", "", 0);

    FString warnings;
    const u32 count = LintConfigFile(local.c_str(), warnings);
    // One line per warning.
    u32 lines = 0;
    for (const char* p = warnings.CStr(); (p = strchr(p, '\n')) != nullptr; p++) lines++;
    if (lines != count) abort();

    for (const char* option : {"services/smtp", "access/networks/000", "hostname", "smtp/routes/000", "a/b/c/d"})
        FindConfigOptionLine(local.c_str(), option);
    FString out;
    DescribeLocalConfOverrides(local.c_str(), main.c_str(), local.c_str(), out);
    return 0;
}
