/*
 * Packs a leftover core dump after start-up, launches a trim process for one log directory and
 * lifts the core-size limit; the three do not depend on one another. The first two take their
 * settings from the current configuration snapshot and hold their reference until they have
 * finished with its strings. Packing picks one dump, writes a temporary archive, renames it and
 * deletes the dump last.
 */
#include "service/dirs/Housekeeping.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "codecs/compress/Bzip2Stream.h"
#include "config/ConfigSnapshot.h"
#include "core/strings/FString.h"
#include "core/winport/FileCopyMove.h"
#include "core/winport/FileFind.h"
#include "core/winport/FileNames.h"
#include "core/winport/ModuleLoading.h"
#include "core/winport/RunCommand.h"
#include "core/netbase/HostResolve.h"
#include "streams/ffile/FilePathHelpers.h"
#include "streams/stream/CMyStreamHandle.h"
#include "service/dirs/WorkingDirectories.h"
#include "service/log/FZvLogD.h"

namespace {

// The first "core.*" of installDirectory into *dump (its name); every
// further one is deleted. False when there is none.
bool KeepFirstCoreDump(const char* installDirectory, FString& dump) {
    // The file pattern is appended directly, so installDirectory must end with "/": "/opt/k/"
    // gives "/opt/k/core.*".
    FString_G pattern;
    pattern.SetCStr(installDirectory);
    pattern.AppendCString("core.*");
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(pattern.CStr(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return false;
    // First means the order in which the search returns names, not the oldest or newest dump. The
    // others are deleted before compression starts, so they are gone even if it fails.
    dump.SetCStr(data.cFileName);
    while (FindNextFileA(find, &data)) {
        FString_G path;
        path.SetCStr(installDirectory);
        path.AppendCString(data.cFileName);
        DeleteFileA(path.CStr());
    }
    FindClose(find);
    return true;
}

void CompressCoreDump(const char* installDirectory, const char* targetDirectory) {
    FString_G name;
    if (!KeepFirstCoreDump(installDirectory, name))
        return;
    FString_G dump;
    dump.SetCStr(installDirectory);
    dump.Append(name.Data(), name.Length());
    char host[256];
    GetFullHostName(host, sizeof host);
    FString_G target;
    JoinPaths(target, installDirectory, targetDirectory);
    // Host mx1 and dump core.4711 give mx1-core.4711.bz2. The temporary name only adds a suffix,
    // so the later rename stays within one directory.
    target.AppendFormat("/%s-%s.bz2", host, name.CStr());
    FString_G temporary(target);
    temporary.AppendCString("-tmp");

    CMyStreamHandle source(INVALID_HANDLE_VALUE, 0);
    if (!source.OpenSequentialRead(dump.CStr())) {
        g_zvlogGlobal.Print(LOGT_INFO, "Coredump-compress: failed to read %s (error %u)", dump.CStr(),
                            static_cast<unsigned>(errno));
        return;
    }
    CMyStreamHandle output(INVALID_HANDLE_VALUE, 0);
    if (!CMyStream::CreateFile(&output, temporary.CStr())) {
        g_zvlogGlobal.Print(LOGT_INFO, "Coredump-compress: failed to create %s (error %u)", temporary.CStr(),
                            static_cast<unsigned>(errno));
        return;
    }
    const i32 rc = Bzip2CompressStream(&source, &output, 30, 9, 0);
    // Closed before the result is judged and before the rename: a failed close counts as a write
    // error even when the compression itself succeeded.
    const bool closed = output.Close();
    source.Close();
    // Both 0 and kBzip2StreamEnd count as success.
    if ((rc != 0 && rc != kBzip2StreamEnd) || !closed) {
        g_zvlogGlobal.Print(LOGT_INFO, "Coredump-compress: failed to compress %s (error %d)", dump.CStr(),
                            closed ? rc : kBzip2WriteError);
        DeleteFileA(temporary.CStr());
        return;
    }
    if (!MoveFileExA(temporary.CStr(), target.CStr(), MOVEFILE_REPLACE_EXISTING)) {
        g_zvlogGlobal.Print(LOGT_INFO, "Coredump-compress: failed to create %s (error %u)", target.CStr(),
                            static_cast<unsigned>(errno));
        DeleteFileA(temporary.CStr());
        return;
    }
    // Reached only once the archive has its final name; each earlier return leaves the dump in
    // place.
    DeleteFileA(dump.CStr());
    g_zvlogGlobal.Print(LOGT_INFO, "Coredump-compress: compressed %s", dump.CStr());
}

}  // namespace

void StartupCompleteTask(const char* installDirectory) {
    g_zvlogGlobal.Print(LOGT_INFO, "Startup complete, ready for requests");
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    if (snapshot == nullptr)
        return;
    const char* target = snapshot->GetString("coredumps_compress_to", "");
    // An empty value, which is also the default, switches the packing off, and then no core file
    // is touched.
    if (target[0] != '\0')
        CompressCoreDump(installDirectory, target);
    ConfigSnapshot::ReleaseRef(snapshot);
}

bool TrimLogDirectory(const char* sectionPath, const char* pattern) {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    if (snapshot == nullptr)
        return false;
    bool started = false;
    const CCfgTree* section = snapshot->GetSubTree(sectionPath);
    const char* path = section != nullptr ? section->GetString("path", nullptr) : nullptr;
    // Takes the message of CheckConfigPath, which is not passed on; the WARN line below reports
    // the refusal instead.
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
        // The default is 2048 units of 1048576 bytes, which makes 2147483648; it is passed as "-s
        // 2147483648B" and logged as 2048 MB.
        const u64 size = static_cast<u64>(section->GetSizeValue("maxdirsize", 2048, 1048576));
        char executable[4096];
        // A size of 0 turns trimming off. In that case, or when the program's own path cannot be
        // found, the function returns false without logging.
        if (size != 0 && GetModuleFileNameA(nullptr, executable, sizeof executable) != 0) {
            // The quotes keep a path with spaces in one argument, which is why a quote inside the
            // path is refused above.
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
    // Non-zero limits are kept however small: soft 4096 with an unlimited hard limit changes
    // nothing, while soft 0 with the same hard limit goes on to the raise.
    if (limit.rlim_cur != 0 && limit.rlim_max != 0)
        return;
    // Raising a finite hard limit needs privilege, so in an ordinary process whose hard limit is 0
    // setrlimit fails and the warning is logged.
    limit.rlim_cur = RLIM_INFINITY;
    limit.rlim_max = RLIM_INFINITY;
    if (setrlimit(RLIMIT_CORE, &limit) == 0)
        g_zvlogGlobal.Print(LOGT_INFO, "Coredumps enabled by config");
    else
        g_zvlogGlobal.Print(LOGT_WARN, "Coredumps enabled by config, but setrlimit RLIMIT_CORE RLIM_INFINITY failed.");
}
