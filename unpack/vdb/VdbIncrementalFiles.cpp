/*
 * Carries out both incremental operations on files named by path. The narrow entry points widen
 * their paths and forward to the wide ones, which turn them back into multibyte paths, open the
 * inputs and pass the container operation to WriteReplacing. The input handles are locals captured
 * by reference and stay open until the replacement is finished, so an output may take the place of
 * the base being read. Null required paths are refused before anything is opened.
 */
#include "unpack/vdb/VdbIncrementalFiles.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "core/text/Charset.h"
#include "streams/stream/CMyStreamHandle.h"
#include "streams/stream/ReplaceFileWith.h"
#include "unpack/vdb/VdbContainer.h"
#include "unpack/vdb/VdbFiles.h"
#include "unpack/vdb/VdbIncremental.h"

namespace {

// A multibyte copy of a wide path; false when it does not fit.
bool NarrowPath(char* out, size_t capacity, const wchar_t* path) {
    // The measured length leaves out the terminator, hence the + 1: with a capacity of 4096 a path
    // of 4095 bytes is taken and one of 4096 is refused.
    size_t needed = WcsToMbs(nullptr, path, 0);
    if (needed + 1 > capacity)
        return false;
    WcsToMbs(out, path, capacity);
    return true;
}

// Runs make(output) on a temporary file beside target and renames it into
// place when make returns 0; a failure leaves target as it was.
template <typename Make>
i32 WriteReplacing(const char* target, Make make) {
    // Starts as an error so that a failure before make runs is reported as 3. The same code covers
    // make succeeding while the replacement fails, when rc is 0 but ok is false.
    i32 rc = kVdbCannotOpen;
    bool ok = ReplaceFileWith(target, 0644, [&](CMyStream* output) {
        rc = make(output);
        return rc == kVdbOk;
    });
    return ok ? kVdbOk : rc != kVdbOk ? rc : kVdbCannotOpen;
}

} // namespace

i32 Q7MakeIncVdbW(const wchar_t* base, const wchar_t* next, const wchar_t* output) {
    if (base == nullptr || next == nullptr)
        return kVdbNoFile;
    char basePath[PATH_MAX], nextPath[PATH_MAX];
    if (!NarrowPath(basePath, sizeof basePath, base) || !NarrowPath(nextPath, sizeof nextPath, next))
        return kVdbCannotOpen;
    CMyStreamHandle baseFile(INVALID_HANDLE_VALUE, 0), nextFile(INVALID_HANDLE_VALUE, 0);
    if (!baseFile.OpenSequentialRead(basePath) || !nextFile.OpenSequentialRead(nextPath))
        return kVdbCannotOpen;
    VdbHeader baseHeader, nextHeader;
    i32 rc = ReadVdbHeader(&baseFile, &baseHeader);
    if (rc == kVdbOk)
        rc = ReadVdbHeader(&nextFile, &nextHeader);
    if (rc != kVdbOk)
        return rc;

    // An output that names only a directory (or none) gets the standard name.
    wchar_t defaultName[64];
    // Versions 1234 (new) and 1200 (base) give q7sigs000001234-000001200.diff. A full 32-bit
    // version takes ten digits, so the longest name is 32 characters and fits.
    swprintf(defaultName, 64, L"q7sigs%.9u-%.9u.diff", nextHeader.version, baseHeader.version);
    wchar_t resolved[kVdbMaxPath + 1];
    if (output != nullptr) {
        rc = SplitVdbPath(resolved, output, defaultName);
    } else {
        // With no output path the directory comes from next, slash included: /db/new.vdb gives a
        // dirLength of 4 and /db/, while a bare new.vdb gives 0 and the default name is used
        // alone, relative to the working directory.
        const wchar_t* slash = wcsrchr(next, L'/');
        size_t dirLength = slash != nullptr ? static_cast<size_t>(slash - next) + 1 : 0;
        wchar_t directory[kVdbMaxPath + 1];
        if (dirLength > kVdbMaxPath)
            return kVdbCannotOpen;
        wmemcpy(directory, next, dirLength);
        directory[dirLength] = 0;
        rc = dirLength == 0 ? (wcscpy(resolved, defaultName), 0) : SplitVdbPath(resolved, directory, defaultName);
    }
    char outPath[PATH_MAX];
    if (rc != 0 || !NarrowPath(outPath, sizeof outPath, resolved))
        return kVdbCannotOpen;
    return WriteReplacing(outPath, [&](CMyStream* out) { return MakeIncrementalVdb(&baseFile, &nextFile, out); });
}

i32 Q7MakeIncVdb(const char* base, const char* next, const char* output) {
    if (base == nullptr || next == nullptr)
        return kVdbNoFile;
    wchar_t wideBase[kVdbMaxPath + 1], wideNext[kVdbMaxPath + 1], wideOut[kVdbMaxPath + 1];
    if (!VdbWidePath(wideBase, base) || !VdbWidePath(wideNext, next) || (output != nullptr && !VdbWidePath(wideOut, output)))
        return kVdbCannotOpen;
    // A null output stays null, so that the wide function picks the name; wideOut is unset in that
    // case.
    return Q7MakeIncVdbW(wideBase, wideNext, output != nullptr ? wideOut : nullptr);
}

i32 Q7PatchVdbW(const wchar_t* base, const wchar_t* output, const wchar_t* increment) {
    if (base == nullptr || increment == nullptr)
        return kVdbNoFile;
    char basePath[PATH_MAX], incPath[PATH_MAX], outPath[PATH_MAX];
    if (!NarrowPath(basePath, sizeof basePath, base) || !NarrowPath(incPath, sizeof incPath, increment) ||
        !NarrowPath(outPath, sizeof outPath, output != nullptr ? output : base))
        return kVdbCannotOpen;
    CMyStreamHandle baseFile(INVALID_HANDLE_VALUE, 0), incFile(INVALID_HANDLE_VALUE, 0);
    if (!baseFile.OpenSequentialRead(basePath) || !incFile.OpenSequentialRead(incPath))
        return kVdbCannotOpen;
    // The base stays open for reading while its replacement is written
    // beside it; the rename swaps them only after the merge succeeded.
    return WriteReplacing(outPath,
                          [&](CMyStream* out) { return ApplyIncrementalVdb(&baseFile, out, &incFile, true); });
}

i32 Q7PatchVdb(const char* base, const char* output, const char* increment) {
    if (base == nullptr || increment == nullptr)
        return kVdbNoFile;
    wchar_t wideBase[kVdbMaxPath + 1], wideInc[kVdbMaxPath + 1], wideOut[kVdbMaxPath + 1];
    if (!VdbWidePath(wideBase, base) || !VdbWidePath(wideInc, increment) || (output != nullptr && !VdbWidePath(wideOut, output)))
        return kVdbCannotOpen;
    return Q7PatchVdbW(wideBase, output != nullptr ? wideOut : nullptr, wideInc);
}
