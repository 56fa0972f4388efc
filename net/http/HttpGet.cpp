// The GET transfer: request, status and length from the header, then the
// body into the caller's stream with progress reports.

#include "net/http/HttpGet.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/text/Base64.h"
#include "net/socket/AddressScope.h"
#include "net/socket/FSockAddr.h"
#include "net/socket/HostLookup.h"
#include "net/tcp/CTcpConnection.h"
#include "net/tls/CSslConnection.h"

namespace {

// The most one read takes. The buffer is on the heap because 4 MB is too much for a stack.
constexpr u32 kBufferSize = 4u << 20;
constexpr u32 kMaxHeaderLine = 8192;
// Stands for an answer without a Content-Length. As the largest u64 it is a total that received
// does not reach, so ReadBody runs until the connection ends.
constexpr u64 kNoLength = ~0ull;
// How long the check of a server named by another server waits for its name.
constexpr u32 kLookupMs = 10000;
const char kDefaultAgent[] = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.2)";

// Turns the connection's last error into a result code. Any other error, and also 0 after an
// orderly close, becomes kHttpGetReceiveFailed.
i32 ErrorCode(const CTcpConnection& connection) {
    switch (connection.GetLastError()) {
    case ECONNRESET:
        return kHttpGetReset;
    case ETIMEDOUT:
        return kHttpGetTimeout;
    case EINTR:
        return kHttpGetInterrupted;
    default:
        return kHttpGetReceiveFailed;
    }
}

// "Name: basic base64(user:password)" as one header line.
bool SendBasic(CTcpConnection* connection, const char* header, const char* user, const char* password) {
    char pair[600];
    int length = snprintf(pair, sizeof pair, "%s:%s", user, password);
    if (length < 0 || length >= static_cast<int>(sizeof pair))
        length = sizeof pair - 1;
    // Base64 makes 4 characters of every 3 bytes begun, plus the terminator: 602 / 3 is 200, so
    // 801 bytes hold any pair.
    char encoded[((sizeof pair + 2) / 3) * 4 + 1];
    EncodeBase64(pair, static_cast<u32>(length), encoded);
    return WriteLineCRLF(connection, "%s: basic %s", header, encoded) != 0;
}

bool StartsWithNoCase(const char* text, const char* prefix) { return strncasecmp(text, prefix, strlen(prefix)) == 0; }

// The defaults matter: status 0 matches neither 200 nor 206, so an answer without a status line is
// refused.
struct Answer {
    int status = 0;
    u64 length = kNoLength;
};

// Reads the header lines up to the empty one. 0 or an error code.
i32 ReadAnswer(CTcpConnection* connection, Answer* answer) {
    char line[kMaxHeaderLine];
    for (;;) {
        i32 n = connection->ReadLine(line, true, false, sizeof line);
        if (n == CMyStream::kLineNone)
            return ErrorCode(*connection);
        if (n == CMyStream::kLineTooLong) {
            // The rest of an overlong line is read and dropped.
            while ((n = connection->ReadLine(line, true, false, sizeof line)) == CMyStream::kLineTooLong) {
            }
            // n now belongs to the tail of the dropped line. It is not looked at, since a 0 here
            // must not pass for the empty line that ends the header.
            continue;
        }
        if (n == 0)
            return 0;
        // The first match wins, so the bare "HTTP" at the end catches the other versions. Only the
        // status line and Content-Length are evaluated; the remaining names are matched and
        // ignored.
        static const char* const kKnown[] = {"HTTP/1.1", "HTTP/1.0", "Content-Type:", "Accept-Ranges:",
                                             "Last-Modified:", "Content-Length:", "HTTP"};
        for (const char* prefix : kKnown) {
            if (!StartsWithNoCase(line, prefix))
                continue;
            if (prefix[0] == 'H') {
                // Skips the 8 characters of "HTTP/1.1": "HTTP/1.1 206 Partial" leaves " 206
                // Partial" and gives 206. A line of 8 characters or fewer points at its terminator
                // and gives 0.
                const char* p = n > 8 ? line + 8 : line + n;
                while (*p == ' ' || *p == '\t')
                    p++;
                answer->status = atoi(p);
            } else if (prefix[8] == 'L') {  // "Content-Length:"
                // Position 8 tells the remaining names apart: only "Content-Length:" has an "L"
                // there. It is 15 characters long, so the value starts at 15.
                const char* p = line + 15;
                while (*p == ' ' || *p == '\t')
                    p++;
                // strtoull would accept a sign and turn "-1" into a huge number; without a leading
                // digit the length stays unknown. A number too large for u64 comes back as the
                // largest value, which is kNoLength too.
                if (isdigit(static_cast<unsigned char>(*p)))
                    answer->length = strtoull(p, nullptr, 10);
            }
            break;
        }
    }
}

// What has arrived already, without waiting: under TLS only the decoded
// bytes in the stream's buffer (the socket holds records).
u32 ReadWaiting(CTcpConnection* connection, u8* buffer, u32 n) {
    // The cast holds because HttpGet makes a CSslConnection for plain HTTP as well.
    if (static_cast<CSslConnection*>(connection)->IsTlsActive()) {
        u32 buffered = connection->GetBufferedCount();
        // Asks for no more than is buffered, so the read need not wait for the socket.
        return buffered == 0 ? 0 : connection->Read(buffer, buffered < n ? buffered : n);
    }
    return connection->ReadAvailable(buffer, n);
}

// Asks the proxy for a tunnel to host:port. True on status 200.
bool OpenTunnel(CSslConnection* connection, const HttpGetRequest& request, const char* host, u16 port) {
    // These lines go to the proxy unencrypted, before StartTls, and so carry only the proxy's own
    // credentials.
    bool sent = WriteLineCRLF(connection, "CONNECT %s:%u HTTP/1.1", host, port) != 0 &&
                WriteLineCRLF(connection, "Host: %s:%u", host, port) != 0;
    if (sent && request.proxyUser[0] != 0)
        sent = SendBasic(connection, "Proxy-Authorization", request.proxyUser, request.proxyPassword);
    if (!sent || !WriteLineCRLF(connection, "%s", "") || connection->Flush() < 0)
        return false;
    Answer answer;
    // ReadAnswer stops behind the empty line. A 200 to CONNECT has no body, so the next bytes
    // already belong to the TLS handshake.
    return ReadAnswer(connection, &answer) == 0 && answer.status == 200;
}

void Report(const HttpGetRequest& request, u64 total, u64 received) {
    if (request.progress != nullptr)
        request.progress(request.userData, total, received);
}

// The body: total is the end position (offset + length) or kNoLength.
i32 ReadBody(CTcpConnection* connection, const HttpGetRequest& request, u8* buffer, u64 offset, u64 total) {
    // With a known total this is a position in the whole file, so a resumed transfer starts at
    // offset. Without one it counts only the bytes of this transfer.
    u64 received = total == kNoLength ? 0 : offset;
    // A total of 5,000,000 gives a step of 100,000. With step 0 (unknown length, or a total below
    // 50) the inner loop takes at most one more block before the next report.
    u64 step = total == kNoLength ? 0 : total / 50;
    while (received != total) {
        Report(request, total, received);
        u64 want = total - received;
        u32 n = connection->Read(buffer, static_cast<u32>(want < kBufferSize ? want : kBufferSize));
        // Only a body of unknown length may end with an orderly close. With a known length the
        // same close means bytes are missing and is an error.
        if (n == 0) {
            if (total == kNoLength && connection->GetLastError() == 0)
                break;
            return ErrorCode(*connection);
        }
        if (request.output->Write(buffer, n) != n)
            return kHttpGetReceiveFailed;
        received += n;
        // Whatever has arrived already is taken without another report,
        // until about 2 % more of the length has come.
        u64 last = received;
        // With a step of 100,000 and 1,000,000 bytes received, this goes on until the count passes
        // 1,100,000, the body is complete or nothing more is waiting.
        while (received != total && received <= last + step) {
            want = total - received;
            n = ReadWaiting(connection, buffer, static_cast<u32>(want < kBufferSize ? want : kBufferSize));
            // Nothing waiting is no error here: the outer loop reports progress and its Read then
            // waits, or finds the connection's end.
            if (n == 0)
                break;
            if (request.output->Write(buffer, n) != n)
                return kHttpGetReceiveFailed;
            received += n;
        }
    }
    Report(request, static_cast<u32>(total), received);
    return request.output->Flush() < 0 ? kHttpGetReceiveFailed : kHttpGetOk;
}

} // namespace

const char* HttpGetResultText(i32 code) {
    switch (code) {
        case kHttpGetOk: return "done";
        case kHttpGetNoSockets: return "the sockets could not be set up";
        case kHttpGetConnectFailed:
            return "no connection to the server (its name did not resolve, nothing answered at its port, or its TLS "
                   "certificate was not accepted)";
        case kHttpGetBadStatus: return "the server answered with an error status (the file is not there)";
        case kHttpGetSendFailed: return "the request could not be sent";
        case kHttpGetReset: return "the server closed the connection";
        case kHttpGetTimeout: return "the server did not answer in time";
        case kHttpGetInterrupted: return "interrupted";
        case kHttpGetReceiveFailed: return "the answer could not be read or stored";
        case kHttpGetBadUrl: return "the URL does not parse";
        default: return "";
    }
}

// For callers that need neither flag. As in SplitHttpUrl, port keeps the caller's value when the
// URL has neither a scheme nor a port.
bool ParseHttpUrl(const char* url, char* host, char* path, u16* port) {
    bool explicitPort, tls;
    return SplitHttpUrl(url, host, path, port, &explicitPort, &tls);
}

bool SplitHttpUrl(const char* url, char* host, char* path, u16* port, bool* explicitPort, bool* tls) {
    *explicitPort = false;
    *tls = false;
    host[0] = 0;
    path[0] = 0;
    if (url == nullptr)
        return false;
    const char* p = url;
    if (strncasecmp(p, "http:", 5) == 0 || strncasecmp(p, "https:", 6) == 0) {
        *tls = p[4] == 's' || p[4] == 'S';
        p += *tls ? 6 : 5;
        while (*p == '/')
            p++;
        *port = *tls ? 443 : 80;
    }
    size_t hostLength = strcspn(p, "/:");
    if (hostLength > 127)
        return false;
    memcpy(host, p, hostLength);
    host[hostLength] = 0;
    p += hostLength;
    if (*p == ':') {
        p++;
        // strtoul would also take blanks and signs, so the port must begin with a digit.
        if (!isdigit(static_cast<unsigned char>(*p)))
            return false;
        // A number too large for the type comes back as its largest value and fails the range
        // check below.
        unsigned long value = strtoul(p, nullptr, 10);
        if (value == 0 || value > 65535)
            return false;
        *port = static_cast<u16>(value);
        *explicitPort = true;
        while (isdigit(static_cast<unsigned char>(*p)))
            p++;
    }
    // The path must fit its 260-byte field; a longer one is refused rather
    // than cut, which would fetch another resource.
    size_t pathLength = strlen(p);
    if (pathLength > 259)
        return false;
    memcpy(path, p, pathLength + 1);
    return true;
}

bool HttpUrlNamesServer(const char* url, const char* server) {
    char host[128], otherHost[128], path[260];
    u16 port = 80, otherPort = 80;
    bool explicitPort = false, tls = false;
    if (!SplitHttpUrl(url, host, path, &port, &explicitPort, &tls)) return false;
    if (!SplitHttpUrl(server, otherHost, path, &otherPort, &explicitPort, &tls)) return false;
    return port == otherPort && strcasecmp(host, otherHost) == 0;
}

namespace {

// The first address of host that is not this host's own (loopback,
// link-local, its interface addresses), as text; false when it has none.
bool FindAddressOutsideHost(const char* host, char (&text)[INET6_ADDRSTRLEN]) {
    addrinfo* result = nullptr;
    if (ResolveHostWithin(host, kLookupMs, &result) != 0) return false;
    bool found = false;
    // The loop ends through found instead of a return, so the list is freed in one place.
    for (addrinfo* a = result; a != nullptr && !found; a = a->ai_next) {
        if (a->ai_addr == nullptr) continue;
        FSockAddr candidate;
        candidate.SetFromSystem(a->ai_addr, a->ai_addrlen);
        if (candidate.IsEmpty() || IsGatewayLocalAddress(candidate)) continue;
        FString_G written = candidate.ToString();
        snprintf(text, sizeof text, "%s", written.CStr());
        found = true;
    }
    freeaddrinfo(result);
    return found;
}

}  // namespace

// Works on a copy, so the defaults filled in below do not reach the caller's request. Each pass of
// the loop uses one connection and ends in a break with rc set. The one exception is a resumed
// request not answered with 206: it sets offset to 0 and goes round again, which can happen only
// once.
i32 HttpGet(const HttpGetRequest* original) {
    HttpGetRequest request = *original;
    request.url[sizeof request.url - 1] = 0;
    bool proxy = request.proxyHost[0] != 0;
    // With a proxy this field is the proxy's port, otherwise the server's.
    if (request.port == 0)
        request.port = proxy ? 8080 : 80;
    char host[128], path[260];
    u16 urlPort = 0;
    bool explicitPort = false, tls = false;
    if (!SplitHttpUrl(request.url, host, path, &urlPort, &explicitPort, &tls) || host[0] == 0)
        return kHttpGetBadUrl;
    if (path[0] == 0)
        strcpy(path, "/");
    u8* buffer = static_cast<u8*>(malloc(kBufferSize));
    if (buffer == nullptr)
        return kHttpGetReceiveFailed;
    bool http10 = (request.flags & kHttpGetHttp10) != 0;
    // The stream's current position (Seek by 0 from 1, the current place) is taken as the number
    // of bytes already fetched. HTTP/1.0 has no ranges, so it begins at 0.
    u64 offset = (request.flags & kHttpGetResume) != 0 && !http10 ? request.output->Seek(0, 1) : 0;
    if (offset == CMyStream::kSeekFailed)
        offset = 0;
    HANDLE abort = reinterpret_cast<HANDLE>(request.abortEvent);
    if (request.abortEvent == 0)
        abort = INVALID_HANDLE_VALUE;
    const char* version = http10 ? "1.0" : "1.1";
    // The server's own port: the URL's, else the scheme's (or the request's
    // for a URL without a scheme).
    u16 serverPort = explicitPort || tls ? urlPort : proxy ? 80 : request.port;
    // A server named by another server is dialled only on an address outside
    // this host, the one that was checked.
    char address[INET6_ADDRSTRLEN] = {};
    // Not done with a proxy, since then the proxy's address is dialled and not the server's.
    if ((request.flags & kHttpGetNotGatewayLocal) != 0 && !proxy && !FindAddressOutsideHost(host, address)) {
        free(buffer);
        return kHttpGetRefusedTarget;
    }
    // Only the dialled address changes; the Host line and the certificate check still use host.
    const char* dialled = proxy ? request.proxyHost : address[0] != 0 ? address : host;
    i32 rc;
    for (;;) {
        // Made inside the loop, so a second pass starts on a new connection and the unread body of
        // the first answer is dropped with the old one.
        CSslConnection connection(CMyStream::kReadBuffer | CMyStream::kWriteBuffer);
        connection.SetStopEvent(abort);
        // Ports of the connection are in network byte order.
        if (!connection.Connect(dialled, htons(proxy ? request.port : serverPort), nullptr)) {
            rc = kHttpGetConnectFailed;
            break;
        }
        // HTTPS: through a proxy in a tunnel; the server's certificate must
        // match its name and chain to a trusted authority.
        if (tls) {
            // Checks against host and not dialled, which may be the proxy or a bare address and
            // would not match the certificate.
            connection.SetPeerCheck(host, true);
            // The tunnel must stand before the handshake, which is with the server and not with
            // the proxy.
            if ((proxy && !OpenTunnel(&connection, request, host, serverPort)) ||
                !connection.StartTls(true, nullptr, false)) {
                rc = kHttpGetConnectFailed;
                break;
            }
        }
        bool sent;
        // A proxy needs the whole URL in the request line. Inside a tunnel the server itself reads
        // the request, so HTTPS takes the branch with the path alone.
        if (proxy && !tls) {
            sent = strncasecmp(request.url, "http", 4) == 0
                       ? WriteLineCRLF(&connection, "GET %s HTTP/%s", request.url, version) != 0
                       : WriteLineCRLF(&connection, "GET http://%s HTTP/%s", request.url, version) != 0;
            if (sent && request.proxyUser[0] != 0)
                sent = SendBasic(&connection, "Proxy-Authorization", request.proxyUser, request.proxyPassword);
        } else {
            sent = WriteLineCRLF(&connection, "GET %s HTTP/%s", path, version) != 0;
        }
        // Under HTTPS the handshake is done by now, so the server's credentials travel encrypted
        // and the proxy cannot read them.
        if (sent && request.user[0] != 0)
            sent = SendBasic(&connection, "Authorization", request.user, request.password);
        sent = sent && WriteLineCRLF(&connection, "Accept: */*") != 0 &&
               WriteLineCRLF(&connection, "User-Agent: %s",
                             request.userAgent[0] != 0 ? request.userAgent : kDefaultAgent) != 0;
        if (sent && !http10)
            sent = explicitPort ? WriteLineCRLF(&connection, "Host: %s:%u", host, urlPort) != 0
                                : WriteLineCRLF(&connection, "Host: %s", host) != 0;
        // An offset of 1000 sends "bytes=1000-", everything from byte 1000 to the end.
        if (sent && offset != 0)
            sent = WriteLineCRLF(&connection, "Range: bytes=%llu-", static_cast<unsigned long long>(offset)) != 0;
        int receiveBuffer = 262144;
        setsockopt(connection.GetSocket(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        if (!sent || !WriteLineCRLF(&connection, "%s", "") || connection.Flush() < 0) {
            rc = kHttpGetSendFailed;
            break;
        }
        Answer answer;
        rc = ReadAnswer(&connection, &answer);
        if (rc != kHttpGetOk)
            break;
        if (offset != 0 && answer.status != 206) {
            // Tested before the output is emptied, so a missing file leaves the part already
            // fetched in place. Any other status, such as 416 for an offset at the file's end,
            // fetches the whole file again.
            if (answer.status == 404) {
                rc = kHttpGetBadStatus;
                break;
            }
            // The server sends the whole body: start over without a range.
            request.output->Seek(0, 0);
            request.output->Truncate();
            offset = 0;
            continue;
        }
        // Only 200 is accepted, so redirects are not followed but end as kHttpGetBadStatus.
        if (offset == 0 && answer.status != 200) {
            rc = kHttpGetBadStatus;
            break;
        }
        // The length of a 206 answer counts only the part sent: offset 1000 and length 500 give an
        // end position of 1500.
        u64 total = answer.length == kNoLength ? kNoLength : offset + answer.length;
        rc = ReadBody(&connection, request, buffer, offset, total);
        break;
    }
    free(buffer);
    return rc;
}
