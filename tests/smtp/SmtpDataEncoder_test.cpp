// The DATA encoder of the sender against a line-by-line model of the same
// rules (CR dropped, LF ends a line, CR LF sent, leading dot doubled, long
// lines split), at every split of its input and one byte at a time; and the
// receiver's longest line passes whole.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smtp/relay/SmtpDataEncoder.h"
#include "smtp/spool/MailHeaderBlock.h"

namespace {

// The model: the rules applied to whole lines.
std::string Model(const std::string& in, size_t maxLine) {
    std::string out, line;
    bool open = false;
    auto emit = [&](const std::string& piece) {
        if (!piece.empty() && piece[0] == '.') out += '.';
        out += piece + "\r\n";
    };
    auto endLine = [&]() {
        size_t at = 0;
        while (line.size() - at > maxLine) {
            emit(line.substr(at, maxLine));
            at += maxLine;
        }
        emit(line.substr(at));
        line.clear();
        open = false;
    };
    for (char c : in) {
        if (c == '\r') continue;
        if (c == '\n') {
            endLine();
            continue;
        }
        line += c;
        open = true;
    }
    if (open) endLine();
    return out + ".\r\n";
}

// The encoder over the input cut at the given points.
std::string Encode(const std::string& in, size_t maxLine, const std::vector<size_t>& cuts) {
    SmtpDataEncoder encoder(static_cast<u32>(maxLine));
    std::string out;
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(in.size());
    for (size_t to : ends) {
        const u32 length = static_cast<u32>(to - from);
        std::vector<u8> buffer(SmtpDataEncoder::MaxEncoded(length));
        const u32 n = encoder.Encode(reinterpret_cast<const u8*>(in.data() + from), length, buffer.data());
        EXPECT_LE(n, buffer.size());
        out.append(reinterpret_cast<const char*>(buffer.data()), n);
        from = to;
    }
    u8 tail[SmtpDataEncoder::kFinishMax];
    out.append(reinterpret_cast<const char*>(tail), encoder.Finish(tail));
    return out;
}

TEST(SmtpDataEncoderTest, MatchesTheLineModelAtEverySplit) {
    struct Case {
        const char* name;
        std::string in;
        size_t maxLine;
    };
    const Case cases[] = {
        {"plain", "Subject: x\r\n\r\nbody\r\n", 8},
        {"dots", ".\r\n..\r\n.x\r\nx.\r\n", 8},
        {"bare LF and stray CR", "a\nb\r\rc\r\n\rd", 8},
        {"no final line end", "abc\r\nlast", 8},
        {"long line split with dots", "0123456789.12345.789\r\n", 5},
        {"line exactly at the limit", "abcde\r\nabcdef\r\n.bcde\r\n", 5},
        {"CR at the split point", "abcde\r\r\nfghij\rk\n", 5},
        {"only line ends", "\r\n\n\r\n", 3},
        {"empty", "", 4},
    };
    for (const Case& c : cases) {
        const std::string want = Model(c.in, c.maxLine);
        EXPECT_EQ(Encode(c.in, c.maxLine, {}), want) << c.name << ": whole";
        for (size_t cut = 0; cut <= c.in.size(); ++cut)
            EXPECT_EQ(Encode(c.in, c.maxLine, {cut}), want) << c.name << ": cut at " << cut;
        std::vector<size_t> bytes;
        for (size_t at = 1; at < c.in.size(); ++at) bytes.push_back(at);
        EXPECT_EQ(Encode(c.in, c.maxLine, bytes), want) << c.name << ": one byte at a time";
    }
}

TEST(SmtpDataEncoderTest, WorstCaseInputsStayWithinTheBound) {
    // Every byte doubled; a long line of dots split at the smallest limit,
    // with a split right at the start of a call.
    const std::string ends(64, '\n');
    EXPECT_EQ(Encode(ends, 3, {1, 7, 8}).size(), 128u + 3u);
    const std::string longDots = "abc" + std::string(40, '.');
    for (size_t cut = 0; cut <= longDots.size(); ++cut)
        EXPECT_EQ(Encode(longDots, 3, {cut}), Model(longDots, 3)) << cut;
    EXPECT_EQ(Encode(longDots, 1, {}), Model(longDots, 3)) << "limits below 3 count as 3";
}

TEST(SmtpDataEncoderTest, TheReceiversLongestLinePassesWhole) {
    const std::string line(kMessageLineMax, 'x');
    EXPECT_EQ(Encode(line + "\r\n", kMessageLineMax, {4000}), line + "\r\n.\r\n");
    const std::string longer = "." + std::string(kMessageLineMax, 'y');
    EXPECT_EQ(Encode(longer + "\r\n", kMessageLineMax, {}),
              ".." + std::string(kMessageLineMax - 1, 'y') + "\r\ny\r\n.\r\n");
}

}  // namespace
