/*
 * Checks that AppendLogLineF adds one dated line to a file, keeps what was there and returns the
 * number of bytes written, or 0 on failure.
 */
#include "core/winport/AppendLogLine.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "FileTestSupport.h"

namespace {

// True when line is "[dd.mm.yyyy hh:mm:ss] " followed by rest.
bool IsDatedLine(const std::string& line, const std::string& rest) {
    // A 'd' stands for any digit and other characters for themselves. The shape is 22 characters
    // long, the 22u in the expected sizes below.
    const std::string shape = "[dd.dd.dddd dd:dd:dd] ";
    // Equal lengths keep line[i] within bounds in the loop.
    if (line.size() != shape.size() + rest.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
        if (shape[i] == 'd' ? !digit : line[i] != shape[i])
            return false;
    }
    return line.compare(shape.size(), std::string::npos, rest) == 0;
}

TEST(AppendLogLine, AppendsDatedLines) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    std::string file = dir / "x.log";
    WriteText(file, "kept\n");
    u32 first = AppendLogLineF(file.c_str(), "value %d of %s", 5, "five");
    // 22 for the date, 15 for "value 5 of five" and 1 for the newline make 38.
    EXPECT_EQ(first, 22u + 15u + 1u);
    std::string big(5000, 'm');
    u32 second = AppendLogLineF(file.c_str(), "%s", big.c_str());
    EXPECT_EQ(second, 22u + 4096u + 1u); // the message is cut at 4096 bytes
    std::string text = ReadText(file);
    ASSERT_EQ(text.compare(0, 5, "kept\n"), 0) << text.substr(0, 80);
    size_t end1 = text.find('\n', 5);
    ASSERT_NE(end1, std::string::npos);
    EXPECT_TRUE(IsDatedLine(text.substr(5, end1 - 5), "value 5 of five")) << text.substr(0, 80);
    size_t end2 = text.find('\n', end1 + 1);
    ASSERT_NE(end2, std::string::npos);
    EXPECT_TRUE(IsDatedLine(text.substr(end1 + 1, end2 - end1 - 1), std::string(4096, 'm')));
    EXPECT_EQ(end2 + 1, text.size());
    // The missing directory is not created.
    EXPECT_EQ(AppendLogLineF((dir / "no/such/x.log").c_str(), "x"), 0u);
}

} // namespace
