#pragma once
// One job of the thread manager, copied by value: where it runs, what it
// calls and whom it tells when it has been taken care of.

#include "core/winport/WinTypes.h"

class FEvent;

struct ThreadJob;

// Called as function(argument, the job's copy, the worker's event); the
// worker event is null for jobs that run on the manager thread.
using ThreadJobFunction = void (*)(void* argument, ThreadJob* job, FEvent* workerEvent);

// Kinds of ThreadJob.
constexpr u32 kJobOnManager = 0;
constexpr u32 kJobOnWorker = 1;

struct ThreadJob {
    // Set once the manager thread has run a manager job, or handed a worker
    // job to a worker; null when nobody waits.
    FEvent* done;
    u32 kind;
    // Null marks a free or consumed job.
    ThreadJobFunction function;
    void* argument;
};
