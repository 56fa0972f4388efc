// The few C runtime functions the Windows library uses, on KERNEL32's process
// heap and plain loops, so that VigiloxGUI.dll imports nothing but KERNEL32:
// the configuration program may load it beside any C runtime of its own.
// Built without the compiler's built-in forms of these functions, so that a
// loop here is never turned back into a call to itself.

#if defined(_WIN32)
#include <windows.h>

#include <new>

extern "C" {

void* malloc(size_t size) { return HeapAlloc(GetProcessHeap(), 0, size != 0 ? size : 1); }

void free(void* block) {
    if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
}

void* memcpy(void* to, const void* from, size_t n) {
    unsigned char* d = static_cast<unsigned char*>(to);
    const unsigned char* s = static_cast<const unsigned char*>(from);
    while (n-- != 0) *d++ = *s++;
    return to;
}

void* memmove(void* to, const void* from, size_t n) {
    unsigned char* d = static_cast<unsigned char*>(to);
    const unsigned char* s = static_cast<const unsigned char*>(from);
    if (d < s) {
        while (n-- != 0) *d++ = *s++;
    } else {
        while (n-- != 0) d[n] = s[n];
    }
    return to;
}

void* memset(void* to, int c, size_t n) {
    unsigned char* d = static_cast<unsigned char*>(to);
    while (n-- != 0) *d++ = static_cast<unsigned char>(c);
    return to;
}

int memcmp(const void* a, const void* b, size_t n) {
    const unsigned char* x = static_cast<const unsigned char*>(a);
    const unsigned char* y = static_cast<const unsigned char*>(b);
    for (; n != 0; --n, ++x, ++y)
        if (*x != *y) return *x < *y ? -1 : 1;
    return 0;
}

void* memchr(const void* block, int c, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(block);
    for (; n != 0; --n, ++p)
        if (*p == static_cast<unsigned char>(c)) return const_cast<unsigned char*>(p);
    return nullptr;
}

size_t strlen(const char* s) {
    const char* p = s;
    while (*p != '\0') ++p;
    return size_t(p - s);
}

size_t strnlen(const char* s, size_t max) {
    size_t n = 0;
    while (n < max && s[n] != '\0') ++n;
    return n;
}

char* strchr(const char* s, int c) {
    for (;; ++s) {
        if (*s == static_cast<char>(c)) return const_cast<char*>(s);
        if (*s == '\0') return nullptr;
    }
}

char* strrchr(const char* s, int c) {
    const char* found = nullptr;
    for (;; ++s) {
        if (*s == static_cast<char>(c)) found = s;
        if (*s == '\0') return const_cast<char*>(found);
    }
}

char* strpbrk(const char* s, const char* accept) {
    for (; *s != '\0'; ++s)
        for (const char* a = accept; *a != '\0'; ++a)
            if (*s == *a) return const_cast<char*>(s);
    return nullptr;
}

char* strstr(const char* haystack, const char* needle) {
    if (*needle == '\0') return const_cast<char*>(haystack);
    for (; *haystack != '\0'; ++haystack) {
        size_t i = 0;
        while (needle[i] != '\0' && haystack[i] == needle[i]) ++i;
        if (needle[i] == '\0') return const_cast<char*>(haystack);
    }
    return nullptr;
}

static int FoldAscii(int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

int _strnicmp(const char* a, const char* b, size_t n) {
    for (; n != 0; --n, ++a, ++b) {
        const int x = FoldAscii(static_cast<unsigned char>(*a));
        const int y = FoldAscii(static_cast<unsigned char>(*b));
        if (x != y) return x - y;
        if (x == 0) return 0;
    }
    return 0;
}

// The "C" locale's case folding: ASCII letters only.
wint_t towlower(wint_t c) { return static_cast<wint_t>(FoldAscii(c)); }

}  // extern "C"

namespace std {
const nothrow_t nothrow{};
}

void* operator new(size_t size, const std::nothrow_t&) noexcept { return malloc(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return malloc(size); }
void operator delete(void* block) noexcept { free(block); }
void operator delete[](void* block) noexcept { free(block); }
void operator delete(void* block, size_t) noexcept { free(block); }
void operator delete[](void* block, size_t) noexcept { free(block); }
#endif
