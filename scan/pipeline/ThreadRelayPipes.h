#pragma once
// The two pipes a download thread keeps for relaying large bodies in the
// kernel (KernelRelay): the receive pipe takes what the server socket
// gives, the send pipe a copy of it (tee) until it may go to the client.
// Made on a thread's first such download, sized, and kept empty between
// downloads, so that a download costs no pipe creation.

#include "core/winport/WinTypes.h"

struct RelayPipes {
    i32 receiveRead = -1, receiveWrite = -1;
    i32 sendRead = -1, sendWrite = -1;
    u32 receiveBytes = 0;  // capacity of each in bytes (F_GETPIPE_SZ)
    u32 sendBytes = 0;
    bool IsOpen() const { return receiveRead >= 0; }
};

// The capacities asked for: a receive step, and in the send pipe the
// held-back bytes of a download beside a step, with room for the partial
// pages a socket's splice leaves in its slots.
inline constexpr u32 kRelayReceivePipeBytes = 256u << 10;
inline constexpr u32 kRelaySendPipeBytes = 512u << 10;

// Hands the thread's pipes to pipes (empty, non-blocking, close-on-exec),
// making them on first use. False when they cannot be made or given the
// capacities above (the user's pipe page limit, a kernel without
// F_SETPIPE_SZ): the download relays in user space.
bool TakeThreadRelayPipes(RelayPipes& pipes);

// Keeps pipes for the thread's next download when both are empty and the
// thread keeps none; otherwise closes them. pipes is closed afterwards.
void KeepThreadRelayPipes(RelayPipes& pipes);

// Closes the pipes the thread keeps, if any.
void DropThreadRelayPipes();

// Closes pipes (any of them may be closed already).
void CloseRelayPipes(RelayPipes& pipes);

// For tests: the capacity asked of the send pipe instead of
// kRelaySendPipeBytes (0: the default again); a size the kernel refuses
// makes every later take fail. Applies to pipes made from then on.
void SetRelaySendPipeBytesForTest(u32 bytes);
