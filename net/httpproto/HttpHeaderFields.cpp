// Reading and writing the known header values of an HTTP message.

#include "net/httpproto/HttpHeaderFields.h"

#include <strings.h>

#include <cstring>
#include <initializer_list>

#include "net/httpproto/HTTPexception.h"

namespace {

// Text fields by header-table field number (Content-Length has none).
FString HttpHeaderFields::* const kTextFields[] = {
    &HttpHeaderFields::date,
    &HttpHeaderFields::host,
    &HttpHeaderFields::location,
    &HttpHeaderFields::contentDisposition,
    &HttpHeaderFields::frontEndForwardedFor,
    &HttpHeaderFields::frontEndProtocol,
    &HttpHeaderFields::forwardedFor,
    &HttpHeaderFields::authorizedUser,
    &HttpHeaderFields::proxyAuthorization,
    &HttpHeaderFields::userAgent,
    &HttpHeaderFields::range,
    &HttpHeaderFields::authorization,
    &HttpHeaderFields::proxyConnection,
    &HttpHeaderFields::connection,
    &HttpHeaderFields::contentType,
    nullptr,  // kFieldContentLength
    &HttpHeaderFields::contentRange,
    &HttpHeaderFields::transferEncoding,
    &HttpHeaderFields::cookie,
};
// Checks the number of entries, not their order: a new field must also stand at the index that
// equals its field number, or TextField returns another header's text.
static_assert(sizeof kTextFields / sizeof kTextFields[0] == kFieldCookie + 1);

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A plain decimal number below 2^63; false for anything else (a sign, a
// blank inside, no digit, overflow). Lengths past 2^63 would turn negative
// in the signed byte counts of the transfer code.
bool ParseContentLength(const char* p, const char* end, u64* out) {
    // An empty text would otherwise pass through the loop untouched and count as the length 0.
    if (p == end) return false;
    u64 value = 0;
    for (; p < end; ++p) {
        if (*p < '0' || *p > '9') return false;
        u32 digit = static_cast<u32>(*p - '0');
        // Tested before multiplying, so value never overflows. With value at 922337203685477580 a
        // digit 7 still passes and gives 2^63 - 1, while a digit 8 lowers the limit to
        // 922337203685477579 and is refused.
        if (value > (0x7FFFFFFFFFFFFFFFull - digit) / 10) return false;
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

}  // namespace

// Turns a field number into a member of this object through the pointer-to-member table. Callers
// must expect null, since Content-Length is kept as a number and dropped headers have no field.
const FString* HttpHeaderFields::TextField(u32 field) const {
    if (field > kFieldCookie || kTextFields[field] == nullptr) return nullptr;
    return &(this->*kTextFields[field]);
}

FString* HttpHeaderFields::TextField(u32 field) {
    return const_cast<FString*>(static_cast<const HttpHeaderFields*>(this)->TextField(field));
}

void HttpHeaderFields::Clear() {
    for (u32 f = 0; f <= kFieldCookie; ++f) {
        if (FString* text = TextField(f)) text->Empty();
    }
    // 0 is a real length, so absence needs its own value; kAbsent lies above the 2^63 limit and
    // cannot come from a parsed header.
    contentLength = kAbsent;
    flags = 0;
    commandText.Empty();
    errorText.Empty();
    signatureName.Empty();
    otherLines.Empty();
    m_previous = kPreviousNone;
    m_seen = 0;
    m_bytes = 0;
    m_partial.Empty();
}

// Leaves m_previous as it is, so several folded lines in a row all join the same header.
void HttpHeaderFields::JoinFoldedLine(const char* begin, const char* end) {
    while (begin < end && IsBlank(*begin)) ++begin;
    while (end > begin && IsBlank(end[-1])) --end;
    const u32 length = static_cast<u32>(end - begin);
    switch (m_previous) {
        case kPreviousNone:
            throw HTTPexception("Malformed Header-line");
        case kPreviousDropped:
            return;
        case kPreviousOther:
            if (length == 0) return;
            // The last line in otherLines ends with CR LF, which has to come off before the text
            // is joined and go back on after it: "X-A: one" followed by the fold "  two" becomes
            // "X-A: one two".
            otherLines.CutRight(2);
            otherLines.AppendChar(' ');
            otherLines.Append(begin, length);
            otherLines.Append("\r\n", 2);
            return;
        case kPreviousField:
            break;
    }
    // Comes before the Content-Length test, so a fold of nothing but blanks after a length does no
    // harm to it.
    if (length == 0) return;
    FString* text = TextField(m_previousField);
    // A length that goes on on the next line is no plain number.
    if (text == nullptr) throw HTTPexception("Invalid Content-Length");
    // The value may begin on the folded line, the header's own line being empty after the colon;
    // then no blank is put in front.
    if (!text->IsEmpty()) text->AppendChar(' ');
    text->Append(begin, length);
}

void HttpHeaderFields::ParseLine(const char* begin, const char* end) {
    if (begin < end && IsBlank(*begin)) {
        JoinFoldedLine(begin, end);
        return;
    }
    // Holds for a line that turns out to be unknown; the branches for dropped and known headers
    // overwrite it, so that a fold after this line goes to the right place.
    m_previous = kPreviousOther;

    // The tree reads a zero-terminated key; no header name is longer than
    // 19 bytes, so a short copy holds the name and the byte after it.
    char key[32];
    u32 keyLen = static_cast<u32>(end - begin) < sizeof key - 1 ? static_cast<u32>(end - begin) : sizeof key - 1;
    std::memcpy(key, begin, keyLen);
    key[keyLen] = 0;
    u32 nameLen = 0;
    int row = LookupHttpHeaderName(key, &nameLen);
    // The name has to end where the match ends: in "Hostname: a" the byte after "Host" is "n", so
    // the line counts as unknown and is kept whole.
    if (row >= 0 && !IsBlank(key[nameLen]) && key[nameLen] != ':') row = -1;
    if (row < 0) {
        otherLines.Append(begin, static_cast<u32>(end - begin));
        otherLines.Append("\r\n", 2);
        return;
    }
    const HttpHeaderRow& info = g_httpHeaderTable[row];
    if (info.kind == kHeaderDropped) {
        m_previous = kPreviousDropped;
        return;
    }

    m_previous = kPreviousField;
    m_previousField = info.field;
    // Back to the full line, since key may hold only its first 31 bytes.
    const char* p = begin + nameLen;
    while (p < end && IsBlank(*p)) ++p;
    if (p == end || *p != ':') throw HTTPexception("Malformed Header-line");
    ++p;
    // A second Host or Transfer-Encoding line lets two parties pick
    // different ones (RFC 9112 3.2, 6.1): refused rather than the last kept.
    if (info.field == kFieldHost || info.field == kFieldTransferEncoding) {
        const u32 bit = info.field == kFieldHost ? kSeenHost : kSeenTransferEncoding;
        if (m_seen & bit)
            throw HTTPexception(info.field == kFieldHost ? "Duplicate Host header" : "Duplicate Transfer-Encoding header");
        // Marked before the value is looked at, so an empty "Host:" line also counts as the first
        // one.
        m_seen |= bit;
    }
    while (p < end && IsBlank(*p)) ++p;
    const char* valueEnd = end;
    while (valueEnd > p && IsBlank(valueEnd[-1])) --valueEnd;
    // An empty value changes nothing: the field keeps what an earlier line stored. m_previousField
    // is already set, so a folded line can still bring the value.
    if (p == valueEnd) return;

    if (info.kind == kHeaderNumber64) {
        u64 value;
        if (!ParseContentLength(p, valueEnd, &value)) throw HTTPexception("Invalid Content-Length");
        // Two different lengths let a server and the proxy disagree on where
        // the message ends.
        if (contentLength != kAbsent && contentLength != value) throw HTTPexception("Invalid Content-Length");
        contentLength = value;
        return;
    }
    FString* text = TextField(info.field);
    if (text == nullptr) return;
    // Connection lines are one list, every line's tokens counting.
    if ((info.field == kFieldConnection || info.field == kFieldProxyConnection) && !text->IsEmpty()) {
        // "Connection: close" followed by "Connection: TE" is stored as "close, TE", which
        // ListHasToken and DropHopByHopHeaders then split again.
        text->Append(", ", 2);
        text->Append(p, static_cast<u32>(valueEnd - p));
        return;
    }
    // For the remaining text headers a later line with a value replaces the earlier one.
    text->Assign(p, static_cast<u32>(valueEnd - p));
}

bool HttpHeaderFields::ListHasToken(const FString& list, const char* token) {
    const u32 tokenLength = static_cast<u32>(std::strlen(token));
    const char* p = reinterpret_cast<const char*>(list.Data());
    const char* end = p + list.Length();
    while (p < end) {
        while (p < end && (IsBlank(*p) || *p == ',')) ++p;
        const char* start = p;
        while (p < end && !IsBlank(*p) && *p != ',') ++p;
        // Lengths are compared first so that only whole tokens match: "close" is found in
        // "keep-alive, Close" but not in "closed".
        if (static_cast<u32>(p - start) == tokenLength && strncasecmp(start, token, tokenLength) == 0) return true;
    }
    return false;
}

int HttpHeaderFields::Read(const u8*& pos, const u8* end) {
    while (pos < end) {
        const u8* lf = static_cast<const u8*>(std::memchr(pos, '\n', static_cast<size_t>(end - pos)));
        const u8* stop = lf ? lf + 1 : end;
        // Counts line ends too, and is tested before anything is stored, so m_partial cannot grow
        // past the limit either. A block of exactly 65536 bytes passes, one byte more throws.
        u64 total = u64{m_bytes} + static_cast<u64>(stop - pos);
        if (total > kMaxHeaderBytes) throw HTTPexception("Header too large", 431);
        m_bytes = static_cast<u32>(total);
        // The line goes on in the next call: its bytes move to m_partial because the caller's
        // buffer need not outlast this call.
        if (!lf) {
            m_partial.Append(pos, static_cast<u32>(end - pos));
            pos = end;
            return kReadMore;
        }
        const char* begin;
        const char* lineEnd;
        // A line that lies whole in the caller's buffer is parsed in place; one that began in an
        // earlier call is completed in m_partial first.
        if (m_partial.IsEmpty()) {
            begin = reinterpret_cast<const char*>(pos);
            lineEnd = reinterpret_cast<const char*>(lf);
        } else {
            m_partial.Append(pos, static_cast<u32>(lf - pos));
            begin = reinterpret_cast<const char*>(m_partial.Data());
            lineEnd = begin + m_partial.Length();
        }
        // Moved on before parsing, so pos already stands after the line when ParseLine or
        // FinishBlock throws.
        pos = stop;
        // Done after the pieces are joined, so a CR that ended one call and an LF that starts the
        // next still make one line end.
        if (lineEnd > begin && lineEnd[-1] == '\r') --lineEnd;
        if (lineEnd == begin) {
            m_partial.Empty();
            FinishBlock();
            return kReadDone;
        }
        const u32 length = static_cast<u32>(lineEnd - begin);
        if (std::memchr(begin, '\r', length) != nullptr || std::memchr(begin, 0, length) != nullptr) {
            // A bare CR or a NUL inside a line ends it for some peers: each
            // becomes a blank (RFC 9112 2.2), so that a line kept and sent on
            // cannot turn into two.
            if (m_partial.IsEmpty()) m_partial.Append(begin, length);
            else m_partial.CutRight(m_partial.Length() - length);
            // The caller's bytes are const, so the change is made in m_partial. It was first
            // brought to the length of the line without its end, or the CR before the LF would
            // turn into a trailing blank.
            m_partial.ReplaceChar('\r', ' ');
            m_partial.ReplaceChar(0, ' ');
            // Taken again, because the line may only just have been copied into m_partial. A line
            // that began with a bare CR now begins with a blank and is parsed as a fold.
            begin = reinterpret_cast<const char*>(m_partial.Data());
            lineEnd = begin + length;
        }
        ParseLine(begin, lineEnd);
        // Must wait until ParseLine is done, as begin may point into m_partial.
        if (!m_partial.IsEmpty()) m_partial.CutRight(m_partial.Length());
    }
    return kReadMore;
}

void HttpHeaderFields::FinishBlock() {
    // The reader's state is reset before the framing test, so it is also reset when that test
    // throws. The header values stay for the caller.
    m_previous = kPreviousNone;
    m_seen = 0;
    m_bytes = 0;
    // Both framings at once is the classic request-smuggling shape.
    if (contentLength != kAbsent && transferEncoding.FindNoCase(0, "chunked", 7) != FString::kNotFound)
        throw HTTPexception("Content-Length with chunked Transfer-Encoding");
}

// Does not write the empty line that ends a header block; that is left to the caller.
void HttpHeaderFields::Write(FString& out) const {
    for (u32 i = 0; i < kHttpHeaderRowCount; ++i) {
        const HttpHeaderRow& row = g_httpHeaderTable[i];
        if (row.kind == kHeaderDropped || (row.flags & kHeaderNotForwarded)) continue;
        if (row.kind == kHeaderNumber64) {
            // Only absence skips the row; a length of 0 is written as "Content-Length: 0".
            if (contentLength == kAbsent) continue;
            out.Append(row.name.Data(), row.name.Length());
            out.AppendFormat(": %llu\r\n", static_cast<unsigned long long>(contentLength));
            continue;
        }
        const FString* value = TextField(row.field);
        if (!value || value->IsEmpty()) continue;
        out.Append(row.name.Data(), row.name.Length());
        out.Append(": ", 2);
        out.Append(value->Data(), value->Length());
        out.Append("\r\n", 2);
    }
    out.Append(otherLines.Data(), otherLines.Length());
}

bool HttpHeaderFields::GetOtherHeader(const char* name, FString& out) const {
    u32 nameLen = static_cast<u32>(std::strlen(name));
    u32 len = otherLines.Length();
    const u8* data = otherLines.Data();
    for (u32 line = 0; line < len;) {
        u32 next = otherLines.Find(line, "\r\n", 2);
        u32 lineEnd = next == FString::kNotFound ? len : next;
        // The length test makes sure that the colon is looked for inside this line and not in the
        // next one. The first matching line wins, and an empty value still returns true.
        if (lineEnd - line > nameLen && otherLines.CompareNoCaseAt(name, nameLen, line) == 0 &&
            data[line + nameLen] == ':') {
            u32 v = line + nameLen + 1;
            while (v < lineEnd && IsBlank(static_cast<char>(data[v]))) ++v;
            out.Assign(data + v, lineEnd - v);
            return true;
        }
        if (next == FString::kNotFound) break;
        line = next + 2;
    }
    return false;
}

void HttpHeaderFields::RemoveOtherHeader(const char* name, u32 nameLen) {
    for (u32 line = 0; line < otherLines.Length();) {
        const u32 next = otherLines.Find(line, "\r\n", 2);
        const u32 lineEnd = next == FString::kNotFound ? otherLines.Length() : next + 2;
        // Blanks between name and colon are accepted, so "TE : x" is removed like "TE: x".
        u32 colon = line + nameLen;
        while (colon < lineEnd && IsBlank(static_cast<char>(otherLines.Data()[colon]))) ++colon;
        if (lineEnd - line > nameLen && otherLines.CompareNoCaseAt(name, nameLen, line) == 0 && colon < lineEnd &&
            otherLines.Data()[colon] == ':') {
            // The tail is copied out first because the cut discards it. Removing TE from "A: 1",
            // "TE: x", "B: 2" (each with CR LF) cuts at 6, then puts back the bytes from 13 on.
            FString rest;
            rest.Assign(otherLines.Data() + lineEnd, otherLines.Length() - lineEnd);
            otherLines.CutRight(otherLines.Length() - line);
            otherLines.Append(rest.Data(), rest.Length());
            // The next line has moved to this offset, so line must not advance; otherwise one of
            // two matching neighbours would stay.
            continue;
        }
        line = lineEnd;
    }
}

void HttpHeaderFields::DropHopByHopHeaders() {
    static const char* const kHopByHop[] = {"TE", "Trailer", "Upgrade", "Keep-Alive"};
    for (const char* name : kHopByHop) RemoveOtherHeader(name, static_cast<u32>(std::strlen(name)));
    for (const FString* list : {&connection, &proxyConnection}) {
        const char* p = reinterpret_cast<const char*>(list->Data());
        const char* end = p + list->Length();
        while (p < end) {
            while (p < end && (IsBlank(*p) || *p == ',')) ++p;
            const char* token = p;
            while (p < end && !IsBlank(*p) && *p != ',') ++p;
            const u32 length = static_cast<u32>(p - token);
            // An empty token comes from trailing separators. With at most 63 bytes, the name, the
            // colon and the zero fit into key.
            if (length == 0 || length >= 64) continue;
            char key[66];
            std::memcpy(key, token, length);
            key[length] = ':';
            key[length + 1] = 0;
            u32 nameLen = 0;
            const int row = LookupHttpHeaderName(key, &nameLen);
            // A match shorter than the token is another header's name at its start, as "Host" is
            // in "Hostname"; such a token can only name a line in otherLines.
            if (row < 0 || nameLen != length) {
                RemoveOtherHeader(key, length);
                continue;
            }
            // The framing and the target of the message are never the
            // client's to drop: a request without them would be read
            // differently by the server.
            const u32 field = g_httpHeaderTable[row].field;
            // The two list headers are left alone for one more reason: p walks through their text,
            // and emptying it here would change the list in mid-loop.
            if (field == kFieldContentLength || field == kFieldTransferEncoding || field == kFieldHost ||
                field == kFieldConnection || field == kFieldProxyConnection)
                continue;
            // An empty text counts as absent, so Write leaves the header out. Dropped headers have
            // no text field and give null.
            if (FString* text = TextField(field)) text->Empty();
        }
    }
}
