/*
 * Brings the process into a known state and then hands a single command to CAutoUpdate. The order
 * matters: the program's path is taken before the argument area is overwritten, a second running
 * copy ends the start early, and the working directory is set before a command runs, because the
 * updater works with relative paths. Replacing the updater and restoring a backup go through
 * static functions; the other commands get a CAutoUpdate object.
 */
#include "updater/UpdaterMain.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/containers/CMyList.h"
#include "core/winport/ModuleLoading.h"
#include "core/winport/ProcessList.h"
#include "updater/AutoUpdate.h"

namespace {

void PrintUsage(const char* program) {
    printf("ZORVEK AutoUpdate\r\nFilename: %s\r\n\r\n", program);
    printf("-update                fetch and install what is new (one component per run)\r\n"
           "-updatenow             as -update, installing program modules as well\r\n"
           "-getversion            show the installed and the offered versions\r\n"
           "-binary [-modulesonly] install the packages already in update/cache\r\n"
           "-lastversion           restore the backup of the last binary installation\r\n"
           "-version               show the version of this program\r\n"
           "options of -update:    -binary, -modulesonly, -mode <keyword> [path],\r\n"
           "                       -forceproduct <product-id>\r\n");
}

// Puts the file name of argv[0] at the start of the argument area and
// clears the rest, so the process shows as just its program name; the
// other arguments move to a heap copy first.
void RewriteCommandLine(int argc, char** argv) {
    if (argc < 1 || argv[0] == nullptr) return;
    char* areaEnd = argv[0] + strlen(argv[0]) + 1;
    // The area grows only while the next argument starts right behind the terminator of the one
    // before. A gap ends it, so the clearing below stays inside memory that belongs to these
    // strings. This has to be measured before the next line redirects the pointers.
    for (int i = 1; i < argc && argv[i] == areaEnd; i++) areaEnd = argv[i] + strlen(argv[i]) + 1;
    for (int i = 1; i < argc; i++) argv[i] = strdup(argv[i]);
    const char* slash = strrchr(argv[0], '/');
    if (slash == nullptr) return;
    const size_t length = strlen(slash + 1);
    // Source and target overlap, hence memmove. With "/a/bin/up" and "-update" the area is 10 + 8
    // = 18 bytes; "up" moves to the front and the remaining 16 bytes are zeroed.
    memmove(argv[0], slash + 1, length + 1);
    memset(argv[0] + length, 0, static_cast<size_t>(areaEnd - argv[0]) - length);
}

} // namespace

// "/opt/gw/bin/prog" gives "/opt/gw/", and "/opt/gw/update/prog" gives the same only when staged
// is set. A path without a slash gives "./". For "/bin/prog" the cut leaves an empty string, which
// becomes "/". A relative "bin/prog" has no parent to cut to and stays "bin/".
void InstallRootOf(const char* programPath, bool staged, char* out, unsigned size) {
    char path[4096];
    snprintf(path, sizeof path, "%s", programPath);
    char* last = strrchr(path, '/');
    if (last == nullptr) {
        snprintf(out, size, "./");
        return;
    }
    *last = 0;
    char* folder = strrchr(path, '/');
    const char* folderName = folder != nullptr ? folder + 1 : path;
    if (folder != nullptr && (strcasecmp(folderName, "bin") == 0 || (staged && strcmp(folderName, "update") == 0)))
        *folder = 0;
    snprintf(out, size, "%s/", path[0] != 0 ? path : "");
}

int UpdaterMain(int argc, char** argv) {
    // Files and the service started from here are never group- or
    // world-writable.
    umask(022);
    char modulePath[4096];
    // This must precede RewriteCommandLine: the fallback needs argv[0] with its directory, which
    // the rewrite removes.
    if (GetModuleFileNameA(nullptr, modulePath, sizeof modulePath) == 0)
        snprintf(modulePath, sizeof modulePath, "%s", argv[0]);
    RewriteCommandLine(argc, argv);
    const char* ownName = strrchr(modulePath, '/');
    ownName = ownName != nullptr ? ownName + 1 : modulePath;
    // Another copy of this program (same file, same user) is running.
    {
        CMyList others;
        // The nodes carry process ids stored in the pointer itself, not allocated memory, so the
        // list must not free them.
        others.ownsData = false;
        FindProcessesByCmdLine(&others, ownName, static_cast<u32>(strlen(ownName) + 1));
        for (CMyList::Node* n = others.head; n != nullptr; n = n->next) {
            if (static_cast<u32>(reinterpret_cast<uintptr_t>(n->data)) != static_cast<u32>(getpid()))
                return static_cast<u8>(kUpdAlreadyRunning);
        }
    }
    // Settled before the root is computed, because a folder named "update" counts as part of the
    // installation only for the staged copy. The usage text does not list this command.
    const bool staged = argc >= 2 && strcasecmp(argv[1], "-newautoupdate") == 0;
    char root[4096];
    InstallRootOf(modulePath, staged, root, sizeof root);
    if (chdir(root) != 0) return static_cast<u8>(kUpdStartFailed);
    if (argc < 2) {
        PrintUsage(ownName);
        return 0;
    }
    const char* command = argv[1];
    if (staged) return static_cast<u8>(CAutoUpdate::ReplaceUpdater());
    // An unfinished install is settled first, or the next run would
    // complete it over the restored files.
    if (strcasecmp(command, "-lastversion") == 0)
        return CAutoUpdate::FinishInterruptedInstall(nullptr) && CAutoUpdate::RestoreLastVersion(nullptr)
                   ? kUpdRestored
                   : static_cast<u8>(kUpdRestoreFailed);
    static const char* const kCommands[] = {"-getversion", "-binary", "-update", "-updatenow", "-version"};
    bool known = false;
    for (const char* name : kCommands) known = known || strcasecmp(command, name) == 0;
    // An unknown command ends with the usage text and status 0, the same as a start without
    // arguments. A new command has to be added to kCommands, or it never reaches RunCommand.
    if (!known) {
        PrintUsage(ownName);
        return 0;
    }
    CAutoUpdate update;
    return static_cast<u8>(update.RunCommand(argc, argv));
}
