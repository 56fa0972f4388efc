// The two text helpers the line tree needs in the Windows library, where the
// common library's printf engine and portability helpers are not built (they
// stand in for functions the Windows C library already has). The library
// formats paths only with "%s", so the C library's vsnprintf does the job.

#if defined(_WIN32)
#include <cstdarg>
#include <cstdio>

int MyVsnprintf(char* buffer, size_t size, const char* fmt, va_list args) {
    if (buffer == nullptr || size == 0) return 0;
    int n = vsnprintf(buffer, size, fmt, args);
    buffer[size - 1] = '\0';
    if (n < 0) return 0;
    return size_t(n) >= size ? int(size - 1) : n;
}

char* BackslashesToSlashes(char* text) {
    for (char* p = text; *p; p++)
        if (*p == '\\') *p = '/';
    return text;
}
#endif
