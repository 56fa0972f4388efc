#include <gtest/gtest.h>

#include <string>

#include "core/text/ParamValue.h"

TEST(ParamValue, FindsWholeNames) {
    struct Case {
        const char* name;
        const char* text;
        const char* value; // null: not found
    };
    const Case cases[] = {
        // "name" is not the end of "filename".
        {"name", "attachment; filename=\"a.exe\"; name=\"b.txt\"", "b.txt"},
        {"name", "attachment; filename=\"a.exe\"", nullptr},
        {"NAME", "text/plain; Name = 'x y' ; charset=utf-8", "x y"},
        {"charset", "text/plain; charset=  us-ascii  ;format=flowed", "us-ascii"},
        {"charset", "text/plain;charset=utf-8\r\n", "utf-8"},
        // A quote without its partner is part of the value.
        {"a", "a=\"open; b=c", "\"open"},
        // A hit without "=" is passed over.
        {"boundary", "boundary-less; boundary=xyz", "xyz"},
        {"x", "", nullptr},
        // A name inside another parameter's quoted value is no parameter.
        {"filename", "x=\"a; filename=evil.exe\"; filename=good.txt", "good.txt"},
        {"filename", "x = 'filename=evil.exe' ;filename=\"good.txt\"", "good.txt"},
        {"name", "a=\"name=1\"", nullptr},
        {"", "x=1", nullptr},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        const char* got = FindParamValue(c.name, text.data());
        SCOPED_TRACE(std::string(c.name) + " in \"" + c.text + "\"");
        if (c.value == nullptr) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, c.value);
        }
    }
    EXPECT_EQ(FindParamValue(nullptr, nullptr), nullptr);
}
