#pragma once
// The protocol detection of a redirected connection (HttpConnectionSetup.cpp).

#include "core/winport/WinTypes.h"
#include "net/httpproto/HttpHeaderFields.h"
#include "net/socket/FReadBuffer.h"

// The most bytes of a request's head the listener collects before a session
// takes it: the request line (one line of the reader), the header fields'
// cap and one more line. Given this many without the header's end, the
// session refuses the header (431) or a line too long for its reader
// without waiting for more.
constexpr u32 kRequestHeadLimit = FReadBuffer::kCapacity + HttpHeaderFields::kMaxHeaderBytes + FReadBuffer::kCapacity;

// True for a request line: longer than 11 characters and ending in an
// HTTP/1.x version ("http/1." and one character, any case).
bool IsHttpRequestLine(const char* line, u32 length);

// Looks at the client's first line without consuming it and tells whether
// it is an HTTP request line. Reads until a line end, a byte that no request
// line holds (control characters but tab and CR: the first bytes of a
// binary protocol), or a full buffer (not HTTP). Throws FX_NetworkError
// (close, time-out).
bool FirstLineIsHttp(FReadBuffer& reader);

// The listener's test of the first bytes of an HTTP connection: true when
// a session can serve them without waiting for more. A request line waits
// for the empty line that ends its header; anything else goes on as soon
// as it is seen to be no request line (a byte no request line holds, or a
// first line that is none: a front end's "$ISAINFO" line, TLS).
bool HttpRequestHeaderReady(const u8* bytes, u32 count);
