#pragma once
// CGzInflater: resumable decoder of gzip files (RFC 1952 members holding
// RFC 1951 deflate data). It takes input in pieces of any size, can stop
// after any byte and goes on with the next piece. Input comes from the
// network or from files of outside origin: every length, code and distance is
// checked, and the output can be capped.
//
// Every member of a multi-member file is decoded; each member's CRC-32 and
// size are checked against its output. Zero bytes after the last member are
// padding and accepted; other data there gives kGzTrailingData, with every
// member before it delivered. A distance that reaches before the
// first output byte of its member is a data error.

#include "codecs/zip/ZipHuft.h"
#include "core/text/SeqIo.h"
#include "core/winport/WinTypes.h"

// Results of the gzip decoder.
constexpr i32 kGzOk = 0;
constexpr i32 kGzNotGzip = -1;     // the input does not start with 1f 8b 08
constexpr i32 kGzDataError = -2;   // bad deflate data
constexpr i32 kGzCheckError = -3;  // CRC-32 or size in the trailer differ
constexpr i32 kGzTooLarge = -4;    // the output passed the caller's limit
constexpr i32 kGzTruncated = -5;   // input ended inside a member (or was empty)
constexpr i32 kGzNoMemory = -6;    // a table could not be allocated
constexpr i32 kGzTrailingData = -7; // after a complete member: data that is neither a member nor zero padding
constexpr i32 kGzSinkError = -10;  // the sink did not take what it was offered

class CGzInflater {
public:
    static constexpr u32 kWindowSize = 32768;

    CGzInflater();
    ~CGzInflater();
    CGzInflater(const CGzInflater&) = delete;
    CGzInflater& operator=(const CGzInflater&) = delete;

    // Output beyond limit bytes (all members together) fails with
    // kGzTooLarge. The default is no limit.
    void SetOutputLimit(u64 limit) { m_limit = limit; }

    // Decodes from the piece until it is used up or the window is full (then
    // Deliver must run before more progress is made). Returns false on a
    // failure (see Result). *consumed tells how many bytes were used.
    bool Feed(const u8* data, u32 length, u32* consumed);

    // Hands the undelivered window bytes to the sink. Returns false (and
    // records kGzSinkError) when the sink takes less than it is offered.
    bool Deliver(CSeqWrite* sink);

    // kGzOk, or the failure that stopped decoding.
    i32 Result() const { return m_result; }

    // Whether the input so far ends exactly after a complete member, or
    // after zero bytes that follow one.
    bool AtMemberEnd() const { return m_step == kMemberEnd || m_step == kPadding; }

    // Total output so far, all members.
    u64 TotalOut() const { return m_totalOut; }

private:
    enum Step : u32 {
        kHeader,
        kExtraLen,
        kExtra,
        kName,
        kComment,
        kHeaderCrc,
        kBlockHeader,
        kStoredLen,
        kStored,
        kTableHeader,
        kCodeLengthLens,
        kCodeLengths,
        kCodes,
        kLengthExtra,
        kDistance,
        kDistanceExtra,
        kCopy,
        kTrailer,
        kMemberEnd,
        kPadding,
        kFailed,
    };

    bool Fail(i32 result);
    void FreeTables();
    bool BuildFixed();
    void UpdateCrc();
    i32 FastCodes(const u8** in, const u8* data, const u8* end);

    u32 m_step;
    i32 m_result;
    u8 m_header[10];
    u32 m_need;
    u32 m_have;
    u32 m_flags;
    bool m_final;
    u8 m_window[kWindowSize];
    u32 m_wpos;
    u32 m_delivered;
    u64 m_hold;
    u32 m_bits;
    u32 m_length;
    u32 m_distance;
    u32 m_extraBits;
    CHuft* m_lit;
    CHuft* m_dist;
    u32 m_litWidth;
    u32 m_distWidth;
    u32 m_nlen, m_ndist, m_ncode, m_index;
    u8 m_lens[320];
    // Per member: CRC of the output, its size and where in the window the CRC
    // stands.
    u32 m_crc;
    u64 m_memberOut;
    u32 m_crcPos;
    u64 m_totalOut;
    u64 m_limit;
    bool m_memberDone;  // a member was decoded whole
};
