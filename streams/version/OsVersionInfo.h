#pragma once
// The operating-system version record: read from the running system, parsed
// from and described in text. The updater sends its number form with its
// update query; the run-time store and the reports show its text form.

#include "core/winport/WinTypes.h"

// Platform codes.
constexpr u32 kOsPlatformWindowsX86 = 10;
constexpr u32 kOsPlatformWindowsX64 = 11;
constexpr u32 kOsPlatformLinuxX86 = 20;
constexpr u32 kOsPlatformLinuxX64 = 21;
constexpr u32 kOsPlatformMacX86 = 30;
constexpr u32 kOsPlatformMacX64 = 31;
constexpr u32 kOsPlatformAndroidArm = 44;

// Room each output of ToText needs.
constexpr u32 kOsTextSize = 64;

struct OsVersionInfo {
    u32 major = 0;             // kernel major on Linux and Android
    u32 minor = 0;
    u16 servicePackMajor = 0;  // third number of the kernel release on Linux
    u16 servicePackMinor = 0;  // fourth number of the kernel release on Linux
    u16 suiteMask = 0;         // Windows suite bits; Android: bit 0 rooted
    u16 productType = 0;       // Windows: 1 workstation, 2 domain controller, 3 server
    u32 build = 0;
    u32 platform = 0;

    // Every field 0; with fill, ReadFromSystem.
    explicit OsVersionInfo(bool fill = false);

    void Clear();
    // Fills the record from the running system: the kernel release's first
    // four numbers, platform 21. Always true.
    bool ReadFromSystem();
    // Reads the number form "%u.%u.%u.%u.%u.%u.%u.%u" (major, minor,
    // service-pack major and minor, platform, product type, suite mask,
    // build; the build may be missing). IsValid afterwards; false with the
    // record cleared when fewer than seven numbers came.
    bool Parse(const char* text);
    // True for the seven platform codes above.
    bool IsValid() const;
    // The description in two texts of kOsTextSize bytes each: the system's
    // name and version, and the Windows service pack (else empty). False,
    // both empty, for an unknown platform.
    bool ToText(char* text, char* servicePackText) const;
};
