#pragma once
// The lock files through which the service process, its watchdog and the
// control commands find each other. Each role of a service name owns one
// file, "<run directory>/<name>.<role>.pid", on which the running process
// holds a write lock (fcntl) for its whole life and into which it writes its
// process id. The kernel releases the lock when the process ends in any way,
// so a crashed process never looks alive, and the kernel names the holder.
//
// A holder counts only when the file and its directory belong to the
// caller's effective user and are not writable by others, and the holding
// process runs the same program file under the same user: a process id
// taken from there is safe to signal. Nothing is read from the command
// lines of other processes.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

// Roles.
constexpr const char* kRoleService = "serv";
constexpr const char* kRoleWatchdog = "watch";

// "<dir>/<name>.<role>.pid" (dir without a trailing "/" is fine too).
void ServiceLockPath(const char* dir, const char* role, const char* name, FString_G* out);

// Creates dir (mode 0755) when missing. True when it exists as a directory
// of the caller's effective user that neither group nor others may write.
bool PrepareLockDirectory(const char* dir);

// Why the caller cannot tell whether a process holds the lock of path: the
// file or its directory dir belongs to another user, whose files are not
// trusted ("permission denied: the service runs as root"). False, and why
// untouched, when they are the caller's own or missing.
bool DescribeForeignLock(const char* dir, const char* path, FString_G* why);

// The name of the user with uid ("user <uid>" when it has none).
void NameUser(u32 uid, char* name, u32 size);

// The verified process that holds the lock of path; 0 when the lock is free,
// the file is missing or untrusted, or the holder is not a copy of this
// program under this user.
u32 FindLockHolder(const char* path);

// The lock a process holds on its role's file.
class ServiceLockFile {
public:
    ServiceLockFile() = default;
    // Releases the lock (closes the file).
    ~ServiceLockFile();
    ServiceLockFile(const ServiceLockFile&) = delete;
    ServiceLockFile& operator=(const ServiceLockFile&) = delete;

    // Takes the write lock on path without waiting, creating the file (mode
    // 0644) when missing, and writes the caller's process id into it.
    // Returns 0 on success; else the holder's process id when another
    // process holds it (also when that one cannot be verified), or -1 when
    // the file cannot be used (untrusted owner or mode, a link, no access).
    // The lock belongs to the calling process: a child made by fork does not
    // inherit it, so take it after daemon().
    i32 Acquire(const char* path);
    // Closes the file, which releases the lock.
    void Release();
    bool IsHeld() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// Removes the file of the lock this process holds, keeping the lock until
// the process ends: for the last steps of an orderly end, so that no stale
// file stays behind. A process that then opened the old file finds it gone
// from its name and takes a new one (Acquire checks that).
void RemoveOwnLockFile();

// Removes the file at path when no process holds its lock (taking the lock
// for the removal); nothing when it is held or cannot be used.
void RemoveFreeLockFile(const char* path);

// Blocks until no process holds the write lock of path (the holder ended),
// without taking any lock afterwards. False when the file cannot be opened
// or trusted; the wait restarts after signals.
bool WaitForLockRelease(const char* path);
