/*
 * Checks the two functions that replace the text in a wide-string field, and a bounded copy that
 * reports result codes. A field points either to a heap block of (length | 15) + 1 characters or
 * to the shared g_EmptyWideString, which must not be freed. For an empty text the two differ:
 * CopyWideString allocates a block, AssignWideString uses the shared text.
 */
#include "core/text/TextCopy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

TEST(TextCopy, CopyWideStringCopiesFreesAndSharesTheEmptyText) {
    wchar_t* field = nullptr;
    EXPECT_EQ(CopyWideString(&field, L"hello"), &field);
    ASSERT_NE(field, nullptr);
    EXPECT_STREQ(field, L"hello");
    // Room for (length | 15) + 1 characters: writable up to index 15.
    field[15] = 0;

    wchar_t* first = field;
    std::wstring longer(40, L'x');
    CopyWideString(&field, longer.c_str());
    // The new block is allocated while the old one is still held, so the two addresses must
    // differ.
    EXPECT_NE(field, first);
    EXPECT_EQ(std::wstring(field), longer);
    field[47] = 0;   // (40 | 15) + 1 = 48 characters

    // Copying a text from inside the old value is safe: the old one is freed last.
    CopyWideString(&field, field + 35);
    // Index 35 of 40 characters leaves the last 5.
    EXPECT_STREQ(field, L"xxxxx");

    CopyWideString(&field, nullptr);
    EXPECT_EQ(field, g_EmptyWideString);
    CopyWideString(&field, g_EmptyWideString);   // never freed
    EXPECT_EQ(field, g_EmptyWideString);
    // Unlike null, an empty text gets a block of its own here, which the next call must free.
    CopyWideString(&field, L"");
    EXPECT_NE(field, g_EmptyWideString);
    EXPECT_STREQ(field, L"");
    CopyWideString(&field, L"z");
    EXPECT_STREQ(field, L"z");
    free(field);   // ASan reports any leak or double free of the steps above
}

TEST(TextCopy, CopyStringCheckedResults) {
    // 34 is ERANGE and 22 is EINVAL. "abc" needs 4 bytes with its terminator, so size 4 just fits,
    // while size 3 fails and leaves an empty text rather than a cut one.
    struct Case {
        size_t size;
        const char* text;
        int rc;
        const char* out;
    } cases[] = {
        {8, "abc", 0, "abc"},
        {4, "abc", 0, "abc"},
        {3, "abc", 34, ""},
        {1, "", 0, ""},
        {8, nullptr, 22, ""},
    };
    int i = 0;
    for (const Case& c : cases) {
        char buf[8];
        memset(buf, '#', sizeof(buf));
        char* exact = static_cast<char*>(malloc(c.size));   // ASan-checked bounds
        EXPECT_EQ(CopyStringChecked(exact, c.size, c.text), c.rc) << "case " << i;
        EXPECT_STREQ(exact, c.out) << "case " << i;
        free(exact);
        i++;
    }
    char buf[4] = "xy";
    EXPECT_EQ(CopyStringChecked(nullptr, 4, "a"), 22);
    EXPECT_EQ(CopyStringChecked(buf, 0, "a"), 22);
    EXPECT_STREQ(buf, "xy") << "size 0: nothing written";
}

TEST(TextCopy, AssignWideStringConvertsFreesAndSharesTheEmptyText) {
    wchar_t* field = nullptr;
    EXPECT_EQ(AssignWideString(&field, "spool/dir"), &field);
    ASSERT_NE(field, nullptr);
    EXPECT_STREQ(field, L"spool/dir");
    field[15] = 0;   // room for (9 | 15) + 1 = 16 characters
    std::string longer(40, 'q');
    AssignWideString(&field, longer.c_str());
    EXPECT_EQ(std::wstring(field), std::wstring(40, L'q'));
    field[47] = 0;
    AssignWideString(&field, nullptr);
    EXPECT_EQ(field, g_EmptyWideString);
    AssignWideString(&field, "");
    EXPECT_EQ(field, g_EmptyWideString);   // an empty text gives the shared one
    AssignWideString(&field, "z");
    EXPECT_STREQ(field, L"z");
    free(field);
}
