#pragma once
// GatewayRequestInfo: the current request of a gateway session, in the form
// that the upstream protocol clients and the download pipeline read.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"
#include "net/httpproto/HttpHeaderFields.h"
#include "net/socket/TargetScope.h"

struct GatewayRequestInfo {
    u32 method = 0;    // row of the method table (0 GET, 4 PUT, ...)
    u32 protocol = 0;  // 0 HTTP, 1 FTP, 2 HTTPS, 4 data collector
    FString user;      // user name for the server
    FString password;  // password for the server
    FString host;      // server host name or address text
    FString path;      // path of the resource
    u16 port = 0;      // server port
    // Where the upstream connection may lead: a gateway that checked the
    // client's target narrows this so that the connect checks again on the
    // addresses it connects to. kAny for the service's own requests.
    TargetScope targetScope = TargetScope::kAny;
    // The path as rules and URL filters compare it (normalised); empty:
    // the path itself. What is sent upstream is always path.
    FString matchPath;
    // The match path with encoded separators decoded ("%2F", "%5C") and
    // backslashes read as "/": the path a server that decodes them serves.
    // A denying path entry matches either, an allowing one needs both.
    // Empty when it equals matchPath.
    FString separatorMatchPath;
    // The match paths stand for every path that begins with them (what a
    // server's wildcard or recursive listing may reach): a denying path
    // entry beneath them matches too.
    bool pathStandsForTree = false;
    HttpHeaderFields headers;

    const FString& MatchPath() const { return matchPath.IsEmpty() ? path : matchPath; }

    GatewayRequestInfo() { headers.Clear(); }

    // The text of path after its last "/", without the query (from the first
    // "?" on). out is replaced.
    void GetUrlFileName(FString& out) const;
};
