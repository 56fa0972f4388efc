// The HTTP method, protocol and header tables, the header-name keyword tree
// and the HTML escapers, built before main.

#include "net/httpproto/HttpTables.h"

#include "net/httpproto/HtmlEscapers.h"

// These objects are filled by the TableBuilder constructor further down. C++ sets no order between
// the static constructors of different source files, so a static object elsewhere must not use
// them in its own constructor.
FString_G g_httpMethodTable[kHttpMethodCount];
FString_G g_httpProtocolTable[kHttpProtocolCount];
HttpHeaderRow g_httpHeaderTable[kHttpHeaderRowCount];
CKeywordTree g_httpHeaderNames;
FStringReplacer g_htmlTextEscaper;
FStringReplacer g_htmlPageTextEscaper;
FStringReplacer g_htmlAttributeEscaper;

namespace {

// Written in upper case because LookupHttpMethod raises its argument before comparing; a
// lower-case entry would never match. The protocol names below are in lower case for the same
// reason.
const char* const kMethods[kHttpMethodCount] = {
    "GET", "HEAD", "POST", "CONNECT", "PUT", "DELETE", "SEARCH", "PROPFIND", "OPTIONS", "CHECKURL", "UNKNOWN",
};

const char* const kProtocols[kHttpProtocolCount] = {
    "http", "ftp", "tcptunnel", "pop3", "imap4", "nntp", "smtp", "unknown",
};

// Plain constants that need no constructor to run; TableBuilder copies them into the table whose
// names are string objects.
struct RowText {
    const char* name;
    u32 kind;
    u32 field;
    u32 flags;
};

// The row order is also the order in which HttpHeaderFields::Write emits the known headers. It is
// independent of the field numbers, so rows can move without touching the text fields, while a new
// text row needs a field with an entry in the field table of HttpHeaderFields.
const RowText kHeaderRows[kHttpHeaderRowCount] = {
    {"Date", kHeaderText, kFieldDate, 0},
    {"Host", kHeaderText, kFieldHost, 0},
    {"Location", kHeaderText, kFieldLocation, 0},
    {"Content-Disposition", kHeaderText, kFieldContentDisposition, 0},
    {"Proxy-Connection", kHeaderText, kFieldProxyConnection, 0},
    {"Connection", kHeaderText, kFieldConnection, 0},
    {"Transfer-Encoding", kHeaderText, kFieldTransferEncoding, 0},
    {"Content-Type", kHeaderText, kFieldContentType, 0},
    {"Content-Length", kHeaderNumber64, kFieldContentLength, 0},
    {"X-VEZ-Forwarded-For", kHeaderText, kFieldFrontEndForwardedFor, kHeaderNotForwarded},
    {"X-VEZ-Protocol", kHeaderText, kFieldFrontEndProtocol, 0},
    {"X-Forwarded-For", kHeaderText, kFieldForwardedFor, 0},
    {"X-AuthorizedUser", kHeaderText, kFieldAuthorizedUser, kHeaderNotForwarded},
    {"Proxy-Authorization", kHeaderText, kFieldProxyAuthorization, kHeaderNotForwarded},
    {"User-Agent", kHeaderText, kFieldUserAgent, 0},
    {"Authorization", kHeaderText, kFieldAuthorization, 0},
    {"Range", kHeaderText, kFieldRange, 0},
    {"Content-Range", kHeaderText, kFieldContentRange, 0},
    {"Cookie", kHeaderText, kFieldCookie, 0},
    {"If-Range", kHeaderDropped, kFieldNone, 0},
    {"Keep-Alive", kHeaderDropped, kFieldNone, 0},
};

struct TableBuilder {
    TableBuilder() {
        for (u32 i = 0; i < kHttpMethodCount; ++i) g_httpMethodTable[i].AssignCStr(kMethods[i]);
        for (u32 i = 0; i < kHttpProtocolCount; ++i) g_httpProtocolTable[i].AssignCStr(kProtocols[i]);
        // Keeps the order of the header table, so that the number the tree returns for a name is
        // also its row. The array ends with the constructor, but the strings it points to are
        // literals that last for the whole run.
        const char* names[kHttpHeaderRowCount];
        for (u32 i = 0; i < kHttpHeaderRowCount; ++i) {
            HttpHeaderRow& row = g_httpHeaderTable[i];
            row.name.AssignCStr(kHeaderRows[i].name);
            row.kind = kHeaderRows[i].kind;
            row.field = kHeaderRows[i].field;
            row.flags = kHeaderRows[i].flags;
            names[i] = kHeaderRows[i].name;
        }
        // Inserts every name and looks each one up again twice; a tree that
        // does not give a name back stops the process (no request could be
        // parsed with it).
        g_httpHeaderNames.LoadKeywords(names, kHttpHeaderRowCount);
        InitHtmlTextEscaper(g_htmlTextEscaper);
        InitHtmlPageTextEscaper(g_htmlPageTextEscaper);
        InitHtmlAttributeEscaper(g_htmlAttributeEscaper);
    }
};

// Defined after the tables in this file, so it runs after their
// constructors.
TableBuilder g_tableBuilder;

}  // namespace

// Changes the caller's text: "get" is "GET" afterwards, whether or not it was found.
u32 LookupHttpMethod(FString& method) {
    method.MakeUpper();
    return method.IndexInTable(g_httpMethodTable, kHttpMethodUnknown);
}

u32 LookupHttpProtocol(FString& scheme) {
    scheme.MakeLower();
    return scheme.IndexInTable(g_httpProtocolTable, kProtoUnknown);
}

// Needs a zero-terminated text. For "Host: a" nameLen becomes 4, the distance the cursor moved.
// The match says nothing about the byte after it, so callers must check that the name really ends
// there.
int LookupHttpHeaderName(const char* line, u32* nameLen) {
    const char* cursor = line;
    int row = g_httpHeaderNames.Lookup(cursor, true);
    *nameLen = row < 0 ? 0 : static_cast<u32>(cursor - line);
    return row;
}
