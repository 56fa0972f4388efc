#include "service/config/ConfigWarningFiles.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Describe(const char* text, const char* fallback = "/i/conf/vigilox.conf") {
    FString out;
    DescribeWarningFiles(text, fallback, &out);
    return out.IsEmpty() ? "" : std::string(out.CStr());
}

// The heading names the files of the warnings' lines, each once and in the
// order first named; lines that name no file leave the main file's name.
TEST(ConfigWarningFiles, NamesTheFilesTheWarningsComeFrom) {
    const struct {
        const char* text;
        const char* want;
    } cases[] = {
        {"Config-file '/i/conf/local.conf' line 3: section 'SERVICES', key 'smtp': not yes or no\n",
         "'/i/conf/local.conf'"},
        {"Config-file '/i/conf/local.conf' line 3: a\nConfig-file '/i/conf/local.conf' line 5: b\n"
         "Config-file '/i/conf/vigilox.conf' line 9: c\n",
         "'/i/conf/local.conf' and '/i/conf/vigilox.conf'"},
        {"Config-file '/a' line 1: x\nConfig-file '/b' line 1: y\nConfig-file '/c' line 1: z\n", "'/a', '/b' and '/c'"},
        // A file named inside a message is not where the warning comes from.
        {"Permission-Set 'x' does not exist (see Config-file '/other')\n", "'/i/conf/vigilox.conf'"},
        {"", "'/i/conf/vigilox.conf'"},
        // A name cut off at the line's end is no name.
        {"Config-file '/i/conf/local.conf\n", "'/i/conf/vigilox.conf'"},
    };
    for (const auto& c : cases) EXPECT_EQ(Describe(c.text), c.want) << c.text;
    EXPECT_EQ(Describe(nullptr), "'/i/conf/vigilox.conf'");
}

}  // namespace
