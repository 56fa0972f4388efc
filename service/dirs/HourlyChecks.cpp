/*
 * Two independent checks, each run once per call with no timer of its own: one queries the
 * configured time servers, the other sends an alert when disk space is low. The disk check keeps
 * its state in file-level variables, namely the time of the last alert and two replaceable
 * function pointers. These are accessed atomically, so calls may overlap.
 */
#include "service/dirs/HourlyChecks.h"

#include <time.h>

#include "config/ConfigSnapshot.h"
#include "core/netbase/HostResolve.h"
#include "core/winport/DiskSpace.h"
#include "net/time/TimeQuery.h"
#include "service/alerts/CAlert.h"
#include "service/log/FZvLogD.h"

namespace {

DiskFreeSpaceFn g_freeSpace = nullptr;
DiskCheckClockFn g_clock = nullptr;
// Clock value of the last "lowdiskspace" alert; 0 before the first.
u64 g_lastLowDiskAlert = 0;

// The pointer is loaded once, so a concurrent SetDiskCheckClock cannot change it between the test
// and the call.
u64 Now() {
    DiskCheckClockFn clock = __atomic_load_n(&g_clock, __ATOMIC_SEQ_CST);
    return clock != nullptr ? clock() : static_cast<u64>(time(nullptr));
}

}  // namespace

i32 QueryTimeServersJob() {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    const char* servers = snapshot != nullptr ? snapshot->GetPathStringF("", "timeserver/hostname") : "";
    i32 result = 2;
    if (servers != nullptr && servers[0] != '\0') {
        char message[64] = {};
        result = QueryTimeServers(servers, message, kTimeSetClock);
        const u32 type = result < 0 ? LOGT_WARN : result > 0 ? LOGT_INFO : LOGT_DBG;
        g_zvlogGlobal.Print(type, "ntpclient: %s(%s)", message, servers);
    }
    // Released only after the query and the log line, the last uses of the text obtained from the
    // snapshot.
    ConfigSnapshot::ReleaseRef(snapshot);
    return result;
}

bool CheckLowDiskSpace(const char* directory) {
    DiskFreeSpaceFn query = __atomic_load_n(&g_freeSpace, __ATOMIC_SEQ_CST);
    u64 available = 0, total = 0, free = 0;
    if (!(query != nullptr ? query : GetDiskFreeSpaceExA)(directory, &available, &total, &free)) {
        g_zvlogGlobal.Print(LOGT_INFO, "can't get free diskspace info");
        return false;
    }
    if (available > kLowDiskSpaceBytes) return false;
    const u64 now = Now();
    u64 last = __atomic_load_n(&g_lastLowDiskAlert, __ATOMIC_SEQ_CST);
    // With last = 10000, a check at 20000 stays silent (10000 < 14400) and one at 24400 may alert.
    if (last != 0 && now - last < kLowDiskAlertSeconds) return false;
    // One caller wins the turn when two checks meet.
    if (!__atomic_compare_exchange_n(&g_lastLowDiskAlert, &last, now, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        return false;
    // The new time is already stored, so the interval runs from here whatever Send does.
    char host[256];
    GetFullHostName(host, sizeof host);
    CAlert alert("lowdiskspace");
    alert.Line("ZORVEK Kestrane on %s low disk space", host);
    // At most 268435456 bytes reach this line, so the shifted value is at most 256 and fits an
    // int.
    alert.Line("available space : %d MB", static_cast<int>(available >> 20));
    alert.Line("required  space : %d MB", static_cast<int>(kLowDiskSpaceBytes >> 20));
    alert.Send(0);
    return true;
}

DiskFreeSpaceFn SetDiskFreeSpaceQuery(DiskFreeSpaceFn query) {
    return __atomic_exchange_n(&g_freeSpace, query, __ATOMIC_SEQ_CST);
}

DiskCheckClockFn SetDiskCheckClock(DiskCheckClockFn clock) {
    return __atomic_exchange_n(&g_clock, clock, __ATOMIC_SEQ_CST);
}
