/*
 * Checks with tables of sample lines how a header line is recognised and how blanks before its
 * colon are removed.
 */
#include "core/text/MailHeaderLine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// An empty name still counts (":x"), but a blank or tab ahead of the colon rules the line out,
// which also excludes folded lines.
TEST(IsHeaderLine, ColonBeforeAnyBlank) {
    struct Case {
        const char* line;
        BOOL header;
    } cases[] = {
        {"Subject: x", TRUE}, {"Sub ject: x", FALSE}, {":x", TRUE},        {"NoColon", FALSE},
        {"", FALSE},          {"X\t: y", FALSE},      {"X-Id:", TRUE},     {" Folded: x", FALSE},
    };
    for (const Case& c : cases) EXPECT_EQ(IsHeaderLine(c.line), c.header) << "line \"" << c.line << "\"";
}

TEST(NormalizeHeaderColon, RemovesBlanksBeforeTheColon) {
    struct Case {
        const char* in;
        BOOL ok;
        const char* out;
    } cases[] = {
        {"Subject  : x", TRUE, "Subject: x"},
        {"Subject \t:x y", TRUE, "Subject:x y"},
        {"Subject: x", TRUE, "Subject: x"},
        {"Subject x", FALSE, "Subject x"},
        {"Subject ", FALSE, "Subject "},
        {"Subject", FALSE, "Subject"},
        {": x", TRUE, ": x"},
        {" : x", TRUE, ": x"},
    };
    for (const Case& c : cases) {
        // The text is edited in place, so the literal is copied to a writable buffer. Without a
        // colon the buffer must stay unchanged, trailing blank included.
        char buf[64];
        strcpy(buf, c.in);
        EXPECT_EQ(NormalizeHeaderColon(buf), c.ok) << "in \"" << c.in << "\"";
        EXPECT_STREQ(buf, c.out) << "in \"" << c.in << "\"";
    }
}

}  // namespace
