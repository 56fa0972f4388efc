#pragma once
// Cluster coordination: the run-state question of a member and the soft
// shutdown of this host (granted only while enough of the other members
// run); the configuration hand-off is in ClusterHandOff.h. One cluster lock
// makes soft shutdowns of this process strictly sequential; member threads
// (one per member, 512 KiB stacks) each use their own client object and
// report through two interlocked counters and an event.
//
// Only configured members are contacted, each after the member proof of
// ClusterAuth; this host's own addresses are skipped.

#include "core/winport/WinTypes.h"
#include "remotemgr/RemoteManager.h"

// Adds CLUSTERAUTH and SERVICE RUNSTATE to the command table.
void RegisterClusterCommands(RemoteManager::CommandTable& table);

// The number of members that may be down: the larger of limit and
// total - 1.
i32 SoftShutdownDownAllowed(u32 total, i32 limit);
// The decision on a soft shutdown: with the cluster off it goes ahead;
// otherwise it goes ahead while the members that are down (total - up)
// stay below SoftShutdownDownAllowed. total counts the other members and
// this host once when the list names it (its own entries are not asked:
// while it decides, this host is never running); up counts the other
// members that answered "running".
bool SoftShutdownAllowed(bool clusterEnabled, u32 total, u32 up, i32 limit);

// SERVICE RUNSTATE. From an authenticated member: 230 with "running",
// "shutdown_requested" or "shutdown" and "OK". From this host (the local
// privilege): SERVICE RUNSTATE [seconds], the soft shutdown; the session
// ends after the answer.
bool cmd_SERVICE_RUNSTATE(RemoteManager& s, RemoteManagerBase::tRequest& request,
                          RemoteManagerBase::tResponse& response);

// The word for a run state.
const char* ClusterRunStateWord(i32 state);
