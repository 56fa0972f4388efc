// HTTP version, query parameters and the user/host splitters.

#include "net/httpproto/HttpText.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "core/text/Ipv4Text.h"
#include "net/httpproto/HTTPexception.h"

namespace {

bool IsDigit(u8 c) { return c >= '0' && c <= '9'; }

// Reads decimal digits from text[pos] on; false when there are none. Values
// past 65535 saturate there (no version or port is that large).
bool ReadSmallNumber(const FString& text, u32& pos, u32& value) {
    u32 start = pos;
    value = 0;
    while (pos < text.Length() && IsDigit(text.Data()[pos])) {
        if (value <= 65535) value = value * 10 + (text.Data()[pos] - '0');
        ++pos;
    }
    return pos > start;
}

// The port after ":" at colon when a digit follows; 0 when it is larger
// than 65535. *end (when given) receives the position after the digits.
u16 PortAfter(const FString& text, u32 colon, u32* end = nullptr) {
    u32 pos = colon + 1;
    u32 value = 0;
    ReadSmallNumber(text, pos, value);
    if (end != nullptr) *end = pos;
    return value > 65535 ? 0 : static_cast<u16>(value);
}

// Position of the first ":" followed by a digit, from pos; kNotFound when
// there is none.
u32 FindPortColon(const FString& text, u32 pos) {
    for (u32 c = text.FindChar(pos, ':'); c != FString::kNotFound; c = text.FindChar(c + 1, ':')) {
        if (c + 1 < text.Length() && IsDigit(text.Data()[c + 1])) return c;
    }
    return FString::kNotFound;
}

}  // namespace

u32 ParseHttpVersion(const FString& text) {
    if (text.CompareAt("http/", 5, 0) != 0) throw HTTPexception("Not a HTTP-Version-String");
    u32 pos = 5;
    u32 major = 0;
    u32 minor = 0;
    ReadSmallNumber(text, pos, major);
    if (pos < text.Length() && text.Data()[pos] == '.') {
        ++pos;
        ReadSmallNumber(text, pos, minor);
    }
    if (pos != text.Length()) throw HTTPexception("To many characters in HTTP-Version-String");
    u32 version = major * 256 + minor;
    if (major > 255 || minor > 255 || (version != 256 && version != 257))
        throw HTTPexception("HTTP-Version not supported");
    return version;
}

void ParseQueryParams(QueryParam* table, const char* text, u32 length) {
    u32 count = 0;
    while (table[count].name) ++count;
    if (count == 0) return;
    u32 next = 0;  // entry after the last match
    const char* end = text + length;
    for (const char* pair = text; pair < end;) {
        const char* amp = static_cast<const char*>(std::memchr(pair, '&', static_cast<size_t>(end - pair)));
        const char* pairEnd = amp ? amp : end;
        const char* eq = static_cast<const char*>(std::memchr(pair, '=', static_cast<size_t>(pairEnd - pair)));
        if (eq) {
            FString name;
            name.Assign(pair, static_cast<u32>(eq - pair));
            for (u32 i = 0; i < count; ++i) {
                u32 row = (next + i) % count;
                if (name.CompareNoCase(table[row].name, static_cast<u32>(std::strlen(table[row].name))) == 0) {
                    table[row].value->Assign(eq + 1, static_cast<u32>(pairEnd - eq - 1));
                    table[row].value->UrlDecode();
                    next = (row + 1) % count;
                    break;
                }
            }
        }
        pair = pairEnd + 1;
    }
}

void ParseUrlQueryParams(QueryParam* table, const FString& url) {
    u32 q = url.FindChar(0, '?');
    if (q == FString::kNotFound) return;
    ParseQueryParams(table, reinterpret_cast<const char*>(url.Data()) + q + 1, url.Length() - q - 1);
}

bool SplitUserInfoHostPort(FString& source, FString& user, FString& password, FString& host, u16& port) {
    user.Empty();
    password.Empty();
    host.Empty();
    port = 0;
    u32 at = source.Length() ? source.ReverseFindChar(source.Length() - 1, '@') : FString::kNotFound;
    if (at != FString::kNotFound) {
        FString userInfo = FString::ExtractSubstring(source, 0, at);
        source.CutLeft(1);
        u32 colon = userInfo.FindChar(0, ':');
        if (colon != FString::kNotFound) {
            password = FString::SubString(userInfo, colon + 1, userInfo.Length() - colon - 1);
            userInfo.CutRight(userInfo.Length() - colon);
        }
        user.MoveFrom(userInfo);
    }
    // A bracketed IPv6 literal holds colons of its own: the port can only
    // follow the closing bracket.
    u32 from = 0;
    if (source.Length() && source.Data()[0] == '[') {
        u32 close = source.FindChar(0, ']');
        from = close == FString::kNotFound ? source.Length() : close;
    }
    u32 colon = FindPortColon(source, from);
    bool valid = true;
    if (colon != FString::kNotFound) {
        u32 end = 0;
        port = PortAfter(source, colon, &end);
        valid = port != 0 && end == source.Length();
        if (!valid) port = 0;
        source.CutRight(source.Length() - colon);
    }
    host.MoveFrom(source);
    return valid;
}

void SplitUserHashServer(FString& source, FString& name, FString& server, u16& port) {
    name.Empty();
    server.Empty();
    port = 0;
    u32 hash = source.Length() ? source.ReverseFindChar(source.Length() - 1, '#') : FString::kNotFound;
    if (hash == FString::kNotFound) {
        name.MoveFrom(source);
        return;
    }
    FString left = FString::ExtractSubstring(source, 0, hash);
    source.CutLeft(1);
    name.MoveFrom(left);
    u32 colon = FindPortColon(source, 0);
    if (colon != FString::kNotFound) {
        port = PortAfter(source, colon);
        source.CutRight(source.Length() - colon);
    }
    server.MoveFrom(source);
}

void SetNumberAt(FString& text, u64 value, u32 base, u32 pos) {
    char digits[64];
    u32 n = 0;
    do {
        u32 d = static_cast<u32>(value % base);
        digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        value /= base;
    } while (value != 0);
    text.CutRight(text.Length() - pos);
    for (u32 i = 0; i < n; ++i) text.AppendChar(static_cast<u8>(digits[n - 1 - i]));
}

namespace {

int HexDigitValue(u8 c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsUnreserved(u8 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

void NormalizeUrlPath(const FString& path, FString& out, bool separators) {
    const u8* data = path.Data();
    const u32 length = path.Length();
    u32 queryAt = length;
    for (u32 i = 0; i < length; ++i)
        if (data[i] == '?') {
            queryAt = i;
            break;
        }
    // Decode the unreserved characters first: "%2e%2e" is a ".." segment.
    FString decoded;
    for (u32 i = 0; i < queryAt; ++i) {
        if (data[i] == '%' && i + 2 < queryAt) {
            const int high = HexDigitValue(data[i + 1]);
            const int low = HexDigitValue(data[i + 2]);
            const u8 c = static_cast<u8>(high * 16 + low);
            if (high >= 0 && low >= 0 && (IsUnreserved(c) || (separators && (c == '/' || c == '\\')))) {
                decoded.AppendChar(static_cast<char>(c == '\\' ? '/' : c));
                i += 2;
                continue;
            }
        }
        decoded.AppendChar(static_cast<char>(separators && data[i] == '\\' ? '/' : data[i]));
    }
    // Then the segments, each kept with the "/" in front of it.
    out.Empty();
    const u8* d = decoded.Data();
    const u32 n = decoded.Length();
    u32 i = 0;
    while (i < n) {
        if (d[i] != '/') {
            // A path that does not begin with "/" (none should): kept.
            out.AppendChar(static_cast<char>(d[i++]));
            continue;
        }
        u32 end = i + 1;
        while (end < n && d[end] != '/') ++end;
        // Servers that take ";" parameters off each segment read "..;x" as
        // "..": with separators the parameters are dropped too.
        u32 segment = end - i - 1;
        if (separators) {
            const void* semicolon = memchr(d + i + 1, ';', segment);
            if (semicolon != nullptr) segment = static_cast<u32>(static_cast<const u8*>(semicolon) - (d + i + 1));
        }
        const bool last = end >= n;
        if (segment == 0 || (segment == 1 && d[i + 1] == '.')) {
            // "//" and "/.": nothing, but a path that ends there keeps its
            // closing "/".
            if (last) out.AppendChar('/');
        } else if (segment == 2 && d[i + 1] == '.' && d[i + 2] == '.') {
            const u32 slash = out.Length() ? out.ReverseFindChar(out.Length() - 1, '/') : FString::kNotFound;
            out.CutRight(slash == FString::kNotFound ? out.Length() : out.Length() - slash);
            if (last) out.AppendChar('/');
        } else {
            out.Append(d + i, segment + 1);
        }
        i = end;
    }
    if (out.IsEmpty()) out.AppendChar('/');
    if (queryAt < length) out.Append(data + queryAt, length - queryAt);
}

namespace {

void AssignDottedQuad(FString& host, const u8* bytes) {
    char text[kDottedQuadSize];
    host.Assign(text, FormatDottedQuad(bytes, text));
}

// An IPv6 literal (without brackets, zone id already cut) in the form rules
// compare: the dotted quad of an IPv4-mapped address, else "[canonical]".
// False when text is no IPv6 literal.
bool NormalizeIPv6(FString& host, const char* text) {
    in6_addr address;
    if (inet_pton(AF_INET6, text, &address) != 1) return false;
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
        AssignDottedQuad(host, address.s6_addr + 12);
        return true;
    }
    char canonical[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &address, canonical, sizeof canonical);
    host.Empty();
    host.AppendChar('[');
    host.Append(canonical, static_cast<u32>(strlen(canonical)));
    host.AppendChar(']');
    return true;
}

}  // namespace

bool NormalizeUrlHost(FString& host) {
    const u32 length = host.Length();
    if (length == 0) return true;
    const u8* data = host.Data();
    const bool bracketed = data[0] == '[' && data[length - 1] == ']';
    const u32 innerBegin = bracketed ? 1 : 0;
    const u32 innerEnd = bracketed ? length - 1 : length;
    for (u32 i = innerBegin; i < innerEnd; ++i)
        if (data[i] == '[' || data[i] == ']' || data[i] == 0) return false;
    // Longer than any address text: a name, never an address.
    char inner[64];
    const u32 innerLength = innerEnd - innerBegin;
    if (innerLength < sizeof inner) {
        memcpy(inner, data + innerBegin, innerLength);
        inner[innerLength] = 0;
        // A zone id ("%25eth0" in a URL) chooses among the gateway's own
        // interfaces: the address alone is what rules and the target
        // checks see.
        char* zone = strchr(inner, '%');
        if (zone != nullptr && strchr(inner, ':') != nullptr) *zone = 0;
        if (NormalizeIPv6(host, inner)) return true;
    }
    if (bracketed) return false;
    host.MakeLower();
    while (host.Length() > 1 && host.Data()[host.Length() - 1] == '.') host.CutRight(1);
    // The resolver reads numeric hosts with inet_aton (hex, octal, fewer
    // than four parts); a host with a blank is no address to it.
    if (host.Length() < sizeof inner) {
        memcpy(inner, host.Data(), host.Length());
        inner[host.Length()] = 0;
        in_addr v4;
        if (strpbrk(inner, " \t\r\n\v\f") == nullptr && inet_aton(inner, &v4) != 0)
            AssignDottedQuad(host, reinterpret_cast<const u8*>(&v4.s_addr));
    }
    return true;
}
