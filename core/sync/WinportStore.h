#pragma once
// Windows-style events and waits on Linux.
//
// Every module of the process keeps one pointer to a handle store: a table
// of one-byte event slots with its locks. An event handle is the address of
// its slot byte, so an event costs one byte and no system object. Any other
// handle value except 0 and all-ones is a file descriptor (CloseHandle).
//
// Waits sleep until one of their events is set or closed, or until their
// time-out (milliseconds on the monotonic clock) has passed. Results: 0, or
// 0 + index in wait-any mode; WAIT_TIMEOUT (258); WAIT_FAILED (all-ones).
//
// The store itself is built twice: the service flavour (32768 slots, shared
// by the modules of one process through the "WinportStore" environment
// variable) and the filter-library / updater flavour (16384 slots, shared
// through the exported pointer pMyWinportStore). A program links one.

#include "core/winport/WinTypes.h"

// The store record; its layout is private to the store's sources.
struct MyWinportStore;

// Makes sure this module's store pointer is set: adopts the process's store
// or creates one. Runs before main; the operations below run it again when
// the pointer is still null. The service flavour always returns 0. The
// library flavour returns 0 when the pointer was set already, 1 when it
// created a store, 2 when it adopted the store of another loaded module
// (found through that module's exported pMyWinportStore); it then writes
// the store into every exported pointer it found, so later modules agree.
int InitWinportStore();

// This module's store, or null before InitWinportStore (or when the store
// could not be allocated).
MyWinportStore* GetWinportStore();

// Reads a "WinportStore" value ("%u_%llX": process id, store address). True
// with the address when the value starts with "<pid>_" followed by at least
// one hexadecimal digit (either case), the digits up to the first other
// character give a non-zero address that fits in 64 bits.
bool ParseWinportStoreVar(const char* value, u32 pid, u64* address);

// Takes a free slot: an event, manual-reset or automatic-reset, signalled or
// not. The security attributes and the name are ignored. Null when every
// slot is in use.
HANDLE CreateEventA(void* securityAttributes, BOOL manualReset, BOOL initialState, const char* name);

// Set, clear or invert the signalled state. False with nothing changed when
// the handle is not an event in use. Setting wakes the waiters of the event:
// for an automatic-reset event one waiter that can take it.
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
BOOL ToggleEvent(HANDLE event);

// 0 and all-ones: false. An address inside the slot table: frees the slot
// (true, whether or not it was in use) and releases its waiters. Any other
// value: close() of the descriptor; true when close() succeeds.
BOOL CloseHandle(HANDLE handle);

// Waits for one event. 0 when it is (or becomes) signalled, clearing it when
// it is automatic-reset; also 0 when it is closed during the wait. WAIT_FAILED
// for a handle that is not an event or whose slot is free at the first look.
// WAIT_TIMEOUT when ms passed; 0 ms looks once, INFINITE never times out.
u32 WaitForSingleObject(HANDLE event, u32 ms);

// Wait-any: the index of the first (in array order) signalled event, cleared
// when automatic-reset; a closed event ends the wait as in
// WaitForSingleObject. Wait-all: 0 once all are signalled at the same time,
// then every automatic-reset one is cleared; WAIT_FAILED as soon as any of
// them is free or closed; 0 at once for count 0. Any handle that is not an
// event address: WAIT_FAILED. Time-outs as in WaitForSingleObject.
u32 WaitForMultipleObjects(u32 count, const HANDLE* events, BOOL waitAll, u32 ms);

// Number of free slots.
u32 CountFreeEventSlots();
