/*
 * Printing to a buffer, narrow or wide, runs through one template that checks the arguments before
 * the matching formatter sees them. Scanning goes straight to the C library's vscanf.
 */
#include "core/winport/SafePrintf.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "core/text/MyPrintf.h"

namespace {

// The checks of the "_s" contract, then the bounded print.
template <typename C>
int CheckedVsnprintf(C* buffer, u64 size, const C* fmt, va_list args,
                     int (*print)(C*, size_t, const C*, va_list)) {
    // This test comes first because the null-format branch stores a terminator in buffer[0], which
    // needs a real buffer with room for at least one character.
    if (buffer == nullptr || size == 0) {
        errno = EINVAL;
        return -1;
    }
    if (fmt == nullptr) {
        buffer[0] = 0;
        errno = EINVAL;
        return -1;
    }
    return print(buffer, size, fmt, args);
}

} // namespace

int sprintf_s(char* buffer, u64 size, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = CheckedVsnprintf(buffer, size, fmt, args, MyVsnprintf);
    va_end(args);
    return n;
}

int swprintf_s(wchar_t* buffer, u64 size, const wchar_t* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = CheckedVsnprintf(buffer, size, fmt, args, MyVsnwprintf);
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
