// The transparent mode of a session.

#include "webproxy/ConnectionInfo.h"

#include <gtest/gtest.h>

namespace {

TEST(ConnectionInfo, TransparentMode) {
    const u32 client = 0x0A000005;   // 10.0.0.5
    const u32 another = 0x0A000006;  // 10.0.0.6
    struct Case {
        u32 facility;
        u32 client;
        u32 spoofingOff;
        i32 mode;
    };
    const Case cases[] = {
        {0, client, 0, kModeTransparent},        // no facility: never spoofing
        {2, client, 0, kModeSpoofing},           // facility, nobody switched off
        {4, client, client, kModeTransparent},   // switched off for this client
        {4, client, another, kModeSpoofing},     // switched off for another one
    };
    for (const Case& c : cases)
        EXPECT_EQ(TransparentModeFor(c.facility, c.client, c.spoofingOff), c.mode)
            << c.facility << " " << c.client << " " << c.spoofingOff;
    ConnectionInfo info;
    EXPECT_EQ(info.mode, kModeExplicit);
    EXPECT_EQ(info.clientSecondIPv4, 0u);
}

}  // namespace
