// The engine's entry points: one engine instance per Q8Init, holding the
// engine directory and the signature set in use. Scans take a reference on
// the set under the lock and scan without it, so any number of threads scan
// at once and a reload swaps the set without disturbing running scans.

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/zorvekq7/Q7FdStream.h"
#include "platform/zorvekq7/Q7LeadSignatures.h"
#include "platform/zorvekq7/Q7MappedFile.h"
#include "platform/zorvekq7/Q7ObjectScan.h"
#include "platform/zorvekq7/Q7SigSet.h"
#include "platform/zorvekq7/Q8Api.h"
#include "streams/version/ModuleVersionRecord.h"
#include "streams/stream/CMyStreamStaticBuffer.h"

namespace {

constexpr u32 kEngineMagic = 0x51374547;
constexpr u32 kPathSize = 4096;
const char kDatabaseName[] = "Q7Sigs.vdb";

struct CQ7Engine {
    u32 magic = kEngineMagic;
    char directory[kPathSize];
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    CQ7SigSet* set = nullptr;
    volatile i32 sigqa = 0;
};

CQ7Engine* FromHandle(Q8Handle handle) {
    CQ7Engine* engine = reinterpret_cast<CQ7Engine*>(static_cast<uintptr_t>(handle));
    return engine && engine->magic == kEngineMagic ? engine : nullptr;
}

// The database in the engine directory, its name matched without regard to
// case. False when there is none.
bool DatabasePath(const CQ7Engine* engine, char* path) {
    DIR* dir = opendir(engine->directory);
    if (!dir) return false;
    bool found = false;
    while (struct dirent* e = readdir(dir)) {
        if (strcasecmp(e->d_name, kDatabaseName) == 0) {
            found = snprintf(path, kPathSize, "%s%s", engine->directory, e->d_name) < static_cast<int>(kPathSize);
            break;
        }
    }
    closedir(dir);
    return found;
}

u32 LoadDatabase(const CQ7Engine* engine, CQ7SigSet** set) {
    char path[kPathSize];
    if (!DatabasePath(engine, path)) return kQ8NoDatabase;
    return CQ7SigSet::Load(path, set);
}

CQ7SigSet* TakeSet(CQ7Engine* engine) {
    pthread_mutex_lock(&engine->lock);
    CQ7SigSet* set = engine->set;
    set->AddRef();
    pthread_mutex_unlock(&engine->lock);
    return set;
}

// A regular file is scanned through a read-only mapping of it, in place;
// other files, and a file the kernel will not map, are read with pread.
u32 ScanFile(Q7ScanJob* job, int fd, Q8ResultBlock* result) {
    struct stat status;
    CQ7MappedFile mapped;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0 &&
        mapped.Map(fd, static_cast<u64>(status.st_size))) {
        CMyStreamStaticBuffer stream(mapped.Data(), mapped.Length());
        u32 rc = Q7ScanObject(job, &stream, 0, result, mapped.Data());
        if (!mapped.Damaged()) return rc;
        // Truncated under the scan: what was read past the new end was not
        // the file's, so neither a detection nor a clean answer stands.
        result->found = 0;
        result->signatureId = 0;
        result->name[0] = 0;
        return kQ8ReadError;
    }
    CQ7FdStream stream(fd);
    return Q7ScanObject(job, &stream, 0, result);
}

} // namespace

extern "C" {

u32 Q8Init(const Q8InitRecord* first, const Q8InitPaths* second, Q8Handle* handle) {
    if (!handle) return kQ8BadArgument;
    *handle = 0;
    if (!first || !second || first->size != sizeof *first || second->size != sizeof *second ||
        !second->engineDir)
        return kQ8BadArgument;
    if (!Q7LeadSignaturesReady()) return kQ8NoMemory;
    CQ7Engine* engine = new CQ7Engine();
    size_t length = strlen(second->engineDir);
    const char* slash = length > 0 && second->engineDir[length - 1] == '/' ? "" : "/";
    if (snprintf(engine->directory, kPathSize, "%s%s", second->engineDir, slash) >= static_cast<int>(kPathSize)) {
        delete engine;
        return kQ8BadArgument;
    }
    u32 rc = LoadDatabase(engine, &engine->set);
    if (rc != kQ8Ok) {
        delete engine;
        return rc;
    }
    *handle = static_cast<Q8Handle>(reinterpret_cast<uintptr_t>(engine));
    return kQ8Ok;
}

void Q8Exit(Q8Handle handle, u32) {
    CQ7Engine* engine = FromHandle(handle);
    if (!engine) return;
    engine->magic = 0;
    engine->set->Release();
    pthread_mutex_destroy(&engine->lock);
    delete engine;
}

u32 Q8Scan(Q8Handle handle, Q8Options* options, Q8ObjectBlock* object, Q8ResultBlock* result) {
    CQ7Engine* engine = FromHandle(handle);
    if (!engine || !options || !object || !result || options->size != sizeof *options ||
        object->size != sizeof *object || result->size != sizeof *result)
        return kQ8BadArgument;
    result->found = 0;
    result->signatureId = 0;
    result->name[0] = 0;
    result->engineValue = 0;
    CQ7SigSet* set = TakeSet(engine);
    Q7ScanJob job = Q7MakeScanJob(set, options, object);
    u32 rc;
    if (object->kind == kQ8ObjectFile) {
        rc = ScanFile(&job, static_cast<int>(object->data), result);
    } else if (object->kind == kQ8ObjectMemory) {
        if (object->length == 0) {
            rc = kQ8Ok;
        } else if (!object->data) {
            rc = kQ8BadArgument;
        } else {
            const u8* bytes = reinterpret_cast<const u8*>(static_cast<uintptr_t>(object->data));
            CMyStreamStaticBuffer stream(bytes, object->length);
            rc = Q7ScanObject(&job, &stream, 0, result, bytes);
        }
    } else {
        rc = kQ8BadArgument;
    }
    // Content passed over unread leaves the object not scanned whole; the
    // result's name then says why.
    if (rc == kQ8Ok && !result->found && job.notScanned) rc = kQ8NotScanned;
    if (rc == kQ8NotScanned && !result->found && job.notScanned)
        snprintf(result->name, sizeof result->name, "%s", job.notScanned);
    result->engineValue = job.objects;
    set->Release();
    return rc;
}

u32 Q8GetVdbInfo(Q8Handle handle, Q8VdbInfo* info) {
    CQ7Engine* engine = FromHandle(handle);
    if (!engine || !info || info->size < sizeof *info) return kQ8BadArgument;
    CQ7SigSet* set = TakeSet(engine);
    info->date = set->header.buildDate;
    info->time = set->header.buildTime;
    info->serial = set->header.version;
    set->Release();
    return kQ8Ok;
}

u32 Q8CheckVdbUpdate(Q8Handle handle) {
    CQ7Engine* engine = FromHandle(handle);
    if (!engine) return kQ8BadArgument;
    char path[kPathSize];
    Q7FileIdentity now;
    // A database gone from disk is not "nothing newer": the caller is told,
    // and the set in use stays.
    if (!DatabasePath(engine, path) || !CQ7SigSet::ReadIdentity(path, &now)) return kQ8NoDatabase;
    CQ7SigSet* set = TakeSet(engine);
    const Q7FileIdentity& was = set->identity;
    bool changed = now.device != was.device || now.inode != was.inode || now.size != was.size ||
                   now.modifiedNs != was.modifiedNs;
    set->Release();
    return changed ? 0 : 1;
}

u32 Q8ReloadVdb(Q8Handle handle) {
    CQ7Engine* engine = FromHandle(handle);
    if (!engine) return kQ8BadArgument;
    CQ7SigSet* fresh = nullptr;
    u32 rc = LoadDatabase(engine, &fresh);
    if (rc != kQ8Ok) return rc;  // the database in use stays
    pthread_mutex_lock(&engine->lock);
    CQ7SigSet* old = engine->set;
    engine->set = fresh;
    pthread_mutex_unlock(&engine->lock);
    old->Release();  // freed when the last running scan lets go of it
    return kQ8Ok;
}

#ifndef Q7_WITHOUT_GET_VERSION
u32 Q8GetVersion() {
    const ModuleVersionRecord& r = zorvek_versionsinfo;
    return (r.firstVersionHigh >> 16 & 0xFF) << 24 | (r.firstVersionHigh & 0xFF) << 16 |
           (r.firstVersionLow >> 16 & 0xFF) << 8 | (r.firstVersionLow & 0xFF);
}
#endif

u32 Q8SigQAInit(Q8Handle handle, const Q8SigQARecord* record) {
    CQ7Engine* engine = FromHandle(handle);
    if (!engine || !record || record->size != sizeof *record || record->version != 1 || !record->binaryName)
        return kQ8BadArgument;
    __atomic_store_n(&engine->sigqa, 1, __ATOMIC_RELEASE);
    if (record->log) record->log(nullptr, 0, 0, 0, L"SIGQA started");
    return kQ8Ok;
}

u32 Q8SigQAExit(Q8Handle handle) {
    CQ7Engine* engine = FromHandle(handle);
    if (!engine) return kQ8BadArgument;
    return __atomic_exchange_n(&engine->sigqa, 0, __ATOMIC_ACQ_REL) ? kQ8Ok : kQ8BadArgument;
}

#ifndef Q7_WITHOUT_SIGQA_UPDATE
u32 Q8SigQAUpdate(Q8Handle handle) {
    CQ7Engine* engine = FromHandle(handle);
    return engine && __atomic_load_n(&engine->sigqa, __ATOMIC_ACQUIRE) ? kQ8Ok : kQ8BadArgument;
}
#endif

}  // extern "C"
