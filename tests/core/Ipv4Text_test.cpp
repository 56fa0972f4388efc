// IPv4 addresses written as text: the same dotted quad as inet_ntop for
// every value of every byte.

#include <arpa/inet.h>

#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/text/Ipv4Text.h"

namespace {

std::string System(const u8* bytes) {
    char text[INET_ADDRSTRLEN];
    EXPECT_NE(inet_ntop(AF_INET, bytes, text, sizeof text), nullptr);
    return text;
}

void Check(const u8* bytes) {
    char out[kDottedQuadSize];
    memset(out, 'x', sizeof out);
    const u32 n = FormatDottedQuad(bytes, out);
    const std::string want = System(bytes);
    ASSERT_EQ(std::string(out), want) << "bytes " << +bytes[0] << " " << +bytes[1] << " " << +bytes[2] << " "
                                      << +bytes[3];
    ASSERT_EQ(n, want.size()) << want;
}

TEST(DottedQuadTest, MatchesInetNtop) {
    // Every value in every place, the others at 0 and at 255.
    for (u32 place = 0; place < 4; ++place)
        for (u32 value = 0; value < 256; ++value)
            for (const u8 other : {u8{0}, u8{255}}) {
                u8 bytes[4] = {other, other, other, other};
                bytes[place] = static_cast<u8>(value);
                Check(bytes);
            }
    std::mt19937 random(20261218);
    for (int i = 0; i < 100000; ++i) {
        const u32 value = random();
        Check(reinterpret_cast<const u8*>(&value));
    }
}

}  // namespace
