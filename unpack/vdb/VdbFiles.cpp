/*
 * Turns a caller's path into a database file name and runs the container checks or a section read
 * on that file. The narrow entry points widen the path and call the wide ones, which resolve it
 * through SplitVdbPath before opening anything. Failures in widening, resolving or opening share
 * one result code per operation, so a caller cannot tell them apart.
 */
#include "unpack/vdb/VdbFiles.h"

#include <cwchar>

#include "core/sync/WinportStore.h"
#include "core/text/Charset.h"
#include "core/winport/FileFind.h"
#include "core/winport/FileHandles.h"
#include "unpack/vdb/VdbContainer.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamHandle.h"

namespace {

const wchar_t kDefaultName[] = L"Q7Sigs.vdb";

// Bounded wide copy: 22 for a null argument, 34 (target emptied) when the
// text does not fit in capacity characters with its zero.
i32 CopyWide(wchar_t* target, size_t capacity, const wchar_t* text) {
    // Leaves target untouched here, unlike the case of a text that is too long.
    if (!target || !text) return kVdbPathMissing;
    size_t length = wcslen(text);
    // The terminating zero needs a place too: a capacity of 260 takes at most 259 characters.
    if (length >= capacity) {
        target[0] = 0;
        return kVdbPathTooLong;
    }
    wmemcpy(target, text, length + 1);
    return 0;
}

bool IsDirectory(const wchar_t* path) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(path, &data);
    if (find == INVALID_HANDLE_VALUE) return false;
    bool directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    FindClose(find);
    return directory;
}

} // namespace

// Measures first and converts second, so out is not written when the path is refused.
bool VdbWidePath(wchar_t* out, const char* path) {
    if (!path) return false;
    size_t needed = MbsToWcs(nullptr, path, 0);
    if (needed > kVdbMaxPath) return false;
    MbsToWcs(out, path, kVdbMaxPath + 1);
    return true;
}

i32 SplitVdbPath(wchar_t* out, const wchar_t* path, const wchar_t* defaultName) {
    if (!out || !path || !defaultName) return kVdbPathMissing;
    wchar_t copy[kVdbMaxPath + 2];
    i32 rc = CopyWide(copy, kVdbMaxPath + 1, path);
    if (rc != 0) {
        out[0] = 0;
        return rc;
    }
    // Room for 259 characters, the slash that may be added below and the zero.
    wchar_t directory[kVdbMaxPath + 2];
    const wchar_t* name;
    size_t length = wcslen(copy);
    if (length > 0 && copy[length - 1] == L'/') {
        copy[length - 1] = 0;
        wcscpy(directory, copy);
        name = L"";
    } else if (IsDirectory(copy)) {
        wcscpy(directory, copy);
        name = L"";
    } else {
        wchar_t* slash = wcsrchr(copy, L'/');
        if (slash) {
            // Points into path, because copy is cut right after the slash on the next line.
            // "/data/x.vdb" gives the directory "/data/" and the name "x.vdb".
            name = path + (slash - copy) + 1;
            slash[1] = 0;
            wcscpy(directory, copy);
        } else {
            name = path;
            directory[0] = 0;
        }
    }
    size_t dirLength = wcslen(directory);
    if (dirLength > 0 && directory[dirLength - 1] != L'/') {
        directory[dirLength] = L'/';
        directory[dirLength + 1] = 0;
        dirLength++;
    }
    // Reached for directories and also for an empty path, which thus means the default file in the
    // current directory.
    if (*name == 0) name = defaultName;
    size_t nameLength = wcslen(name);
    size_t total = dirLength + nameLength;
    // Cuts the joined text, not its pieces: a directory of 250 characters with its slash and a
    // 10-character name make 260, so the last character is dropped. If the directory alone fills
    // the limit, no part of the name is copied.
    if (total > kVdbMaxPath) total = kVdbMaxPath;
    wmemcpy(out, directory, dirLength < total ? dirLength : total);
    if (total > dirLength) wmemcpy(out + dirLength, name, total - dirLength);
    out[total] = 0;
    return 0;
}

i32 Q7CheckVdbW(const wchar_t* path) {
    wchar_t resolved[kVdbMaxPath + 1];
    if (SplitVdbPath(resolved, path, kDefaultName) != 0) return kVdbNoFile;
    HANDLE file = CreateFileW(resolved, GENERIC_READ, 3, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return kVdbNoFile;
    i32 rc = VerifyVdbHandle(file);
    CloseHandle(file);
    return rc;
}

i32 Q7CheckVdb(const char* path) {
    wchar_t wide[kVdbMaxPath + 1];
    if (!VdbWidePath(wide, path)) return kVdbNoFile;
    return Q7CheckVdbW(wide);
}

// A first call with capacity 0 can ask for the length of a non-empty section, and a second can
// fetch the content.
i32 Q7ReadVdbSectionW(const wchar_t* path, u32 id, void* buffer, u32 capacity, u32* sizeOut) {
    wchar_t resolved[kVdbMaxPath + 1];
    if (SplitVdbPath(resolved, path, kDefaultName) != 0) return kVdbCannotOpen;
    CMyStreamHandle file(INVALID_HANDLE_VALUE, 0);
    if (!OpenVdbForRead(&file, resolved)) return kVdbCannotOpen;
    u32 size = 0;
    i32 rc = GetVdbSectionSize(&file, id, &size);
    // Returns before sizeOut is written, so the caller's variable keeps its old value when the
    // size query fails.
    if (rc != kVdbOk) return rc;
    if (capacity >= size) {
        CMyStreamBuf content(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
        rc = ExtractVdbSection(&file, id, &content);
        if (rc == kVdbOk) {
            content.Seek(0, 0);
            // The unpacked length comes from the packed data itself: copy no
            // more than the buffer holds.
            u64 length = content.GetSize();
            if (length > capacity) length = capacity;
            content.ReadExact(buffer, static_cast<u32>(length));
        }
    }
    // Reports the queried length even if the extraction failed or the buffer was too small: with
    // 250 bytes of content and a capacity of 100, the caller gets 250 and a result of 0.
    if (sizeOut) *sizeOut = size;
    file.Close();
    return rc;
}

i32 Q7ReadVdbSection(const char* path, u32 id, void* buffer, u32 capacity, u32* size) {
    wchar_t wide[kVdbMaxPath + 1];
    if (!VdbWidePath(wide, path)) return kVdbCannotOpen;
    return Q7ReadVdbSectionW(wide, id, buffer, capacity, size);
}
