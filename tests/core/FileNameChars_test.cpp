/*
 * Checks that reserved characters, control characters and both slashes become underscores in
 * place, while colon, quote, dots and non-ASCII bytes stay.
 */
#include "core/text/FileNameChars.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(ReplaceUnsafeFileNameChars, ReplacesReservedControlAndSeparators) {
    char name[] = "a<b>c?d*e|f\x01g\th/i\\j:k\"l.txt\xE4";
    EXPECT_EQ(ReplaceUnsafeFileNameChars(name), name);
    EXPECT_STREQ(name, "a_b_c_d_e_f_g_h_i_j:k\"l.txt\xE4");
    char up[] = "../../etc/passwd";
    EXPECT_STREQ(ReplaceUnsafeFileNameChars(up), ".._.._etc_passwd");
}

}  // namespace
