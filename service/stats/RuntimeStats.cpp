/*
 * Derives the service's load figures and formats them for the log and the value list. A periodic
 * job feeds the running sessions into AdjustTimeoutPercentage, which moves a shared percentage
 * that ScaleTimeout applies to time-outs. UpdateMinute turns running totals into rates by
 * subtracting the totals of its previous call, so it has to be called once a minute for the rates
 * to be per minute. For the value list, ReadProcessFigures fills its part of an SnmpInputs first,
 * and WriteSnmpValues then prints that together with the connection counters and the stored rates.
 */
#include "service/stats/RuntimeStats.h"

#include <time.h>

#include "core/winport/ProcessInfo.h"
#include "core/winport/ThreadClock.h"
#include "service/log/FZvLogD.h"
#include "service/stats/ConnectionStats.h"

i32 RuntimeStats::s_percentage = RuntimeStats::kMaxPercentage;
// The two "last" totals are read and written without atomics, by UpdateMinute and ResetAll, so
// those two must not run at the same time; the published rates are atomic because other threads
// may read them.
u64 RuntimeStats::s_lastTaken = 0;
u64 RuntimeStats::s_sessionsPerMinute = 0;
u64 RuntimeStats::s_lastCpu = 0;
u64 RuntimeStats::s_cpuMsPerMinute = 0;

namespace {

// Rounds down to whole MiB: 1572864 bytes (1.5 MiB) give 1.
u32 Mib(u64 bytes) { return static_cast<u32>(bytes >> 20); }

// "Sun, 13 Dec 2026 19:02:11 +0100": the local time in RFC 822 form.
void AppendLocalRfc822(FString& out, i64 seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm local;
    char text[64];
    // When strftime returns 0 the buffer's contents are undefined, so the text is emptied before
    // it is appended.
    if (localtime_r(&t, &local) == nullptr || strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S %z", &local) == 0) {
        text[0] = '\0';
    }
    out.AppendCString(text);
}

}  // namespace

i32 RuntimeStats::NextTimeoutPercentage(u32 running, u32 limit, i32 current) {
    i32 next = current;
    // With a limit of 100, fewer than 40 running sessions raise the percentage by 2, 40 to 59
    // raise it by 1, 60 to 79 leave it, 80 to 89 lower it by 1, and 90 or more lower it by 2. A
    // limit of 0 makes every threshold 0, so the last branch is taken.
    if (running < limit * 40 / 100) {
        next += 2;
    } else if (running < limit * 60 / 100) {
        next += 1;
    } else if (running < limit * 80 / 100) {
    } else if (running < limit * 90 / 100) {
        next -= 1;
    } else {
        next -= 2;
    }
    // A step may overshoot the range by one or two: 21 - 2 = 19 becomes 20, and 99 + 2 = 101
    // becomes 100.
    if (next < kMinPercentage) next = kMinPercentage;
    if (next > kMaxPercentage) next = kMaxPercentage;
    return next;
}

bool RuntimeStats::AdjustTimeoutPercentage(u32 running, u32 limit) {
    // The load here and the store below are separate steps, so a value set by another thread in
    // between would be overwritten.
    i32 current = GetPercentageTimeOut();
    i32 next = NextTimeoutPercentage(running, limit, current);
    // Also the case at either end of the range: at 100 under light load the clamp gives 100 again,
    // and nothing is logged.
    if (next == current) return false;
    g_zvlogGlobal.Print(LOGT_INFO, "update PercentageTimeOut to %u%%, threadcount = %u", static_cast<u32>(next),
                        running);
    SetPercentageTimeOut(next);
    return true;
}

u32 RuntimeStats::ScaleTimeout(u32 timeoutMs) {
    // The product is formed in 64 bits because 60000000 ms times 100 no longer fits in 32. The
    // division rounds down: 30000 ms at 50 percent give 15000, but 4 ms at 20 percent give 0.
    return static_cast<u32>(static_cast<u64>(timeoutMs) * static_cast<u64>(GetPercentageTimeOut()) / 100);
}

void RuntimeStats::UpdateMinute(u64 sessionsTaken, bool haveCpu, u64 cpuTotal) {
    // Totals of 1000 and then 1200 give a rate of 200. The first call subtracts 0 and so reports
    // everything counted up to then.
    __atomic_store_n(&s_sessionsPerMinute, sessionsTaken - s_lastTaken, __ATOMIC_RELAXED);
    s_lastTaken = sessionsTaken;
    // Without a CPU reading both the old rate and the old total stay, so the next successful
    // reading covers the whole time since the last one.
    if (haveCpu) {
        // 10000 units of 100 ns make one millisecond: a growth of 30000000 units gives 3000 ms.
        __atomic_store_n(&s_cpuMsPerMinute, (cpuTotal - s_lastCpu) / 10000, __ATOMIC_RELAXED);
        s_lastCpu = cpuTotal;
    }
}

void RuntimeStats::FormatSockStats(FString& out, const SnmpInputs& in, u32 scanEntered, u32 scanRunning,
                                   u32 scanDone) {
    const ConnectionCounters& c = ConnectionStats::Counters();
    // The counters are loaded separately while sessions come and go, so the figures in the
    // brackets need not add up to the running count.
    out.AppendFormat(
        "sockstats: %llu done, %llu per minute, %llu waiting, %u running (nonHTTP %u, idleHTTP %u, activeHTTP %u), "
        "scanQ enter/run/done %u/%u/%u",
        static_cast<unsigned long long>(in.sessionsTaken), static_cast<unsigned long long>(GetSessionsPerMinute()),
        static_cast<unsigned long long>(Waiting(in.sessionsPosted, in.sessionsTaken)), in.runningSessions,
        __atomic_load_n(&c.httpTunnels, __ATOMIC_RELAXED), __atomic_load_n(&c.httpIdle, __ATOMIC_RELAXED),
        __atomic_load_n(&c.httpActive, __ATOMIC_RELAXED), scanEntered, scanRunning, scanDone);
}

void RuntimeStats::WriteSnmpValues(FString& out, const SnmpInputs& in) {
    using ull = unsigned long long;
    const ConnectionCounters& c = ConnectionStats::Counters();
    auto load = [](const u32& v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); };
    out.AppendFormat("sessionsum %llu\r\n", static_cast<ull>(in.sessionsTaken));
    out.AppendFormat("sessionpermin %llu\r\n", static_cast<ull>(GetSessionsPerMinute()));
    out.AppendFormat("sessionwaiting %llu\r\n", static_cast<ull>(Waiting(in.sessionsPosted, in.sessionsTaken)));
    out.AppendFormat("sessionrunning %u\r\n", in.runningSessions);
    out.AppendFormat("maxstacksize %llu\r\n", static_cast<ull>(in.maxStackSize));
    out.AppendFormat("strallocs %llu\r\n", static_cast<ull>(FString::AllocCount()));
    out.AppendFormat("strreallocs %llu\r\n", static_cast<ull>(FString::ReallocCount()));
    out.AppendFormat("httpactive %u\r\n", load(c.httpActive));
    out.AppendFormat("httpidle %u\r\n", load(c.httpIdle));
    out.AppendFormat("httptunnel %u\r\n", load(c.httpTunnels));
    out.AppendFormat("httpclient_idle %u\r\n", in.poolIdle);
    out.AppendFormat("httpclient_stat_miss %llu\r\n", static_cast<ull>(in.poolMisses));
    out.AppendFormat("httpclient_stat_hits %llu\r\n", static_cast<ull>(in.poolHits));
    out.AppendFormat("ftpactive %u\r\n", load(c.ftpActive));
    out.AppendFormat("smtprecv %u\r\n", load(c.smtpReceivers));
    out.AppendFormat("smtpsend %u\r\n", load(c.smtpSenders));
    out.AppendFormat("tsmtpactive %u\r\n", load(c.smtpTransparentActive));
    out.AppendFormat("pop3active %u\r\n", load(c.pop3Active));
    out.AppendFormat("nntpactive %u\r\n", load(c.nntpActive));
    out.AppendFormat("imapactive %u\r\n", load(c.imapActive));
    // Figures that could not be read are left out, not printed as 0, so a reader has to find
    // values by name and not by line position.
    if (in.haveMemory) {
        out.AppendFormat("memrealusagecur %u\r\n", Mib(in.residentBytes));
        out.AppendFormat("memrealusagemax %u\r\n", Mib(in.residentPeakBytes));
        out.AppendFormat("memvirtusagecur %u\r\n", Mib(in.virtualBytes));
        out.AppendFormat("memvirtusagemax %u\r\n", Mib(in.virtualPeakBytes));
    }
    if (in.haveTimes) {
        out.AppendCString("createtime ");
        // If the time cannot be formatted, nothing is appended here and the line holds the name
        // without a value.
        AppendLocalRfc822(out, in.createTime);
        out.AppendCString("\r\n");
        out.AppendFormat("cputimekernel %u\r\n", static_cast<u32>(in.kernelTime / 10000));
        out.AppendFormat("cputimeuser %u\r\n", static_cast<u32>(in.userTime / 10000));
    }
    out.AppendFormat("cputimepermin %u\r\n", static_cast<u32>(GetCpuMsPerMinute()));
    out.AppendFormat("handlecount %u\r\n", in.handleCount);
    out.AppendFormat("looptimesocket %u\r\n", in.loopTimeSocket);
    out.AppendFormat("looptimethread %u\r\n", in.loopTimeThread);
    out.AppendFormat("percentagetimeout %u\r\n", static_cast<u32>(GetPercentageTimeOut()));
    out.AppendFormat("viruses %llu\r\n", static_cast<ull>(__atomic_load_n(&c.viruses, __ATOMIC_RELAXED)));
    out.AppendFormat("virusesperhour %llu\r\n", static_cast<ull>(__atomic_load_n(&c.virusesThisHour, __ATOMIC_RELAXED)));
}

void RuntimeStats::ReadProcessFigures(SnmpInputs& in) {
    PROCESS_MEMORY_COUNTERS memory{};
    // The Windows convention: the caller states the structure's size before the call.
    memory.cb = sizeof(memory);
    in.haveMemory = GetProcessMemoryInfo(GetCurrentProcess(), &memory) != 0;
    if (in.haveMemory) {
        in.residentBytes = memory.WorkingSetSize;
        in.residentPeakBytes = memory.PeakWorkingSetSize;
        // The virtual sizes are taken from the page-file fields of the structure.
        in.virtualBytes = memory.PagefileUsage;
        in.virtualPeakBytes = memory.PeakPagefileUsage;
    }
    u64 creation = 0, exitTime = 0, kernel = 0, user = 0;
    in.haveTimes = GetProcessTimes(GetCurrentProcessId(), &creation, &exitTime, &kernel, &user) != 0;
    // Dividing by 10000000 gives seconds, and the subtraction moves the start from 1601 to 1970: a
    // creation value of 116444736000000000 becomes 0.
    if (in.haveTimes) {
        // FILETIME counts 100-ns steps since 1601.
        in.createTime = static_cast<i64>(creation / 10000000ULL) - 11644473600LL;
        in.kernelTime = kernel;
        in.userTime = user;
    }
    u32 handles = 0;
    // On failure handleCount keeps what the caller had in it, 0 in a fresh SnmpInputs.
    if (GetProcessHandleCount(GetCurrentProcessId(), &handles)) in.handleCount = handles;
}

void RuntimeStats::ResetAll() {
    SetPercentageTimeOut(kMaxPercentage);
    // With both totals back at 0, the next UpdateMinute reports the full totals it is given as
    // that minute's rates.
    s_lastTaken = 0;
    s_lastCpu = 0;
    __atomic_store_n(&s_sessionsPerMinute, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&s_cpuMsPerMinute, 0, __ATOMIC_RELAXED);
}
