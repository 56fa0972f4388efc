#pragma once
// Operating-system facts in Windows shapes, and the socket-library start-up
// calls that the Linux build answers with stubs.

#include "core/winport/WinTypes.h"

// The Windows extended version record.
struct OSVERSIONINFOEXA {
    u32 dwOSVersionInfoSize; // set by the caller
    u32 dwMajorVersion;
    u32 dwMinorVersion;
    u32 dwBuildNumber;
    u32 dwPlatformId;
    char szCSDVersion[128];
    u16 wServicePackMajor;
    u16 wServicePackMinor;
    u16 wSuiteMask;
    u8 wProductType;
    u8 wReserved;
};
static_assert(sizeof(OSVERSIONINFOEXA) == 156, "version record is 156 bytes");

// Fills the record from the kernel release (such as 2.6.32-5-amd64: major 2,
// minor 6, service-pack major 32, service-pack minor 5); build number and
// platform id stay 0. False when the record size is below 156 (the record is
// then left alone) or the kernel release cannot be read (everything after
// the size field cleared).
bool GetVersionExA(OSVERSIONINFOEXA* info);

// Parses a kernel release text into the record's numbers (the part of
// GetVersionExA after uname).
void ParseKernelRelease(const char* release, OSVERSIONINFOEXA* info);

// Standard handle codes.
constexpr i32 STD_INPUT_HANDLE = -10;
constexpr i32 STD_OUTPUT_HANDLE = -11;
constexpr i32 STD_ERROR_HANDLE = -12;

// The descriptor of a standard handle code (0, 1, 2), or -1.
i32 GetStdHandle(i32 code);

struct WSADATA {
    u16 wVersion;
    u16 wHighVersion;
    u16 iMaxSockets;
    u16 iMaxUdpDg;
    char* lpVendorInfo;
    char szDescription[257];
    char szSystemStatus[129];
};

// 0; fills data (when not null): both versions = version, socket and
// datagram limits 0xFFFF, all else 0.
int WSAStartup(u16 version, WSADATA* data);
int WSACleanup();
// The thread's error number.
int WSAGetLastError();
