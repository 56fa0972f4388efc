#pragma once
// Scans one object (and, recursively, the members of a ZIP object) against
// a loaded signature set. Objects come from the network and from mail:
// nothing in them is trusted; reads are bounded by the object's size, ZIP
// nesting by kQ7MaxDepth, member sizes by kQ7MaxMember, and the work of one
// scan by its budget: bytes extracted (the options' limit) and objects
// scanned. Members whose byte ranges overlap are refused, so one stored
// member cannot be extracted many times over.

#include "core/winport/WinTypes.h"
#include "platform/zorvekq7/Q8Api.h"

class CMyStream;
class CQ7SigSet;

constexpr u32 kQ7MaxDepth = 3;                 // ZIP members are scanned this many levels deep
constexpr u64 kQ7MaxMember = 64ull << 20;      // larger members are not extracted
constexpr u32 kQ7MaxMembers = 65536;           // members looked at per archive
constexpr u64 kQ7DefaultBudget = 0x20000000;   // bytes extracted per scan when the options give no limit
constexpr u64 kQ7MaxObjects = 10000;           // objects scanned per scan, nested ones included

struct Q7ScanJob {
    const CQ7SigSet* set;
    const Q8Options* options;
    Q8ObjectBlock* top;  // the caller's object block (its context goes to the callback)
    u64 objects;         // objects scanned so far
    u64 bytesLeft;       // what may still be extracted from archives
    bool skipped;        // a member was passed over unread (encrypted, too large)
};

// A job for one scan, its budget taken from the options.
Q7ScanJob Q7MakeScanJob(const CQ7SigSet* set, const Q8Options* options, Q8ObjectBlock* top);

// Scans object (read from its start). On a detection fills result (found,
// signature id, name) and returns kQ8Ok; kQ8ReadError when the object
// cannot be read; kQ8NotScanned when the budget ran out before every
// member was scanned and nothing was found. depth is 0 for the caller's
// object. Members passed over unread (encrypted ones unless they count as
// infected, those over kQ7MaxMember) set job->skipped: Q8Scan then answers
// kQ8NotScanned when nothing was found.
u32 Q7ScanObject(Q7ScanJob* job, CMyStream* object, u32 depth, Q8ResultBlock* result);

// Scans the members of a ZIP object; see Q7ScanObject. Members are entered
// and left through the options' object callback.
u32 Q7ScanZipMembers(Q7ScanJob* job, CMyStream* object, u32 depth, Q8ResultBlock* result);

// Fills result with a detection.
void Q7SetDetection(Q8ResultBlock* result, u32 id, const char* name);
