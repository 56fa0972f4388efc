#include "core/schedule/SchedulerSlice.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The kernel's struct sched_attr (the C library declares none before
// glibc 2.41).
struct SchedAttr {
    u32 size;
    u32 policy;
    u64 flags;
    i32 nice;
    u32 priority;
    u64 runtime;  // for the fair policies: the requested slice in ns
    u64 deadline;
    u64 period;
    u32 utilMin;
    u32 utilMax;
};

constexpr u64 kResetOnForkFlag = 0x01;

}  // namespace

bool RequestSchedulerSlice(u32 microseconds) {
    if (microseconds == 0) return false;
    // Only the fair policies have a slice; a policy the operator chose
    // (real-time, idle) is left as it is.
    int policy = sched_getscheduler(0);
    if (policy < 0) return false;
    SchedAttr attr = {};
    attr.size = sizeof attr;
    if (policy & SCHED_RESET_ON_FORK) {
        attr.flags |= kResetOnForkFlag;
        policy &= ~SCHED_RESET_ON_FORK;
    }
    if (policy != SCHED_OTHER && policy != SCHED_BATCH) return false;
    attr.policy = static_cast<u32>(policy);
    // The call sets the nice value too: keep the current one.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);
    if (errno != 0) return false;
    attr.nice = nice;
    attr.runtime = static_cast<u64>(microseconds) * 1000;
    return syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
}
