#pragma once
// The crash-guard list of the handle store: the list head and the recursive
// guard lock that every module of the process shares through the store.

// Takes the guard lock and returns the address of the list head (the newest
// record first); the caller releases the lock with UnlockCrashGuardList.
// Null, with no lock taken, when there is no store: createStore makes it
// first when it is missing (never in a signal handler: it allocates).
void** LockCrashGuardList(bool createStore);

// Releases the lock that LockCrashGuardList took.
void UnlockCrashGuardList();
