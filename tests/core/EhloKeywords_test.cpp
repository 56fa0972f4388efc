/*
 * Feeds a table of EHLO keyword lines to ParseEhloKeyword and checks the SmtpServerCaps it fills
 * in. Each row starts from a zeroed struct, so nothing carries over from the row before. The names
 * of the flags found set are joined into one string, so comparing it with the single expected name
 * also catches an extra flag.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/text/EhloKeywords.h"

TEST(EhloKeywords, SetsFlagsAndSize) {
    struct Case {
        const char* line;
        const char* flag; // the one flag expected, or "" for none
        i64 size;         // expected maxMessageSize (starts at 0)
    };
    // SIZE with nothing after it leaves the limit at 0, while a value of 0 or one without digits
    // stores -1, and a number too large for i64 is held at its maximum. AUTHX shows that a longer
    // word is no match.
    const Case cases[] = {
        {"SIZE 10240000", "sizeAdvertised", 10240000},
        {"SIZE", "sizeAdvertised", 0},
        {"SIZE=", "sizeAdvertised", 0},
        {"SIZE 0", "sizeAdvertised", -1},
        {"SIZE \tjunk", "sizeAdvertised", -1},
        {"SIZE 99999999999999999999999", "sizeAdvertised", 0x7FFFFFFFFFFFFFFFll},
        {"8bitmime", "eightBitMime", 0},
        {"AUTH=LOGIN", "auth", 0},
        {"AUTH PLAIN LOGIN", "auth", 0},
        {"AUTHX", "", 0},
        {"STARTTLS", "startTls", 0},
        {"PIPELINING", "pipelining", 0},
        {"ENHANCEDSTATUSCODES", "enhancedStatusCodes", 0},
        {"CHUNKING", "chunking", 0},
        {"HELP", "help", 0},
        {"BINARYMIME", "binaryMime", 0},
        {"DSN", "", 0},
        {"", "", 0},
    };
    for (const Case& c : cases) {
        SmtpServerCaps caps;
        memset(&caps, 0, sizeof caps);
        ParseEhloKeyword(&caps, c.line);
        SCOPED_TRACE(std::string("line \"") + c.line + "\"");
        std::string set;
        if (caps.pipelining) set += "pipelining";
        if (caps.enhancedStatusCodes) set += "enhancedStatusCodes";
        if (caps.auth) set += "auth";
        if (caps.eightBitMime) set += "eightBitMime";
        if (caps.chunking) set += "chunking";
        if (caps.startTls) set += "startTls";
        if (caps.help) set += "help";
        if (caps.sizeAdvertised) set += "sizeAdvertised";
        if (caps.binaryMime) set += "binaryMime";
        EXPECT_EQ(set, c.flag);
        EXPECT_EQ(caps.maxMessageSize, c.size);
        EXPECT_EQ(caps.reserved, 0);
    }
}
