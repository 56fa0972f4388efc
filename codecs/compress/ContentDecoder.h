#pragma once
// ContentDecoder: undoes the content codings of an HTTP response body as a
// client does, streaming: gzip and x-gzip, deflate (zlib-wrapped or raw, as
// clients accept both), br, and identity. A listed chain ("gzip, deflate")
// is undone from the last coding to the first.
//
// The body comes from servers on the network: untrusted input. Every
// decoder checks its data, the output can be capped, and a coding it does
// not know is reported, never passed as decoded.

#include "core/text/SeqIo.h"
#include "core/winport/WinTypes.h"

class ContentDecoder {
public:
    // Results.
    static constexpr i32 kOk = 0;
    static constexpr i32 kUnknownCoding = -1;  // a coding this decoder cannot undo (or too many)
    static constexpr i32 kDataError = -2;      // the coded data is damaged
    static constexpr i32 kTooLarge = -3;       // the output passed the limit
    static constexpr i32 kTruncated = -4;      // the body ended inside a coded stream
    static constexpr i32 kNoMemory = -5;
    static constexpr i32 kSinkError = -6;      // the sink took less than it was offered
    static constexpr i32 kAmbiguous = -7;      // a zlib-looking stream failed before its first output, too
                                               // far in to be read again as raw deflate, as clients would

    static constexpr u32 kMaxCodings = 4;

    ContentDecoder();
    ~ContentDecoder();
    ContentDecoder(const ContentDecoder&) = delete;
    ContentDecoder& operator=(const ContentDecoder&) = delete;

    // True when name (length bytes, no blanks) is a coding this decoder
    // undoes, identity included; without regard to case.
    static bool IsKnownCoding(const char* name, u32 length);

    // Takes the comma-separated list of codings in the order they were
    // applied (every Content-Encoding value of a response, joined). kOk
    // (Active() false when only identity is listed), or kUnknownCoding with
    // the first unknown name in UnknownName().
    i32 Setup(const char* list, u32 length);
    bool Active() const { return m_count != 0; }
    const char* UnknownName() const { return m_unknown; }

    // Output beyond limit bytes fails with kTooLarge (what came before it
    // was delivered). The default is no limit.
    void SetOutputLimit(u64 limit) { m_limit = limit; }

    // Decodes the next piece of the body; the decoded bytes go to sink.
    // False once decoding has stopped (Result() says why); later calls do
    // nothing.
    bool Feed(const u8* data, u32 length, CSeqWrite* sink);
    // The body has ended: false (kTruncated) when it ended inside a coded
    // stream that had begun.
    bool Finish();

    i32 Result() const { return m_result; }
    // True when a stream was followed by bytes other than zero padding, or
    // damage stopped decoding before such bytes: clients that decode never
    // see them, a client that keeps the body as sent does.
    bool HasTrailingData() const;
    u64 TotalOut() const { return m_totalOut; }

private:
    struct Stage;
    bool FeedStage(u32 index, const u8* data, u32 length, CSeqWrite* sink);
    bool Emit(u32 index, const u8* data, u32 length, CSeqWrite* sink);
    bool Fail(i32 result);
    void NoteUndecoded(const u8* data, u32 length);
    // The stage's stream, taken as zlib-wrapped, failed before its first
    // output: its bytes so far are read again as raw deflate.
    bool RereadAsRaw(u32 index, CSeqWrite* sink);

    Stage* m_stages[kMaxCodings] = {};
    u32 m_count = 0;
    i32 m_result = kOk;
    u64 m_limit = ~u64{0};
    u64 m_totalOut = 0;
    bool m_undecoded = false;
    char m_unknown[32] = {};
};
