#pragma once
// Shared by the fuzz targets of the stand-in engine: a database file made
// from a signature list (plus raw bytes for one section), and a scan of a
// byte block with a loaded set the way Q8Scan runs one.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "platform/zorvekq7/Q7ObjectScan.h"
#include "platform/zorvekq7/Q7SigList.h"
#include "platform/zorvekq7/Q7SigSet.h"
#include "streams/stream/CMyStreamStaticBuffer.h"
#include "unpack/vdb/VdbDatabase.h"

namespace q7fuzz {

// A list with every kind of record and an alias in use.
inline const char* SampleList() {
    return "version 9\n"
           "date 2026-01-02 03:04:05\n"
           "alias Test.Fuzz\n"
           "pattern 1000001 Test.Fuzz.Marker.a * 6d61726b6572\n"
           "pattern 1000002 Plain.Offset.b 4 4f4646\n"
           "crc 20000001 Test.Fuzz.Crc.c 5 7e9c67d3\n"
           "clean 3 352441c2\n";
}

// A file name of this process for the database: in memory when the system
// has /dev/shm, since the builder syncs every file it saves.
inline std::string DatabasePath(const char* kind) {
    const char* dir = getenv("TMPDIR");
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : dir && *dir ? dir : "/tmp";
    return base + "/vxfuzz-" + kind + "-" + std::to_string(getpid()) + ".vdb";
}

// Builds the list into a database, appends extra (when not null) to section
// id, saves it at path. False when the list is refused or a step fails.
inline bool WriteDatabase(const std::string& path, const char* list, u32 id, const void* extra, u32 length) {
    VdbDatabase db;
    char error[256];
    if (!Q7BuildFromList(&db, list, error, sizeof error)) return false;
    if (extra != nullptr && length > 0 && db.AppendToSection(id, extra, length) != kVdbOk) return false;
    return db.SaveToFile(path.c_str(), false) == kVdbOk;
}

// Scans the block with set as Q8Scan does, with an extraction budget that
// keeps one run short; the result code. Aborts on an answer the engine may
// not give.
inline u32 ScanBytes(const CQ7SigSet* set, const void* data, size_t size, u32 flagsB, Q8ResultBlock* result) {
    Q8Options options{};
    options.size = sizeof options;
    options.version = 1;
    options.flagsB = flagsB;
    options.limit = 8u << 20;
    Q8ObjectBlock object{};
    object.size = sizeof object;
    object.version = 1;
    object.kind = kQ8ObjectMemory;
    *result = Q8ResultBlock{};
    result->size = sizeof *result;
    result->version = 1;
    Q7ScanJob job = Q7MakeScanJob(set, &options, &object);
    CMyStreamStaticBuffer stream(data, size);
    u32 rc = Q7ScanObject(&job, &stream, 0, result);
    if (rc != kQ8Ok && rc != kQ8NotScanned && rc != kQ8NoMemory) abort();
    if (memchr(result->name, 0, sizeof result->name) == nullptr) abort();
    if (result->found && rc != kQ8Ok) abort();
    if (job.objects > kQ7MaxObjects) abort();
    return rc;
}

}  // namespace q7fuzz
