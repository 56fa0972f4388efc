#pragma once
// Basic integer types, Windows-style names and the time records that the
// whole common library uses. Every other core header includes this one.

#include <cstddef>
#include <cstdint>

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i8 = std::int8_t;
using i16 = std::int16_t;
using i32 = std::int32_t;
using i64 = std::int64_t;

using BOOL = int;
using DWORD = u32;
using HANDLE = void*;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// 0 and all-ones mean "no handle" everywhere in the portability layer.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~static_cast<std::uintptr_t>(0));

// Wait results and the endless time-out.
constexpr u32 WAIT_OBJECT_0 = 0;
constexpr u32 WAIT_TIMEOUT = 258;
constexpr u32 WAIT_FAILED = 0xFFFFFFFFu;
constexpr u32 INFINITE = 0xFFFFFFFFu;

// Calendar fields: month 1-12, day of week 0 = Sunday.
struct SYSTEMTIME {
    u16 wYear;
    u16 wMonth;
    u16 wDayOfWeek;
    u16 wDay;
    u16 wHour;
    u16 wMinute;
    u16 wSecond;
    u16 wMilliseconds;
};

// Count of 100 ns units since 1601-01-01 00:00 UTC, kept as two u32 halves.
struct FILETIME {
    u32 dwLowDateTime;
    u32 dwHighDateTime;
};

inline u64 FileTimeToU64(const FILETIME& ft) {
    return (static_cast<u64>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

inline FILETIME U64ToFileTime(u64 v) {
    return FILETIME{static_cast<u32>(v), static_cast<u32>(v >> 32)};
}

// Unix epoch expressed in FILETIME units, seconds and milliseconds.
constexpr u64 kUnixEpochFileTime = 116444736000000000ull;
constexpr u64 kUnixEpochSeconds = 11644473600ull;
constexpr u64 kUnixEpochMillis = 11644473600000ull;
