// The request decision's first steps: the request line and header block
// parsed into the request description, and the rules for known client
// behaviour.
//
// Reads request lines and headers from clients on the network: untrusted
// input. The line reader bounds a line to 16384 bytes; the header block is
// capped by HttpHeaderFields.

#include <string.h>

#include "config/ConfigSnapshot.h"
#include "net/httpproto/FtpMatchPath.h"
#include "net/httpproto/HTTPexception.h"
#include "net/httpproto/HttpTables.h"
#include "net/httpproto/HttpText.h"
#include "webproxy/HTTPgw.h"
#include "webproxy/HttpDecision.h"

namespace HttpDecision {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The next word of the line from *pos (blanks before it skipped), or false
// when none is left.
bool NextWord(const char*& pos, FString& word) {
    while (IsBlank(*pos)) ++pos;
    if (*pos == 0) return false;
    const char* begin = pos;
    while (*pos != 0 && !IsBlank(*pos)) ++pos;
    word.Assign(begin, static_cast<u32>(pos - begin));
    return true;
}

bool ContainsText(const FString& text, const char* what) {
    return text.Find(0, what, static_cast<u32>(strlen(what))) != FString::kNotFound;
}

bool BeginsNoCase(const FString& text, const char* what) {
    return text.CompareNoCaseAt(what, static_cast<u32>(strlen(what)), 0) == 0;
}

// CONNECT host:port: a tunnel, refused on a transparent connection.
void ParseConnect(HTTPgw& gateway, FString& url) {
    GatewayRequestInfo& request = gateway.request;
    if (gateway.Connection()->info.mode != kModeExplicit) throw HTTPexception("Proxy-request denied");
    request.protocol = kProtoTcpTunnel;
    request.path.AssignCStr("/");
    gateway.requestLog.clientProtocol = kLogProtoTcpTunnel;
    if (url.FindChar(0, '/') != FString::kNotFound) throw HTTPexception("Invalid CONNECT-request");
    if (!SplitUserInfoHostPort(url, request.user, request.password, request.host, request.port) ||
        request.host.Length() < 3 || request.port == 0)
        throw HTTPexception("Invalid CONNECT-request");
    gateway.requestLog.hostName.AssignFString(request.host);
}

// CHECKURL host:port/path: only on a transparent connection with source
// address translation.
void ParseCheckUrl(HTTPgw& gateway, FString& url) {
    GatewayRequestInfo& request = gateway.request;
    if (gateway.Connection()->info.mode != kModeTransparent) throw HTTPexception("Proxy-request denied");
    request.protocol = kProtoTcpTunnel;
    gateway.requestLog.clientProtocol = kLogProtoTcpTunnel;
    const u32 slash = url.FindChar(0, '/');
    if (slash == FString::kNotFound) {
        request.path.AssignCStr("/");
    } else {
        request.path.Assign(url.Data() + slash, url.Length() - slash);
        url.CutRight(url.Length() - slash);
    }
    if (!SplitUserInfoHostPort(url, request.user, request.password, request.host, request.port) ||
        request.host.Length() < 3 || request.port == 0 || !request.user.IsEmpty() || !request.password.IsEmpty())
        throw HTTPexception("Invalid CHECKURL-request");
    gateway.requestLog.hostName.AssignFString(request.host);
}

// Any other method: origin form ("/path", host from the Host header) or
// absolute form ("scheme://authority/path").
void ParseOtherMethod(HTTPgw& gateway, const FString& method, FString& url) {
    GatewayRequestInfo& request = gateway.request;
    HttpHeaderFields& headers = request.headers;
    ConnectionInfo& info = gateway.Connection()->info;
    FString authority;
    if (url.Length() != 0 && url.Data()[0] == '/') {
        request.protocol = kProtoHttp;
        request.path.AssignFString(url);
        authority.AssignFString(headers.host);
        FString_G host;
        if (!headers.host.IsEmpty())
            host.AssignFString(headers.host);
        else if (!info.serverAddress.IsEmpty())
            host = info.serverAddress.ToString();
        FString_G line;
        line.Format("%s http://%s%s HTTP/%d.%d", const_cast<FString&>(method).CStr(), host.CStr(),
                    request.path.CStr(), gateway.httpVersion >> 8, gateway.httpVersion & 0xFF);
        gateway.requestLog.requestLine.AssignFString(line);
    } else {
        const u32 terminator = url.Find(0, "://", 3);
        if (terminator == FString::kNotFound || terminator + 3 >= url.Length())
            throw HTTPexception("No protocol-terminator found");
        FString scheme = FString::SubString(url, 0, terminator);
        request.protocol = LookupHttpProtocol(scheme);
        // Tunnels are opened by CONNECT only: the internal scheme name is no
        // way to a raw connection.
        if (request.protocol == kProtoTcpTunnel) request.protocol = kProtoUnknown;
        if (request.protocol == kProtoUnknown) {
            FString_G text;
            text.Format("Unknown protocol-type '%s'", scheme.CStr());
            throw HTTPexception(text);
        }
        const u32 start = terminator + 3;
        const u32 slash = url.FindChar(start, '/');
        if (slash == FString::kNotFound) {
            request.path.AssignCStr("/");
            authority.Assign(url.Data() + start, url.Length() - start);
        } else {
            request.path.Assign(url.Data() + slash, url.Length() - slash);
            authority.Assign(url.Data() + start, slash - start);
        }
        // The absolute URL names the host, whatever the Host header says:
        // the server is sent a Host header made from the URL's authority
        // (without its user part), so that what is fetched, what the server
        // is told and what the log records are the same.
        const u32 at = authority.Length() ? authority.ReverseFindChar(authority.Length() - 1, '@')
                                          : FString::kNotFound;
        if (at == FString::kNotFound)
            headers.host.AssignFString(authority);
        else
            headers.host.Assign(authority.Data() + at + 1, authority.Length() - at - 1);
    }
    // A port written but out of range (0, 65536, "80x") is no port: the
    // default one would be fetched in its place.
    if (!SplitUserInfoHostPort(authority, request.user, request.password, request.host, request.port))
        throw HTTPexception("Invalid port in URL");
    gateway.requestLog.hostName.AssignFString(request.host);
    gateway.requestLog.clientProtocol = static_cast<i32>(request.protocol);
}

// An origin-form request without Host header: the transparent destination,
// or the 503 answer when there is none. False when answered.
bool FillEmptyHost(HTTPgw& gateway) {
    GatewayRequestInfo& request = gateway.request;
    const ConnectionInfo& info = gateway.Connection()->info;
    if (info.serverAddress.IsEmpty()) {
        static const char kBody[] = "Destination not specified.\n";
        FString_G answer;
        answer.Format(
            "HTTP/1.1 503 Destination not specified\r\nConnection: Close\r\nContent-Type: "
            "text/plain\r\nContent-Length: %u\r\n\r\n%s",
            static_cast<unsigned>(sizeof kBody - 1), kBody);
        gateway.requestLog.statusLine.AssignCStr("503 Destination not specified");
        gateway.requestLog.SetDenyReason("Misc:Protocoll-Error");
        gateway.requestLog.SetResultText("No destination-server specified");
        gateway.closeAfterRequest = 1;
        gateway.Log("HTTPerror: No destination-server specified");
        gateway.WriteToClient(answer.Data(), answer.Length());
        return false;
    }
    FString_G host = info.serverAddress.ToString();
    request.host.AssignFString(host);
    request.port = info.serverAddress.GetPort();
    gateway.requestLog.hostName.AssignFString(request.host);
    return true;
}

// Every matcher (rules, URL filter, log) reads request.host: it is
// normalised after each change to it, so that no form of an address
// passes a block that names another.
void NormaliseRequestHost(HTTPgw& gateway) {
    GatewayRequestInfo& request = gateway.request;
    if (!NormalizeUrlHost(request.host)) throw HTTPexception("Invalid host in URL");
    gateway.requestLog.hostName.AssignFString(request.host);
}

}  // namespace

bool ParseRequest(HTTPgw& gateway, char* requestLine) {
    GatewayRequestInfo& request = gateway.request;
    request.user.Empty();
    request.password.Empty();
    request.host.Empty();
    request.path.Empty();
    request.matchPath.Empty();
    request.separatorMatchPath.Empty();
    request.port = 0;
    gateway.ReadRequestHeader();

    const char* pos = requestLine;
    FString method, url, version;
    if (!NextWord(pos, method) || !NextWord(pos, url) || !NextWord(pos, version))
        throw HTTPexception("Error parsing GET-request");
    // Control bytes have no place in a request target (RFC 9112 3.2): a
    // server could read such a target differently.
    for (u32 i = 0; i < url.Length(); ++i) {
        const u8 c = url.Data()[i];
        if (c < 0x21 || c == 0x7F) throw HTTPexception("Invalid character in request-target");
    }
    request.method = LookupHttpMethod(method);
    if (request.method == kHttpMethodUnknown) {
        FString_G text;
        text.Format("Unknown request-type '%s'", method.CStr());
        throw HTTPexception(text);
    }
    version.MakeLower();
    gateway.httpVersion = static_cast<u16>(ParseHttpVersion(version));

    if (request.method == kHttpConnect) {
        ParseConnect(gateway, url);
    } else if (request.method == kHttpCheckUrl) {
        ParseCheckUrl(gateway, url);
    } else {
        ParseOtherMethod(gateway, method, url);
    }
    // Rules compare the normalised URL: the same resource written another
    // way ("BLOCKED.example.", "0x7f000001", "[::ffff:10.0.0.1]", "/%62lock",
    // "//block", "/./block") must not pass a block. The host is fetched as
    // it is matched; the path sent upstream keeps its bytes.
    NormaliseRequestHost(gateway);
    NormalizeUrlPath(request.path, request.matchPath);
    NormalizeUrlPath(request.path, request.separatorMatchPath, true);
    if (request.separatorMatchPath.Compare(request.matchPath.Data(), request.matchPath.Length()) == 0)
        request.separatorMatchPath.Empty();
    // The web API listener serves its own pages; the host may be empty.
    if (gateway.requestLog.IsWebApi() != 0) return true;
    if (request.host.IsEmpty()) return FillEmptyHost(gateway);
    return true;
}

void ApplyClientBehaviour(HTTPgw& gateway) {
    GatewayRequestInfo& request = gateway.request;
    HttpHeaderFields& headers = request.headers;
    ConnectionInfo& info = gateway.Connection()->info;

    // Hop-by-hop headers belong to the client's connection, not to the
    // server's (RFC 9110 7.6.1).
    headers.DropHopByHopHeaders();
    // "Transfer-Encoding: identity" is no coding: the body is framed by its
    // Content-Length, and both must not reach the server.
    if (headers.transferEncoding.Length() == 8 && headers.transferEncoding.CompareNoCase("identity", 8) == 0)
        headers.transferEncoding.Empty();
    // "Expect: 100-continue" is answered by the gateway when it wants the
    // body; the server is not asked.
    gateway.expectContinue = 0;
    FString expect;
    if (headers.GetOtherHeader("Expect", expect)) {
        headers.RemoveOtherHeader("Expect", 6);
        expect.Trim(' ');
        if (gateway.httpVersion >= 0x101 && expect.Length() == 12 && expect.CompareNoCase("100-continue", 12) == 0)
            gateway.expectContinue = 1;
    }

    // Proxy-Connection: a client that speaks to a proxy keeps its
    // connection; Opera's HTTP/1.0 requests are taken as they are.
    gateway.doneMarks |= kQuirkProxyConnection;
    if (!headers.proxyConnection.IsEmpty()) {
        gateway.clientQuirks |= kQuirkProxyConnection;
        if (!ContainsText(headers.userAgent, "Opera")) gateway.httpVersion = 0x101;
        if (gateway.httpVersion == 0x101 && headers.connection.IsEmpty())
            headers.connection.AssignFString(headers.proxyConnection);
        headers.proxyConnection.Empty();
    } else {
        gateway.clientQuirks &= ~kQuirkProxyConnection;
    }

    if (gateway.httpVersion != 0x101) gateway.closeAfterRequest = 1;
    if (HttpHeaderFields::ListHasToken(headers.connection, "close")) gateway.closeAfterRequest = 1;
    headers.connection.Empty();

    // The trusted forwarding front end names the real client; its headers
    // count only from its configured address.
    const ConfigSnapshot* snapshot = gateway.Snapshot();
    if (snapshot != nullptr && snapshot->scip.enabled != 0 && gateway.forwardedConnection == 0 &&
        info.clientAddress.IsIPv4() && info.clientAddress.GetIPv4() == snapshot->scip.inboundIp &&
        !headers.frontEndForwardedFor.IsEmpty()) {
        gateway.forwardedConnection = 1;
        u32 address = 0;
        const u32 used = headers.frontEndForwardedFor.ParseIPv4At(address, 0);
        if (used != 0 && address != 0) info.clientAddress.SetIPv4(address, info.clientAddress.GetPort());
    }
    if (gateway.forwardedConnection != 0 && request.port == 0 && headers.frontEndProtocol.CompareNoCase("https", 5) == 0)
        request.port = 443;
    headers.frontEndForwardedFor.Empty();
    headers.frontEndProtocol.Empty();

    // "ftp_host" in an http URL: an FTP request through an HTTP-only client.
    gateway.ftpPrefixRequest = 0;
    if (request.protocol == kProtoHttp && BeginsNoCase(request.host, "ftp_")) {
        request.host.CutLeft(4);
        NormaliseRequestHost(gateway);
        // The log names the host with the prefix the client wrote.
        FString_G logged;
        logged.Format("ftp_%s", request.host.CStr());
        gateway.requestLog.hostName.AssignFString(logged);
        if (BeginsNoCase(headers.host, "ftp_")) headers.host.CutLeft(4);
        request.protocol = kProtoFtp;
        gateway.ftpPrefixRequest = 1;
    }
    // A directory rule covers the directory named without its "/".
    if (request.protocol == kProtoFtp) MatchFtpPathAsDirectory(request);

    if (request.port == 0) {
        switch (request.protocol) {
            case kProtoHttp: request.port = 80; break;
            case kProtoFtp: request.port = 21; break;
            case kProtoPop3: request.port = 110; break;
            case kProtoImap4: request.port = 143; break;
            case kProtoNntp: request.port = 119; break;
            case kProtoSmtp: request.port = 25; break;
            default: break;
        }
    }

    gateway.doneMarks |= kQuirkSafari;
    if (ContainsText(headers.userAgent, "Safari")) gateway.clientQuirks |= kQuirkSafari;
}

}  // namespace HttpDecision
