// Line form of requests and responses, word splitting and the dot-block and
// binary codecs, over in-memory streams.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remotemgr/RemoteManagerBase.h"
#include "remotemgr/RemoteManagerWords.h"
#include "streams/stream/CMyStreamBuf.h"

namespace {

using Base = RemoteManagerBase;

// Copies the list from head to tail into a vector, so that EXPECT_EQ can compare order and content
// in one go and print both sides when they differ.
std::vector<std::string> Words(const CMyStringListT& list) {
    std::vector<std::string> out;
    for (const CMyStringListT::Node* n = list.head; n != nullptr; n = n->next) out.push_back(n->Text());
    return out;
}

// A refused line is only recorded as a failure here; the words gathered so far are still returned
// and compared by the caller.
std::vector<std::string> Split(const std::string& line) {
    CMyStringListT list;
    EXPECT_TRUE(SplitRemoteManagerWords(line.data(), static_cast<u32>(line.size()), list));
    return Words(list);
}

// A buffered in-memory stream holding text, positioned at 0.
struct Mem {
    CMyStreamBuf s{32768, CMyStreamBuf::kUnlimited, CMyStream::kReadBuffer, 8192, 0};
    explicit Mem(const std::string& text = "") {
        if (!text.empty()) s.Append(text.data(), static_cast<u32>(text.size()));
        s.Seek(0, 0);
    }
    // Returns the whole content whatever the current position, and leaves the position at the end.
    // A test that decodes the same stream afterwards has to seek back to 0 first.
    std::string Text() {
        s.Flush();
        std::string out(static_cast<size_t>(s.GetSize()), '\0');
        s.Seek(0, 0);
        if (!out.empty()) {
            EXPECT_TRUE(s.ReadExact(out.data(), static_cast<u32>(out.size())));
        }
        return out;
    }
};

// Gives the bytes that WriteDotBlock puts on the wire for source, the terminating dot line
// included, so the result can be passed straight to Decode.
std::string Encode(const std::string& source) {
    Mem in(source);
    Mem wire;
    char line[Base::kLineBufferSize];
    EXPECT_TRUE(Base::WriteDotBlock(&in.s, &wire.s, line));
    return wire.Text();
}

// Fills out on failure as well, with whatever reached the target before the block broke off; the
// return value alone tells whether the terminator was found.
bool Decode(const std::string& wire, std::string* out) {
    Mem in(wire);
    Mem target;
    char line[Base::kLineBufferSize];
    bool ok = Base::ReadDotBlock(&in.s, &target.s, line);
    *out = target.Text();
    return ok;
}

TEST(RemoteManagerWords, SplitsByTheProtocolRules) {
    struct Case {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {"   GUIVERSION   1.9.0  ", {"GUIVERSION", "1.9.0"}},
        {"LOGIN \"a b\" \"\"", {"LOGIN", "a b", ""}},
        {"x\ty z", {"x\ty", "z"}},                       // tabs are ordinary
        {"a\"b c", {"a\"b", "c"}},                       // quote inside a word
        {"\"ab\"cd", {"ab", "cd"}},                      // next word right after the quote
        {"say \"never closed here", {"say", "never closed here"}},
        {"", {}},
        {"   ", {}},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
        EXPECT_EQ(Split(cases[i].line), cases[i].words) << "case " << i << ": \"" << cases[i].line << "\"";
}

TEST(RemoteManagerWords, RequestLineQuotesBlanksAndSkipsEmptyWords) {
    Base::tRequest request;
    for (const char* w : {"PASSWD", "SET", "admin", "pass word"}) request.Add(w);
    char buffer[Base::kLineBufferSize];
    i32 n = request.Serialize(buffer, Base::kSendSize);
    // A refused request gives -1, which would become a huge size as the string length below, so
    // the test stops here.
    ASSERT_GT(n, 0);
    // A blank goes before each word, the first one included. The splitter skips leading blanks, so
    // the line still reads back as the same four words.
    EXPECT_EQ(std::string(buffer, n), " PASSWD SET admin \"pass word\"");
    // Splitting it again gives the words back.
    EXPECT_EQ(Split(std::string(buffer, n)), (std::vector<std::string>{"PASSWD", "SET", "admin", "pass word"}));

    // The splitter would read a pair of quotes as an empty word, but the serializer writes nothing
    // at all for one, so the receiver sees two words here.
    Base::tRequest restart;
    for (const char* w : {"SERVICE", "RESTART", ""}) restart.Add(w);
    n = restart.Serialize(buffer, Base::kSendSize);
    EXPECT_EQ(std::string(buffer, n), " SERVICE RESTART");
}

TEST(RemoteManagerWords, WordsThatWouldReadAsOtherWordsAreRefused) {
    // A line end would start a second request, and a leading quote would be taken as the opening
    // of a quoted word. The last word needs quotes because of its blank, but its own quote would
    // close them early: it would read back as three words, 'blank ', 'and' and 'quote"'.
    const char* bad[] = {"pw\r\nWRITE CONFIG", "line\nbreak", "\"quoted", "blank \"and quote"};
    char buffer[Base::kLineBufferSize];
    for (const char* word : bad) {
        Base::tRequest request;
        request.Add("LOGIN");
        request.Add(word);
        EXPECT_EQ(request.Serialize(buffer, Base::kSendSize), -1) << word;
    }
    // A word that does not fit the room left fails; one that fits passes.
    Base::tRequest big;
    // One leading blank and 8187 letters make 8188 characters. The second word needs two more, a
    // blank and the letter, and 8190 is refused.
    big.Add(std::string(8187, 'a').c_str());
    EXPECT_EQ(big.Serialize(buffer, Base::kSendSize), 8188);
    big.Add("b");
    EXPECT_EQ(big.Serialize(buffer, Base::kSendSize), -1);
}

TEST(RemoteManagerWords, ResponseLineFormAndParse) {
    char buffer[Base::kLineBufferSize];
    Base::tResponse response;
    EXPECT_EQ(response.Serialize(buffer, Base::kSendSize), 0);  // nothing pending
    response.AddWord("write_locked");
    response.AddWord("root");
    response.AddNumber(-42);
    // The line is laid out as status, words, text, whatever the order of the calls: the text set
    // last still ends the line, and Send below gets the same layout with Set called first. The
    // status 1230 is written as 230.
    response.Set(1230, "Logged in");
    i32 n = response.Serialize(buffer, Base::kSendSize);
    EXPECT_EQ(std::string(buffer, n), "230 write_locked root -42 Logged in");
    // The text goes out without quotes, so a line end in it would make one response look like two.
    response.text.AssignCStr("two\r\nlines");
    EXPECT_EQ(response.Serialize(buffer, Base::kSendSize), -1);

    // Parse returns the number of words after the status, or -1 with status 0 when the first word
    // is not an accepted number: 999 passes, 0 and 1000 do not. The words are collected even then,
    // and the closing text is split like the rest, so 'Logged in' counts as two.
    struct Case {
        const char* line;
        i32 result;
        u32 status;
        std::vector<std::string> words;
    } cases[] = {
        {"230 write Logged in", 3, 230, {"write", "Logged", "in"}},
        {"220", 0, 220, {}},
        {"999 x", 1, 999, {"x"}},
        {"0 zero", -1, 0, {"zero"}},
        {"1000 big", -1, 0, {"big"}},
        {"abc def", -1, 0, {"def"}},
        {"", -1, 0, {}},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        Base::tResponse r;
        EXPECT_EQ(r.Parse(cases[i].line, static_cast<u32>(strlen(cases[i].line))), cases[i].result) << "case " << i;
        EXPECT_EQ(r.status, cases[i].status) << "case " << i;
        EXPECT_EQ(Words(r), cases[i].words) << "case " << i;
    }
}

TEST(RemoteManagerWords, SendClearsTheRecordAndEndsWithCrLf) {
    Mem wire;
    char line[Base::kLineBufferSize];
    Base::tResponse response;
    response.Set(231, "OK");
    response.AddNumber(7);
    ASSERT_TRUE(response.Send(&wire.s, line));
    // An emptied record is the same as one with nothing pending, so the object can be reused at
    // once and a repeated Send succeeds without writing a second line.
    EXPECT_EQ(response.status, 0u);
    EXPECT_EQ(response.count, 0u);
    ASSERT_TRUE(response.Send(&wire.s, line));  // nothing pending: nothing sent
    EXPECT_EQ(wire.Text(), "231 7 OK\r\n");
}

TEST(RemoteManagerDotBlock, StuffingAndItsReverse) {
    // Each line that starts with a dot gets one more, so '.' travels as '..' and '..x' as '...x';
    // a lone dot on the wire can then only be the terminator.
    const std::string wire = Encode(".\n..x\na\n");
    EXPECT_EQ(wire, "..\r\n...x\r\na\r\n.\r\n");
    std::string back;
    ASSERT_TRUE(Decode(wire, &back));
    EXPECT_EQ(back, ".\r\n..x\r\na\r\n");
    // CR inside a line is lost; every line ends in CR LF, also a last line
    // without a line end.
    ASSERT_TRUE(Decode(Encode("in\rside\nlast"), &back));
    EXPECT_EQ(back, "inside\r\nlast\r\n");
    ASSERT_TRUE(Decode(Encode(""), &back));
    EXPECT_EQ(back, "");
}

TEST(RemoteManagerDotBlock, LongLinesTravelInPiecesAndComeBackWhole) {
    // Lengths one apart shift the end of the line against the cuts between pieces, and the
    // distinct first and last characters reveal one lost or doubled at an edge.
    for (size_t length : {8189u, 8190u, 8191u, 8192u, 16380u, 16381u, 20000u}) {
        for (char first : {'a', '.'}) {
            std::string text(length, 'x');
            text[0] = first;
            text[length - 1] = 'z';
            const std::string wire = Encode(text + "\nnext\n");
            // One line on the wire, however long: the pieces carry no line end.
            const std::string stuffed = (first == '.' ? "." : "") + text + "\r\nnext\r\n.\r\n";
            EXPECT_EQ(wire, stuffed) << "length " << length << " first " << first;
            std::string back;
            ASSERT_TRUE(Decode(wire, &back)) << length;
            EXPECT_EQ(back, text + "\r\nnext\r\n") << "length " << length << " first " << first;
        }
    }
    // A received piece that starts with a dot after a cut is data, not a
    // terminator.
    std::string cut = std::string(8191, 'y') + ".\r\n.\r\n";
    std::string back;
    ASSERT_TRUE(Decode(cut, &back));
    // Taken for a terminator, the dot would end the block after the 8191 letters. It is not
    // stripped either, since stuffing applies only at the start of a line.
    EXPECT_EQ(back, std::string(8191, 'y') + ".\r\n");
}

TEST(RemoteManagerDotBlock, EndOfInputBeforeTheTerminatorFails) {
    std::string back;
    // The last input is a stuffed line holding one dot, which must not pass for the end of the
    // block.
    for (const char* wire : {"", "a\r\n", "a\r\nb", "..\r\n"}) EXPECT_FALSE(Decode(wire, &back)) << wire;
    // A short write to the target fails too.
    Mem in("a\r\nb\r\n.\r\n");
    // The block itself is well formed, so the failure can only come from this target, whose second
    // argument is 1 instead of kUnlimited.
    CMyStreamBuf tiny(16, 1, 0, 0, 0);
    char line[Base::kLineBufferSize];
    EXPECT_FALSE(Base::ReadDotBlock(&in.s, &tiny, line));
}

TEST(RemoteManagerDotBlock, ListsRoundTripAndCannotEndTheBlockEarly) {
    CMyStringListT lines;
    // Written unchanged, the fourth string would end the block at its inner dot and leave QUIT to
    // be read as a request. Each line inside a string is stuffed on its own instead, so five
    // strings go in and seven come back.
    for (const char* text : {"<SECTION>", ".hidden", "", "a\r\n.\r\nQUIT", "</SECTION>"}) lines.AddTail(text);
    Mem wire;
    ASSERT_TRUE(Base::WriteDotBlockList(lines, &wire.s));
    EXPECT_EQ(wire.Text(), "<SECTION>\r\n..hidden\r\n\r\na\r\n..\r\nQUIT\r\n</SECTION>\r\n.\r\n");
    CMyStringListT back;
    char line[Base::kLineBufferSize];
    wire.s.Seek(0, 0);
    ASSERT_TRUE(Base::stream_DotDecoder(&wire.s, &back, line));
    EXPECT_EQ(Words(back), (std::vector<std::string>{"<SECTION>", ".hidden", "", "a", ".", "QUIT", "</SECTION>"}));

    // A 20000-character string comes back as one string.
    CMyStringListT longList;
    longList.AddTail(std::string(20000, 'q').c_str());
    Mem wire2;
    ASSERT_TRUE(Base::WriteDotBlockList(longList, &wire2.s));
    CMyStringListT longBack;
    wire2.s.Seek(0, 0);
    ASSERT_TRUE(Base::stream_DotDecoder(&wire2.s, &longBack, line));
    // The head is read next and is null in an empty list, so a wrong count has to stop the test.
    ASSERT_EQ(longBack.count, 1u);
    EXPECT_EQ(strlen(longBack.head->Text()), 20000u);
}

TEST(RemoteManagerDotBlock, CopyBytesTakesExactlyTheCount) {
    Mem from("0123456789");
    Mem to;
    EXPECT_TRUE(Base::CopyBytes(&from.s, &to.s, 4));
    EXPECT_EQ(to.Text(), "0123");
    EXPECT_TRUE(Base::CopyBytes(&from.s, &to.s, 0));
    Mem short_("abc");
    Mem sink;
    // Asking for four bytes of a three-byte source fails instead of passing as a shorter copy.
    EXPECT_FALSE(Base::CopyBytes(&short_.s, &sink.s, 4));
}

}  // namespace
