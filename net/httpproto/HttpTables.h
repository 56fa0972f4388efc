#pragma once
// The HTTP vocabulary of the service: the request methods the proxy knows,
// the protocols a request can be for, the header lines that the message
// parser stores into fields of its header record, the case-insensitive
// keyword tree over the header names and the two HTML escapers.
//
// Everything here is built once by a static initializer before main and is
// only read afterwards, by every session, without a lock.

#include "core/strings/CKeywordTree.h"
#include "core/strings/FString.h"
#include "core/strings/FStringReplacer.h"
#include "core/winport/WinTypes.h"

// Method numbers: the row of the method table.
enum HttpMethod : u32 {
    kHttpGet = 0,
    kHttpHead = 1,
    kHttpPost = 2,
    kHttpConnect = 3,
    kHttpPut = 4,
    kHttpDelete = 5,
    kHttpSearch = 6,
    kHttpPropfind = 7,
    kHttpOptions = 8,
    kHttpCheckUrl = 9,
    kHttpMethodUnknown = 10,  // "UNKNOWN": never matched by a lookup
};
inline constexpr u32 kHttpMethodCount = 11;

// Protocol numbers: the row of the protocol table.
enum HttpProtocol : u32 {
    kProtoHttp = 0,
    kProtoFtp = 1,
    kProtoTcpTunnel = 2,
    kProtoPop3 = 3,
    kProtoImap4 = 4,
    kProtoNntp = 5,
    kProtoSmtp = 6,
    kProtoUnknown = 7,  // "unknown": never matched by a lookup
};
inline constexpr u32 kHttpProtocolCount = 8;

// What the parser does with the value of a known header line.
enum HttpHeaderKind : u32 {
    kHeaderText = 0,      // stored into a text field, trailing blanks and tabs cut
    kHeaderNumber32 = 1,  // decimal number into a 32-bit field (no row uses it)
    kHeaderNumber64 = 2,  // decimal number into a 64-bit field
    kHeaderDropped = 3,   // recognised, neither stored nor passed on
};

// The value fields of the header record, in the record's order.
enum HttpHeaderField : u32 {
    kFieldDate = 0,
    kFieldHost,
    kFieldLocation,
    kFieldContentDisposition,
    kFieldFrontEndForwardedFor,
    kFieldFrontEndProtocol,
    kFieldForwardedFor,
    kFieldAuthorizedUser,
    kFieldProxyAuthorization,
    kFieldUserAgent,
    kFieldRange,
    kFieldAuthorization,
    kFieldProxyConnection,
    kFieldConnection,
    kFieldContentType,
    kFieldContentLength,  // the one 64-bit field
    kFieldContentRange,
    kFieldTransferEncoding,
    kFieldCookie,
    kFieldNone = 0xFFFFFFFFu,  // rows of kind kHeaderDropped
};
inline constexpr u32 kHttpTextFieldCount = 18;  // every field but Content-Length

// Row flag: the value is read (client credentials for the proxy itself, the
// front end's internal forwarding headers) but no header writer ever passes
// it on towards a server.
inline constexpr u32 kHeaderNotForwarded = 1;

struct HttpHeaderRow {
    FString_G name;
    u32 kind;   // HttpHeaderKind
    u32 field;  // HttpHeaderField
    u32 flags;  // kHeaderNotForwarded
};
inline constexpr u32 kHttpHeaderRowCount = 21;

// The tables, in row order.
extern FString_G g_httpMethodTable[kHttpMethodCount];
extern FString_G g_httpProtocolTable[kHttpProtocolCount];
extern HttpHeaderRow g_httpHeaderTable[kHttpHeaderRowCount];
// Header name (any case) -> row number.
extern CKeywordTree g_httpHeaderNames;
// Replacement tables for texts and attribute values put into HTML pages
// (HtmlEscapers.h); the page text escaper serves the variables of response
// pages.
extern FStringReplacer g_htmlPageTextEscaper;
extern FStringReplacer g_htmlTextEscaper;
extern FStringReplacer g_htmlAttributeEscaper;

// Upper-cases method in place and returns its row among the first ten rows,
// or kHttpMethodUnknown.
u32 LookupHttpMethod(FString& method);
// Lower-cases scheme in place and returns its row among the first seven
// rows, or kProtoUnknown.
u32 LookupHttpProtocol(FString& scheme);
// Looks the beginning of a zero-terminated header line up in the keyword
// tree. Returns the row of the header name the line begins with (any case)
// and its length in *nameLen, or -1. The caller still checks the byte after
// the name: a name counts only when a blank, a tab or ":" follows.
int LookupHttpHeaderName(const char* line, u32* nameLen);
