// The helper library's system calls in the Windows DLL, on KERNEL32 only.

#if defined(_WIN32)
#include <windows.h>

#include "winhelper/GuiSystem.h"

namespace {

GuiFile Checked(HANDLE h) { return h == INVALID_HANDLE_VALUE ? nullptr : h; }

}  // namespace

GuiFile GuiOpenExisting(const char* path) {
    return Checked(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
}

GuiFile GuiOpenAlways(const char* path) {
    SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return Checked(CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool GuiRead(GuiFile file, void* buffer, uint32_t count, uint32_t* got) {
    DWORD n = 0;
    BOOL ok = ReadFile(file, buffer, count, &n, nullptr);
    *got = n;
    return ok != 0;
}

bool GuiWrite(GuiFile file, const void* data, uint32_t count, uint32_t* written) {
    DWORD n = 0;
    BOOL ok = WriteFile(file, data, count, &n, nullptr);
    *written = n;
    return ok != 0;
}

bool GuiAppend(GuiFile file, const void* data, uint32_t count, uint32_t* written) {
    // Both offset halves all ones: write at the current end of the file.
    OVERLAPPED atEnd = {};
    atEnd.Offset = 0xFFFFFFFFu;
    atEnd.OffsetHigh = 0xFFFFFFFFu;
    DWORD n = 0;
    BOOL ok = WriteFile(file, data, count, &n, &atEnd);
    *written = n;
    return ok != 0;
}

bool GuiSeek(GuiFile file, uint64_t position) {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(position);
    return SetFilePointerEx(file, to, nullptr, FILE_BEGIN) != 0;
}

bool GuiSeekEnd(GuiFile file, uint64_t* end) {
    LARGE_INTEGER zero, position;
    zero.QuadPart = 0;
    if (!SetFilePointerEx(file, zero, &position, FILE_END)) return false;
    *end = static_cast<uint64_t>(position.QuadPart);
    return true;
}

bool GuiTruncateHere(GuiFile file) { return SetEndOfFile(file) != 0; }

void GuiClose(GuiFile file) {
    if (file != nullptr) CloseHandle(file);
}

bool GuiCreateDirectory(const char* path) { return CreateDirectoryA(path, nullptr) != 0; }

void GuiLocalTime(GuiTime* now) {
    SYSTEMTIME st;
    GetLocalTime(&st);
    *now = GuiTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
}

uint32_t GuiLastError() { return GetLastError(); }

void GuiWriteStandardOutput(const char* text, uint32_t length) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    DWORD ignored = 0;
    WriteFile(out, text, length, &ignored, nullptr);
}
#endif
