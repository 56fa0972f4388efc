/*
 * Runs the list's line reader over in-memory streams and compares the resulting entries, in order,
 * with the expected lines. A table covers line endings, empty lines and the length limit; a second
 * test starts from a stream that is already partly read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/containers/CMyStringListT.h"
#include "streams/MemStream.h"

namespace {

// Copies the node texts from head to tail, so one vector comparison checks content, order and
// count.
std::vector<std::string> Entries(const CMyStringListT& list) {
    std::vector<std::string> out;
    for (const CMyStringListT::Node* n = list.head; n != nullptr; n = n->next) out.push_back(n->Text());
    return out;
}

struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
};

TEST(AddLinesFromStream, LinesOfAStream) {
    const std::string longLine(20000, 'x');
    const std::string fits(8191, 'y');
    const Case cases[] = {
        {"CR LF", "a\r\nb\r\n", {"a", "b"}},
        {"last line without LF", "one\ntwo", {"one", "two"}},
        {"empty lines and no joining", "a\n\n b\n\tc\n", {"a", "", " b", "\tc"}},
        {"empty stream", "", {}},
        // A line longer than the 8191 bytes that fit is cut, never split.
        {"over-long line", "before\n" + longLine + "\r\nafter\n", {"before", longLine.substr(0, 8191), "after"}},
        {"over-long last line", longLine, {longLine.substr(0, 8191)}},
        {"8191 bytes fit", fits + "\r\n" + fits, {fits, fits}},
        {"8192 bytes are cut", fits + "z\nend", {fits, "end"}},
    };
    for (const Case& c : cases) {
        // The flags must not change the result: each input runs once with none and once with both
        // buffer flags.
        for (u32 flags : {0u, CMyStream::kReadBuffer | CMyStream::kSharedBuffer}) {
            MemStream stream(c.input, flags, 65536);
            CMyStringListT list;
            // An entry present beforehand must stay first and must not count in the returned
            // number.
            list.AddTail("existing");
            u64 added = list.AddLinesFromStream(&stream);
            std::vector<std::string> want = {"existing"};
            want.insert(want.end(), c.lines.begin(), c.lines.end());
            EXPECT_EQ(added, c.lines.size()) << c.name << " flags " << flags;
            EXPECT_EQ(Entries(list), want) << c.name << " flags " << flags;
        }
    }
}

TEST(AddLinesFromStream, StartsAtTheCurrentPosition) {
    MemStream stream("skip\nkeep\n", 0);
    char buf[8];
    // Five bytes take "skip" and its LF, so only "keep" is left to add.
    ASSERT_EQ(stream.Read(buf, 5), 5u);
    CMyStringListT list;
    EXPECT_EQ(list.AddLinesFromStream(&stream), 1u);
    EXPECT_EQ(Entries(list), std::vector<std::string>{"keep"});
}

}  // namespace
