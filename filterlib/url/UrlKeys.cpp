/*
 * Prepares a URL for hashing into keys. SkipUrlScheme drops the scheme, SplitUrlForKeys copies the
 * host in lower case and locates the path, and NextPathKeyByte decodes that path byte by byte. The
 * path still points into the caller's text, which must outlive the parts.
 */
#include "filterlib/url/UrlKeys.h"

#include <cstring>
#include <strings.h>

#include "core/strings/AsciiCase.h"
#include "core/text/CodecChars.h"

const char* SkipUrlScheme(const char* url) {
    if (strncasecmp(url, "http:", 5) != 0 && strncasecmp(url, "https:", 6) != 0)
        return url;
    // Five characters end behind "http:" but on the colon of "https:"; the loop skips it in both
    // cases.
    const char* p = url + 5;
    while (*p == ':' || *p == '/')
        ++p;
    return p;
}

bool SplitUrlForKeys(const char* text, UrlKeyParts* parts) {
    size_t hostLength = std::strcspn(text, ":/");
    if (hostLength < kMinHostLength || hostLength > kMaxHostLength)
        return false;
    for (size_t i = 0; i < hostLength; ++i)
        parts->hostKey[i] = static_cast<char>(AsciiToLower(static_cast<u8>(text[i])));
    parts->hostKey[hostLength] = '/';
    parts->hostKey[hostLength + 1] = '\0';
    parts->hostKeyLength = static_cast<u32>(hostLength + 1);

    const char* rest = text + hostLength;
    if (*rest == ':') {
        ++rest;
        while (*rest >= '0' && *rest <= '9')
            ++rest;
    }
    while (*rest == '/')
        ++rest;
    parts->path = rest;

    parts->baseOffset = 0;
    // For "www2.example.com/" the base text starts at offset 5, "example.com/". Without a dot it
    // stays the whole host.
    if (std::strncmp(parts->hostKey, "www", 3) == 0) {
        const char* dot = std::strchr(parts->hostKey, '.');
        if (dot != nullptr)
            parts->baseOffset = static_cast<u32>(dot + 1 - parts->hostKey);
    }
    return true;
}

// Moves at least one byte without testing for the end, so callers must stop at the zero
// themselves.
u8 NextPathKeyByte(const char** cursor) {
    const char* p = *cursor;
    u8 c = static_cast<u8>(*p++);
    if (c == '+') {
        c = ' ';
    } else if (c == '%') {
        int high = HexDigitValue(static_cast<u8>(p[0]));
        // The second digit is read only after a valid first one, so a "%" at the end of the text
        // is not read past. An incomplete escape stays a plain "%".
        int low = high >= 0 ? HexDigitValue(static_cast<u8>(p[1])) : -1;
        if (low >= 0) {
            c = static_cast<u8>(high << 4 | low);
            p += 2;
        }
    }
    *cursor = p;
    return AsciiToLower(c);
}
