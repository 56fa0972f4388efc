#pragma once
// Process look-ups over /proc: by command line, the parent links of every
// process, and whole process trees.

#include "core/winport/WinTypes.h"

class CMyList;
class CMyItemList;

// An item of a process-pair list (CMyItemList of 8-byte items).
struct ProcessPair {
    i32 pid;
    i32 parentPid;
};

// Appends to the list (as pointer values: the list must not own its data)
// the id of every process whose /proc/<pid>/cmdline starts with the given
// bytes (arguments separated by zero bytes) and that runs the same program
// file as the caller under the caller's effective user id, so that the
// result can be signalled safely: a look-alike command line of another
// program or user is never listed. When nothing is found, the scan is
// repeated up to 6 times in all, 100 ms apart.
void FindProcessesByCmdLine(CMyList* list, const void* bytes, u32 length);

// The id of a process whose command line starts with the given bytes, that
// runs under another user and whose program file the caller may not read:
// one the caller can neither prove to be its own program nor rule out (its
// owner in *owner); 0 when there is none. Never to be signalled.
u32 FindUnprovableProcessByCmdLine(const void* bytes, u32 length, u32* owner);

// True when the process runs the same program file as the caller (an
// updated file still counts) under the caller's effective user id: the test
// that makes a process id safe to signal. False for 0 and unknown ids.
bool ProcessRunsOwnProgram(u32 pid);

// Appends one (id, parent id) item for every process; the list's count.
i32 ListProcesses(CMyItemList* list);

// Appends to out the top process (when it is among all) and then all its
// descendants found in all, breadth first; the number appended.
i32 CollectProcessTree(u32 top, CMyItemList* out, CMyItemList* all);

// Sends SIGKILL to the process and all its descendants, up to 5 passes
// 500 ms apart; 0 when a pass finds none of them, else the number
// signalled in the fifth pass.
i32 KillProcessTree(u32 top);
