#pragma once
// RuntimeStats: the figures the service derives from its counters: the
// adaptive time-out percentage, the per-minute session and CPU rates, the
// "sockstats" log line and the value list that the remote manager hands out.
// The periodic jobs run on the main thread; the percentage is read by every
// session thread.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

// Everything the value list shows that this module does not own itself.
struct SnmpInputs {
    u64 sessionsTaken = 0;   // connections handed to the dispatcher
    u64 sessionsPosted = 0;  // connections accepted into the socket queue
    u32 runningSessions = 0;
    u64 maxStackSize = 0;
    u32 poolIdle = 0;  // idle upstream clients in the pool
    u64 poolMisses = 0;
    u64 poolHits = 0;
    bool haveMemory = false;  // the memory figures could be read
    u64 residentBytes = 0, residentPeakBytes = 0, virtualBytes = 0, virtualPeakBytes = 0;
    bool haveTimes = false;  // the process times could be read
    i64 createTime = 0;      // seconds since 1970
    u64 kernelTime = 0;      // 100-ns units
    u64 userTime = 0;        // 100-ns units
    u32 handleCount = 0;
    u32 loopTimeSocket = 0;  // seconds since the listener thread's last loop
    u32 loopTimeThread = 0;  // seconds since the dispatcher's heartbeat
};

class RuntimeStats {
public:
    static constexpr i32 kMinPercentage = 20;
    static constexpr i32 kMaxPercentage = 100;

    // The percentage that follows current with running sessions out of a
    // session limit of limit (unsigned arithmetic), clamped to 20..100.
    static i32 NextTimeoutPercentage(u32 running, u32 limit, i32 current);
    // The 6-second job: computes the next percentage, and when it differs
    // logs "update PercentageTimeOut ..." and stores it. True when changed.
    static bool AdjustTimeoutPercentage(u32 running, u32 limit);
    // The current percentage (initially 100).
    static i32 GetPercentageTimeOut() { return __atomic_load_n(&s_percentage, __ATOMIC_RELAXED); }
    static void SetPercentageTimeOut(i32 value) { __atomic_store_n(&s_percentage, value, __ATOMIC_RELAXED); }
    // timeoutMs scaled by the current percentage.
    static u32 ScaleTimeout(u32 timeoutMs);

    // The minute job's arithmetic: sessions per minute from the taken count,
    // and, when haveCpu, CPU milliseconds per minute from the process's
    // kernel + user time (100-ns units).
    static void UpdateMinute(u64 sessionsTaken, bool haveCpu, u64 cpuTotal);
    static u64 GetSessionsPerMinute() { return __atomic_load_n(&s_sessionsPerMinute, __ATOMIC_RELAXED); }
    static u64 GetCpuMsPerMinute() { return __atomic_load_n(&s_cpuMsPerMinute, __ATOMIC_RELAXED); }

    // posted - taken, 0 when taken was read larger.
    static u64 Waiting(u64 posted, u64 taken) { return posted > taken ? posted - taken : 0; }

    // The "sockstats: ..." line (without a line end) for the global log.
    static void FormatSockStats(FString& out, const SnmpInputs& in, u32 scanEntered, u32 scanRunning, u32 scanDone);

    // Appends the value list, one "name value\r\n" line per value.
    static void WriteSnmpValues(FString& out, const SnmpInputs& in);

    // Fills the process's own figures (memory, times, descriptors) of in.
    static void ReadProcessFigures(SnmpInputs& in);

    // Back to the start values (tests).
    static void ResetAll();

private:
    static i32 s_percentage;
    static u64 s_lastTaken;
    static u64 s_sessionsPerMinute;
    static u64 s_lastCpu;
    static u64 s_cpuMsPerMinute;
};
