// Process facts from /proc/<pid>/stat, /proc/self/statm, /proc/stat and
// /proc/<pid>/fd.

#include "core/winport/ProcessInfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Reads up to size - 1 bytes of the file and ends them with a zero; the
// count, or -1 when the file cannot be opened.
i64 ReadSmallFile(const char* path, char* buffer, u64 size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    u64 total = 0;
    // A read may return fewer bytes than asked for, so the loop goes on until the end of the file
    // or until one byte is left for the closing zero.
    while (total + 1 < size) {
        ssize_t got = read(fd, buffer + total, size - 1 - total);
        if (got < 0 && errno == EINTR)
            continue;
        // An error after some bytes keeps what was read; an error on the first read gives 0, which
        // is why callers test for <= 0 and not only for -1.
        if (got < 0)
            break;
        if (got == 0)
            break;
        total += static_cast<u64>(got);
    }
    close(fd);
    // Stored even when nothing was read, so size must be at least 1.
    buffer[total] = 0;
    return static_cast<i64>(total);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Splits text in place at blanks into at most max fields; the count.
u32 SplitAtBlanks(char* text, const char** fields, u32 max) {
    u32 count = 0;
    char* p = text;
    while (count < max) {
        while (IsBlank(*p))
            ++p;
        if (*p == 0)
            break;
        fields[count++] = p;
        while (*p != 0 && !IsBlank(*p))
            ++p;
        // At the end of the text p stays on the final zero, so the next round stops there instead
        // of stepping past it.
        if (*p != 0)
            *p++ = 0;
    }
    return count;
}

// Does not check index: entries from stat.count on are never set, so callers compare count with
// the highest index they use first.
u64 Field(const ProcStatFields& stat, u32 index) { return std::strtoull(stat.field[index], nullptr, 10); }

// Seconds since 1970 when the system started ("btime" of /proc/stat); 1 when
// it cannot be learnt. Cached without a lock: a race only reads it twice.
u64 BootTime() {
    static u64 cached = 0;
    u64 boot = __atomic_load_n(&cached, __ATOMIC_RELAXED);
    if (boot != 0)
        return boot;
    boot = 1;
    constexpr u64 kSize = 65536;
    // The leading line feed makes the key match only at the start of a line.
    static const char kKey[] = "\nbtime ";
    char* text = static_cast<char*>(std::malloc(kSize));
    if (text != nullptr && ReadSmallFile("/proc/stat", text, kSize) > 0) {
        const char* key = std::strstr(text, kKey);
        if (key != nullptr)
            boot = std::strtoull(key + sizeof kKey - 1, nullptr, 10);
    }
    std::free(text);
    // 0 in the cache means "not read yet", so a boot time of 0 is stored as 1; a failed read is
    // cached as 1 too and not tried again.
    if (boot == 0)
        boot = 1;
    __atomic_store_n(&cached, boot, __ATOMIC_RELAXED);
    return boot;
}

u64 g_peakWorkingSet = 0;
u64 g_peakPagefile = 0;

// Raises a process-wide peak; a lost update only delays it.
u64 RaisePeak(u64* peak, u64 value) {
    u64 seen = __atomic_load_n(peak, __ATOMIC_RELAXED);
    if (value > seen) {
        __atomic_store_n(peak, value, __ATOMIC_RELAXED);
        return value;
    }
    return seen;
}

} // namespace

// The field pointers point into stat->text, so a copy of the struct would still refer to the text
// of the original.
bool ReadProcStat(u32 pid, ProcStatFields* stat) {
    stat->count = 0;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    if (ReadSmallFile(path, stat->text, sizeof stat->text) <= 0)
        return false;
    // First "(" and last ")": "7 (a) b) S 1" gives the name "a) b", then "S" as field 2 and "1" as
    // field 3.
    char* open = std::strchr(stat->text, '(');
    char* close = std::strrchr(stat->text, ')');
    if (open == nullptr || close == nullptr || close < open)
        return false;
    *open = 0;
    *close = 0;
    if (SplitAtBlanks(stat->text, stat->field, 1) != 1)
        return false;
    stat->field[1] = open + 1;
    stat->count = 2 + SplitAtBlanks(close + 1, stat->field + 2, ProcStatFields::kMaxFields - 2);
    return true;
}

u32 GetParentProcessId(u32 pid) {
    ProcStatFields stat;
    if (!ReadProcStat(pid, &stat) || stat.count <= 10)
        return 0;
    return static_cast<u32>(Field(stat, 3));
}

BOOL GetProcessTimes(u32 pid, u64* creation, u64* exit, u64* kernel, u64* user) {
    u64 out[4] = {0, 0, 0, 0};
    ProcStatFields stat;
    bool ok = ReadProcStat(pid, &stat) && stat.count > 21;
    if (ok) {
        long ticksPerSecond = sysconf(_SC_CLK_TCK);
        if (ticksPerSecond <= 0)
            ticksPerSecond = 100;
        // With 100 ticks per second one tick is 100000 units of 100 ns.
        u64 unitsPerTick = 10000000 / static_cast<u64>(ticksPerSecond);
        u64 start = Field(stat, 21) * unitsPerTick;
        // Seconds since 1970 become 100 ns units, and the constant moves the base to 1601, where
        // FILETIME starts. A start of 250 ticks at 100 per second adds 25000000 units, or 2.5 s,
        // to the boot time.
        out[0] = BootTime() * 10000000 + start + 116444736000000000ULL;
        // The file lists user time (13) before kernel time (14), the reverse of the output order.
        out[2] = Field(stat, 14) * unitsPerTick;
        out[3] = Field(stat, 13) * unitsPerTick;
    }
    u64* targets[4] = {creation, exit, kernel, user};
    for (int i = 0; i < 4; ++i)
        if (targets[i] != nullptr)
            *targets[i] = out[i];
    return ok ? TRUE : FALSE;
}

BOOL GetProcessMemoryInfo(u64 process, PROCESS_MEMORY_COUNTERS* counters) {
    (void)process;
    std::memset(counters, 0, sizeof *counters);
    char text[4096];
    if (ReadSmallFile("/proc/self/statm", text, sizeof text) <= 0)
        return FALSE;
    const char* fields[19];
    if (SplitAtBlanks(text, fields, 19) <= 5)
        return FALSE;
    long page = sysconf(_SC_PAGESIZE);
    u64 pageSize = page > 0 ? static_cast<u64>(page) : 4096;
    // statm counts in pages: 2560 resident pages of 4096 bytes give 10485760 bytes.
    counters->WorkingSetSize = std::strtoull(fields[1], nullptr, 10) * pageSize;
    counters->PagefileUsage = std::strtoull(fields[5], nullptr, 10) * pageSize;
    // The peaks cover only the values seen by calls of this function; a rise and fall between two
    // calls goes unnoticed.
    counters->PeakWorkingSetSize = RaisePeak(&g_peakWorkingSet, counters->WorkingSetSize);
    counters->PeakPagefileUsage = RaisePeak(&g_peakPagefile, counters->PagefileUsage);
    return TRUE;
}

BOOL GetProcessHandleCount(u32 pid, u32* count) {
    *count = 0;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/fd", pid);
    DIR* dir = opendir(path);
    if (dir == nullptr)
        return FALSE;
    u32 entries = 0;
    // readdir also returns "." and "..", which are not descriptors and are taken off below.
    while (readdir(dir) != nullptr)
        ++entries;
    closedir(dir);
    *count = entries >= 3 ? entries - 2 : entries;
    return TRUE;
}
