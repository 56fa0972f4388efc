#pragma once
// Splitting a URL into the parts its keys are made of: the working text
// behind the scheme, the host, the host key text ("host/", lower-cased),
// the path and the base text of the path keys. Shared by the lookup and by
// UrlFilter_CrcList.
//
// URLs come from proxied requests and mails: untrusted input. Hosts are
// bounded (4 to 255 bytes); paths are walked byte by byte, never copied.

#include "core/winport/WinTypes.h"
#include "filterlib/url/UrlRecords.h"

constexpr u32 kMinHostLength = 4;
constexpr u32 kMaxHostLength = 255;

struct UrlKeyParts {
    char hostKey[kMaxHostLength + 2]; // lower-cased host and "/"
    u32 hostKeyLength;
    u32 baseOffset;                   // where the base text starts in hostKey
    const char* path;                 // behind the host, port and leading "/"
};

// The text behind an "http:" or "https:" scheme (any case) and the ':' and
// '/' that follow it; the URL itself without such a scheme.
const char* SkipUrlScheme(const char* url);

// Fills parts from the working text. False when the host (up to the first
// ':' or '/') is shorter than 4 or longer than 255 bytes.
bool SplitUrlForKeys(const char* text, UrlKeyParts* parts);

// Reads one path byte at *cursor as the keys see it ('+' a blank, "%XX" the
// byte it encodes, A-Z lower-cased) and moves the cursor behind it.
u8 NextPathKeyByte(const char** cursor);

// The keys of a URL in the order they are formed: the host key, the keys of
// its tails behind each dot, then the path keys up to maxLength bytes.
// False (nothing added) when the URL has no usable host.
bool ComputeUrlKeys(const char* url, u32 maxLength, GrowArray<UrlKeyLength>* keys);
