// Control bytes made visible for log lines, alerts and export lines: every
// control byte escaped, plain runs kept, and the limit never cutting an
// escape.

#include <string>

#include <gtest/gtest.h>

#include "core/text/ControlEscape.h"

namespace {

TEST(ControlEscapeTest, EscapesControlsAndStopsBeforeTheLimit) {
    struct Case {
        const char* in;
        u32 max;
        const char* want;
    };
    const Case cases[] = {
        {"plain text", 100, "plain text"},
        {"", 5, ""},
        {"a\r\nb\tc\x01\x1f\x7f~ \xff", 100, "a\\r\\nb\\tc\\x01\\x1F\\x7F~ \xff"},
        {"\x02start and end\x03", 100, "\\x02start and end\\x03"},
        // The limit cuts a plain run where it falls, at once and mid-line.
        {"abcdef", 0, ""},
        {"abcdef", 4, "abcd"},
        {"ab\ncdef", 6, "ab\\ncd"},
        {"abcdef", 6, "abcdef"},
        // An escape that does not fit whole ends the text, also when plain
        // bytes after it would.
        {"abc\ndef", 4, "abc"},
        {"abc\x01xyz", 6, "abc"},
        {"abc\x01xyz", 7, "abc\\x01"},
    };
    for (const Case& c : cases) {
        char out[128];
        const u32 n = EscapeControls(c.in, out, c.max);
        EXPECT_EQ(std::string(out), c.want) << "input \"" << c.in << "\", limit " << c.max;
        EXPECT_EQ(n, std::string(c.want).size()) << "input \"" << c.in << "\", limit " << c.max;
    }
}

}  // namespace
