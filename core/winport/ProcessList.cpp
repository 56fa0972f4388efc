// Process look-ups over the numeric directories of /proc.

#include "core/winport/ProcessList.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/containers/CMyItemList.h"
#include "core/containers/CMyList.h"
#include "core/winport/FileFind.h"
#include "core/winport/ProcessInfo.h"
#include "core/winport/ThreadClock.h"

namespace {

// The process id a /proc entry names, or -1 when the name is not a decimal
// number and nothing else.
i64 ProcessIdOf(const char* name) {
    if (*name == 0)
        return -1;
    i64 value = 0;
    for (const char* p = name; *p != 0; ++p) {
        // Testing value before it is multiplied keeps it far below the i64 limit however many
        // digits follow. "4294967296" passes the loop and is refused by the final range check.
        if (*p < '0' || *p > '9' || value > 0x7fffffff)
            return -1;
        value = value * 10 + (*p - '0');
    }
    return value <= 0x7fffffff ? value : -1;
}

// Calls visit(pid, context) for every process directory of /proc.
template <typename Visit> void ForEachProcess(Visit visit) {
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA("/proc/*", &entry);
    if (find == INVALID_HANDLE_VALUE)
        return;
    do {
        // continue in a do-while goes to the FindNextFileA condition, so skipped entries still
        // advance the search.
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            continue;
        i64 pid = ProcessIdOf(entry.cFileName);
        // The process may end between the listing and the visit, so each visitor has to cope with
        // /proc files that are gone. A visitor cannot stop the loop either.
        if (pid >= 0)
            visit(static_cast<u32>(pid));
    } while (FindNextFileA(find, &entry));
    FindClose(find);
}

// The program file a process runs, without the " (deleted)" mark of a file
// replaced since it started (an updated program still counts as the same).
bool ProgramPath(const char* link, char* path, u64 size) {
    ssize_t length = readlink(link, path, size - 1);
    if (length <= 0)
        return false;
    // readlink adds no closing zero; the size - 1 above leaves room for it.
    path[length] = 0;
    static const char kDeleted[] = " (deleted)";
    constexpr u64 kDeletedLength = sizeof kDeleted - 1;
    // "/opt/app (deleted)" has 18 characters, the mark 10, so the path is cut at 8 to "/opt/app".
    if (static_cast<u64>(length) > kDeletedLength && std::strcmp(path + length - kDeletedLength, kDeleted) == 0)
        path[length - kDeletedLength] = 0;
    return true;
}

// When known is false the path is not usable, and RunsOwnProgram then refuses every process.
struct OwnProgram {
    char path[4096];
    bool known;
    uid_t user;
};

// Same program file and same effective user as the caller.
bool RunsOwnProgram(u32 pid, const OwnProgram& own) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%u", pid);
    struct stat info;
    // The owner of /proc/<pid> stands for the user of the process; this cheaper test comes before
    // the link is read.
    if (!own.known || stat(link, &info) != 0 || info.st_uid != own.user)
        return false;
    std::snprintf(link, sizeof link, "/proc/%u/exe", pid);
    char path[4096];
    return ProgramPath(link, path, sizeof path) && std::strcmp(path, own.path) == 0;
}

bool CommandLineStartsWith(u32 pid, const void* bytes, u32 length) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/cmdline", pid);
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr)
        return false;
    char text[4095];
    u64 got = std::fread(text, 1, sizeof text, file);
    std::fclose(file);
    // memcmp, because the arguments are separated by zeros at which a string compare would stop. A
    // prefix longer than the 4095 bytes read never matches, and a length of 0 matches every
    // process whose file opens.
    return got >= length && std::memcmp(text, bytes, length) == 0;
}

OwnProgram OwnProgramOfCaller() {
    OwnProgram own;
    own.known = ProgramPath("/proc/self/exe", own.path, sizeof own.path);
    own.user = geteuid();
    return own;
}

// Valid only for lists whose items are ProcessPair; the reference lives no longer than the node.
const ProcessPair& PairOf(const CMyItemList::Node* node) { return *reinterpret_cast<const ProcessPair*>(node->Item()); }

} // namespace

u32 FindUnprovableProcessByCmdLine(const void* bytes, u32 length, u32* owner) {
    const uid_t self = geteuid();
    u32 found = 0;
    ForEachProcess([&](u32 pid) {
        // The scan cannot be ended early, so once one process is found the remaining visits return
        // at once.
        if (found != 0 || !CommandLineStartsWith(pid, bytes, length))
            return;
        char link[64];
        std::snprintf(link, sizeof link, "/proc/%u", pid);
        struct stat info;
        if (stat(link, &info) != 0 || info.st_uid == self)
            return;
        std::snprintf(link, sizeof link, "/proc/%u/exe", pid);
        char path[4096];
        // readlink leaves errno alone when it succeeds, so clearing it keeps an older error from
        // being taken for a refusal. Only EACCES and EPERM count: other errors, such as ENOENT for
        // a process that has ended, say nothing about permission.
        errno = 0;
        if (ProgramPath(link, path, sizeof path) || (errno != EACCES && errno != EPERM))
            return;
        // *owner is written only together with found; it stays untouched when 0 is returned.
        found = pid;
        *owner = static_cast<u32>(info.st_uid);
    });
    return found;
}

bool ProcessRunsOwnProgram(u32 pid) {
    // 0 is no single process: kill would take it as the caller's whole process group.
    if (pid == 0)
        return false;
    return RunsOwnProgram(pid, OwnProgramOfCaller());
}

void FindProcessesByCmdLine(CMyList* list, const void* bytes, u32 length) {
    // Read once, since the caller's program and user serve for all scans. The caller itself is
    // listed too when its command line matches.
    const OwnProgram own = OwnProgramOfCaller();
    for (int scan = 0; scan < 6; ++scan) {
        // Six scans have five pauses between them, so a search without a match sleeps about 500 ms
        // in all.
        if (scan > 0)
            Sleep(100);
        bool found = false;
        ForEachProcess([&](u32 pid) {
            if (CommandLineStartsWith(pid, bytes, length) && RunsOwnProgram(pid, own)) {
                list->AddTail(reinterpret_cast<void*>(static_cast<uintptr_t>(pid)));
                found = true;
            }
        });
        // A list that already held entries ends the search after the first scan, match or not.
        if (found || list->count > 0)
            return;
    }
}

i32 ListProcesses(CMyItemList* list) {
    ForEachProcess([&](u32 pid) {
        ProcStatFields stat;
        // More than 10 fields ensures that field 3, the parent id, is set; processes that ended
        // since the listing are left out.
        if (ReadProcStat(pid, &stat) && stat.count > 10) {
            ProcessPair pair{static_cast<i32>(pid), static_cast<i32>(std::strtol(stat.field[3], nullptr, 10))};
            list->AddTail(&pair);
        }
    });
    // Includes any items the list held before the call.
    return list->count;
}

i32 CollectProcessTree(u32 top, CMyItemList* out, CMyItemList* all) {
    const CMyItemList::Node* topNode = nullptr;
    for (const CMyItemList::Node* node = all->head; node != nullptr; node = node->next)
        if (PairOf(node).pid == static_cast<i32>(top)) {
            topNode = node;
            break;
        }
    if (topNode == nullptr)
        return 0;
    // out may already hold items; the walk starts at the node appended next, and only the new ones
    // are counted. With the pairs (1,0), (5,1), (7,5), (9,5) and top 5, out gains 5, 7, 9 and the
    // result is 3.
    i32 before = out->count;
    const CMyItemList::Node* parent = out->AddTail(topNode->Item());
    // Breadth first: every node appended to out is visited in turn and its
    // children appended behind. A parent loop in a racing /proc scan cannot
    // repeat forever: ids already collected are skipped.
    for (; parent != nullptr; parent = parent->next) {
        i32 parentPid = PairOf(parent).pid;
        for (const CMyItemList::Node* node = all->head; node != nullptr; node = node->next) {
            const ProcessPair& pair = PairOf(node);
            // The second test keeps a process recorded as its own parent from being taken as its
            // own child.
            if (pair.parentPid != parentPid || pair.pid == parentPid)
                continue;
            bool known = false;
            for (const CMyItemList::Node* seen = out->head; seen != nullptr && !known; seen = seen->next)
                known = PairOf(seen).pid == pair.pid;
            if (!known)
                out->AddTail(node->Item());
        }
    }
    return out->count - before;
}

i32 KillProcessTree(u32 top) {
    i32 signalled = 0;
    for (int pass = 0; pass < 5; ++pass) {
        if (pass > 0)
            Sleep(500);
        // Both lists are built anew in each pass, so children started since the last scan are
        // found and ids that are gone are not signalled again.
        CMyItemList all, tree;
        ListProcesses(&all);
        signalled = CollectProcessTree(top, &tree, &all);
        if (signalled == 0)
            return 0;
        // Ids of 0 or below are passed over because kill would send the signal to whole process
        // groups.
        for (const CMyItemList::Node* node = tree.head; node != nullptr; node = node->next)
            if (PairOf(node).pid > 0)
                kill(PairOf(node).pid, SIGKILL);
    }
    return signalled;
}
