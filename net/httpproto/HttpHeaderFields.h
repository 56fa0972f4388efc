#pragma once
// HttpHeaderFields: the known header values of one HTTP request or response,
// with their reader and writer. Known headers (the header table of
// net/httpproto/HttpTables.h) are stored at fixed fields; every other header
// line is kept verbatim in otherLines.
//
// Reads header blocks from clients and servers on the network: untrusted
// input. A block is capped at kMaxHeaderBytes bytes, however many lines
// it has (sites send many Set-Cookie lines); Content-Length must be a plain decimal number and agree with every
// other Content-Length line and with the transfer encoding.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"
#include "net/httpproto/HttpTables.h"

class HttpHeaderFields {
public:
    static constexpr u64 kAbsent = ~u64{0};
    static constexpr u32 kMaxHeaderBytes = 64 * 1024;

    // Read results.
    enum ReadResult { kReadMore = 0, kReadDone = 1 };

    // The known values, in the record's order; an empty text is absent.
    FString date, host, location, contentDisposition, frontEndForwardedFor, frontEndProtocol, forwardedFor,
        authorizedUser, proxyAuthorization, userAgent, range, authorization, proxyConnection, connection,
        contentType;
    u64 contentLength = kAbsent;
    FString contentRange, transferEncoding, cookie;

    // Carried with a response by the protocol clients and the download
    // pipeline: a flag word (the FTP gateway's directory-listing flag), a
    // command text (the FTP command template of a listing or download), an
    // error text (the FTP client's), the id and name of the signature that
    // blocked a download.
    u32 flags = 0;
    FString commandText;
    FString errorText;
    u32 signatureId = 0;
    FString signatureName;

    // Every header line that is not in the table, each followed by CR LF.
    FString otherLines;

    HttpHeaderFields() = default;
    HttpHeaderFields(const HttpHeaderFields&) = delete;
    HttpHeaderFields& operator=(const HttpHeaderFields&) = delete;

    // Empties every value (Content-Length absent), the other lines, the flag
    // word, the command, error and signature-name texts. signatureId stays.
    // Also resets the reader's state.
    void Clear();

    // The text field of a header-table field number; null for Content-Length
    // and kFieldNone.
    FString* TextField(u32 field);
    const FString* TextField(u32 field) const;

    // Parses one header line [begin, end) without its line end. A line that
    // begins with a blank or tab continues the line before it (obs-fold):
    // its text joins that line's value after one blank, so no fold is ever
    // forwarded (RFC 9112 5.2); a fold of a dropped header is dropped with
    // it, and one before any header line is "Malformed Header-line".
    // Connection and Proxy-Connection lines are lists: a second line's
    // value is appended after ", ". Unknown lines go to otherLines;
    // Keep-Alive and If-Range are dropped. Throws HTTPexception "Malformed
    // Header-line" when a known name is followed by something other than
    // ":" after blanks, and "Invalid
    // Content-Length" for a value that is not a decimal number below 2^63 or
    // that differs from an earlier Content-Length, "Duplicate Host header"
    // and "Duplicate Transfer-Encoding header" for a second such line.
    void ParseLine(const char* begin, const char* end);

    // Resumable reader of a header block: consumes bytes from [pos, end) and
    // moves pos. Lines end at LF; a CR before it is dropped. Returns kReadMore
    // when every byte was consumed and the empty line has not come yet (a
    // partial line is kept inside), kReadDone when the empty line was read
    // (pos then stands after it). Starting a block needs Clear() first.
    // Throws HTTPexception: status 431 "Header too large" past the cap,
    // status 400 for ParseLine's errors and "Content-Length with chunked
    // Transfer-Encoding" at the end of a block that has both.
    int Read(const u8*& pos, const u8* end);

    // Appends every present value as "Name: value\r\n" in table order, then
    // the other lines. Rows marked kHeaderNotForwarded are never written.
    void Write(FString& out) const;

    // Searches otherLines for a line "name:" (name without regard to case).
    // True with the value after blanks and tabs in out; false (out
    // unchanged) when there is none.
    bool GetOtherHeader(const char* name, FString& out) const;

    // Removes every line "name:" (without regard to case) from otherLines.
    void RemoveOtherHeader(const char* name, u32 nameLen);

    // Drops the hop-by-hop headers that must not be forwarded (RFC 9110
    // 7.6.1), of a request or a response: TE, Trailer, Upgrade, Keep-Alive
    // and every header that any Connection or Proxy-Connection line names
    // (never Host, Content-Length or Transfer-Encoding). Connection and
    // Proxy-Connection stay for the caller, which acts on them.
    void DropHopByHopHeaders();

    // True when the comma-separated list (a Connection value) holds token,
    // without regard to case.
    static bool ListHasToken(const FString& list, const char* token);

private:
    // Ends a header block: checks the framing of the message.
    void FinishBlock();

    // Continues the line before it with the folded line [begin, end).
    void JoinFoldedLine(const char* begin, const char* end);

    // What the previous line of the block was, for a fold after it.
    enum Previous : u32 { kPreviousNone, kPreviousOther, kPreviousField, kPreviousDropped };
    Previous m_previous = kPreviousNone;
    u32 m_previousField = 0;      // its field when kPreviousField
    // Header lines that may come only once in a block, seen so far.
    static constexpr u32 kSeenHost = 1;
    static constexpr u32 kSeenTransferEncoding = 2;
    u32 m_seen = 0;
    u32 m_bytes = 0;              // bytes of the block read so far
    FString m_partial;            // line read so far, without its LF
};
