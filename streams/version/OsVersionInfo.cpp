// OsVersionInfo: the system version record, its number form and its text.

#include "streams/version/OsVersionInfo.h"

#include <cstdio>

#include "core/text/MyPrintf.h"

#include "core/winport/SystemInfo.h"

namespace {

const char* WindowsName(const OsVersionInfo& os, const char* arch, char* out) {
    bool workstation = os.productType == 1;
    // Folds both numbers into one switch key: 6.1 gives 6001.
    u32 v = os.major * 1000 + os.minor;
    if (os.major <= 4) return "Windows NT";
    switch (v) {
    case 5000:
        if (workstation) return "Windows 2000 Workstation";
        // The order of the two bit tests matters because a mask can hold both: 0x82 gives
        // Datacenter, not Advanced.
        if (os.suiteMask & 0x80) return "Windows 2000 Datacenter Server";
        if (os.suiteMask & 0x2) return "Windows 2000 Advanced Server";
        return "Windows 2000 Server";
    case 5001:
        if (workstation && (os.suiteMask & 0x200)) return "Windows XP Home Edition";
        if (workstation) return "Windows XP Professional";
        break;
    case 5002:
        if (workstation) return "Windows XP Professional x64";
        if (os.suiteMask & 0x80)
            MySnprintf(out, kOsTextSize, "Windows Server 2003 %s Datacenter Edition", arch);
        else if (os.suiteMask & 0x2)
            MySnprintf(out, kOsTextSize, "Windows Server 2003 %s Enterprise Edition", arch);
        else if (os.suiteMask == 0x400)
            MySnprintf(out, kOsTextSize, "Windows Server 2003 %s Web Edition", arch);
        else
            MySnprintf(out, kOsTextSize, "Windows Server 2003 %s Standard Edition", arch);
        return out;
    case 6000:
        if (workstation)
            MySnprintf(out, kOsTextSize, "Windows Vista %s%s", arch,
                     (os.suiteMask & 0x200) ? " Home Edition" : " Professional");
        else
            MySnprintf(out, kOsTextSize, "Windows Server 2008 %s", arch);
        return out;
    case 6001:
        MySnprintf(out, kOsTextSize, workstation ? "Windows 7 %s" : "Windows Server 2008 R2 %s", arch);
        return out;
    case 6002:
        MySnprintf(out, kOsTextSize, workstation ? "Windows 8 %s" : "Windows Server 2012 %s", arch);
        return out;
    default:
        break;
    }
    MySnprintf(out, kOsTextSize, "Windows %u.%u %s %s", os.major, os.minor, workstation ? "Workstation" : "Server",
             arch);
    return out;
}

// Leaves servicePackText untouched when the service pack major is 0, so the caller must have
// emptied it; the build is then not shown either. Service pack 1.0 with build 7601 gives "Service
// Pack 1 (Build 7601)".
void WindowsText(const OsVersionInfo& os, const char* arch, char* text, char* servicePackText) {
    // Backing store for the names WindowsName formats; it must live until the result has been
    // copied into text.
    char name[kOsTextSize];
    MySnprintf(text, kOsTextSize, "%s%s", WindowsName(os, arch, name), os.productType == 2 ? " DC" : "");
    if (os.servicePackMajor == 0) return;
    // The longest value, " (Build 4294967295)", takes 20 bytes with its terminator.
    char build[24] = "";
    if (os.build != 0) MySnprintf(build, sizeof build, " (Build %u)", os.build);
    if (os.servicePackMinor == 0)
        MySnprintf(servicePackText, kOsTextSize, "Service Pack %u%s", os.servicePackMajor, build);
    else
        MySnprintf(servicePackText, kOsTextSize, "Service Pack %u.%u%s", os.servicePackMajor, os.servicePackMinor,
                 build);
}

void MacText(const OsVersionInfo& os, const char* arch, char* text) {
    static const char* const kNames[] = {"Cheetah", "Puma",    "Jaguar", "Panther",      "Tiger",
                                         "Leopard", "Snow Leopard", "Lion", "Mountain Lion"};
    char version[kOsTextSize];
    MySnprintf(version, sizeof version, "%u.%u.%u %s", os.major, os.minor, os.servicePackMajor, arch);
    // For 10.x the index is the minor number: 10.4 gives 4, "Tiger". 10.9 gives 9 and 11.0 gives
    // 1000, both past the nine names, so the text shows the number alone.
    u32 index = os.major * 1000 + os.minor - 10000;  // wraps to a large value below 10.0
    if (index < sizeof kNames / sizeof kNames[0])
        MySnprintf(text, kOsTextSize, "Mac OS X %s %s", kNames[index], version);
    else
        MySnprintf(text, kOsTextSize, "Mac OS X %s", version);
}

// Infers the release name from the kernel version, which is what the record holds for Android.
// 2.6.35 becomes 2006035, Gingerbread, and 3.0.31 becomes 3000031, Jelly Bean; below 2.6.29 there
// is no name. The comparisons run from the newest down, so a new range must go in at its place in
// that order.
void AndroidText(const OsVersionInfo& os, char* text) {
    u32 n = os.major * 1000000 + os.minor * 1000 + os.servicePackMajor;
    const char* name = nullptr;
    if (n > 3000030)
        name = "4.1.x Jelly Bean";
    else if (n > 3000000)
        name = "4.0.x Ice Cream Sandwich";
    else if (n > 2006035)
        name = "Android 3.x Honeycomb";
    else if (n == 2006035)
        name = "2.3.x Gingerbread";
    else if (n >= 2006029)
        name = "2.2.x Froyo";
    char version[kOsTextSize];
    MySnprintf(version, sizeof version, "%u.%u.%u %s", os.major, os.minor, os.servicePackMajor, "arm");
    const char* rooted = (os.suiteMask & 1) ? " rooted" : "";
    if (name)
        MySnprintf(text, kOsTextSize, "Android %s %s%s", name, version, rooted);
    else
        MySnprintf(text, kOsTextSize, "Android %s%s", version, rooted);
}

} // namespace

OsVersionInfo::OsVersionInfo(bool fill) {
    if (fill) ReadFromSystem();
}

// Relies on the constructor's default of fill = false, which yields zeros without reading the
// system.
void OsVersionInfo::Clear() { *this = OsVersionInfo(); }

bool OsVersionInfo::ReadFromSystem() {
    // Zeroed so that a field the call leaves alone reads as 0. The size member must be set before
    // GetVersionExA is called.
    OSVERSIONINFOEXA info{};
    info.dwOSVersionInfoSize = sizeof info;
    GetVersionExA(&info);
    major = info.dwMajorVersion;
    minor = info.dwMinorVersion;
    servicePackMajor = info.wServicePackMajor;
    servicePackMinor = info.wServicePackMinor;
    suiteMask = info.wSuiteMask;
    productType = info.wProductType;
    build = info.dwBuildNumber;
    // A constant, not taken from info: ToText on a freshly read record takes the Linux branch,
    // which leaves out product type, suite mask and build.
    platform = kOsPlatformLinuxX64;
    return true;
}

bool OsVersionInfo::Parse(const char* text) {
    Clear();
    u32 v[8] = {};
    // sscanf returns how many numbers it converted, or a negative EOF for an empty string; null
    // text counts as 0. All of these fail the check for seven. With exactly seven, v[7] is still 0
    // and becomes the build.
    int n = text ? sscanf(text, "%u.%u.%u.%u.%u.%u.%u.%u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7])
                 : 0;
    if (n < 7) return false;
    major = v[0];
    minor = v[1];
    // The casts keep the low 16 bits, so 65537 would be stored as 1.
    servicePackMajor = static_cast<u16>(v[2]);
    servicePackMinor = static_cast<u16>(v[3]);
    // Platform comes fifth in the text, before product type and suite mask, unlike the field order
    // of the struct.
    platform = v[4];
    productType = static_cast<u16>(v[5]);
    suiteMask = static_cast<u16>(v[6]);
    build = v[7];
    // An unknown platform also returns false, but here the parsed fields stay in the record.
    return IsValid();
}

// ToText switches over the same codes, so a new platform has to be added in both places.
bool OsVersionInfo::IsValid() const {
    switch (platform) {
    case kOsPlatformWindowsX86:
    case kOsPlatformWindowsX64:
    case kOsPlatformLinuxX86:
    case kOsPlatformLinuxX64:
    case kOsPlatformMacX86:
    case kOsPlatformMacX64:
    case kOsPlatformAndroidArm:
        return true;
    default:
        return false;
    }
}

bool OsVersionInfo::ToText(char* text, char* servicePackText) const {
    // Emptied first because the Linux, Mac and Android branches write no service pack text and
    // WindowsText may skip it. Both pointers are written unchecked, so neither may be null.
    text[0] = 0;
    servicePackText[0] = 0;
    // The last digit of the code carries the architecture: 11, 21 and 31 give x64. Android's 44
    // yields x86 here, but AndroidText does not take arch and prints "arm".
    const char* arch = (platform % 10 == 1) ? "x64" : "x86";
    switch (platform) {
    case kOsPlatformWindowsX86:
    case kOsPlatformWindowsX64:
        WindowsText(*this, arch, text, servicePackText);
        return true;
    case kOsPlatformLinuxX86:
    case kOsPlatformLinuxX64:
        MySnprintf(text, kOsTextSize, "Linux %u.%u.%u.%u %s", major, minor, servicePackMajor, servicePackMinor, arch);
        return true;
    case kOsPlatformMacX86:
    case kOsPlatformMacX64:
        MacText(*this, arch, text);
        return true;
    case kOsPlatformAndroidArm:
        AndroidText(*this, text);
        return true;
    default:
        return false;
    }
}
