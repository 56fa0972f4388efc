#include "core/winport/SafePrintf.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "core/text/MyPrintf.h"

int sprintf_s(char* buffer, u64 size, const char* fmt, ...) {
    if (buffer == nullptr || size == 0) {
        errno = EINVAL;
        return -1;
    }
    if (fmt == nullptr) {
        buffer[0] = 0;
        errno = EINVAL;
        return -1;
    }
    va_list args;
    va_start(args, fmt);
    int n = MyVsnprintf(buffer, size, fmt, args);
    va_end(args);
    return n;
}

int swprintf_s(wchar_t* buffer, u64 size, const wchar_t* fmt, ...) {
    if (buffer == nullptr || size == 0) {
        errno = EINVAL;
        return -1;
    }
    if (fmt == nullptr) {
        buffer[0] = 0;
        errno = EINVAL;
        return -1;
    }
    va_list args;
    va_start(args, fmt);
    int n = MyVsnwprintf(buffer, size, fmt, args);
    va_end(args);
    return n;
}

int scanf_s(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = vscanf(fmt, args);
    va_end(args);
    return n;
}
