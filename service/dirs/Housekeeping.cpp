#include "service/dirs/Housekeeping.h"

#include <sys/resource.h>

#include <cstring>

#include "config/ConfigSnapshot.h"
#include "core/strings/FString.h"
#include "core/winport/ModuleLoading.h"
#include "core/winport/RunCommand.h"
#include "service/dirs/WorkingDirectories.h"
#include "service/log/FZvLogD.h"

bool TrimLogDirectory(const char* sectionPath, const char* pattern) {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    if (snapshot == nullptr)
        return false;
    bool started = false;
    const CCfgTree* section = snapshot->GetSubTree(sectionPath);
    const char* path = section != nullptr ? section->GetString("path", nullptr) : nullptr;
    FString_G refused;
    if (section == nullptr) {
        g_zvlogGlobal.Print(LOGT_INFO, "trimdir: %s section not exists", sectionPath);
    } else if (path == nullptr || path[0] == '\0') {
        g_zvlogGlobal.Print(LOGT_INFO, "trimdir: %s/path value not exists or empty ", sectionPath);
    } else if (!CheckConfigPath(refused, path, sectionPath) || strchr(path, '"') != nullptr) {
        // A quote would end the argument early and let the rest of the value
        // name other options or directories of the trim process.
        g_zvlogGlobal.Print(LOGT_WARN, "trimdir: %s/path '%s' refused", sectionPath, path);
    } else {
        const u64 size = static_cast<u64>(section->GetSizeValue("maxdirsize", 2048, 1048576));
        char executable[4096];
        if (size != 0 && GetModuleFileNameA(nullptr, executable, sizeof executable) != 0) {
            started = RunCommandLine(0, 0, "\"%s\" -trimdir -slow -d \"%s%s\" -s %lluB -bz2dir 10", executable, path,
                                     pattern, static_cast<unsigned long long>(size)) == 0;
            g_zvlogGlobal.Print(LOGT_INFO, "trimdir: shrink \"%s%s\" to %llu MB", path, pattern,
                                static_cast<unsigned long long>(size >> 20));
        }
    }
    ConfigSnapshot::ReleaseRef(snapshot);
    return started;
}

void EnableCoreDumps() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_CORE, &limit) != 0) {
        g_zvlogGlobal.Print(LOGT_WARN, "getrlimit RLIMIT_CORE failed");
        return;
    }
    if (limit.rlim_cur != 0 && limit.rlim_max != 0)
        return;
    limit.rlim_cur = RLIM_INFINITY;
    limit.rlim_max = RLIM_INFINITY;
    if (setrlimit(RLIMIT_CORE, &limit) == 0)
        g_zvlogGlobal.Print(LOGT_INFO, "Coredumps enabled by config");
    else
        g_zvlogGlobal.Print(LOGT_WARN, "Coredumps enabled by config, but setrlimit RLIMIT_CORE RLIM_INFINITY failed.");
}
