#include "core/winport/SystemInfo.h"

#include <cerrno>
#include <cstring>
#include <sys/utsname.h>

namespace {

inline bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads the number at p (digits only; 0 when p is not at a digit) and moves
// p past its digits and then past any non-digits, to the next number.
u32 NextNumber(const char*& p) {
    u32 v = 0;
    for (; IsDigit(*p); p++)
        v = v * 10 + static_cast<u32>(*p - '0');
    while (*p && !IsDigit(*p))
        p++;
    return v;
}

} // namespace

void ParseKernelRelease(const char* release, OSVERSIONINFOEXA* info) {
    const char* p = release;
    while (*p && !IsDigit(*p))
        p++;
    info->dwMajorVersion = NextNumber(p);
    info->dwMinorVersion = NextNumber(p);
    info->wServicePackMajor = static_cast<u16>(NextNumber(p));
    info->wServicePackMinor = static_cast<u16>(NextNumber(p));
}

bool GetVersionExA(OSVERSIONINFOEXA* info) {
    // Check the size before touching the record: a smaller record has no
    // room for the fields that would be cleared.
    if (info->dwOSVersionInfoSize < sizeof(OSVERSIONINFOEXA)) return false;
    memset(reinterpret_cast<char*>(info) + sizeof(u32), 0, sizeof(OSVERSIONINFOEXA) - sizeof(u32));
    utsname names;
    if (uname(&names) != 0) return false;
    ParseKernelRelease(names.release, info);
    return true;
}

i32 GetStdHandle(i32 code) {
    switch (code) {
    case STD_INPUT_HANDLE:
        return 0;
    case STD_OUTPUT_HANDLE:
        return 1;
    case STD_ERROR_HANDLE:
        return 2;
    default:
        return -1;
    }
}

int WSAStartup(u16 version, WSADATA* data) {
    if (data) {
        memset(data, 0, sizeof *data);
        data->wVersion = version;
        data->wHighVersion = version;
        data->iMaxSockets = 0xFFFF;
        data->iMaxUdpDg = 0xFFFF;
    }
    return 0;
}

int WSACleanup() {
    return 0;
}

int WSAGetLastError() {
    return errno;
}
