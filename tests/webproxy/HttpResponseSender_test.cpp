// The response relay's framing over a response-shaped source that hands out
// pieces with the 9-byte headroom in front: header pieces pass as they are,
// body pieces are re-chunked in place (upper-case sizes, terminator only
// after a normal end), and a failed write stops the relay.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "webproxy/HttpResponseSender.h"

namespace {

// Hands out the given pieces, each copied behind 9 free bytes of its own
// buffer; the header ends headerEndAt bytes into piece headerPiece. With
// ready set, the pieces are laid out once and stay where they are (the
// next Read leaves them as they are), back to back when contiguous is set:
// then a piece's headroom is the tail of the piece before.
struct PieceSource {
    std::vector<std::string> pieces;
    size_t headerPiece = 0;
    size_t headerEndAt = 0;
    i32 endWith = 0;  // the length returned after the last piece
    bool throwAtEnd = false;  // the source fails with FX_NetworkError instead
    bool earlyEof = false;
    bool ready = false;
    bool contiguous = false;
    size_t next = 0;
    std::vector<u8> storage;
    std::vector<size_t> offsets;
    const u8* headerEnd = nullptr;

    bool IsEarlyEof() const { return earlyEof; }
    bool NextPieceReady() const { return ready; }
    u64 TakeSentDirectly() { return 0; }
    bool DirectSendFailed() const { return false; }
    i32 Read(const u8*& piece) {
        headerEnd = nullptr;
        if (next == pieces.size()) {
            if (throwAtEnd) throw FX_NetworkError(nullptr, "Scanner-Timeout failed, transfer aborted");
            return endWith;
        }
        const std::string& text = pieces[next];
        if (!ready) {
            storage.assign(kChunkHeadroom + text.size(), 0xEE);
            std::copy(text.begin(), text.end(), storage.begin() + kChunkHeadroom);
            piece = storage.data() + kChunkHeadroom;
        } else {
            if (offsets.empty()) LayOut();
            piece = storage.data() + offsets[next];
        }
        if (next == headerPiece) headerEnd = piece + headerEndAt;
        ++next;
        return static_cast<i32>(text.size());
    }
    void LayOut() {
        storage.assign(kChunkHeadroom, 0xEE);
        for (const std::string& text : pieces) {
            if (!contiguous && !offsets.empty()) storage.insert(storage.end(), kChunkHeadroom, 0xEE);
            offsets.push_back(storage.size());
            storage.insert(storage.end(), text.begin(), text.end());
        }
    }
};

struct StringSink {
    std::string out;
    size_t failAfter = std::string::npos;  // bytes accepted before writes fail
    u32 writes = 0;
    void Write(const SendPiece* pieces, u32 count) {
        ++writes;
        for (u32 i = 0; i < count; ++i) {
            if (out.size() + pieces[i].length > failAfter) throw FX_NetworkError(nullptr, "Connection closed on send");
            out.append(static_cast<const char*>(pieces[i].data), pieces[i].length);
        }
    }
};

FLogInterface& TestLog() {
    static FLogInterface log("HTTPgw", "gw");
    return log;
}

const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";

TEST(HttpResponseSender, FramesBodiesAsChunksOrPassesThemThrough) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        size_t headerPiece, headerEndAt;
        bool chunked;
        i32 endWith;
        std::string want;
        i32 wantLast;
        bool earlyEof = false;
    };
    const std::string body300(300, 'b');
    const std::vector<Case> cases = {
        {"header alone, two body pieces, chunked", {kHead, "hello", body300}, 0, kHead.size(), true, 0,
         kHead + "5\r\nhello\r\n12C\r\n" + body300 + "\r\n0\r\n\r\n", 0},
        {"header and body in one piece, chunked", {kHead + "abc"}, 0, kHead.size(), true, 0,
         kHead + "3\r\nabc\r\n0\r\n\r\n", 0},
        {"empty body, chunked", {kHead}, 0, kHead.size(), true, 0, kHead + "0\r\n\r\n", 0},
        {"header over two pieces", {"HTTP/1.1 200 OK\r\nX-A: 1", "\r\n\r\nxyz"}, 1, 4, true, 0,
         "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\n3\r\nxyz\r\n0\r\n\r\n", 0},
        {"source fails after a chunk: no terminator", {kHead, "part"}, 0, kHead.size(), true, -1,
         kHead + "4\r\npart", -1},
        {"source ended early: no terminator", {kHead, "part"}, 0, kHead.size(), true, 0, kHead + "4\r\npart", 0,
         true},
        {"not chunked", {kHead, "hello", "world"}, 0, kHead.size(), false, 0, kHead + "helloworld", 0},
        {"not chunked, source fails", {kHead, "hello"}, 0, kHead.size(), false, -1, kHead + "hello", -1},
    };
    for (const Case& c : cases) {
        PieceSource source;
        source.pieces = c.pieces;
        source.headerPiece = c.headerPiece;
        source.headerEndAt = c.headerEndAt;
        source.endWith = c.endWith;
        source.earlyEof = c.earlyEof;
        StringSink sink;
        const RelayOutcome outcome = RelayResponsePieces(source, sink, c.chunked, -1, TestLog());
        EXPECT_EQ(sink.out, c.want) << c.name;
        EXPECT_EQ(outcome.lastPiece, c.wantLast) << c.name;
        EXPECT_FALSE(outcome.sendFailed) << c.name;
    }
}

TEST(HttpResponseSender, ChunkSizesUseUpperCaseHexWithinTheHeadroom) {
    // The largest piece a 81920-byte buffer with 9 bytes of headroom serves,
    // and sizes whose hexadecimal digits are letters.
    for (const u32 length : {0xAu, 0xFFu, 0xABCu, 81911u}) {
        std::vector<u8> buffer(kChunkHeadroom + length, 'x');
        u8* start = FrameChunk(buffer.data() + kChunkHeadroom, length, false);
        ASSERT_GE(start, buffer.data()) << length;
        char want[32];
        snprintf(want, sizeof want, "\r\n%X\r\n", length);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(start), strlen(want)), want) << length;
    }
}

TEST(HttpResponseSender, ASourceThatThrowsFailsLikeAnyFailedSource) {
    PieceSource source;
    source.pieces = {kHead, "part"};
    source.headerEndAt = kHead.size();
    source.throwAtEnd = true;
    StringSink sink;
    const RelayOutcome outcome = RelayResponsePieces(source, sink, true, -1, TestLog());
    EXPECT_FALSE(outcome.sendFailed);
    EXPECT_EQ(outcome.lastPiece, -1);
    EXPECT_TRUE(outcome.sourceBrokeOff);
    EXPECT_EQ(sink.out, kHead + "4\r\npart");
    // A refusal the source answered (an infection: piece -1) did not break
    // off: the access log names the block, not an aborted server.
    PieceSource refused;
    refused.pieces = {kHead, "part"};
    refused.headerEndAt = kHead.size();
    refused.endWith = -1;
    StringSink refusedSink;
    const RelayOutcome refusal = RelayResponsePieces(refused, refusedSink, true, -1, TestLog());
    EXPECT_EQ(refusal.lastPiece, -1);
    EXPECT_FALSE(refusal.sourceBrokeOff);
}

// While the source has its next piece ready, the pieces and the terminator
// go out in one write; a chunk header that would land on a piece not yet
// written sends that piece first.
TEST(HttpResponseSender, PiecesReadyTogetherLeaveInOneWrite) {
    struct Case {
        const char* name;
        bool ready, contiguous, chunked;
        std::string want;
        u32 writes;
    };
    const Case cases[] = {
        {"ready", true, false, false, kHead + "helloworld", 1},
        {"ready, chunked", true, false, true, kHead + "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n", 1},
        {"ready, chunked, back to back", true, true, true, kHead + "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n", 3},
        {"ready, back to back", true, true, false, kHead + "helloworld", 1},
        {"one at a time", false, false, false, kHead + "helloworld", 3},
        {"one at a time, chunked", false, false, true, kHead + "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n", 4},
    };
    for (const Case& c : cases) {
        PieceSource source;
        source.pieces = {kHead, "hello", "world"};
        source.headerEndAt = kHead.size();
        source.ready = c.ready;
        source.contiguous = c.contiguous;
        StringSink sink;
        const RelayOutcome outcome = RelayResponsePieces(source, sink, c.chunked, -1, TestLog());
        EXPECT_EQ(sink.out, c.want) << c.name;
        EXPECT_EQ(sink.writes, c.writes) << c.name;
        EXPECT_EQ(outcome.headerBytes, kHead.size()) << c.name;
        EXPECT_EQ(outcome.bodyBytes, 10u) << c.name;
    }
}

// Pieces gathered before a source fails still reach the client, without a
// terminator.
TEST(HttpResponseSender, GatheredPiecesGoOutWhenTheSourceFails) {
    for (const bool chunked : {false, true}) {
        PieceSource source;
        source.pieces = {kHead, "part"};
        source.headerEndAt = kHead.size();
        source.ready = true;
        source.endWith = -1;
        StringSink sink;
        const RelayOutcome outcome = RelayResponsePieces(source, sink, chunked, -1, TestLog());
        EXPECT_EQ(outcome.lastPiece, -1);
        EXPECT_EQ(sink.writes, 1u);
        EXPECT_EQ(sink.out, kHead + (chunked ? "4\r\npart" : "part")) << chunked;
    }
}

TEST(HttpResponseSender, AFailedWriteStopsTheRelay) {
    PieceSource source;
    source.pieces = {kHead, "hello", "world"};
    source.headerEndAt = kHead.size();
    StringSink sink;
    sink.failAfter = kHead.size() + 4;
    const RelayOutcome outcome = RelayResponsePieces(source, sink, false, 10, TestLog());
    EXPECT_TRUE(outcome.sendFailed);
    EXPECT_EQ(sink.out, kHead);
    EXPECT_EQ(outcome.headerBytes, kHead.size());
    EXPECT_EQ(source.next, 2u) << "no piece is pulled after the failed write";
}

}  // namespace
