#include "service/main/CommandLine.h"

#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codecs/compress/LogCompress.h"
#include "core/containers/IdleMemory.h"
#include "core/schedule/SchedulerSlice.h"
#include "core/text/Checksum.h"
#include "core/text/ParseSizeWithUnit.h"
#include "core/winport/CmdLine.h"
#include "core/winport/NamedMutexSocket.h"
#include "core/winport/QuotaTrim.h"
#include "service/log/FZvLogD.h"
#include "service/framework/ServiceFramework.h"
#include "service/framework/ServiceLockFile.h"
#include "service/main/ConsoleKeys.h"
#include "service/main/Main.h"
#include "service/main/ProgramVersion.h"
#include "service/main/RemoteTools.h"
#include "service/main/ServiceSignals.h"
#include "service/main/ServiceClientTools.h"
#include "service/main/StartupBindings.h"
#include "service/main/TproxySelfTest.h"

namespace {

const char* const kUsageLines[] = {
    "%exe% -install to install the service",
    "%exe% -remove  to remove the service",
    "%exe% -start   to start the service",
    "%exe% -stop    to stop the service",
    "%exe% -stop_soft [timeout_in_seconds]",
    "\t\t\tto stop the service after all running",
    "\t\t\tsessions are finished, or the timeout is reached. The",
    "\t\t\tservice will not accept new connections in this phase.",
    "\t\t\tFor cluster use ONLY!",
    "%exe% -restart to restart the service",
    "%exe% -status  to print service run-status",
    "%exe% -reloadcfg to reload the configuration",
    "%exe% -reloadvdb to reload the virusdatabase",
    "%exe% -reloadsdb to reload the antispamdatabase",
    "%exe% -reloadudb to reload the URL-database",
    "\t\t\tthe service commands above take -sname <name> to control",
    "\t\t\tthe service of that name (default vigilox)",
    "%exe% -createsupportzip [proxylog] [maillog] [updatelog]",
    "\t\t\tto create support zip file",
    "%exe% -exportreportstore <output-file.csv> <http|smtp> [start=<date>] [end=<date>]",
    "\t\t\texport report-store or part of it to CSV-file",
    "%exe% -importreportstore <input-file.csv>",
    "\t\t\timport previously exported CSV-file to report-store",
    "%exe% -passwd <user> [password]",
    "\t\t\tto set a new password for a user",
    "%exe% -trimdir -d <pattern> -s <size>[K|M|G] [-c <count>] [-slow] [-bz2dir <n>]",
    "\t\t\tto delete the oldest files matching pattern until the rest",
    "\t\t\tis below size (MiB without a letter; -bz2dir: first compress",
    "\t\t\told log files, leaving the newest n)",
    "%exe% -tproxy [<address>[:<port>]]",
    "\t\t\tto test binding foreign addresses (transparent proxy),",
    "\t\t\tand connecting from them to the target when one is named",
    "%exe% -run     to run program without service",
    "%exe% -version to get binary version information",
    "%exe% -version -vdb to get binary+VDB version information",
};

bool IsArg(const char* arg, const char* name) { return strcasecmp(arg, name) == 0; }

void PrintCompressMessage(void*, u32, const char* format, va_list args) {
    std::vprintf(format, args);
    std::printf("\n");
}

void ConsoleShutdown() { g_main.RequestShutdown(false); }

void ConsoleReload() {
    FString_G error;
    g_main.ReloadConfiguration(&error, nullptr);
}

void ConsoleReloadUrlDatabase() { g_main.HandleServiceCommand(kCmdReloadUrlDb); }

void ServiceCommand(u32 command) { g_main.HandleServiceCommand(command); }

// The scheduler slice of every thread of the program. With the kernel's
// default (about 3 ms) and the processors saturated, a relay thread that
// had used its slice waited up to 370 ms for its next turn among the
// sessions' threads, and the downloads that met a few such waits made the
// tail (10 MiB downloads, 64 at once on two processors: p99 1.16 s against
// 0.87 s with this slice). Set before any thread starts, so that all
// inherit it.
constexpr u32 kSchedulerSliceUs = 250;

} // namespace

void RaiseOpenFileLimit() {
    for (u64 value = 0xFFFFFFFF80000000ull; value > 1023; value >>= 1) {
        struct rlimit limit = {value, value};
        if (setrlimit(RLIMIT_NOFILE, &limit) == 0) return;
    }
}

void PrintUsage(const char* exeName) {
    PrintVersionLine();
    std::fputs("\r\n", stdout);
    for (const char* line : kUsageLines) {
        for (const char* p = line; *p != 0;) {
            if (strncmp(p, "%exe%", 5) == 0) {
                std::fputs(exeName, stdout);
                p += 5;
            } else {
                std::fputc(*p++, stdout);
            }
        }
        std::fputs("\r\n", stdout);
    }
    std::fflush(stdout);
}

int RunVersionTool(int argc, char** argv) {
    PrintVersionLine();
    if (argc > 2 && IsArg(argv[2], "-vdb")) {
        FString_G installDir;
        installDir.AssignFString(g_main.GetPaths().installDir);
        if (g_scannerHooks.printEngineVersions == nullptr || !g_scannerHooks.printEngineVersions(installDir.CStr()))
            std::printf("can't load scanmodule");
    }
    std::printf("\n%s\n", GetProgramNotice());
    std::fflush(stdout);
    u32 high = GetProgramVersionHigh();
    return static_cast<int>((high >> 16) * 100 + (high & 0xFFFF));
}

int RunTrimDirTool(int argc, char** argv) {
    const char* sizeText = GetCmdLineOption(&argc, argv, "-s", 0, "0");
    const char* pattern = GetCmdLineOption(&argc, argv, "-d", 0, nullptr);
    if (pattern == nullptr) pattern = GetCmdLineOption(&argc, argv, "-p", 0, nullptr);
    u32 count = static_cast<u32>(strtoul(GetCmdLineOption(&argc, argv, "-c", 0, "200000"), nullptr, 10));
    if (HasCmdLineSwitch(&argc, argv, "-slow", 0, false)) count |= kQuotaTrimSlow;
    i32 compressLeave = atoi(GetCmdLineOption(&argc, argv, "-bz2dir", 0, "0"));
    i64 limit = ParseSizeWithUnit(sizeText, 1048576);

    if (pattern == nullptr || pattern[0] == 0 || limit == 0) {
        std::printf("invalid argument\n");
        return 255;
    }

    // One trim per pattern at a time, across processes; the name is held
    // until this process ends.
    char lockName[16];
    std::snprintf(lockName, sizeof lockName, "%.8X", TextCrc32(pattern, true));
    if (CreateNamedMutexSocket(lockName, nullptr) < 0) {
        std::printf("trimdir already running\n");
        return 255;
    }

    if (compressLeave != 0) {
        for (int i = 0; i < 4; i++)
            if (CompressOldLogFiles(kLogCompressBzip2, compressLeave, pattern, PrintCompressMessage) == 0) break;
    }
    // A directory this user may not read would show no files at all, and
    // the trim would end as if there were nothing to do.
    {
        FString_G directory;
        const char* slash = strrchr(pattern, '/');
        directory.SetCStr(".");
        if (slash != nullptr) directory.Assign(pattern, slash == pattern ? 1u : static_cast<u32>(slash - pattern));
        const int fd = open(directory.CStr(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 && errno != ENOENT) {
            std::printf("trimdir: directory '%s' cannot be read: %s\n", directory.CStr(), strerror(errno));
            return 255;
        }
        if (fd >= 0) close(fd);
    }
    QuotaTrimResult result{};
    const i32 deleted = TrimFilesToQuota(static_cast<u64>(limit), static_cast<i32>(count), &result, "%s", pattern);
    // Files that stay because they cannot be deleted (another user's, a
    // directory this user may not write) leave the quota exceeded: said,
    // and not ended as if done.
    if (result.deleteError != 0 && result.totalAfter >= static_cast<u64>(limit)) {
        std::printf("trimdir: '%s' still holds %llu bytes, the limit is %llu - files cannot be deleted: %s\n",
                    pattern, static_cast<unsigned long long>(result.totalAfter),
                    static_cast<unsigned long long>(limit), strerror(result.deleteError));
        return 255;
    }
    return deleted;
}

// The name under which the service runs when no "-sname" names another.
constexpr const char* kDefaultServiceName = "vigilox";

// One service per installation tree: the foreground run holds the service
// process's lock for its whole life, so that a second "-run", "-start" or
// "-service" on the same tree sees it and refuses, instead of writing the
// same logs and store beside it. False (after a message) when refused.
bool TakeForegroundServiceLock() {
    static ServiceLockFile lock;
    FString_G path;
    ServiceLockPath(GetServiceLockDirectory(), kRoleService, kDefaultServiceName, &path);
    if (!PrepareLockDirectory(GetServiceLockDirectory())) {
        std::printf("can't start service %s: lock directory '%s' is not usable\n", kDefaultServiceName,
                    GetServiceLockDirectory());
        return false;
    }
    const i32 holder = lock.Acquire(path.CStr());
    if (holder > 0) {
        std::printf("service %s already run (pid = %u)\n", kDefaultServiceName, static_cast<u32>(holder));
        return false;
    }
    if (holder < 0) {
        std::printf("can't start service %s: lock file '%s' is not usable\n", kDefaultServiceName, path.CStr());
        return false;
    }
    return true;
}

int RunInForeground() {
    static const ConsoleKeyActions actions = {ConsoleShutdown, ConsoleReload, ConsoleReloadUrlDatabase};
    if (!TakeForegroundServiceLock()) return 1;
    InstallServiceSignals(ServiceCommand);
    SetConsoleKeyMode();
    StartConsoleKeyThread(&actions);
    g_zvlogGlobal.SetConsoleOutput();
    g_main.Run();
    RestoreConsoleMode();
    return 0;
}

int VigiloxMain(int argc, char** argv) {
    RequestSchedulerSlice(kSchedulerSliceUs);
    FixHeapThresholds();
    RaiseOpenFileLimit();
    RunStartupBindings();
    const char* first = argc > 1 ? argv[1] : "";
    if (IsArg(first, "-tproxy")) return RunTproxySelfTest(argc > 2 ? argv[2] : nullptr);
    if (IsArg(first, "-version")) return RunVersionTool(argc, argv);
    // "-importreportstore", "-exportreportstore" and "-createsupportzip"
    // talk to the running service through the remote-manager client;
    // "-passwd" and "-stop_soft" join them there.
    if (g_runRemoteTool != nullptr) {
        const int status = g_runRemoteTool(argc, argv);
        if (status >= 0) return status;
    }
    if (IsArg(first, "-run")) return RunInForeground();
    if (IsArg(first, "-trimdir") && argc >= 4) return RunTrimDirTool(argc, argv);

    // The password and soft-shutdown tools (through the remote-manager
    // client); no other tool shares their names.
    if (IsArg(first, "-passwd") && argc >= 3) return RunPasswordTool(argc, argv);
    if (IsArg(first, "-stop_soft")) return RunSoftShutdownTool(argc, argv, kDefaultServiceName);

    if (RunServiceFramework(&g_main, argc, argv, kDefaultServiceName, "ZORVEK Kestrane", 31) == 0) {
        const char* exe = g_main.GetExecutablePath()[0] != 0 ? g_main.GetExecutablePath() : argv[0];
        const char* slash = strrchr(exe, '/');
        PrintUsage(slash != nullptr ? slash + 1 : exe);
    }
    return 0;
}
