/*
 * Runs a table of size strings with a caller's default unit through ParseSizeWithUnit and compares
 * the resulting byte counts.
 */
#include "core/text/ParseSizeWithUnit.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseSizeWithUnit, UnitLettersAndDefaults) {
    struct Case {
        const char* text;
        i64 unit;
        i64 want;
    } cases[] = {
        {"10M", 1024, 10485760},
        {"10", 1024, 10240},
        {"7b", 1024, 7},
        {"7B", 1024, 7},
        {"-2k", 1, -2048},
        {"5 M", 1000, 5000}, // no blanks skipped: the blank selects the unit
        {"3K", 1, 3072},
        {"3g", 1, 3ll << 30},
        {"2T", 1, 2ll << 40},
        {"2t9", 1, 2ll << 40}, // digits after the unit are ignored
        {"64M", 1, 67108864},
        {"12x", 10, 120},
        {"", 5, 0},
        {"-", 5, 0},
        {"k", 5, 0},
    };
    // A known letter replaces the caller's unit, so "10M" with 1024 gives 10 * 1048576, while
    // "12x" falls back to it: 12 * 10 = 120.
    for (const Case& c : cases) {
        EXPECT_EQ(ParseSizeWithUnit(c.text, c.unit), c.want)
            << "\"" << c.text << "\" unit " << c.unit;
    }
    EXPECT_EQ(ParseSizeWithUnit(nullptr, 5), 0);
}

} // namespace
