// The header record: line parsing, the resumable block reader with its caps,
// Content-Length rules, the writer and the lookup of other header lines.

#include "net/httpproto/HttpHeaderFields.h"

#include <gtest/gtest.h>

#include <string>

#include "net/httpproto/HTTPexception.h"

namespace {

// Feeds header text to an HttpHeaderFields record and checks its fields, the result of Read and
// the HTTPexception for bad input. Single lines go through ParseLine; whole blocks go through
// Read, in one piece or cut at chosen offsets. Read keeps unfinished state in the record, so the
// pieces of a block must reach the same record in order. A record is cleared before its first use,
// and hop-by-hop dropping follows a block that was read to its end.
std::string FieldStr(const FString& s) { return std::string(reinterpret_cast<const char*>(s.Data()), s.Length()); }

void HttpHeaderFieldsParse(HttpHeaderFields& h, const std::string& line) { h.ParseLine(line.data(), line.data() + line.size()); }

// Reads a whole block in one call; returns the reader's result.
int HttpHeaderFieldsReadAll(HttpHeaderFields& h, const std::string& block, size_t* consumed = nullptr) {
    // Read moves pos, passed by reference, beyond the bytes it has used, so the consumed count has
    // to be taken against the start of block.
    const u8* pos = reinterpret_cast<const u8*>(block.data());
    const u8* end = pos + block.size();
    int rc = h.Read(pos, end);
    if (consumed) *consumed = static_cast<size_t>(pos - reinterpret_cast<const u8*>(block.data()));
    return rc;
}

// Gives the exception's text, or "" when nothing was thrown. Read's result is ignored, so "" also
// covers a block that still wants more input; status is written only on a throw, so callers preset
// it.
std::string ErrorOf(HttpHeaderFields& h, const std::string& block, u16* status = nullptr) {
    try {
        HttpHeaderFieldsReadAll(h, block);
    } catch (const HTTPexception& e) {
        if (status) *status = e.GetStatus();
        return e.GetText();
    }
    return "";
}

TEST(HttpHeaderFields, KnownLinesAreStoredAndOthersKept) {
    HttpHeaderFields h;
    h.Clear();
    struct Case {
        const char* line;
        const char* host;
        u64 length;
        const char* other;
    };
    // A line is stored trimmed in its own field, kept with a CR LF in otherLines or, for
    // Keep-Alive and If-Range, recognised and discarded. The Content-Lengthy row shows that a
    // known name has to match in full, not just at its start.
    const Case cases[] = {
        {"content-length:  42", "", 42, ""},
        {"Content-Length:", "", HttpHeaderFields::kAbsent, ""},  // empty value: absent
        {"HOST \t: example.org \t", "example.org", HttpHeaderFields::kAbsent, ""},
        {"Content-Lengthy: 7", "", HttpHeaderFields::kAbsent, "Content-Lengthy: 7\r\n"},
        {"X-Custom: a", "", HttpHeaderFields::kAbsent, "X-Custom: a\r\n"},
        {"Keep-Alive: 300", "", HttpHeaderFields::kAbsent, ""},
        {"if-range: \"abc\"", "", HttpHeaderFields::kAbsent, ""},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        h.Clear();
        HttpHeaderFieldsParse(h, cases[i].line);
        EXPECT_EQ(FieldStr(h.host), cases[i].host) << "case " << i << ": " << cases[i].line;
        EXPECT_EQ(h.contentLength, cases[i].length) << "case " << i << ": " << cases[i].line;
        EXPECT_EQ(FieldStr(h.otherLines), cases[i].other) << "case " << i << ": " << cases[i].line;
    }
}

TEST(HttpHeaderFields, MalformedAndInvalidLinesThrow) {
    struct Case {
        const char* line;
        const char* error;
    };
    // Only plain decimal digits up to 2^63 - 1 are accepted. 9223372036854775808 is 2^63, one too
    // many although it fits a u64, and the last row does not fit 64 bits at all, so a wrapped
    // value must not pass as valid.
    const Case cases[] = {
        {"Host example.org", "Malformed Header-line"},
        {"Content-Length: -5", "Invalid Content-Length"},
        {"Content-Length: +5", "Invalid Content-Length"},
        {"Content-Length: 0x10", "Invalid Content-Length"},
        {"Content-Length: 1 2", "Invalid Content-Length"},
        {"Content-Length: 9223372036854775808", "Invalid Content-Length"},
        {"Content-Length: 99999999999999999999999", "Invalid Content-Length"},
    };
    for (const Case& c : cases) {
        HttpHeaderFields h;
        h.Clear();
        try {
            HttpHeaderFieldsParse(h, c.line);
            ADD_FAILURE() << "no exception for " << c.line;
        } catch (const HTTPexception& e) {
            EXPECT_STREQ(e.GetText(), c.error) << c.line;
            EXPECT_EQ(e.GetStatus(), 400) << c.line;
        }
    }
    HttpHeaderFields h;
    h.Clear();
    HttpHeaderFieldsParse(h, "Content-Length: 9223372036854775807");
    EXPECT_EQ(h.contentLength, 9223372036854775807ull);
}

// A folded line (obs-fold) joins the line before it after one blank, known
// or not, so that no fold is forwarded; it goes with a dropped header; one
// before any header line is malformed. Connection lines form one list.
TEST(HttpHeaderFields, FoldedLinesJoinTheirLineAndConnectionLinesAList) {
    HttpHeaderFields h;
    h.Clear();
    // The folded " X-Injected: 1" follows Keep-Alive and vanishes with it instead of becoming a
    // header of its own. The "two" line loses its leading tab and trailing blanks, giving "one
    // two".
    ASSERT_EQ(HttpHeaderFieldsReadAll(h,
                      "User-Agent: Mozilla\r\n"
                      " continued agent\r\n"
                      "X-Other: one\r\n"
                      "\ttwo  \r\n"
                      "Keep-Alive: 300\r\n"
                      " X-Injected: 1\r\n"
                      "Connection: close, X-Secret\r\n"
                      "Connection: X-More\r\n"
                      "Host: h\r\n"
                      "\r\n"),
              HttpHeaderFields::kReadDone);
    EXPECT_EQ(FieldStr(h.userAgent), "Mozilla continued agent");
    EXPECT_EQ(FieldStr(h.host), "h");
    EXPECT_EQ(FieldStr(h.otherLines), "X-Other: one two\r\n");
    EXPECT_EQ(FieldStr(h.connection), "close, X-Secret, X-More");
    EXPECT_TRUE(HttpHeaderFields::ListHasToken(h.connection, "x-more"));
    EXPECT_TRUE(HttpHeaderFields::ListHasToken(h.connection, "CLOSE"));
    EXPECT_FALSE(HttpHeaderFields::ListHasToken(h.connection, "X-Sec"));

    HttpHeaderFields first;
    first.Clear();
    EXPECT_EQ(ErrorOf(first, " folded\r\nHost: h\r\n\r\n"), "Malformed Header-line");
    HttpHeaderFields length;
    length.Clear();
    // The fold is joined before the number is judged: the value becomes "5 6" and is refused,
    // rather than being taken as 5.
    EXPECT_EQ(ErrorOf(length, "Content-Length: 5\r\n 6\r\n\r\n"), "Invalid Content-Length");
}

// Every Connection line's tokens are hop-by-hop, in a request as in a
// response.
TEST(HttpHeaderFields, EveryConnectionLineNamesHopByHopHeaders) {
    HttpHeaderFields h;
    h.Clear();
    ASSERT_EQ(HttpHeaderFieldsReadAll(h,
                      "Connection: close, X-Secret\r\n"
                      "X-Secret: 1\r\n"
                      "X-Resp: 2\r\n"
                      "Upgrade: h2c\r\n"
                      "Trailer: X-T\r\n"
                      "X-Kept: 3\r\n"
                      "Connection: X-Resp\r\n"
                      "\r\n"),
              HttpHeaderFields::kReadDone);
    // X-Resp is named by a Connection line that comes after it, so the drop can only be right once
    // the whole block has been read.
    h.DropHopByHopHeaders();
    EXPECT_EQ(FieldStr(h.otherLines), "X-Kept: 3\r\n");
}

// A bare CR or a NUL inside a line would end the line for some peers once
// the line is sent on: each becomes a blank, in lines kept as they came and
// in known values, whether the line arrives whole or in pieces.
TEST(HttpHeaderFields, BareCrAndNulInsideALineBecomeBlanks) {
    // The NUL needs the constructor with a length, because a plain "\0" literal would append
    // nothing.
    const std::string block = std::string("X-Trace: a\rSet-Cookie: b\r\n") + "Server: s\rX: y" +
                              std::string("\0", 1) + "z\r\n" + "Content-Type: text/\rhtml\r\n\r\n";
    // The first line is 26 bytes long with its CR LF. Cut 5 falls inside the name, 17 a little
    // after the bare CR at offset 10, and 26 right behind the LF, where the next byte decides
    // whether a fold follows; block.size() hands over everything at once.
    for (size_t split : {block.size(), size_t{5}, size_t{17}, size_t{26}}) {
        HttpHeaderFields h;
        h.Clear();
        const u8* pos = reinterpret_cast<const u8*>(block.data());
        const u8* cut = pos + split;
        const u8* end = pos + block.size();
        int rc = h.Read(pos, cut);
        // The second call goes on from where pos stopped. It is skipped when the first call
        // finished the block, since there is nothing left to resume.
        if (rc != HttpHeaderFields::kReadDone) rc = h.Read(pos, end);
        ASSERT_EQ(rc, HttpHeaderFields::kReadDone) << split;
        EXPECT_EQ(FieldStr(h.otherLines), "X-Trace: a Set-Cookie: b\r\nServer: s X: y z\r\n") << split;
        EXPECT_EQ(FieldStr(h.contentType), "text/ html") << split;
    }
}

TEST(HttpHeaderFields, ContentLengthFraming) {
    struct Case {
        const char* block;
        const char* error;  // "" when the block is fine
        u64 length;
    };
    // Repeating the same length is tolerated, two different ones are not. Chunked beside a length
    // is refused in either order, and is found in any case within a list.
    const Case cases[] = {
        {"Content-Length: 5\r\nContent-Length: 5\r\n\r\n", "", 5},
        {"Content-Length: 5\r\nContent-Length: 6\r\n\r\n", "Invalid Content-Length", 0},
        {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", "Content-Length with chunked Transfer-Encoding", 0},
        {"Transfer-Encoding: gzip, Chunked\r\nContent-Length: 5\r\n\r\n",
         "Content-Length with chunked Transfer-Encoding", 0},
        {"Transfer-Encoding: chunked\r\n\r\n", "", HttpHeaderFields::kAbsent},
    };
    for (const Case& c : cases) {
        HttpHeaderFields h;
        h.Clear();
        u16 status = 0;
        EXPECT_EQ(ErrorOf(h, c.block, &status), c.error) << c.block;
        if (*c.error == 0)
            EXPECT_EQ(h.contentLength, c.length) << c.block;
        else
            EXPECT_EQ(status, 400) << c.block;
    }
}

// A second Host or Transfer-Encoding line is refused with 400 instead of
// the last one winning; each block starts afresh.
TEST(HttpHeaderFields, DuplicateHostOrTransferEncodingAnswers400) {
    struct Case {
        const char* block;
        const char* error;
    };
    // Unlike Content-Length, an equal repeat is refused too. In the "Host:" row the first value is
    // empty, so the check cannot rest on the host field being non-empty; it has to know that a
    // line was seen.
    const Case cases[] = {
        {"Host: a.example\r\nHost: b.example\r\n\r\n", "Duplicate Host header"},
        {"Host: a.example\r\nhost:a.example\r\n\r\n", "Duplicate Host header"},
        {"Host:\r\nHost: b.example\r\n\r\n", "Duplicate Host header"},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", "Duplicate Transfer-Encoding header"},
        {"Host: a.example\r\nTransfer-Encoding: chunked\r\n\r\n", ""},
    };
    for (const Case& c : cases) {
        HttpHeaderFields h;
        h.Clear();
        u16 status = 0;
        EXPECT_EQ(ErrorOf(h, c.block, &status), c.error) << c.block;
        if (*c.error != 0) {
            EXPECT_EQ(status, 400) << c.block;
        }
    }
    // Two blocks on one record: the second may carry its own Host.
    HttpHeaderFields h;
    h.Clear();
    // Read stops behind the first empty line, so the b.example block is not looked at here. The
    // next call has no Clear before it: starting a new block must itself forget the earlier Host.
    EXPECT_EQ(ErrorOf(h, "Host: a.example\r\n\r\nHost: b.example\r\n\r\n"), "");
    EXPECT_EQ(ErrorOf(h, "Host: c.example\r\n\r\n"), "");
    EXPECT_EQ(FieldStr(h.host), "c.example");
}

TEST(HttpHeaderFields, ReaderGivesTheSameRecordAtEverySplit) {
    const std::string block =
        "Host: www.example.org\r\n"
        "content-length: 12\r\n"
        "Keep-Alive: 300\r\n"
        "Cookie: a=b; c=d\n"  // a bare LF ends a line as well
        "X-One: 1\r\n"
        " folded\r\n"
        "Proxy-Authorization: Basic dXNlcjpwdw==\r\n"
        "\r\n"
        "BODY";
    const size_t headerLen = block.size() - 4;
    HttpHeaderFields whole;
    whole.Clear();
    size_t consumed = 0;
    ASSERT_EQ(HttpHeaderFieldsReadAll(whole, block, &consumed), HttpHeaderFields::kReadDone);
    ASSERT_EQ(consumed, headerLen);
    FString expected;
    whole.Write(expected);

    // Split 0 hands over an empty range, which must just ask for more; the split at headerLen ends
    // right after the empty line and must finish in the first call.
    for (size_t split = 0; split <= headerLen; ++split) {
        HttpHeaderFields h;
        h.Clear();
        const u8* base = reinterpret_cast<const u8*>(block.data());
        const u8* pos = base;
        ASSERT_EQ(h.Read(pos, base + split), split == headerLen ? HttpHeaderFields::kReadDone : HttpHeaderFields::kReadMore)
            << "split " << split;
        if (split < headerLen) {
            // The reader takes in each byte it is given, even of an unfinished line, so the next
            // call passes only what follows.
            ASSERT_EQ(pos, base + split) << "split " << split;
            ASSERT_EQ(h.Read(pos, base + block.size()), HttpHeaderFields::kReadDone) << "split " << split;
        }
        EXPECT_EQ(pos, base + headerLen) << "split " << split;
        FString written;
        h.Write(written);
        EXPECT_EQ(FieldStr(written), FieldStr(expected)) << "split " << split;
        // Write leaves Proxy-Authorization out, so comparing the written text alone would miss a
        // value damaged by the split.
        EXPECT_EQ(FieldStr(h.proxyAuthorization), "Basic dXNlcjpwdw==") << "split " << split;
    }

    // One byte at a time.
    HttpHeaderFields h;
    h.Clear();
    const u8* base = reinterpret_cast<const u8*>(block.data());
    const u8* pos = base;
    int rc = HttpHeaderFields::kReadMore;
    // Progress depends on Read moving pos over the one byte offered. The kReadMore test ends the
    // loop at the empty line, before BODY is touched.
    while (rc == HttpHeaderFields::kReadMore && pos < base + block.size()) {
        const u8* stop = pos + 1;
        rc = h.Read(pos, stop);
    }
    ASSERT_EQ(rc, HttpHeaderFields::kReadDone);
    FString written;
    h.Write(written);
    EXPECT_EQ(FieldStr(written), FieldStr(expected));
}

// The cap is the block's size: a response may carry hundreds of short
// lines (Set-Cookie), but not more than 64 KiB.
TEST(HttpHeaderFields, SizeCapAnswers431WhateverTheLineCount) {
    std::string many;
    // Each line takes 18 to 20 bytes, so 500 of them stay under 10 KB: many lines, yet far below
    // the cap.
    for (int i = 0; i < 500; ++i) many += "Set-Cookie: c" + std::to_string(i) + "=v\r\n";
    many += "\r\n";
    std::string big = "X-Big: " + std::string(70000, 'a');  // no line end yet
    // Here no single line is long: at 107 bytes each, 613 lines make 65591 bytes and pass 64 KiB.
    // The text in big is the opposite case, one line without an end, whose waiting bytes have to
    // count as well.
    std::string bigByLines;
    while (bigByLines.size() <= HttpHeaderFields::kMaxHeaderBytes) bigByLines += "X-N: " + std::string(100, 'v') + "\r\n";
    bigByLines += "\r\n";

    HttpHeaderFields h;
    h.Clear();
    EXPECT_EQ(ErrorOf(h, many), "");
    FString cookie;
    EXPECT_TRUE(h.GetOtherHeader("Set-Cookie", cookie));
    for (const std::string& text : {big, bigByLines}) {
        h.Clear();
        u16 status = 0;
        EXPECT_EQ(ErrorOf(h, text, &status), "Header too large");
        EXPECT_EQ(status, 431);
    }
}

// Hop-by-hop headers stay with the connection they came on: TE, Trailer,
// Upgrade and what Connection or Proxy-Connection names go; the framing
// and Host never do.
TEST(HttpHeaderFields, HopByHopHeadersAreDropped) {
    HttpHeaderFields h;
    h.Clear();
    ASSERT_EQ(HttpHeaderFieldsReadAll(h,
                      "Host: a.example\r\n"
                      "Connection: close, X-Secret , Cookie,Content-Length,Host\r\n"
                      "Proxy-Connection: X-Other\r\n"
                      "TE: trailers\r\nTrailer: X-T\r\nUpgrade : websocket\r\n"
                      "X-Secret: 1\r\nX-Other: 2\r\nX-Kept: 3\r\nCookie: a=b\r\nContent-Length: 5\r\n\r\n"),
              HttpHeaderFields::kReadDone);
    // Cookie has a field of its own, so dropping has to empty such fields as well as take lines
    // out of otherLines. The blank after "X-Secret" in the list and the one before the colon of
    // "Upgrade :" must not save a header.
    h.DropHopByHopHeaders();
    EXPECT_EQ(FieldStr(h.otherLines), "X-Kept: 3\r\n");
    EXPECT_TRUE(h.cookie.IsEmpty());
    EXPECT_EQ(h.contentLength, 5u);
    EXPECT_FALSE(h.host.IsEmpty());
}

TEST(HttpHeaderFields, WriterSkipsDroppedAndInternalHeaders) {
    HttpHeaderFields h;
    h.Clear();
    ASSERT_EQ(HttpHeaderFieldsReadAll(h,
                      "Keep-Alive: 300\r\n"
                      "Host: a.example\r\n"
                      "Proxy-Authorization: Basic eDp5\r\n"
                      "X-VEZ-Forwarded-For: 10.0.0.1\r\n"
                      "X-AuthorizedUser: alice\r\n"
                      "Content-Length: 3\r\n"
                      "Accept: */*\r\n"
                      "\r\n"),
              HttpHeaderFields::kReadDone);
    // Parsed for the proxy's own use ...
    EXPECT_EQ(FieldStr(h.proxyAuthorization), "Basic eDp5");
    EXPECT_EQ(FieldStr(h.frontEndForwardedFor), "10.0.0.1");
    EXPECT_EQ(FieldStr(h.authorizedUser), "alice");
    // ... but never written on.
    FString out;
    h.Write(out);
    // Keep-Alive is missing because parsing discards it, the three others because the writer
    // passes over them; a filled field is thus no sign that its header will be sent.
    EXPECT_EQ(FieldStr(out), "Host: a.example\r\nContent-Length: 3\r\nAccept: */*\r\n");
}

TEST(HttpHeaderFields, ClearKeepsOnlyTheSignatureId) {
    HttpHeaderFields h;
    h.Clear();
    HttpHeaderFieldsParse(h, "Host: x");
    HttpHeaderFieldsParse(h, "Content-Length: 1");
    HttpHeaderFieldsParse(h, "X-A: b");
    h.flags = 1;
    h.signatureId = 77;
    h.signatureName.AssignCStr("EICAR");
    h.errorText.AssignCStr("550");
    h.Clear();
    FString out;
    h.Write(out);
    EXPECT_EQ(out.Length(), 0u);
    EXPECT_EQ(h.contentLength, HttpHeaderFields::kAbsent);
    EXPECT_EQ(h.flags, 0u);
    EXPECT_EQ(h.signatureId, 77u);
    EXPECT_EQ(h.signatureName.Length() + h.errorText.Length(), 0u);
}

TEST(HttpHeaderFields, GetOtherHeader) {
    HttpHeaderFields h;
    h.Clear();
    // Accept-Language stands before Accept, so a search for "accept" has to pass over a longer
    // name that begins the same.
    HttpHeaderFieldsParse(h, "X-Accel: no");
    HttpHeaderFieldsParse(h, "Accept-Language:  \t de, en");
    HttpHeaderFieldsParse(h, "Accept: text/html");
    FString v;
    ASSERT_TRUE(h.GetOtherHeader("accept", v));
    EXPECT_EQ(FieldStr(v), "text/html");
    ASSERT_TRUE(h.GetOtherHeader("ACCEPT-LANGUAGE", v));
    EXPECT_EQ(FieldStr(v), "de, en");
    // A miss returns false and leaves the output as it was, so a caller can preset a default.
    v.AssignCStr("unchanged");
    EXPECT_FALSE(h.GetOtherHeader("X-Acc", v));  // a prefix of a name is no match
    EXPECT_EQ(FieldStr(v), "unchanged");
}

}  // namespace
