/*
 * Scans the caller's text with pointers and copies each piece into its own string; nothing is
 * percent-decoded.
 */
#include "net/http/HttpUrlParts.h"

#include <strings.h>

#include <cstring>

bool ParseHttpUrl(HttpUrlParts* parts, const char* text) {
    parts->host.Empty();
    parts->path.Empty();
    parts->user.Empty();
    parts->password.Empty();
    parts->https = 0;
    if (text == nullptr) return false;
    const char* p;
    if (strncasecmp(text, "http://", 7) == 0) {
        p = text + 7;
    } else if (strncasecmp(text, "https://", 8) == 0) {
        p = text + 8;
        parts->https = 1;
    } else {
        return false;
    }
    const char* slash = strchr(p, '/');
    const char* hostEnd = slash != nullptr ? slash : p + strlen(p);
    if (slash != nullptr) parts->path.Assign(slash, static_cast<u32>(strlen(slash)));
    const char* at = nullptr;
    // The scan stops at hostEnd, so an "@" after the first "/" is not taken for credentials.
    for (const char* q = p; q < hostEnd; q++)
        if (*q == '@') at = q;
    if (at != nullptr) {
        const char* colon = nullptr;
        for (const char* q = p; q < at; q++)
            if (*q == ':') colon = q;
        // "u:p@h:81/x" after the scheme gives user "u" and password "p"; p then moves past the
        // "@", which leaves "h:81" for the host.
        if (colon != nullptr) {
            parts->user.Assign(p, static_cast<u32>(colon - p));
            parts->password.Assign(colon + 1, static_cast<u32>(at - colon - 1));
            p = at + 1;
        }
    }
    parts->host.Assign(p, static_cast<u32>(hostEnd - p));
    return true;
}
