#pragma once
// The hand-off of a configuration file that a logged-in administrator wrote
// to the other cluster members. One thread per member (512 KiB stack) sends
// the main configuration file over a member session; the writing session
// waits for them only briefly and is answered once the change is active
// here, so a frozen or dead member never holds the administrator's write.
// Members that did not take the change are named in the answer (failed, or
// no answer yet) and, when they fail, in an "update" alert; a member's
// result is also logged, as before. Hand-offs to one member are sent one
// after the other, each reading the file when its turn comes, so a slow
// earlier hand-off never overwrites a later file at the member.

#include "core/winport/WinTypes.h"
#include "remotemgr/RemoteManager.h"

// The words in front of the members named in a write's answer.
constexpr char kClusterNote[] = "cluster members without this configuration: ";

// How long the writing session waits for the members before it answers.
constexpr u32 kHandOffAnswerWaitMs = 1500;

// Starts the hand-off to every other member, waits up to
// kHandOffAnswerWaitMs for them and appends to response's text the members
// that did not take the change yet ("; cluster members without this
// configuration: <address> (failed), <address> (no answer yet)"). False
// only when a member thread could not be started (the caller ends its
// session); the threads already started go on.
bool ClusterDistributeConfig(RemoteManagerBase::tResponse& response);
