#pragma once
// One GET of the updater: an "http://" or "https://" URL (the server's
// certificate checked against the system's trust store and the host name),
// directly or through an HTTP proxy, with the body written to a stream.
// The update server is outside the system: the body is capped and the
// transfer fails on any status other than 200.

#include "core/winport/WinTypes.h"

class CMyStream;

// Result codes of UpdateHttpGet.
constexpr i32 kHttpGetOk = 0;
constexpr i32 kHttpGetNoConnection = -10;
constexpr i32 kHttpGetBadStatus = -12;
constexpr i32 kHttpGetNotSent = -18;
constexpr i32 kHttpGetBadUrl = -27;
constexpr i32 kHttpGetWriteFailed = -30;

// Progress: total bytes (or -1 when unknown) and bytes received so far.
using HttpProgressFn = void (*)(void* context, i64 total, u64 received);

struct UpdateRequest {
    char url[1024] = {};
    char proxyHost[260] = {};
    u16 proxyPort = 0;  // 0 gives 8080 when a proxy host is set
    char proxyUser[260] = {};
    char proxyPassword[260] = {};
    char userAgent[128] = {};
    // Largest body accepted (bytes).
    u64 maxBody = 1ull << 30;
    CMyStream* destination = nullptr;  // not owned; written from its position
    HttpProgressFn progress = nullptr;
    void* progressContext = nullptr;
};

// 0 when the whole body of a 200 answer went into the destination; else a
// negative code above. HTTPS through a proxy is not offered (-27).
i32 UpdateHttpGet(UpdateRequest* request);
