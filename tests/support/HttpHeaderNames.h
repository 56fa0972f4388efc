#pragma once
// The 21 header names of the HTTP message parser, in row order: a name's
// keyword number is its row. No name is a prefix of another.

#include <cstddef>

inline constexpr const char* kHttpHeaderNames[] = {
    "Date",
    "Host",
    "Location",
    "Content-Disposition",
    "Proxy-Connection",
    "Connection",
    "Transfer-Encoding",
    "Content-Type",
    "Content-Length",
    "X-VEZ-Forwarded-For",
    "X-VEZ-Protocol",
    "X-Forwarded-For",
    "X-AuthorizedUser",
    "Proxy-Authorization",
    "User-Agent",
    "Authorization",
    "Range",
    "Content-Range",
    "Cookie",
    "If-Range",
    "Keep-Alive",
};

inline constexpr size_t kHttpHeaderCount = sizeof kHttpHeaderNames / sizeof kHttpHeaderNames[0];
