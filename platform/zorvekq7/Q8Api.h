#pragma once
// The entry points of the virus-scanning engine library libQ7_l64.so and the
// records that cross them, as the service's engine binding calls them and
// the engine implements them. Every record begins with its own size in bytes
// (and, except the database information record, a version that is always
// 1); bytes not named are zero. All numbers are little-endian, x86-64.

#include <cstddef>

#include "core/winport/WinTypes.h"

extern "C" {

// The opaque engine handle written by Q8Init.
using Q8Handle = u64;

struct Q8InitRecord {  // first init record
    u32 size;          // 32
    u32 version;       // 1
    u32 mode;          // 2
    u8 zero[20];
};

struct Q8InitPaths {        // second init record
    u32 size;               // 72
    u32 version;            // 1
    u64 zero1;
    const char* engineDir;  // the engine directory, ending in '/'
    u8 zero2[48];
};

struct Q8VdbInfo {  // database information record
    u32 size;       // 104 on the way in
    u32 date;       // year * 65536 + month * 256 + day (UTC)
    u32 time;       // hour * 65536 + minute * 256 + second (UTC)
    u32 serial;     // the database version
    u8 rest[88];
};

// Log callback of SIGQA: four arguments that receivers ignore, then the text.
using Q8SigQALogCallback = i32 (*)(void*, u32, u32, u32, const wchar_t* text);

#pragma pack(push, 4)
struct Q8SigQARecord {          // SIGQA init record
    u32 size;                   // 88
    u32 version;                // 1
    u64 zero1;
    const wchar_t* binaryName;  // the program's binary name
    u32 programVersion;         // major * 1000000 + minor * 1000 + build
    u32 zero2;
    const wchar_t* workDir;
    u8 zero3[16];
    u32 allOnes;                // 0xFFFFFFFF
    Q8SigQALogCallback log;     // at offset 60, not 8-aligned
    u32 one;                    // 1
    u8 zero4[16];
};
#pragma pack(pop)

constexpr u32 kQ8ObjectFile = 1;    // object is an open file descriptor
constexpr u32 kQ8ObjectMemory = 2;  // object is a memory buffer

struct Q8ObjectBlock {
    u32 size;          // 72
    u32 version;       // 1
    u32 kind;          // kQ8ObjectFile or kQ8ObjectMemory
    u32 zero1;
    const char* name;  // nested objects: "container:member" as the engine names them
    u64 data;          // the file descriptor (kind 1) or the buffer pointer (kind 2)
    u64 length;        // buffer length (kind 2)
    u8 zero2[16];
    void* context;     // the caller's context, handed back to the object callback
    u64 zero3;
};

// Object callback of Q8Scan. Event 0: a nested object is entered (object
// carries its name). Event 1: it is left; data is its Q8ResultBlock. The
// return value of event 1 is 0 when the caller wants the scan to stop.
using Q8ObjectCallback = i32 (*)(u32 event, Q8ObjectBlock* object, void* data);
constexpr u32 kQ8EventEnter = 0;
constexpr u32 kQ8EventLeave = 1;

// Bits of option flags B.
constexpr u32 kQ8OptionExecutableBad = 0x1;  // executables count as infected
constexpr u32 kQ8OptionEncryptedBad = 0x4;   // encrypted archive members count as infected

struct Q8Options {
    u32 size;              // 96
    u32 version;           // 1
    u32 flagsA;
    u32 flagsB;            // kQ8Option... bits
    u32 sixty;             // 60
    u32 hundredTwenty;     // 120
    u64 zero1;
    u64 limit;             // 0x20000000: bytes the scan may extract from archives (0: that default)
    u64 zero2;
    const char* scanDir;   // work directory text
    u64 three;             // 3
    Q8ObjectCallback callback;
    u8 zero3[24];
};

struct Q8ResultBlock {
    u32 size;          // 120
    u32 version;       // 1
    u64 engineValue;   // here: the number of objects scanned
    u32 found;         // 1 = a detection
    u32 zero1;
    u64 zero2;
    u32 signatureId;
    u32 zero3;
    char name[80];     // detection name, zero-terminated
};

static_assert(sizeof(Q8InitRecord) == 32 && sizeof(Q8InitPaths) == 72 && sizeof(Q8VdbInfo) == 104,
              "init and database records");
static_assert(sizeof(Q8SigQARecord) == 88 && offsetof(Q8SigQARecord, log) == 60, "SIGQA record");
static_assert(sizeof(Q8ObjectBlock) == 72 && offsetof(Q8ObjectBlock, name) == 16 &&
                  offsetof(Q8ObjectBlock, data) == 24 && offsetof(Q8ObjectBlock, context) == 56,
              "object block");
static_assert(sizeof(Q8Options) == 96 && offsetof(Q8Options, scanDir) == 48 &&
                  offsetof(Q8Options, callback) == 64,
              "options block");
static_assert(sizeof(Q8ResultBlock) == 120 && offsetof(Q8ResultBlock, signatureId) == 32 &&
                  offsetof(Q8ResultBlock, name) == 40,
              "result block");

// Results of Q8Init and Q8Scan.
constexpr u32 kQ8Ok = 0;
constexpr u32 kQ8BadArgument = 1;    // a null pointer or a record of the wrong size
constexpr u32 kQ8NoDatabase = 2;     // Q7Sigs.vdb is missing from the engine directory
constexpr u32 kQ8BadDatabase = 3;    // the database failed its check or cannot be read
constexpr u32 kQ8ReadError = 4;      // the object could not be read
constexpr u32 kQ8NoMemory = 5;
constexpr u32 kQ8NotScanned = 6;     // the scan's budget ran out: the object was not scanned whole
// Q8ScanBufferForKnownHeaders: no known file header.
constexpr u32 kQ8NoKnownHeader = 26;

// Signature ids with a fixed meaning.
constexpr u32 kQ8SigEncrypted = 3;   // "encrypted archive found"
constexpr u32 kQ8SigExecutable = 5;  // "executable found"
constexpr u32 kQ8SigEicar = 1000;    // the built-in EICAR test string

// The entry points, in the binding order. The last three are optional as a
// group for the binding; Q8GetVersion is required.
u32 Q8Init(const Q8InitRecord* first, const Q8InitPaths* second, Q8Handle* handle);
void Q8Exit(Q8Handle handle, u32 mode);
u32 Q8Scan(Q8Handle handle, Q8Options* options, Q8ObjectBlock* object, Q8ResultBlock* result);
u32 Q8IsMzPEOrArchive(Q8Handle handle, const void* buffer, u32 length);
u32 Q8GetVdbInfo(Q8Handle handle, Q8VdbInfo* info);
// 0 = a newer database is on disk; kQ8NoDatabase = there is none on disk;
// any other value: the database on disk is the one in use.
u32 Q8CheckVdbUpdate(Q8Handle handle);
// 0 = the database on disk is in use now; kQ8NoDatabase or kQ8BadDatabase
// (missing, unreadable or failing its check): the one in use stays.
u32 Q8ReloadVdb(Q8Handle handle);
u32 Q8GetVersion();                     // one version part per byte, most significant first
u32 Q8ScanBufferForKnownHeaders(Q8Handle handle, const void* buffer, u32 length);
u32 Q8SigQAInit(Q8Handle handle, const Q8SigQARecord* record);
u32 Q8SigQAExit(Q8Handle handle);
u32 Q8SigQAUpdate(Q8Handle handle);

using Q8InitFn = decltype(&Q8Init);
using Q8ExitFn = decltype(&Q8Exit);
using Q8ScanFn = decltype(&Q8Scan);
using Q8IsMzPEOrArchiveFn = decltype(&Q8IsMzPEOrArchive);
using Q8GetVdbInfoFn = decltype(&Q8GetVdbInfo);
using Q8CheckVdbUpdateFn = decltype(&Q8CheckVdbUpdate);
using Q8ReloadVdbFn = decltype(&Q8ReloadVdb);
using Q8GetVersionFn = decltype(&Q8GetVersion);
using Q8ScanBufferForKnownHeadersFn = decltype(&Q8ScanBufferForKnownHeaders);
using Q8SigQAInitFn = decltype(&Q8SigQAInit);
using Q8SigQAExitFn = decltype(&Q8SigQAExit);
using Q8SigQAUpdateFn = decltype(&Q8SigQAUpdate);

}  // extern "C"
