/*
 * Table-driven checks of how installation directories follow from the executable's path, how
 * signal numbers map to service commands, and which service names are accepted. A row holds one
 * input with its expected result, and the input is streamed into the failure message to tell rows
 * apart. The test program's own path is instead compared with what the kernel reports.
 */
#include "service/main/InstallPaths.h"

#include <gtest/gtest.h>

#include <string>

#include "service/main/ServiceName.h"
#include "service/main/ServiceSignals.h"

namespace {

TEST(InstallPaths, FromTheExecutablePath) {
    struct Case {
        const char* exe;
        const char* cwd;
        const char* install;
        const char* config;
        const char* program;
        const char* executable;
    };
    // A program directory named bin, in lower or upper case, makes its parent the install
    // directory, with conf/ beneath it. Otherwise all three directories are the same, so /opt/xbin
    // must not match on its ending. A relative path is joined to cwd, with or without a trailing
    // slash: bin/vigilox_l64 under /srv/gw gives /srv/gw/conf/.
    const Case cases[] = {
        {"/opt/x/bin/vigilox_l64", "/tmp", "/opt/x/", "/opt/x/conf/", "/opt/x/bin/", "/opt/x/bin/vigilox_l64"},
        {"/opt/x/vigilox_l64", "/tmp", "/opt/x/", "/opt/x/", "/opt/x/", "/opt/x/vigilox_l64"},
        {"/opt/x/BIN/vigilox_l64", nullptr, "/opt/x/", "/opt/x/conf/", "/opt/x/BIN/", "/opt/x/BIN/vigilox_l64"},
        {"/opt/xbin/vigilox_l64", nullptr, "/opt/xbin/", "/opt/xbin/", "/opt/xbin/", "/opt/xbin/vigilox_l64"},
        {"bin/vigilox_l64", "/srv/gw", "/srv/gw/", "/srv/gw/conf/", "/srv/gw/bin/", "/srv/gw/bin/vigilox_l64"},
        {"vigilox_l64", "/srv/gw/", "/srv/gw/", "/srv/gw/", "/srv/gw/", "/srv/gw/vigilox_l64"},
        {"/bin/vigilox_l64", nullptr, "/", "/conf/", "/bin/", "/bin/vigilox_l64"},
    };
    for (const Case& c : cases) {
        InstallPaths p;
        ComputeInstallPaths(c.exe, c.cwd, &p);
        EXPECT_STREQ(p.installDir.CStr(), c.install) << c.exe;
        EXPECT_STREQ(p.configDir.CStr(), c.config) << c.exe;
        EXPECT_STREQ(p.programDir.CStr(), c.program) << c.exe;
        EXPECT_STREQ(p.executable.CStr(), c.executable) << c.exe;
    }
}

TEST(InstallPaths, OwnExecutableIsThisTestProgram) {
    FString_G exe;
    ASSERT_TRUE(GetOwnExecutablePath(&exe));
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    ASSERT_GT(n, 0);
    // readlink writes no terminator, so the call above holds back one byte for it.
    buffer[n] = 0;
    EXPECT_STREQ(exe.CStr(), buffer);
}

TEST(ServiceSignals, CommandNumbers) {
    struct Case {
        int signal;
        u32 command;
    };
    // Signals 2, 3 and 15 share command 1, those listed from 32 up give their number plus 96 (36
    // gives 132), and the others give 0.
    const Case cases[] = {{2, 1}, {3, 1}, {15, 1}, {1, 0}, {10, 0}, {31, 0}, {32, 128},
                          {35, 131}, {36, 132}, {39, 135}, {40, 136}, {41, 137}};
    for (const Case& c : cases) EXPECT_EQ(SignalToServiceCommand(c.signal), c.command) << "signal " << c.signal;
}

TEST(ServiceName, OnlyTheSafeAlphabet) {
    struct Case {
        const char* name;
        bool valid;
    };
    const Case cases[] = {{"vigilox", true},       {"Vigilox-2.test_a", true}, {"", false},
                          {"a b", false},          {"x;reboot", false},        {"../etc", false},
                          {"name\nline", false},  {"$(id)", false},           {"\"q\"", false},
                          {"caf\xc3\xa9", false}, {"a/b", false}};
    for (const Case& c : cases) EXPECT_EQ(IsValidServiceName(c.name), c.valid) << c.name;
    EXPECT_FALSE(IsValidServiceName(nullptr));
}

} // namespace
