// The helper library's system calls in the native build: the common
// library's portability layer, which offers the Windows calls by their names.

#if !defined(_WIN32)
#include "winhelper/GuiSystem.h"

#include <fcntl.h>

#include "core/sync/WinportStore.h"
#include "core/winport/FileHandles.h"
#include "core/winport/FileNames.h"
#include "core/winport/SystemInfo.h"
#include "core/winport/ThreadClock.h"

namespace {

constexpr u32 kShareReadWrite = 3;

GuiFile Checked(HANDLE h) { return h == INVALID_HANDLE_VALUE ? nullptr : h; }

}  // namespace

GuiFile GuiOpenExisting(const char* path) {
    return Checked(CreateFileA(path, GENERIC_READ, kShareReadWrite, nullptr, OPEN_EXISTING, 0, nullptr));
}

GuiFile GuiOpenAlways(const char* path) {
    return Checked(
        CreateFileA(path, GENERIC_READ | GENERIC_WRITE, kShareReadWrite, nullptr, OPEN_ALWAYS, 0, nullptr));
}

bool GuiRead(GuiFile file, void* buffer, uint32_t count, uint32_t* got) {
    *got = 0;
    return ReadFile(file, buffer, count, got, nullptr) != 0;
}

bool GuiWrite(GuiFile file, const void* data, uint32_t count, uint32_t* written) {
    *written = 0;
    return WriteFile(file, data, count, written, nullptr) != 0;
}

bool GuiAppend(GuiFile file, const void* data, uint32_t count, uint32_t* written) {
    // The handle is the descriptor (FileHandles.h); append mode for this one
    // write makes the kernel put it at the end of the file.
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(file));
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_APPEND) != 0) return false;
    const bool ok = GuiWrite(file, data, count, written);
    fcntl(fd, F_SETFL, flags);
    return ok;
}

bool GuiSeek(GuiFile file, uint64_t position) {
    return SetFilePointerEx(file, static_cast<i64>(position), nullptr, FILE_BEGIN) != 0;
}

bool GuiSeekEnd(GuiFile file, uint64_t* end) {
    u64 position = 0;
    if (!SetFilePointerEx(file, 0, &position, FILE_END)) return false;
    *end = position;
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
    const i32 fd = GetStdHandle(STD_OUTPUT_HANDLE);
    if (fd <= 0) return;
    u32 ignored = 0;
    WriteFile(reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)), text, length, &ignored, nullptr);
}
#endif
