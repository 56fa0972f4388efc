#include "core/winport/AppendLogLine.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "FileTestSupport.h"

namespace {

TEST(AppendLogLine, AppendsDatedLines) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    std::string file = dir / "x.log";
    WriteText(file, "kept\n");
    u32 first = AppendLogLineF(file.c_str(), "value %d of %s", 5, "five");
    EXPECT_EQ(first, 22u + 15u + 1u);
    std::string big(5000, 'm');
    u32 second = AppendLogLineF(file.c_str(), "%s", big.c_str());
    EXPECT_EQ(second, 22u + 4096u + 1u); // the message is cut at 4096 bytes
    std::string text = ReadText(file);
    std::regex shape("kept\n\\[\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d\\] value 5 of five\n"
                     "\\[\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d\\] m{4096}\n");
    EXPECT_TRUE(std::regex_match(text, shape)) << text.substr(0, 80);
    EXPECT_EQ(AppendLogLineF((dir / "no/such/x.log").c_str(), "x"), 0u);
}

} // namespace
