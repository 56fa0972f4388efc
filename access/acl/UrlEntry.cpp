#include "access/acl/UrlEntry.h"

#include <strings.h>

#include <cstring>

#include "access/acl/AccessControlContext.h"
#include "access/acl/PatternMatch.h"
#include "net/httpproto/GatewayRequestInfo.h"
#include "net/httpproto/HttpTables.h"
#include "net/httpproto/HttpText.h"
#include "config/ConfigSnapshot.h"

namespace FAccessControl {

namespace {

bool EqualNoCase(const FString& a, const FString& b) {
    return a.Length() == b.Length() &&
           (a.Length() == 0 || strncasecmp(reinterpret_cast<const char*>(a.Data()),
                                           reinterpret_cast<const char*>(b.Data()), a.Length()) == 0);
}

}  // namespace

bool URL::Matches(const GatewayRequestInfo& request, bool allowing) const {
    if (port != 0 && port != request.port)
        return false;
    if (!user.IsEmpty() && !EqualNoCase(user, request.user))
        return false;
    if (protocol != kAnyProtocol && static_cast<u32>(protocol) != request.protocol)
        return false;
    if (!host.IsEmpty() && !MatchWildcardNoCase(SnapshotText(host), request.host.Data(), request.host.Length(), false))
        return false;
    if (path.IsEmpty()) return true;
    bool plain = PathBegins(request.MatchPath());
    // A request for every path that begins with its own (a wildcard's
    // fixed part, a recursive listing) is denied when any of them is; an
    // allowing entry must hold for all of them, as for one path.
    if (!allowing && request.pathStandsForTree) plain = plain || PathWithin(request.MatchPath());
    if (request.separatorMatchPath.IsEmpty()) return plain;
    bool decoded = PathBegins(request.separatorMatchPath);
    if (!allowing && request.pathStandsForTree) decoded = decoded || PathWithin(request.separatorMatchPath);
    return allowing ? plain && decoded : plain || decoded;
}

bool URL::PathWithin(const FString& requestPath) const {
    return path.Length() >= requestPath.Length() &&
           (requestPath.Length() == 0 ||
            strncasecmp(SnapshotText(path), reinterpret_cast<const char*>(requestPath.Data()), requestPath.Length()) == 0);
}

bool URL::PathBegins(const FString& requestPath) const {
    return requestPath.Length() >= path.Length() &&
           strncasecmp(reinterpret_cast<const char*>(requestPath.Data()), SnapshotText(path), path.Length()) == 0;
}

void URL::Evaluate(AccessControlContext& context) {
    if (context.request == nullptr) {
        context.Ask(kAskRequest);
        return;
    }
    if (Matches(*context.request, context.matchAllows))
        context.Return(value);
    else
        NoMatch(context);
}

URL* CompileUrlEntry(const char* text, URL** last, const char** fault) {
    // The splitting helpers work on pool strings; the entry keeps copies.
    FString rest;
    rest.SetCStr(text);
    i32 protocol = URL::kAnyProtocol;
    const u32 scheme = rest.Find(0, "://", 3);
    const char* problem = nullptr;
    if (scheme != FString::kNotFound) {
        problem = "unknown protocol in front of '://' (http, ftp, tcptunnel, pop3, imap4, nntp or smtp)";
        FString name;
        name.Assign(rest.Data(), scheme);
        name.MakeLower();
        for (u32 i = 0; i < kProtoUnknown; ++i) {
            if (name.Length() == g_httpProtocolTable[i].Length() &&
                (name.Length() == 0 || memcmp(name.Data(), g_httpProtocolTable[i].Data(), name.Length()) == 0)) {
                protocol = static_cast<i32>(i);
                rest.CutLeft(scheme + 3);
                problem = nullptr;
                break;
            }
        }
    }
    FString path;
    if (protocol != kProtoTcpTunnel) {
        const u32 slash = rest.FindChar(0, '/');
        if (slash != FString::kNotFound) {
            path.Assign(rest.Data() + slash, rest.Length() - slash);
            rest.CutRight(rest.Length() - slash);
        } else {
            path.SetCStr("/");
        }
    }
    FString user, password, host;
    u16 port = 0;
    if (!SplitUserInfoHostPort(rest, user, password, host, port) && problem == nullptr)
        problem = "the port is not a number from 1 to 65535";
    // A ":" left in the host (outside an IPv6 literal's brackets) starts no
    // port: a protocol written with one slash ("http:/host") or a port
    // without digits. No request has such a host.
    const u32 closing = host.Length() != 0 && host.Data()[0] == '[' ? host.FindChar(0, ']') : 0;
    if (problem == nullptr && host.FindChar(closing == FString::kNotFound ? 0 : closing, ':') != FString::kNotFound)
        problem = "':' in the host that starts no port (a protocol is written as 'http://')";
    if (problem != nullptr && fault != nullptr) {
        *fault = problem;
        return nullptr;
    }
    // An address in the entry is compared in the form requests are
    // normalised to ("0x0a4d0002" as "10.77.0.2"); a pattern stays as it
    // is written, and so does a host that cannot be read.
    if (host.FindChar(0, '*') == FString::kNotFound) {
        FString normalized;
        normalized.AssignFString(host);
        if (NormalizeUrlHost(normalized)) host.MoveFrom(normalized);
    }
    // Runs of "*" match what one does.
    FString pattern;
    for (u32 i = 0; i < host.Length(); ++i) {
        const u8 c = host.Data()[i];
        if (c == '*' && pattern.Length() > 0 && pattern.Data()[pattern.Length() - 1] == '*')
            continue;
        pattern.AppendChar(c);
    }

    auto make = [&](const u8* hostData, u32 hostLength) {
        URL* entry = new URL();
        entry->protocol = protocol;
        entry->user.AssignFString(user);
        entry->host.Assign(hostData, hostLength);
        entry->path.AssignFString(path);
        entry->port = port;
        entry->user.CStr();
        entry->host.CStr();
        entry->path.CStr();
        return entry;
    };
    if (pattern.Length() > 1 && pattern.Data()[0] == '.') {
        // ".example.com": the domain itself, and "*.example.com".
        URL* domain = make(pattern.Data() + 1, pattern.Length() - 1);
        FString sub;
        sub.AppendChar('*');
        sub.Append(pattern.Data(), pattern.Length());
        URL* subdomains = make(sub.Data(), sub.Length());
        domain->next = subdomains;
        *last = subdomains;
        return domain;
    }
    URL* entry = make(pattern.Data(), pattern.Length());
    *last = entry;
    return entry;
}

}  // namespace FAccessControl
