#pragma once
// The path of an FTP request as the URL rules compare it: a name without a
// trailing "/" may be a directory (its listing shows what lies beneath), and
// a directory and a file of one name cannot stand side by side; so the path
// is compared as a directory, "/private" as "/private/". The URL's transfer
// type (";type=a", "i" or "d") is no part of the name.

#include "core/strings/FString.h"

struct GatewayRequestInfo;

// Makes the request's match paths (matchPath, separatorMatchPath; already
// normalised) directory paths; separatorMatchPath is emptied when it then
// equals matchPath.
void MatchFtpPathAsDirectory(GatewayRequestInfo& request);
