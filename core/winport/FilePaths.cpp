/*
 * Folds, splits and joins path text, and reads or sets the working directory. GetFullPathNameA
 * builds its result component by component in the caller's buffer, on top of the working directory
 * when the path is relative. It works on text alone: symbolic links are not resolved and the path
 * need not exist. GetFullPathNameW runs it on UTF-8 text in a heap buffer and converts the result
 * back.
 */
#include "core/winport/FilePaths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <unistd.h>

#include "core/winport/WideText.h"

namespace {

// Room for the folded path of a wide call before it is converted back.
constexpr u32 kWideWorkBytes = 16384;

// Removes the last component of buffer[0, length); false when there is none.
bool DropLastComponent(char* buffer, u32* length) {
    // Cuts at the last "/" and removes that too: "/a/b" (4) becomes "/a" (2), and "/a" becomes ""
    // (0). Length 0 thus stands for the root during folding, and another ".." from there fails.
    if (*length == 0)
        return false;
    u32 cut = *length;
    while (cut > 0 && buffer[cut - 1] != '/')
        --cut;
    if (cut == *length) // only "/" left
        return false;
    *length = cut > 0 ? cut - 1 : 0;
    buffer[*length] = '\0';
    return true;
}

// Copies [begin, end) and adds the zero, so out needs one byte more than the part; an empty range
// gives "".
void CopyPart(char* out, const char* begin, const char* end) {
    if (out == nullptr)
        return;
    size_t length = static_cast<size_t>(end - begin);
    std::memcpy(out, begin, length);
    out[length] = '\0';
}

} // namespace

u32 GetCurrentDirectoryA(u32 size, char* buffer) {
    if (buffer == nullptr || size == 0 || getcwd(buffer, size) == nullptr)
        return 0;
    return static_cast<u32>(std::strlen(buffer));
}

u32 GetCurrentDirectoryW(u32 size, wchar_t* buffer) {
    char narrow[kWideWorkBytes];
    if (getcwd(narrow, sizeof narrow) == nullptr)
        return 0;
    return static_cast<u32>(Utf8ToWideBuffer(narrow, buffer, size, nullptr));
}

BOOL SetCurrentDirectoryA(const char* path) { return path != nullptr && chdir(path) == 0 ? TRUE : FALSE; }

BOOL SetCurrentDirectoryW(const wchar_t* path) {
    CUtf8FromWide narrow(path);
    return SetCurrentDirectoryA(narrow.Get());
}

u32 GetWindowsDirectoryA(char* buffer, u32 size) {
    if (size <= 4)
        return 5;
    std::memcpy(buffer, "/etc", 5);
    return 4;
}

u32 GetWindowsDirectoryW(wchar_t* buffer, u32 size) {
    if (size <= 4)
        return 5;
    std::wmemcpy(buffer, L"/etc", 5);
    return 4;
}

u32 GetFullPathNameA(const char* path, u32 size, char* buffer, char** filePart) {
    if (filePart != nullptr)
        *filePart = nullptr;
    if (path == nullptr || buffer == nullptr || size < 2)
        return 0;
    u32 length = 0;
    if (path[0] != '/') {
        // Passing size - 1 keeps one byte back for a separator or trailing "/" added later.
        length = GetCurrentDirectoryA(size - 1, buffer);
        if (length == 0)
            return 0;
        if (length == 1) // the root: components are appended after its "/"
            length = 0;
    }
    buffer[length] = '\0';
    // Marks how much of the result still comes from the working directory, so that *filePart names
    // only something the path itself added. From "/home/u" (7), "../x" lowers base to 5 and ends
    // as "/home/x" (7), giving "x"; "." leaves the length equal to base and gives null.
    u32 base = length;
    const char* p = path;
    while (*p != '\0') {
        while (*p == '/')
            ++p;
        const char* begin = p;
        while (*p != '\0' && *p != '/')
            ++p;
        u32 componentLength = static_cast<u32>(p - begin);
        // An empty component arises when the path ends in "/"; the inner loops have already moved
        // p to the terminating zero, so the outer loop ends.
        if (componentLength == 0 || (componentLength == 1 && begin[0] == '.'))
            continue;
        if (componentLength == 2 && begin[0] == '.' && begin[1] == '.') {
            if (!DropLastComponent(buffer, &length))
                return 0;
            if (length < base)
                base = length;
            continue;
        }
        // Counts the separator and the component, with one byte left for the zero: from length 0,
        // "abc" needs a size of at least 5.
        if (length + 1 + componentLength > size - 1)
            return 0;
        buffer[length++] = '/';
        std::memcpy(buffer + length, begin, componentLength);
        length += componentLength;
        buffer[length] = '\0';
    }
    // The p > path test keeps an empty path from reading before its first character.
    bool trailingSlash = p > path && p[-1] == '/';
    // Length 0 is the root, which gets its only "/" here.
    if (length == 0 || (trailingSlash && buffer[length - 1] != '/')) {
        if (length + 1 > size - 1)
            return 0;
        buffer[length++] = '/';
        buffer[length] = '\0';
    }
    if (filePart != nullptr && length > base) {
        // A trailing "/" is stepped over to find the component but stays in the text: for "/a/b/"
        // *filePart points at "b/". For "/" start equals end, and *filePart stays null.
        u32 end = buffer[length - 1] == '/' ? length - 1 : length;
        u32 start = end;
        while (start > 0 && buffer[start - 1] != '/')
            --start;
        if (start < end)
            *filePart = buffer + start;
    }
    return length;
}

u32 GetFullPathNameW(const wchar_t* path, u32 size, wchar_t* buffer, wchar_t** filePart) {
    if (filePart != nullptr)
        *filePart = nullptr;
    CUtf8FromWide narrow(path);
    if (narrow.Get() == nullptr)
        return 0;
    char* folded = static_cast<char*>(std::malloc(kWideWorkBytes));
    if (folded == nullptr)
        return 0;
    char* narrowPart = nullptr;
    u32 length = 0;
    if (GetFullPathNameA(narrow.Get(), kWideWorkBytes, folded, &narrowPart) != 0) {
        length = static_cast<u32>(Utf8ToWideBuffer(folded, buffer, size, nullptr));
        // An offset in UTF-8 bytes is not an offset in wide characters. The folded text is
        // therefore cut at its file part and the directory before it measured again; that count
        // includes the closing zero, hence the - 1.
        if (length != 0 && filePart != nullptr && narrowPart != nullptr) {
            *narrowPart = '\0';
            size_t before = 0;
            Utf8ToWideBuffer(folded, nullptr, 0, &before);
            *filePart = buffer + before - 1;
        }
    }
    std::free(folded);
    return length;
}

// "/usr/lib/a.tar.gz" splits into "/usr/lib", "a.tar" and ".gz". A name that starts with its only
// dot, such as ".rc", has an empty name and the extension ".rc".
void _splitpath(const char* path, char* drive, char* directory, char* name, char* extension) {
    if (drive != nullptr)
        drive[0] = '\0';
    const char* end = path + std::strlen(path);
    const char* fileStart = path;
    for (const char* p = path; p < end; ++p)
        if (*p == '/' || *p == '\\')
            fileStart = p + 1;
    // The separator itself is dropped, so "/a" and "a" both give an empty directory.
    CopyPart(directory, path, fileStart > path ? fileStart - 1 : path);
    const char* dot = nullptr;
    for (const char* p = fileStart; p < end; ++p)
        if (*p == '.')
            dot = p;
    if (dot == nullptr)
        dot = end;
    CopyPart(name, fileStart, dot);
    CopyPart(extension, dot, end);
}

// The caller provides enough room in out, which must not overlap a part. As _splitpath drops the
// separator, it has to be put back first: "/usr/lib", "a" and ".so" join as "/usr/liba.so".
void _makepath(char* out, const char* drive, const char* directory, const char* name, const char* extension) {
    out[0] = '\0';
    for (const char* part : {drive, directory, name, extension})
        if (part != nullptr)
            std::strcat(out, part);
}
