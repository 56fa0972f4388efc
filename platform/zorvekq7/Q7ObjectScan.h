#pragma once
// Scans one object (and, recursively, the members of an archive object)
// against a loaded signature set. Objects come from the network and from
// mail: nothing in them is trusted. Reads are bounded by the object's size;
// archives by their nesting (kQ7MaxDepth), their members (kQ7MaxMembers per
// archive, kQ7MaxMember bytes each), the bytes one archive may unpack for
// its own size (kQ7MaxRatio) and the work of one scan: bytes extracted (the
// options' limit) and objects scanned. ZIP members whose byte ranges
// overlap are refused, so one stored member cannot be extracted many times
// over. An archive that could not be scanned whole (a limit, a password,
// damage) leaves the scan "not scanned" with its reason, never clean.

#include "core/winport/WinTypes.h"
#include "platform/zorvekq7/Q8Api.h"

class CMyStream;
class CQ7SigSet;

constexpr u32 kQ7MaxDepth = 5;                 // archives are opened this many levels deep
constexpr u64 kQ7MaxMember = 64ull << 20;      // larger members are not extracted
constexpr u32 kQ7MaxMembers = 65536;           // members looked at per archive
constexpr u64 kQ7DefaultBudget = 0x20000000;   // bytes extracted per scan when the options give no limit
constexpr u64 kQ7MaxObjects = 10000;           // objects scanned per scan, nested ones included
constexpr u64 kQ7MaxRatio = 100;               // an archive unpacks at most this many times its size,
constexpr u64 kQ7RatioFloor = 1ull << 20;      // or this many bytes when that is more

// Why an object was not scanned whole; the texts go into the result's name.
extern const char kQ7ReasonDepth[];
extern const char kQ7ReasonMembers[];
extern const char kQ7ReasonObjects[];
extern const char kQ7ReasonBudget[];
extern const char kQ7ReasonMemberSize[];
extern const char kQ7ReasonRatio[];
extern const char kQ7ReasonEncrypted[];
extern const char kQ7ReasonDamaged[];
extern const char kQ7ReasonMethod[];
extern const char kQ7ReasonUnreadable[];

struct Q7ScanJob {
    const CQ7SigSet* set;
    const Q8Options* options;
    Q8ObjectBlock* top;      // the caller's object block (its context goes to the callback)
    u64 objects;             // objects scanned so far
    u64 bytesLeft;           // what may still be extracted from archives
    const char* notScanned;  // the first reason some content was passed over, or null
};

// A job for one scan, its budget taken from the options.
Q7ScanJob Q7MakeScanJob(const CQ7SigSet* set, const Q8Options* options, Q8ObjectBlock* top);

// Notes that content was passed over unread; the first reason stays.
void Q7PassOver(Q7ScanJob* job, const char* reason);

// Scans object (read from its start). On a detection fills result (found,
// signature id, name) and returns kQ8Ok; kQ8ReadError when the object
// cannot be read; kQ8NotScanned when the object budget ran out before every
// member was scanned and nothing was found. depth is 0 for the caller's
// object. Content passed over (Q7PassOver) leaves the job's reason set:
// Q8Scan then answers kQ8NotScanned when nothing was found. bytes, when not
// null, holds the whole object in memory (object is a stream over the same
// bytes, for the archive readers): the scan reads it in place.
u32 Q7ScanObject(Q7ScanJob* job, CMyStream* object, u32 depth, Q8ResultBlock* result, const u8* bytes = nullptr);

// Scans the members of a ZIP object whose first local header stands at
// start (after leading bytes, or 0); see Q7ScanObject. Members are entered
// and left through the options' object callback.
u32 Q7ScanZipMembers(Q7ScanJob* job, CMyStream* object, u64 start, u32 depth, Q8ResultBlock* result);

// Scans the members of an archive of any other type the archive handle
// reads; see Q7ScanObject. False (nothing done) when the object is not an
// archive: the handle does not open it and archiveHead (its head begins an
// archive, Q7HasArchiveHead) is false; with archiveHead, an archive that
// no reader opens counts as damaged.
bool Q7ScanArchiveMembers(Q7ScanJob* job, CMyStream* object, u32 depth, bool archiveHead, Q8ResultBlock* result,
                          u32* rc);

// Enters a nested object through the callback, scans content (or takes
// fixed as its result when content is null) and leaves it. typeName and
// memberName make the nested object's name "type:member". Returns false
// when the walk is to stop: a detection (copied into result), a callback
// that asked to stop, or a scan result other than kQ8Ok (in *rc).
bool Q7ScanMember(Q7ScanJob* job, const char* typeName, const char* memberName, CMyStream* content, u64 size,
                  u32 depth, const Q8ResultBlock* fixed, Q8ResultBlock* result, u32* rc);

// The most one archive of size bytes may still unpack when it has unpacked
// spent bytes so far.
u64 Q7RatioLeft(u64 size, u64 spent);

// Fills result with a detection.
void Q7SetDetection(Q8ResultBlock* result, u32 id, const char* name);
