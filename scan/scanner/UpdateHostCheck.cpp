/*
 * Takes a URL apart by hand into scheme, authority, host and port, and accepts it when the host
 * equals one constant name and the port is 80.
 */
#include "scan/scanner/UpdateHostCheck.h"

#include <strings.h>

#include <cstring>

const char kVendorUpdateHost[] = "download.windowsupdate.com";

bool IsVendorUpdateDownload(const char* url) {
    if (url == nullptr) return false;
    const char* authority = url;
    if (const char* scheme = strstr(url, "://")) {
        const size_t schemeLength = static_cast<size_t>(scheme - url);
        if (schemeLength != 4 || strncasecmp(url, "http", 4) != 0) return false;
        authority = scheme + 3;
    }
    const size_t authorityLength = strcspn(authority, "/?#");
    // User information ends at the last '@' of the authority.
    const char* host = authority;
    for (size_t i = 0; i < authorityLength; i++)
        if (authority[i] == '@') host = authority + i + 1;
    const char* end = authority + authorityLength;
    // The search is limited to the authority, so a colon in the path is not taken for a port.
    const char* colon = static_cast<const char*>(memchr(host, ':', static_cast<size_t>(end - host)));
    const char* hostEnd = colon != nullptr ? colon : end;
    unsigned port = 80;
    if (colon != nullptr) {
        if (colon + 1 == end) return false;
        port = 0;
        for (const char* p = colon + 1; p < end; p++) {
            // Testing the port before each multiplication bounds it at 655359, so long digit
            // strings cannot overflow back to 80. "0080" still gives 80.
            if (*p < '0' || *p > '9' || port > 65535) return false;
            port = port * 10 + static_cast<unsigned>(*p - '0');
        }
    }
    const size_t hostLength = static_cast<size_t>(hostEnd - host);
    return port == 80 && hostLength == strlen(kVendorUpdateHost) &&
           strncasecmp(host, kVendorUpdateHost, hostLength) == 0;
}
