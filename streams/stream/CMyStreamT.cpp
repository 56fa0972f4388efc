#include "streams/stream/CMyStreamT.h"

#include <cstdlib>

#include "core/containers/HeapCString.h"
#include "core/sync/WinportStore.h"
#include "core/text/Charset.h"
#include "core/text/TextCopy.h"
#include "core/winport/FileFind.h"
#include "core/winport/FileNames.h"
#include "core/winport/TempNames.h"

namespace {

// One counter per class, shared by the whole process; starts at 0.
volatile i32 g_numberedCounter[2] = {0, 0};

char* EmptyName(char*) { return g_SharedEmptyString; }
wchar_t* EmptyName(wchar_t*) { return const_cast<wchar_t*>(g_EmptyWideString); }

void FreeName(char** name) { FreeHeapString(name); }
void FreeName(wchar_t** name) {
    if (*name != nullptr && *name != g_EmptyWideString)
        free(*name);
    *name = nullptr;
}

void StoreNarrow(char** name, const char* text) { AssignCStringCopy(name, text); }
void StoreNarrow(wchar_t** name, const char* text) { AssignWideString(name, text); }

void StoreWide(wchar_t** name, const wchar_t* text) { CopyWideString(name, text); }
void StoreWide(char** name, const wchar_t* text) {
    if (text == nullptr || text[0] == 0) {
        AssignCStringCopy(name, nullptr);
        return;
    }
    size_t length = WcsToMbs(nullptr, text, 0);
    char* narrow = length > 0 ? static_cast<char*>(malloc(length + 1)) : nullptr;
    if (narrow != nullptr)
        WcsToMbs(narrow, text, length + 1);
    // A text that does not convert leaves an empty name.
    AssignCStringCopy(name, narrow);
    free(narrow);
}

void DeleteNamed(const char* name) { DeleteFileA(name); }
void DeleteNamed(const wchar_t* name) { DeleteFileW(name); }

HANDLE CreateNumberedOf(volatile i32* counter, const char* directory, const char* extension, char* path) {
    return CreateNumberedFile(counter, directory, extension, path);
}
HANDLE CreateNumberedOf(volatile i32* counter, const wchar_t* directory, const wchar_t* extension, wchar_t* path) {
    return CreateNumberedFileW(counter, directory, extension, path);
}

} // namespace

template <class T>
CMyStreamT<T, CMyStreamHandle>::CMyStreamT(HANDLE handle, u32 openFlags)
    : CMyStreamHandle(handle, openFlags), m_name(EmptyName(static_cast<T*>(nullptr))) {}

template <class T>
CMyStreamT<T, CMyStreamHandle>::CMyStreamT(u32 flags, u32 readCapacity, u32 writeCapacity)
    : CMyStreamHandle(flags, readCapacity, writeCapacity), m_name(EmptyName(static_cast<T*>(nullptr))) {}

template <class T>
CMyStreamT<T, CMyStreamHandle>::~CMyStreamT() {
    CMyStreamT::Close();
    FreeName(&m_name);
}

template <class T>
void CMyStreamT<T, CMyStreamHandle>::SetFileNameW(const wchar_t* name) {
    StoreWide(&m_name, name);
}

template <class T>
void CMyStreamT<T, CMyStreamHandle>::SetFileName(const char* name) {
    StoreNarrow(&m_name, name);
}

template <class T>
bool CMyStreamT<T, CMyStreamHandle>::Close() {
    if (!IsOpen())
        return true;
    bool ok = CMyStreamHandle::Close();
    if ((m_openFlags & kDeleteOnClose) && m_name != nullptr && m_name[0] != 0)
        DeleteNamed(m_name);
    return ok;
}

template <class T>
bool CMyStreamT<T, CMyStreamHandle>::CreateNumbered(volatile i32* counter, const T* directory, const T* extension,
                                                    u32 openFlags) {
    Close();
    DiscardBuffers();
    T path[MAX_PATH];
    HANDLE file = CreateNumberedOf(counter, directory, extension, path);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    m_handle = file;
    m_openFlags = openFlags;
    if constexpr (sizeof(T) == 1)
        SetFileName(path);
    else
        SetFileNameW(path);
    // A name that could not be stored would leave a file nobody deletes.
    if ((openFlags & kDeleteOnClose) && (m_name == nullptr || m_name[0] == 0)) {
        DeleteNamed(path);
    }
    return true;
}

template <class T>
bool CMyStreamT<T, CMyStreamHandle>::CreateNumbered(const T* directory, const T* extension, u32 openFlags) {
    return CreateNumbered(&g_numberedCounter[sizeof(T) == 1 ? 0 : 1], directory, extension, openFlags);
}

template class CMyStreamT<char, CMyStreamHandle>;
template class CMyStreamT<wchar_t, CMyStreamHandle>;
