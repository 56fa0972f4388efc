#pragma once
// Named file streams: a handle stream that also keeps its file's name, as
// narrow (char) or wide (wchar_t) text, and deletes the file when it is
// closed with kDeleteOnClose in its open flags. CreateNumbered makes the
// numbered temporary files of the mail gateways and of CMyStreamMixed.

#include "core/winport/WinTypes.h"
#include "streams/stream/CMyStreamHandle.h"

template <class T, class Base>
class CMyStreamT;

template <class T>
class CMyStreamT<T, CMyStreamHandle> : public CMyStreamHandle {
public:
    // Wraps handle (may be INVALID_HANDLE_VALUE) with one shared 64 KiB buffer.
    CMyStreamT(HANDLE handle, u32 openFlags);
    // Closed, with the buffers CMyStream makes of the arguments.
    CMyStreamT(u32 flags, u32 readCapacity, u32 writeCapacity);
    // Close (deleting the file when flagged), then the name is freed.
    ~CMyStreamT() override;

    // The wide class copies the name; the narrow class converts it and
    // stores an empty name when a non-empty text does not convert.
    void SetFileNameW(const wchar_t* name) override;
    // The narrow class copies the name; the wide class converts it.
    void SetFileName(const char* name) override;
    // When open: closes as a handle stream, then deletes the file when
    // kDeleteOnClose is set and the name is not empty (a failed delete is
    // not reported). Returns the handle stream's close result.
    bool Close() override;

    // Closes, then creates a new numbered file directory/%.8X.extension
    // (create-new, mode 0600) with counter, and makes it the stream's file
    // with openFlags and its path as name. False when no file was made.
    bool CreateNumbered(volatile i32* counter, const T* directory, const T* extension, u32 openFlags);
    // The same with the class's process-wide counter.
    bool CreateNumbered(const T* directory, const T* extension, u32 openFlags);

    // Heap text, or the shared empty text when there is no name.
    T* m_name;
};

using CMyStreamNamed = CMyStreamT<char, CMyStreamHandle>;
using CMyStreamNamedW = CMyStreamT<wchar_t, CMyStreamHandle>;

extern template class CMyStreamT<char, CMyStreamHandle>;
extern template class CMyStreamT<wchar_t, CMyStreamHandle>;
