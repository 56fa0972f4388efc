#include "core/winport/ShellLink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "FileTestSupport.h"

namespace {

class CStringSink : public CSeqWrite {
public:
    u32 Write(const void* data, u32 len) override {
        u32 take = len < m_room ? len : m_room;
        m_data.append(static_cast<const char*>(data), take);
        m_room -= take;
        return take;
    }
    std::string m_data;
    u32 m_room = ~0u;
};

u32 U32At(const std::string& data, size_t at) {
    u32 value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<u8>(data[at + i]);
    return value;
}

// What file(1) says about the bytes.
std::string Describe(const std::string& data) {
    CTestDir dir;
    WriteText(dir / "x.lnk", data);
    FILE* pipe = popen(("file -b '" + (dir / "x.lnk") + "'").c_str(), "r");
    if (pipe == nullptr)
        return "";
    char line[1024] = "";
    if (fgets(line, sizeof line, pipe) == nullptr)
        line[0] = '\0';
    pclose(pipe);
    return line;
}

TEST(ShellLink, FileRecognisesTheShortcut) {
    CStringSink sink;
    const char path[] = "C:\\Program Files\\Vigilox\\report.txt";
    ASSERT_TRUE(WriteShellLink(&sink, path, 123456));
    std::string description = Describe(sink.m_data);
    EXPECT_NE(description.find("MS Windows shortcut"), std::string::npos) << description;
    // file(1) names the has-link-info flag this way.
    EXPECT_NE(description.find("Points to a file or directory"), std::string::npos) << description;
    EXPECT_NE(description.find("length=123456"), std::string::npos) << description;

    // The local base path sits where the link information points.
    const std::string& data = sink.m_data;
    ASSERT_GT(data.size(), 0x4Cu + 0x1Cu);
    u32 infoSize = U32At(data, 0x4C);
    EXPECT_EQ(data.size(), 0x4Cu + infoSize + 4);
    u32 baseOffset = U32At(data, 0x4C + 16);
    EXPECT_STREQ(data.c_str() + 0x4C + baseOffset, path);
    // file(1) reads its window field from the icon index at 0x38; the show
    // command of the format is at 0x3C.
    EXPECT_EQ(U32At(data, 0x3C), 1u);
}

TEST(ShellLink, Refusals) {
    CStringSink sink;
    EXPECT_FALSE(WriteShellLink(&sink, "/unix/path", 1));
    EXPECT_TRUE(sink.m_data.empty());
    sink.m_room = 10; // a sink that stops early
    EXPECT_FALSE(WriteShellLink(&sink, "C:\\x", 1));
}

} // namespace
