/*
 * Checks the system queries against independent sources: the kernel version against python3 and
 * uname, the release parser against a table, and the standard handles and the socket start-up
 * against fixed values. The live version test compares GetVersionExA with ParseKernelRelease and
 * then reads major and minor once more by sscanf, so an error common to both would still show
 * there. Records are prefilled with a byte pattern, which exposes fields that were not written.
 */
#include "core/winport/SystemInfo.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Returns the command's standard output without trailing line ends, so that two outputs compare
// directly; empty if the pipe cannot be opened.
std::string Shell(const char* command) {
    FILE* f = popen(command, "r");
    if (f == nullptr) return "";
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, f))
        out += buf;
    pclose(f);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

TEST(GetVersionExA, SmallRecordsAreRefusedUntouched) {
    // A record of 148 bytes is followed by memory that is not the caller's.
    OSVERSIONINFOEXA info;
    memset(&info, 0xAB, sizeof info);
    info.dwOSVersionInfoSize = 148;
    EXPECT_FALSE(GetVersionExA(&info));
    EXPECT_EQ(info.wReserved, 0xAB);
    EXPECT_EQ(info.dwMajorVersion, 0xABABABABu);
    // One byte below the 156 bytes of the Windows record, so the limit is tested at its edge.
    info.dwOSVersionInfoSize = 155;
    EXPECT_FALSE(GetVersionExA(&info));
}

TEST(GetVersionExA, NumbersOfTheRunningKernelAsPython3SeesThem) {
    std::string release = Shell("python3 -c 'import platform; print(platform.release())'");
    ASSERT_FALSE(release.empty());
    EXPECT_EQ(release, Shell("uname -r"));
    OSVERSIONINFOEXA info;
    memset(&info, 0xAB, sizeof info);
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(GetVersionExA(&info));
    OSVERSIONINFOEXA want{};
    ParseKernelRelease(release.c_str(), &want);
    EXPECT_EQ(info.dwMajorVersion, want.dwMajorVersion);
    EXPECT_EQ(info.dwMinorVersion, want.dwMinorVersion);
    EXPECT_EQ(info.wServicePackMajor, want.wServicePackMajor);
    EXPECT_EQ(info.wServicePackMinor, want.wServicePackMinor);
    unsigned major = 0, minor = 0;
    ASSERT_EQ(sscanf(release.c_str(), "%u.%u", &major, &minor), 2);
    EXPECT_EQ(info.dwMajorVersion, major);
    EXPECT_EQ(info.dwMinorVersion, minor);
    EXPECT_EQ(info.dwBuildNumber, 0u);
    EXPECT_EQ(info.dwPlatformId, 0u);
    EXPECT_EQ(info.szCSDVersion[0], 0);
    EXPECT_EQ(info.wReserved, 0);
}

TEST(ParseKernelRelease, FourNumbers) {
    // The fourth number follows the dash: "3.10.0-1160.el7.x86_64" gives 3, 10, 0 and 1160.
    // Numbers the release lacks count as 0, as "4.19" shows.
    struct Case {
        const char* release;
        u32 major, minor;
        u16 spMajor, spMinor;
    } cases[] = {
        {"2.6.32-5-amd64", 2, 6, 32, 5}, {"3.10.0-1160.el7.x86_64", 3, 10, 0, 1160},
        {"6.1.0", 6, 1, 0, 0},           {"5.15.0-91-generic", 5, 15, 0, 91},
        {"4.19", 4, 19, 0, 0},
    };
    for (const Case& c : cases) {
        OSVERSIONINFOEXA info{};
        ParseKernelRelease(c.release, &info);
        EXPECT_EQ(info.dwMajorVersion, c.major) << c.release;
        EXPECT_EQ(info.dwMinorVersion, c.minor) << c.release;
        EXPECT_EQ(info.wServicePackMajor, c.spMajor) << c.release;
        EXPECT_EQ(info.wServicePackMinor, c.spMinor) << c.release;
    }
}

TEST(GetStdHandle, CodesToDescriptors) {
    EXPECT_EQ(GetStdHandle(STD_INPUT_HANDLE), 0);
    EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), 1);
    EXPECT_EQ(GetStdHandle(STD_ERROR_HANDLE), 2);
    // The Windows codes run from -10 to -12, so -13 is just outside; unknown codes give -1, which
    // is no descriptor.
    EXPECT_EQ(GetStdHandle(-13), -1);
    EXPECT_EQ(GetStdHandle(0), -1);
}

TEST(WSAStartup, StubFillsTheRecord) {
    WSADATA data;
    memset(&data, 0x5A, sizeof data);
    EXPECT_EQ(WSAStartup(0x0202, &data), 0);
    EXPECT_EQ(data.wVersion, 0x0202);
    EXPECT_EQ(data.wHighVersion, 0x0202);
    EXPECT_EQ(data.iMaxSockets, 0xFFFF);
    EXPECT_EQ(data.iMaxUdpDg, 0xFFFF);
    EXPECT_EQ(data.lpVendorInfo, nullptr);
    EXPECT_EQ(data.szDescription[0], 0);
    // The record is optional: a null pointer still reports success.
    EXPECT_EQ(WSAStartup(0x0101, nullptr), 0);
    EXPECT_EQ(WSACleanup(), 0);
    // The last socket error is read from errno, so it must be fetched before another call changes
    // it.
    errno = ECONNREFUSED;
    EXPECT_EQ(WSAGetLastError(), ECONNREFUSED);
}

} // namespace
