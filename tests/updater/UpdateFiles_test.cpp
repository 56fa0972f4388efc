// The name rule for package entries and the durable file replacement.

#include <gtest/gtest.h>

#include "updater/UpdateFiles.h"

// Checks a table of names against IsSafeEntryName: dots are refused as a whole path component, so
// "a..b" passes while "bin/.." fails.
TEST(UpdateFiles, EntryNames) {
    struct Case {
        const char* name;
        bool safe;
    } cases[] = {
        {"bin/vigilox_l64", true}, {"zorvekq7/libQ7_l64.so", true}, {"a..b", true},
        {"../etc/passwd", false}, {"bin/../../x", false}, {"/etc/passwd", false}, {"\\x", false},
        {"bin\\x", false}, {"c:x", false}, {"", false}, {"bin//x", false}, {"./bin/x", false},
        {"bin/..", false}, {"bin/", false},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so the streamed name tells which cases
    // failed.
    for (const Case& c : cases) EXPECT_EQ(IsSafeEntryName(c.name), c.safe) << c.name;
}
