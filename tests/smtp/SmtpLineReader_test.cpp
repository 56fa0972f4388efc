// The SMTP line reader at every split of its input: lines end only at
// CR LF; a bare CR or LF is reported wherever the read boundaries fall.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "smtp/receiver/SmtpLineReader.h"
#include "streams/stream/CMyStream.h"

namespace {

// Hands out its text at most chunk bytes per read.
class ChunkStream : public CMyStream {
public:
    ChunkStream(const std::string& text, u32 chunk) : CMyStream(0, 0, 0), m_text(text), m_chunk(chunk) {}
    u32 RawRead(void* dst, u32 count) override {
        u32 n = static_cast<u32>(std::min<size_t>({count, m_chunk, m_text.size() - m_pos}));
        memcpy(dst, m_text.data() + m_pos, n);
        m_pos += n;
        return n;
    }
    u32 RawWrite(const void*, u32) override { return 0; }
    bool RawSetEnd() override { return false; }
    bool RawSeek(i64, u64*, u32) override { return false; }
    bool IsOpen() override { return true; }

private:
    std::string m_text;
    u32 m_chunk;
    size_t m_pos = 0;
};

// The reader's results, each line as "<result>:<text>".
std::vector<std::string> ReadAll(const std::string& input, u32 chunk, u32 cap) {
    ChunkStream stream(input, chunk);
    SmtpLineReader reader(&stream);
    std::vector<std::string> out;
    FString_G line;
    for (;;) {
        const SmtpLineReader::Result r = reader.ReadLine(line, cap);
        if (r == SmtpLineReader::kClosed) break;
        static const char* const kNames[] = {"line", "bare", "long"};
        out.push_back(std::string(kNames[r]) + ":" + std::string(reinterpret_cast<const char*>(line.Data()), line.Length()));
    }
    return out;
}

TEST(SmtpLineReader, LineEndsAtEverySplitPoint) {
    struct Case {
        const char* name;
        std::string input;
        u32 cap;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"plain lines", "HELO a\r\n\r\nNOOP\r\n", 100, {"line:HELO a", "line:", "line:NOOP"}},
        {"bare LF", "a\nb\r\n", 100, {"bare:a", "line:b"}},
        {"bare CR inside", "a\rb\r\nc\r\n", 100, {"bare:a\rb", "line:c"}},
        {"CR CR LF", "a\r\r\n", 100, {"bare:a\r"}},
        {"smuggled end", "x\r\n.\n.\r\n", 100, {"line:x", "bare:.", "line:."}},
        {"NUL is data", std::string("a\0b\r\n", 5), 100, {std::string("line:a\0b", 8)}},
        {"cap exact", "abcd\r\nabcde\r\nz\r\n", 4, {"line:abcd", "long:", "line:z"}},
        {"unfinished last line", "a\r\nb", 100, {"line:a"}},
        {"CR at the very end", "a\r\nb\r", 100, {"line:a"}},
    };
    for (const Case& c : cases) {
        for (u32 chunk = 1; chunk <= c.input.size() + 1; ++chunk) {
            std::vector<std::string> got = ReadAll(c.input, chunk, c.cap);
            // A too-long line keeps only what fitted: compare the kind.
            for (std::string& g : got)
                if (g.rfind("long:", 0) == 0) g = "long:";
            EXPECT_EQ(got, c.want) << c.name << ", reads of " << chunk << " bytes";
        }
    }
}

}  // namespace

namespace {

// Counts the resizes of its buffer (slot 0 of the string).
class CountingString : public FString_G {
public:
    void SetCapacity(u32 n) override {
        ++resizes;
        FString_G::SetCapacity(n);
    }
    u32 resizes = 0;
};

} // namespace

// The message lines of smtp-source (78 characters) and lines of every length
// around the growth steps of the string: the line buffer is sized once per
// reader use, not once per line.
TEST(SmtpLineReader, LinesReuseTheirBuffer) {
    for (u32 length : {15u, 31u, 78u, 79u, 80u, 200u, 8189u}) {
        std::string input;
        for (int i = 0; i < 1000; i++) input += std::string(length, 'a' + i % 26) + "\r\n";
        ChunkStream stream(input, 4096);
        SmtpLineReader reader(&stream);
        CountingString line;
        u32 lines = 0;
        for (;;) {
            const SmtpLineReader::Result r = reader.ReadLine(line, 8189);
            if (r == SmtpLineReader::kClosed) break;
            ASSERT_EQ(r, SmtpLineReader::kLine) << length;
            ASSERT_EQ(line.Length(), length);
            ASSERT_EQ(line.Data()[0], static_cast<u8>('a' + lines % 26));
            ++lines;
        }
        EXPECT_EQ(lines, 1000u) << length;
        EXPECT_LE(line.resizes, 1u) << "line length " << length;
    }
}
