/*
 * Checks the bounded printf pair: text that fits equals what the C library prints, text too long
 * is cut to the buffer, and misuse gives -1 with errno set to EINVAL.
 */
#include "core/winport/SafePrintf.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

TEST(SprintfS, FormatsLikeTheCLibraryAndCuts) {
    char buf[32], want[32];
    int n = sprintf_s(buf, sizeof buf, "%s=%5d|%-4x|%c", "key", 42, 0xab, 'z');
    int w = snprintf(want, sizeof want, "%s=%5d|%-4x|%c", "key", 42, 0xab, 'z');
    EXPECT_STREQ(buf, want);
    EXPECT_EQ(n, w);
    char small[6];
    // Six bytes hold five characters and the terminator, so the result is the 5 characters kept,
    // where snprintf would return the full length 8.
    EXPECT_EQ(sprintf_s(small, sizeof small, "%s", "abcdefgh"), 5);
    EXPECT_STREQ(small, "abcde");
}

TEST(SprintfS, MisuseReportsEinval) {
    errno = 0;
    EXPECT_EQ(sprintf_s(nullptr, 10, "x"), -1);
    EXPECT_EQ(errno, EINVAL);
    char buf[4] = "old";
    errno = 0;
    // Size 0 leaves no room even for a terminator, so the old text stays; the null format below
    // has room and empties the buffer.
    EXPECT_EQ(sprintf_s(buf, 0, "x"), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(buf, "old");
    errno = 0;
    const char* noFormat = nullptr;
    EXPECT_EQ(sprintf_s(buf, sizeof buf, noFormat), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(buf, "");
}

TEST(SwprintfS, WideFormAndMisuse) {
    wchar_t buf[16];
    EXPECT_EQ(swprintf_s(buf, 16, L"%d-%ls", 7, L"ab"), 4);
    EXPECT_STREQ(buf, L"7-ab");
    errno = 0;
    EXPECT_EQ(swprintf_s(nullptr, 16, L"x"), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(swprintf_s(buf, 16, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(buf, L"");
}

} // namespace
