#pragma once
// Detached threads, and the stack use of the calling thread.

#include <pthread.h>

#include "core/winport/WinTypes.h"

using ThreadStartRoutine = void* (*)(void*);

// Starts a detached thread with the given stack size (raised to the system
// minimum when smaller). The thread's identity, or 0 when it could not be
// started.
pthread_t CreateThread(ThreadStartRoutine start, void* argument, u64 stackSize);

// Starts a detached thread with default attributes that calls function with
// the n words that follow n (up to 9; with more, the thread calls nothing).
// True, or false when the thread could not be started. A count whose start
// block size overflows throws std::bad_array_new_length.
bool StartDetachedThread(void (*function)(), u64 n, ...);

// The start routine of StartDetachedThread: block is a heap array of words
// {function, n, word 1 .. word n}; it is freed after the call.
void* StartDetachedThreadEntry(void* block);

// Bytes of the calling thread's stack mapping that are resident or swapped
// out, from /proc/self/smaps; 0 when that cannot be read or the stack
// pointer lies in a mapping larger than a default thread stack (+ 63 KiB).
u64 GetThreadStackUsage();
