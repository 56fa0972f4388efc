// The content-coding headers of a proxied exchange.

#include "net/httpproto/ContentCodingHeaders.h"

#include <cstring>

#include "codecs/compress/ContentDecoder.h"

namespace {

bool IsBlank(u8 c) { return c == ' ' || c == '\t'; }

// Joins the values of every "name:" line of the CRLF-separated lines.
void CollectLines(const FString& lines, const char* name, FString& out) {
    out.Empty();
    const u32 nameLength = static_cast<u32>(strlen(name));
    const u8* data = lines.Data();
    const u32 length = lines.Length();
    for (u32 line = 0; line < length;) {
        const u32 next = lines.Find(line, "\r\n", 2);
        const u32 lineEnd = next == FString::kNotFound ? length : next;
        // Blanks before the colon are taken as the header parser takes them
        // for its own fields, and as some clients do: "Content-Encoding :"
        // is the same header.
        u32 colon = line + nameLength;
        while (colon < lineEnd && IsBlank(data[colon])) ++colon;
        if (lineEnd - line > nameLength && lines.CompareNoCaseAt(name, nameLength, line) == 0 && colon < lineEnd &&
            data[colon] == ':') {
            u32 v = colon + 1;
            while (v < lineEnd && IsBlank(data[v])) ++v;
            u32 e = lineEnd;
            while (e > v && IsBlank(data[e - 1])) --e;
            if (e > v) {
                if (out.Length() != 0) out.Append(", ", 2);
                out.Append(data + v, e - v);
            }
        }
        if (next == FString::kNotFound) break;
        line = next + 2;
    }
}

} // namespace

void CollectContentEncoding(const HttpHeaderFields& fields, FString& out) {
    CollectLines(fields.otherLines, "Content-Encoding", out);
}

void LimitAcceptEncoding(HttpHeaderFields& request) {
    static const char kName[] = "Accept-Encoding";
    FString_G list;
    CollectLines(request.otherLines, kName, list);
    // A line with no value still counts as present: "identity only".
    FString_G probe;
    if (list.Length() == 0 && !request.GetOtherHeader(kName, probe)) return;
    FString_G kept;
    const u8* p = list.Data();
    const u8* end = p + list.Length();
    while (p < end) {
        const u8* element = p;
        while (p < end && *p != ',') ++p;
        const u8* elementEnd = p;
        if (p < end) ++p;
        while (element < elementEnd && IsBlank(*element)) ++element;
        while (elementEnd > element && IsBlank(elementEnd[-1])) --elementEnd;
        const u8* nameEnd = element;
        while (nameEnd < elementEnd && *nameEnd != ';' && !IsBlank(*nameEnd)) ++nameEnd;
        const u32 nameLength = static_cast<u32>(nameEnd - element);
        if (nameLength == 0 || !ContentDecoder::IsKnownCoding(reinterpret_cast<const char*>(element), nameLength))
            continue;
        if (kept.Length() != 0) kept.Append(", ", 2);
        kept.Append(element, static_cast<u32>(elementEnd - element));
    }
    if (kept.Length() == 0) kept.AppendCString("identity");
    request.RemoveOtherHeader(kName, sizeof kName - 1);
    request.otherLines.AppendFormat("%s: %s\r\n", kName, kept.CStr());
}
