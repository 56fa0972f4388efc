#pragma once
// The response relay of the HTTP gateway: pulls the pieces of a response
// (status line and header first, then the body) and writes them to the
// client, either as they come or, for a body of unknown size to an HTTP/1.1
// client, re-chunked. A chunk header is built in the headroom in front of
// each body piece, so re-chunking copies no data: every source leaves at
// least kChunkHeadroom bytes free in front of each piece it hands out
// (header pieces excepted, which are never framed).
//
// HTTPgw::SendResponse (HttpResponseSender.cpp) chooses the framing and the
// connection headers and runs RelayResponsePieces over an HTTPresponse; the
// template lets the framing run over any source of that shape.

#include <stdio.h>

#include "core/errors/FX_NetworkError.h"
#include "core/winport/WinTypes.h"
#include "net/socket/FNetwork.h"
#include "streams/ffile/FLogInterface.h"

// "\r\n" closing the previous chunk, up to five hexadecimal digits (pieces
// are below 0x100000 bytes) and "\r\n".
constexpr u32 kChunkHeadroom = 9;
constexpr i32 kMaxChunkPiece = 0xFFFFF;

// How the body of a response is delimited towards the client.
enum class ResponseEndMark { kNoEntity, kContentLength, kClose, kChunked };

// The word of the "endmark=" log line: "no-entity", "content-length",
// "close", "te-chunked".
const char* ResponseEndMarkName(ResponseEndMark mark);

// What a relay did.
struct RelayOutcome {
    i32 lastPiece = 0;      // the last piece length the source returned (< 0: it failed)
    u64 headerBytes = 0;
    u64 bodyBytes = 0;
    bool sendFailed = false;  // a write to the client failed (FX_NetworkError)
    // The source broke off with FX_NetworkError (a scan that outlasted the
    // held-back bytes, an upstream failure): not a refusal it answered.
    bool sourceBrokeOff = false;
};

// Writes the chunk header of a piece of length bytes into the kChunkHeadroom
// bytes in front of piece: "\r\n" (unless first), the length in upper-case
// hexadecimal without leading zeros, "\r\n". Returns where the header
// starts; the chunk is [returned pointer, piece + length).
inline u8* FrameChunk(u8* piece, u32 length, bool first) {
    char head[kChunkHeadroom + 1];
    const int n = snprintf(head, sizeof head, "%s%X\r\n", first ? "" : "\r\n", length);
    u8* start = piece - n;
    for (int i = 0; i < n; ++i) start[i] = static_cast<u8>(head[i]);
    return start;
}

// Relays the pieces of response to sink. An FX_NetworkError of the source
// counts as a failed source (piece -1), one of the sink as a failed send.
// Response: i32 Read(const u8*& piece) (the next piece, <= 0 at the end or
// on failure), bool IsEarlyEof(), the member headerEnd (in the last piece,
// the end of the header, or null when that piece holds no header end) and
// bool NextPieceReady() (the next Read returns at once and leaves the pieces
// read so far as they are), u64 TakeSentDirectly() (body bytes the source
// wrote to the client itself during its reads, counted as sent) and bool
// DirectSendFailed() (a Read's error was such a write failing: a failed
// send). The headroom in front of a body piece is the
// caller's buffer: it is written here.
// Sink: void Write(const SendPiece* pieces, u32 count), writing them in
// order and throwing FX_NetworkError.
// Header pieces are written as they are; body pieces are framed as chunks
// when chunked is set, and after a normal end (piece 0) the last chunk and
// the empty trailer follow; a source that failed (piece < 0) gets no
// terminator, nor does one that ended early, so the client cannot take a
// cut body for a whole one. Pieces gather while the source has the next
// one ready and go to the sink together, with the terminator after the
// last: one write where each piece would cost one. Whatever was read goes
// out before the relay waits on the source again or stops.
// size: the body size for the log (-1 unknown).
template <typename Response, typename Sink>
RelayOutcome RelayResponsePieces(Response& response, Sink& sink, bool chunked, i64 size, FLogInterface& log) {
    RelayOutcome outcome;
    bool inHeader = true;
    bool firstChunk = true;
    // The pieces gathered, and the counts they add once written.
    constexpr u32 kMaxGathered = 8;
    SendPiece gathered[kMaxGathered];
    u32 count = 0;
    u64 headerBytes = 0, bodyBytes = 0;
    bool terminator = false;
    auto flush = [&] {
        if (count == 0) return;
        sink.Write(gathered, count);
        count = 0;
        if (headerBytes != 0) {
            outcome.headerBytes += headerBytes;
            log.Log("send to client %llu (headers)", static_cast<unsigned long long>(outcome.headerBytes));
        }
        if (bodyBytes != 0) {
            outcome.bodyBytes += bodyBytes;
            if (size >= 0)
                log.Log("send to client %llu / %llu", static_cast<unsigned long long>(outcome.bodyBytes),
                        static_cast<unsigned long long>(size));
            else
                log.Log("send to client %llu", static_cast<unsigned long long>(outcome.bodyBytes));
        }
        if (terminator) log.Log("send to client te-terminator");
        headerBytes = bodyBytes = 0;
        terminator = false;
    };
    auto gather = [&](const u8* data, u32 length) {
        if (count == kMaxGathered) flush();
        gathered[count++] = SendPiece{data, length};
    };
    // Body bytes the source sent to the client itself (in the kernel),
    // behind everything written before its read.
    auto countDirect = [&] {
        const u64 direct = response.TakeSentDirectly();
        if (direct == 0) return;
        outcome.bodyBytes += direct;
        if (size >= 0)
            log.Log("send to client %llu / %llu (in the kernel)", static_cast<unsigned long long>(outcome.bodyBytes),
                    static_cast<unsigned long long>(size));
    };
    // A chunk header goes into the bytes in front of its piece: a gathered
    // piece that ends there goes out first.
    auto clearHeadroom = [&](const u8* piece) {
        for (u32 i = 0; i < count; ++i) {
            const u8* from = static_cast<const u8*>(gathered[i].data);
            if (from < piece && from + gathered[i].length > piece - kChunkHeadroom) {
                flush();
                return;
            }
        }
    };
    try {
        for (;;) {
            const u8* readPiece = nullptr;
            i32 n;
            try {
                n = response.Read(readPiece);
                countDirect();
            } catch (const FX_NetworkError& e) {
                countDirect();
                // The source's own send to the client failed: a failed send.
                if (response.DirectSendFailed()) throw;
                // The source broke off (the server, the scan): a failed
                // source, not a failed send.
                log.Log("Cache-Session-error: %s", e.GetText() != nullptr ? e.GetText() : "");
                outcome.sourceBrokeOff = true;
                n = -1;
            }
            u8* piece = const_cast<u8*>(readPiece);
            outcome.lastPiece = n;
            if (n <= 0) break;
            u8* body = piece;
            u32 bodyLength = static_cast<u32>(n);
            if (inHeader) {
                u8* end = const_cast<u8*>(response.headerEnd);
                if (end == nullptr) {
                    // The whole piece belongs to the header.
                    end = piece + n;
                } else {
                    inHeader = false;
                }
                const u32 headerLength = static_cast<u32>(end - piece);
                gather(piece, headerLength);
                headerBytes += headerLength;
                body = end;
                bodyLength = static_cast<u32>(n) - headerLength;
            }
            if (bodyLength != 0) {
                if (chunked) {
                    clearHeadroom(body);
                    u8* start = FrameChunk(body, bodyLength, firstChunk);
                    firstChunk = false;
                    gather(start, static_cast<u32>(body + bodyLength - start));
                } else {
                    gather(body, bodyLength);
                }
                bodyBytes += bodyLength;
            }
            if (!response.NextPieceReady()) flush();
        }
        // A source that ended early (the server cut the body short) gets no
        // terminator either. What was read goes out in any case.
        if (chunked && outcome.lastPiece == 0 && !response.IsEarlyEof()) {
            static const u8 kAfterChunks[] = "\r\n0\r\n\r\n";
            if (firstChunk)
                gather(kAfterChunks + 2, 5);
            else
                gather(kAfterChunks, 7);
            terminator = true;
        }
        flush();
    } catch (const FX_NetworkError&) {
        outcome.sendFailed = true;
    }
    return outcome;
}
