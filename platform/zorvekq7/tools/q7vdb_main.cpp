// q7vdb: builds signature databases from text lists and lists and checks
// database files, for the engine's tests and by hand.
//
//   q7vdb build <list> <database> [-l]   build (with -l: print the sections)
//   q7vdb list <database>                header and directory of a database
//                                        that passes the checks
//   q7vdb check <database>               whole-file, strict and record checks
//   q7vdb mkinc <base> <new> [output]    incremental file from base to new
//                                        (default name q7sigsNEW-BASE.diff)
//   q7vdb patch <base> <increment> [out] merge (default: replace base)
//
// Exit status 0 on success, 1 on a failed check or build, 2 on bad usage;
// mkinc and patch exit with the container's code (3, 9, 12, 13, 16, 17, 29).

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/zorvekq7/Q7SigList.h"
#include "platform/zorvekq7/Q7SigSet.h"
#include "platform/zorvekq7/Q8Api.h"
#include "unpack/vdb/VdbContainer.h"
#include "unpack/vdb/VdbDatabase.h"
#include "unpack/vdb/VdbFiles.h"
#include "unpack/vdb/VdbIncrementalFiles.h"
#include "streams/stream/CMyStreamHandle.h"

namespace {

char* ReadTextFile(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) return nullptr;
    size_t capacity = 4096, used = 0;
    char* text = static_cast<char*>(malloc(capacity));
    for (size_t got; text && (got = fread(text + used, 1, capacity - used - 1, f)) > 0;) {
        used += got;
        if (capacity - used < 2) {
            char* bigger = static_cast<char*>(realloc(text, capacity * 2));
            if (!bigger) {
                free(text);
                text = nullptr;
                break;
            }
            text = bigger;
            capacity *= 2;
        }
    }
    fclose(f);
    if (text) text[used] = 0;
    return text;
}

int Build(const char* listPath, const char* dbPath, bool listing) {
    char* text = ReadTextFile(listPath);
    if (!text) {
        fprintf(stderr, "q7vdb: cannot read %s\n", listPath);
        return 1;
    }
    VdbDatabase* db = new VdbDatabase();
    char error[256];
    bool ok = Q7BuildFromList(db, text, error, sizeof error);
    free(text);
    if (!ok) {
        fprintf(stderr, "q7vdb: %s: %s\n", listPath, error);
    } else if (i32 rc = db->SaveToFile(dbPath, listing); rc != kVdbOk) {
        fprintf(stderr, "q7vdb: cannot write %s (code %d)\n", dbPath, rc);
        ok = false;
    }
    delete db;
    return ok ? 0 : 1;
}

// The container checks of "check": the whole-file code and the strict one.
bool CheckContainer(const char* dbPath, i32* rc) {
    *rc = Q7CheckVdb(dbPath);
    CMyStreamHandle file(INVALID_HANDLE_VALUE, 0);
    return file.OpenSequentialRead(dbPath) && CheckQ7VdbFile(&file, nullptr, nullptr, nullptr);
}

// The records as the engine reads them.
bool CheckRecords(const char* dbPath) {
    CQ7SigSet* set = nullptr;
    if (CQ7SigSet::Load(dbPath, &set) != kQ8Ok) return false;
    set->Release();
    return true;
}

int List(const char* dbPath) {
    // A crafted header would list rows that point anywhere: only a file
    // that passes the checks is listed.
    i32 rc = kVdbOk;
    bool strict = CheckContainer(dbPath, &rc);
    if (rc != kVdbOk || !strict) {
        fprintf(stderr, "q7vdb: %s: not a valid database (check %d strict %s)\n", dbPath, rc, strict ? "ok" : "failed");
        return 1;
    }
    CMyStreamHandle file(INVALID_HANDLE_VALUE, 0);
    if (!file.OpenSequentialRead(dbPath)) {
        fprintf(stderr, "q7vdb: cannot open %s\n", dbPath);
        return 1;
    }
    VdbHeader h;
    rc = ReadVdbHeader(&file, &h);
    if (rc != kVdbOk) {
        fprintf(stderr, "q7vdb: %s: code %d\n", dbPath, rc);
        return 1;
    }
    printf("version %u kind %u format %u date %04u-%02u-%02u %02u:%02u:%02u entries %u size %u\n", h.version, h.kind,
           h.format, h.buildDate >> 16, h.buildDate >> 8 & 0xFF, h.buildDate & 0xFF, h.buildTime >> 16,
           h.buildTime >> 8 & 0xFF, h.buildTime & 0xFF, h.entryCount, h.fileSize);
    for (u32 i = 0; i < h.entryCount; i++) {
        VdbDirEntry e;
        if (!file.ReadExact(&e, kVdbEntrySize)) break;
        char name[64], flags[40];
        printf("%5u %-16s size %9u offset %9u checksum %08X%s\n", e.id, VdbSectionName(name, e.id), e.size,
               e.offset, e.checksum, VdbFlagsToText(flags, e.flags));
    }
    return 0;
}

int Check(const char* dbPath) {
    i32 rc = kVdbOk;
    bool strict = CheckContainer(dbPath, &rc);
    printf("check %d strict %s\n", rc, strict ? "ok" : "failed");
    if (rc != kVdbOk || !strict) return 1;
    // A sound container may still hold records the engine refuses.
    if (!CheckRecords(dbPath)) {
        printf("records failed\n");
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && strcmp(argv[1], "build") == 0)
        return Build(argv[2], argv[3], argc >= 5 && strcmp(argv[4], "-l") == 0);
    if (argc == 3 && strcmp(argv[1], "list") == 0) return List(argv[2]);
    if (argc == 3 && strcmp(argv[1], "check") == 0) return Check(argv[2]);
    if ((argc == 4 || argc == 5) && strcmp(argv[1], "mkinc") == 0) {
        i32 rc = Q7MakeIncVdb(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
        if (rc != kVdbOk) fprintf(stderr, "q7vdb: mkinc failed (code %d)\n", rc);
        return rc;
    }
    if ((argc == 4 || argc == 5) && strcmp(argv[1], "patch") == 0) {
        i32 rc = Q7PatchVdb(argv[2], argc == 5 ? argv[4] : nullptr, argv[3]);
        if (rc != kVdbOk) fprintf(stderr, "q7vdb: patch failed (code %d)\n", rc);
        return rc;
    }
    fprintf(stderr, "usage: q7vdb build <list> <database> [-l] | list <database> | check <database>\n"
                    "       q7vdb mkinc <base> <new> [output] | patch <base> <increment> [output]\n");
    return 2;
}
