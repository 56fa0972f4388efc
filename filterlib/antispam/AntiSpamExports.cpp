// The exported AntiSpam functions around the engine's life: init, reload,
// exit, the version report and the section reader.

#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "filterlib/antispam/AntiSpamApi.h"
#include "filterlib/antispam/AntiSpamHandle.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamHandle.h"
#include "unpack/vdb/VdbContainer.h"
#include "unpack/vdb/VdbIncremental.h"

namespace {

// How long a reload waits for the scans of the old engine.
constexpr u32 kReloadWaitMs = 60000;

const u8 kAsdbMagic[8] = {'A', 'S', 'D', 'B', 0, 0, 0, 0};
const u8 kAsdbIncMagic[8] = {'A', 'S', 'D', 'B', 'I', 'N', 'C', 0};

// Results of AntiSpam_AsdbPatch.
constexpr i32 kPatchCannotOpen = 2;
constexpr i32 kPatchNotDatabase = 8;
constexpr i32 kPatchNotIncrement = 10;
constexpr i32 kPatchFailed = 11;

// True when path names the same existing file as other (writing it would
// destroy the base while it is read).
bool SameFile(const char* path, const char* other) {
    if (std::strcmp(path, other) == 0)
        return true;
    struct stat a, b;
    return stat(path, &a) == 0 && stat(other, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A new engine loaded from params, or null with *rc set.
AntiSpamEngine* BuildEngine(const AntiSpamInitParams* params, i32* rc) {
    auto* engine = new (std::nothrow) AntiSpamEngine();
    if (engine == nullptr) {
        *rc = kAntiSpamNoMemory;
        return nullptr;
    }
    *rc = engine->Load(params);
    if (*rc != kAntiSpamLoadOk) {
        engine->Release();
        return nullptr;
    }
    return engine;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void* AntiSpam_Init(const AntiSpamInitParams* params) {
    i32 rc;
    AntiSpamEngine* engine = BuildEngine(params, &rc);
    if (engine == nullptr)
        return reinterpret_cast<void*>(-1);
    auto* cell = new (std::nothrow) AntiSpamCell(engine);
    if (cell == nullptr) {
        engine->Release();
        return reinterpret_cast<void*>(-1);
    }
    return cell;
}

__attribute__((visibility("default"))) int32_t AntiSpam_Reload(void* handle) {
    AntiSpamCell* cell = AntiSpamCellOf(handle);
    if (cell == nullptr)
        return kAntiSpamCannotOpen;
    AntiSpamEngine* old = cell->Borrow();
    if (old == nullptr)
        return kAntiSpamCannotOpen;
    AntiSpamInitParams params = old->Params();
    i32 rc;
    AntiSpamEngine* engine = BuildEngine(&params, &rc);
    if (engine == nullptr) {
        old->Release();
        return rc;
    }
    cell->Replace(engine);
    // Scans of the old engine keep it alive through their references; the
    // last of them frees it, however long they run.
    bool idle = old->WaitIdle(kReloadWaitMs);
    old->Release();
    return idle ? 0 : 1;
}

__attribute__((visibility("default"))) void AntiSpam_Exit(void* handle) {
    AntiSpamCell* cell = AntiSpamCellOf(handle);
    if (cell == nullptr)
        return;
    // Running scans finish first; a context left unfinished keeps the
    // engine alive after the wait.
    AntiSpamEngine* engine = cell->Borrow();
    if (engine != nullptr) {
        engine->WaitIdle(kReloadWaitMs);
        engine->Release();
    }
    delete cell;
}

__attribute__((visibility("default"))) int32_t AntiSpam_GetAsdbVersion(void* handle, AsdbVersionRecord* record,
                                                                       char* text, uint32_t length) {
    BorrowedEngine<AntiSpamEngine> engine(AntiSpamCellOf(handle));
    if (!engine)
        return 0;
    if (record != nullptr) {
        AsdbVersionRecord full;
        engine->FillVersion(&full);
        u32 size = record->size < sizeof full ? record->size : static_cast<u32>(sizeof full);
        std::memcpy(record, &full, size);
    }
    if (text != nullptr && length != 0)
        engine->FormatVersionText(text, length);
    return 0;
}

__attribute__((visibility("default"))) int32_t AntiSpam_AsdbPatch(const char* base, const char* output,
                                                                  const char* increment) {
    if (base == nullptr || output == nullptr || increment == nullptr)
        return kPatchCannotOpen;
    CMyStreamHandle baseFile(0, 65536, 0);
    CMyStreamHandle incFile(0, 65536, 0);
    if (!baseFile.OpenSequentialRead(base) || !incFile.OpenSequentialRead(increment))
        return kPatchCannotOpen;
    u8 baseHeader[kVdbHeaderSize];
    u8 incHeader[kVdbIncHeaderSize];
    if (!baseFile.ReadExact(baseHeader, sizeof baseHeader) || std::memcmp(baseHeader, kAsdbMagic, 8) != 0)
        return kPatchNotDatabase;
    if (!incFile.ReadExact(incHeader, sizeof incHeader) || std::memcmp(incHeader, kAsdbIncMagic, 8) != 0)
        return kPatchNotIncrement;
    if (std::memcmp(baseHeader + 24, incHeader + 24, 4) != 0)
        return kPatchFailed;
    if (SameFile(output, base) || SameFile(output, increment))
        return kPatchCannotOpen;
    CMyStreamHandle outFile(0, 0, 65536);
    if (!CMyStream::CreateFile(&outFile, output))
        return kPatchCannotOpen;
    // The loaders of the other databases may run meanwhile: the magic pair
    // is passed to the merge instead of set process-wide.
    i32 rc = ApplyIncrementalVdbAs(kAsdbMagic, kAsdbIncMagic, &baseFile, &outFile, &incFile, true);
    if (outFile.Flush() < 0)
        rc = kVdbCannotOpen;
    outFile.Close();
    if (rc != kVdbOk) {
        unlink(output);
        return kPatchFailed;
    }
    return 0;
}

__attribute__((visibility("default"))) int32_t AntiSpam_LoadAsdbSection(const char* path, uint32_t section,
                                                                        void* buffer, uint32_t size,
                                                                        uint32_t* sizeOut) {
    if (sizeOut != nullptr)
        *sizeOut = 0;
    CMyStreamHandle file(0, 65536, 0);
    if (path == nullptr || !file.OpenSequentialRead(path))
        return kVdbCannotOpen;
    CMyStreamBuf content(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    i32 rc = ExtractVdbSectionAs(&file, kAsdbMagic, AntiSpamSection(section), &content);
    if (rc != kVdbOk)
        return rc;
    u64 length = content.GetSize();
    if (length > 0xFFFFFFFFull)
        return kVdbBadSection;
    if (sizeOut != nullptr)
        *sizeOut = static_cast<u32>(length);
    // Copied only when the whole section fits.
    if (buffer != nullptr && length <= size) {
        content.Seek(0, 0);
        if (length > 0 && !content.ReadExact(buffer, static_cast<u32>(length)))
            return kVdbFormatError;
    }
    return kVdbOk;
}

} // extern "C"
