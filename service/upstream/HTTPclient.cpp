/*
 * Speaks HTTP/1.1 to an upstream server, a parent proxy or a front end on behalf of a gateway.
 * SendRequest writes the head, lets the gateway relay the request body, reads the answer's head
 * and settles how its body is framed; ReadEntity or SpliceEntity then hands out the body, and
 * CheckConnectionOnce decides whether the connection may serve again. These steps share m_close,
 * m_entityState, m_bytesDone and m_contentLength, so they must run in that order. The free
 * functions at the end exchange "$ISAINFO" lines directly on the client's socket, past its read
 * buffer.
 */
#include "service/upstream/HTTPclient.h"

#include <arpa/inet.h>
#include <poll.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

#include "config/ConfigSnapshot.h"
#include "core/sync/SessionWake.h"
#include "service/upstream/NetworkErrorFormat.h"
#include "service/upstream/ProtoGW.h"
#include "service/upstream/UpstreamProxyHook.h"
#include "net/httpproto/HttpTables.h"
#include "service/stats/RuntimeStats.h"
#include "net/httpproto/HTTPexception.h"
#include "net/httpproto/HttpDate.h"
#include "net/httpproto/HttpText.h"

namespace {

// Chunk sizes above this are refused: no body of ours comes near it, and it
// keeps every sum of sizes far from overflow.
constexpr i64 kMaxChunkSize = i64{1} << 60;

// Gives 0 for a missing snapshot, a missing setting or a value that does not start with a number.
// TakeTimeouts reads 0 as "not set", so a timeout configured as 0 also yields the default.
u32 SettingMs(const ConfigSnapshot* snapshot, const char* path) {
    if (!snapshot) return 0;
    const char* value = snapshot->GetPathStringF(nullptr, "%s", path);
    return value ? static_cast<u32>(strtoul(value, nullptr, 10)) : 0;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The -1 for a character that is not a hex digit is what ends the digit loop in ReadChunkSize, the
// terminating NUL included.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The timeouts must be taken first, because Connect hands m_connectTimeout to the socket. Connect
// may throw, and then no client comes into being.
HTTPclient::HTTPclient(u32 poolHash, const GatewayRequestInfo& request, ConnectionInfo* connection, bool scip)
    : ProtoClient(poolHash, request, connection, scip) {
    TakeTimeouts();
    Connect();
}

// Starts from a socket handed in by the caller, so nothing is dialled here and only the read
// buffer has to be made.
HTTPclient::HTTPclient(u32 protocol, const GatewayRequestInfo& request, ConnectionInfo* connection, FNetwork& socket)
    : ProtoClient(0, request, connection, socket) {
    m_protocol = protocol;
    if (connection && connection->mode == kModeSpoofing && connection->frontEndIPv4 != 0) {
        // Milliseconds, that is 30 minutes for each phase. The configured timeouts and the
        // abortive close are both left out for such a front-end connection.
        m_connectTimeout = m_responseTimeout = m_postTimeout = 1800000;
    } else {
        TakeTimeouts();
        m_socket.SetAbortiveClose();
    }
    m_readBuffer = new FReadBuffer(&m_socket);
}

HTTPclient::~HTTPclient() = default;

// Runs when a client is constructed; a reconnect through Connect goes on using the values stored
// then, even if the configuration has changed since.
void HTTPclient::TakeTimeouts() {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    u32 connect = SettingMs(snapshot, "http_proxy/serverConnect_Timeout");
    u32 response = SettingMs(snapshot, "http_proxy/serverResponse_Timeout");
    u32 post = SettingMs(snapshot, "http_proxy/serverResponse_POST_Timeout");
    ConfigSnapshot::ReleaseRef(snapshot);
    // The default is put in before scaling, so configured and default values are scaled alike.
    m_connectTimeout = RuntimeStats::ScaleTimeout(connect ? connect : kDefaultConnectTimeout);
    m_responseTimeout = RuntimeStats::ScaleTimeout(response ? response : kDefaultResponseTimeout);
    m_postTimeout = RuntimeStats::ScaleTimeout(post ? post : kDefaultPostTimeout);
}

// Drops the present connection and opens a new one, by the first route that applies: a configured
// upstream proxy, the SCIP outbound proxy, or the host itself. It also works out the flags that
// SendRequest relies on: m_usingProxy, m_loopback and m_addForwardedFor. On failure the exception
// passes on and m_readBuffer stays null, which makes a later SendRequest connect again.
void HTTPclient::Connect() {
    m_socket.Close();
    // Bytes left over from the old connection must go with it, or they would be read as the start
    // of the new server's answer.
    delete m_readBuffer;
    m_readBuffer = nullptr;
    m_usingProxy = false;
    m_loopback = false;
    m_log.Log("Connect to %s:%u...", m_host.CStr(), m_port);
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    try {
        m_socket.SetConnectTimeout(m_connectTimeout);
        UpstreamProxyEntry proxy;
        if (LookupUpstreamProxy(m_protocol == kProtoFtp ? "ftp" : "http", m_host, &proxy)) {
            m_usingProxy = true;
            m_socket.ConnectHost(proxy.host.CStr(), proxy.port);
            m_log.Log("Use HTTP-Proxy at %s:%u", proxy.host.CStr(), proxy.port);
            if (!proxy.user.IsEmpty()) {
                FString credentials;
                credentials.Format("%s:%s", proxy.user.CStr(), proxy.password.CStr());
                credentials.EncodeBase64();
                m_extraHeaders.Format("Proxy-Authorization: basic %s\r\n", credentials.CStr());
            }
        } else if (m_scip) {
            const char* ip = snapshot ? snapshot->GetPathStringF(nullptr, "http_proxy/scip/outbound_ip") : nullptr;
            u16 port = static_cast<u16>(SettingMs(snapshot, "http_proxy/scip/outbound_port"));
            FString address;
            if (ip && strchr(ip, '.') == nullptr) {
                // Without a dot the setting is one decimal number with the first address byte on
                // top: 16909060 is 0x01020304 and gives the parts 1, 2, 3 and 4.
                u32 value = static_cast<u32>(strtoul(ip, nullptr, 10));
                address.Format("%d.%d.%d.%d", static_cast<int>(value >> 24), static_cast<int>((value >> 16) & 0xff),
                               static_cast<int>((value >> 8) & 0xff), static_cast<int>(value & 0xff));
            } else {
                address.SetCStr(ip ? ip : "0.0.0.0");
            }
            m_socket.ConnectHost(address.CStr(), port);
            m_log.Log("Use SCIP-Outbound-Proxy at %s:%u", address.CStr(), port);
        } else {
            m_socket.ConnectHostWithin(m_host.CStr(), m_port, m_targetScope);
        }
        const char* ownPortText = snapshot ? snapshot->GetPathStringF(nullptr, "http_proxy/HTTP_port") : nullptr;
        u16 ownPort = ownPortText ? static_cast<u16>(strtoul(ownPortText, nullptr, 10)) : kDefaultHttpPort;
        // The peer is this proxy itself when it has the local end's host and the proxy's own HTTP
        // port. SendRequest then answers by itself, since a forwarded request would come back in
        // and be forwarded again without end.
        m_loopback = m_socket.GetPeer().GetPort() == ownPort && m_socket.GetPeer().SameHost(m_socket.GetLocal());
        if (m_connection && m_connection->mode == kModeSpoofing) {
            m_addForwardedFor = false;
        } else {
            const char* xff = snapshot ? snapshot->GetPathStringF(nullptr, "http_proxy/add_XForwardedFor") : nullptr;
            m_addForwardedFor = xff != nullptr && strcasecmp(xff, "yes") == 0;
        }
        m_socket.SetAbortiveClose();
        m_readBuffer = new FReadBuffer(&m_socket);
        // SendRequest takes a count above 1 as the sign of a reused connection, so the count has
        // to restart with each new one.
        m_requestCounter = 0;
    } catch (...) {
        // The snapshot is held through the whole connect, as strings taken from it are in use;
        // this path gives the reference back when connecting fails.
        ConfigSnapshot::ReleaseRef(snapshot);
        throw;
    }
    ConfigSnapshot::ReleaseRef(snapshot);
}

// Returns once the answer's head is read and the body framing is set; the body itself is left for
// ReadEntity or SpliceEntity. Failures that cannot be retried leave as FX_NetworkError.
void HTTPclient::SendRequest(const GatewayRequestInfo& request, ProtoGW& gateway) {
    if (m_close || !m_readBuffer || !m_socket.IsOpen()) {
        // The last answer ended this connection.
        Connect();
        m_close = false;
    }
    if (!m_connection || m_connection->mode == kModeExplicit) gateway.SetServerAddress(m_socket.GetPeer());
    const char* scheme = m_protocol == kProtoFtp ? "FTP" : "HTTP";
    FString text;
    text.Format("%s ", g_httpMethodTable[request.method < kHttpMethodCount ? request.method : kHttpMethodUnknown].CStr());
    // A proxy needs the absolute form to know where to go: scheme, host and port for an upstream
    // proxy, scheme and host for SCIP. On a direct connection the request line carries the path
    // alone.
    if (m_usingProxy) {
        text.AppendFormat("%s://%s:%d", scheme, m_host.CStr(), m_port);
    } else if (m_scip) {
        text.AppendFormat("%s://%s", scheme, m_host.CStr());
    }
    FString path(request.path);
    text.AppendFormat("%s HTTP/1.1\r\nConnection: keep-alive\r\n", path.CStr());
    // HTTP/1.1 demands a Host field, so one is made up from the connection's target when the
    // client sent none.
    if (request.headers.host.IsEmpty()) text.AppendFormat("Host: %s:%d\r\n", m_host.CStr(), m_port);
    FString forwardedSaved;
    HttpHeaderFields& headers = const_cast<HttpHeaderFields&>(request.headers);
    const FSockAddr* client = m_addForwardedFor ? gateway.GetClientAddress() : nullptr;
    if (client) {
        // The request's own header set is written with the client appended,
        // then restored, so that a retry does not append it twice.
        forwardedSaved.AssignFString(headers.forwardedFor);
        if (!headers.forwardedFor.IsEmpty()) headers.forwardedFor.AppendCString(", ");
        FString_G address = client->ToString();
        headers.forwardedFor.AppendCString(address.CStr());
    }
    text.AppendFormat("%s", m_extraHeaders.IsEmpty() ? "" : m_extraHeaders.CStr());
    headers.Write(text);
    if (client) headers.forwardedFor.AssignFString(forwardedSaved);
    text.AppendCString("\r\n");
    // The log gets the request line alone: everything up to the first CR of the head.
    u32 lineEnd = text.FindCStr("\r");
    FString requestLine;
    requestLine.Assign(text.Data(), lineEnd == FString::kNotFound ? text.Length() : lineEnd);

    // Traced for a kept connection that the server has closed: the count goes from 1 to 2, the
    // attempt fails without an answer byte, and RetryOrThrow reconnects, which sets the count to
    // 0. The next attempt counts 1, is no longer "reused", and a failure there is thrown.
    for (u32 attempt = 0; attempt < kMaxAttempts; ++attempt) {
        ++m_requestCounter;
        // A connection that already served a request may have been closed by
        // the server while idle: only then is a second try sound.
        bool reused = m_requestCounter > 1;
        m_log.Log("request %i: '%s'", m_requestCounter, requestLine.CStr());
        if (m_loopback) {
            // The refusal is made up locally, with no body, so ReadEntity returns 0 at once.
            // m_close is set before CheckConnectionOnce, which then also marks the client as not
            // reusable.
            Reset();
            m_status = 204;
            m_responseVersion = 256;
            m_statusMessage.SetCStr("Loopback-requests forbidden");
            FormatHttpDate(static_cast<i64>(time(nullptr)), m_headers.date);
            m_entityDelimiter = EBD_NONE;
            m_entityState = kEntityDone;
            m_close = true;
            CheckConnectionOnce();
            return;
        }
        // Taken anew in each attempt, because the counter is compared below to see whether any
        // byte of this answer arrived before the failure.
        u64 receivedBefore = m_socket.GetBytesReceived();
        bool sent = false;
        try {
            // The body is relayed only after the head was written in full. A false result and a
            // network exception are treated alike.
            sent = m_socket.Write(text.Data(), text.Length()) && gateway.RelayRequestEntity(m_socket);
            if (sent) gateway.EndOfRequest(m_socket.GetBytesSent());
        } catch (const FX_NetworkError&) {
            sent = false;
        }
        if (!sent) {
            m_log.Log("Error while sending request - retries=%i", static_cast<int>(kMaxAttempts - 1 - attempt));
            RetryOrThrow("Error while sending request", reused, false, gateway);
            continue;
        }
        // Requests that carry data may keep the server busy for longer before it answers, so POST
        // and PUT wait by their own timeout.
        bool slow = request.method == kHttpPost || request.method == kHttpPut;
        m_socket.SetReceiveTimeout(slow ? m_postTimeout : m_responseTimeout);
        FString_G failure;
        try {
            ReadAnswerHead();
        } catch (const FX_NetworkError& e) {
            failure.SetCStr(e.GetText() ? e.GetText() : "");
        } catch (const HTTPexception& e) {
            failure.SetCStr(e.GetText());
        }
        if (!failure.IsEmpty()) {
            m_log.Log("Error while receiving resource headers/status\nMessage: %s\nRetries=%i", failure.CStr(),
                      static_cast<int>(kMaxAttempts - 1 - attempt));
            // Once part of an answer has arrived the server has evidently acted on the request,
            // and sending it again could carry it out twice.
            RetryOrThrow(failure.CStr(), reused, m_socket.GetBytesReceived() != receivedBefore, gateway);
            continue;
        }
        SetBodyFraming(request);
        return;
    }
    Reset();
    throw FX_NetworkError(this, "failed to establish HTTP connection");
}

// Returns only after a successful reconnect, so the caller can simply go on with its next attempt;
// in the other cases it throws. A retry needs a connection that had already served a request, no
// byte of an answer, and a request body the gateway is able to send again.
void HTTPclient::RetryOrThrow(const char* message, bool reused, bool answerStarted, ProtoGW& gateway) {
    // In spoofing mode the connection is never replaced here, whatever the state of the request.
    if (m_connection && m_connection->mode == kModeSpoofing) {
        throw FX_NetworkError(this, "failed to establish HTTP connection");
    }
    if (!reused || answerStarted || !gateway.CanResendRequestEntity()) {
        // Both marks are set before the throw, so the broken connection is neither used for the
        // next request nor kept for another client.
        m_close = true;
        m_doNotReuse = true;
        ThrowNetworkErrorFormat(this, "%s", message);
    }
    Connect();
}

// Reads status line and header fields, going round again for interim answers, until a status of
// 200 or above. "HTTP/1.1 404 Not Found" is split at its blanks into the version, the code 404 and
// the message "Not Found"; blanks inside the message stay, those around it are cut.
void HTTPclient::ReadAnswerHead() {
    for (;;) {
        char* line = m_readBuffer->ReadUntilChar('\n');
        m_log.Log("response %i: '%s'", m_requestCounter, line);
        while (IsBlank(*line)) ++line;
        char* versionEnd = line;
        while (*versionEnd && !IsBlank(*versionEnd)) ++versionEnd;
        char* code = versionEnd;
        while (IsBlank(*code)) ++code;
        char* codeEnd = code;
        while (*codeEnd && !IsBlank(*codeEnd)) ++codeEnd;
        // At least two words are required: an empty line or a single word is not a status line.
        if (versionEnd == line || codeEnd == code) throw FX_NetworkError(this, "Server is not a HTTP-Server");
        FString version;
        version.Assign(line, static_cast<u32>(versionEnd - line));
        version.MakeLower();
        m_responseVersion = ParseHttpVersion(version);
        FString codeText;
        codeText.Assign(code, static_cast<u32>(codeEnd - code));
        // A status is three digits: a word without a number there (0) or a
        // number outside 100-999 would go out to the client as it is.
        const i32 status = codeText.ToInteger(10);
        if (status < 100 || status > 999) throw FX_NetworkError(this, "Server is not a HTTP-Server");
        m_status = static_cast<u16>(status);
        char* message = codeEnd;
        while (IsBlank(*message)) ++message;
        char* messageEnd = message + strlen(message);
        while (messageEnd > message && IsBlank(messageEnd[-1])) --messageEnd;
        if (messageEnd == message) {
            m_statusMessage.SetCStr("No Status-Message");
        } else {
            m_statusMessage.Assign(message, static_cast<u32>(messageEnd - message));
        }

        // Every round starts with an empty set, so that fields of an interim answer do not show up
        // in the final one.
        m_headers.Clear();
        try {
            // Each line goes to the header reader whole, NUL bytes included:
            // a line cut at its first NUL would give a framing (a length
            // followed by other text) that the origin's other readers do
            // not see.
            for (;;) {
                char* end = nullptr;
                const char* begin = m_readBuffer->ReadUntilChar('\n', &end);
                // Here end is either the LF or the byte just before it, and the length must cover
                // the LF in both cases. For "A: b" with CR LF, end at offset 4 gives 4 + 1 + 1 = 6
                // bytes; with a bare LF at offset 4 it gives 5.
                const u32 length = static_cast<u32>((*end == '\n' ? end : end + 1) + 1 - begin);
                // The line with its LF, taken from the buffer (it stays in
                // place until the next read).
                const u8* pos = m_readBuffer->Require(length);
                if (m_headers.Read(pos, pos + length) == HttpHeaderFields::kReadDone) break;
            }
        } catch (const HTTPexception& e) {
            // A redirect is still usable once its Location is known, so a bad field in a 302 is
            // forgiven. Without a length the body is taken as empty; otherwise SetBodyFraming
            // could wait for the server to close.
            if (m_status != 302 || m_headers.location.IsEmpty()) throw;
            if (m_headers.contentLength == HttpHeaderFields::kAbsent) m_headers.contentLength = 0;
        }
        // Other interim answers (102, 103 Early Hints, ...) come before the
        // final one like 100 and carry no body: taken as final, the answer
        // after them would reach the client as a body. 101 ends HTTP, which
        // a server may do only when asked (Upgrade, which the proxy never
        // forwards): relayed, the bytes after it would reach the client as
        // its next answer.
        if (m_status == 101) throw FX_NetworkError(this, "Server switched protocols unasked");
        if (m_status >= 200) return;
        if (m_status == 100)
            m_log.Log("received 100 Continuation-status - discard headers and wait for next HTTP-status-line");
        else
            m_log.Log("received interim status %u - discard headers and wait for next HTTP-status-line",
                      static_cast<unsigned>(m_status));
    }
}

// Picks the body's delimiter in a fixed order: no body by status or method, then chunked, then
// Content-Length, and last the close of the connection. It also sets m_close afresh, which a
// "close" from the server can still turn on below.
void HTTPclient::SetBodyFraming(const GatewayRequestInfo& request) {
    if (m_status == 204 || m_status == 304 || request.method == kHttpHead) {
        m_entityDelimiter = EBD_NONE;
        m_entityState = kEntityDone;
        m_close = false;
        // Some servers put a stray line end after a body-less answer.
        if (m_readBuffer->GetBuffered() != 0) m_readBuffer->ReadUntilChar('\n');
    } else {
        // The answer always leaves here with a readable date: a missing or unparsable one is
        // replaced by the present time.
        if (m_headers.date.IsEmpty() || ParseHttpDate(m_headers.date) == 0) {
            m_headers.date.Empty();
            FormatHttpDate(static_cast<i64>(time(nullptr)), m_headers.date);
        }
        FString& coding = m_headers.transferEncoding;
        // The whole value must match. "gzip, chunked" is neither of the two words and is refused
        // below, as its body could not be delivered decoded.
        bool chunked = coding.Length() == 7 && coding.CompareNoCase("chunked", 7) == 0;
        bool identity = coding.Length() == 8 && coding.CompareNoCase("identity", 8) == 0;
        if (!coding.IsEmpty() && !chunked && !identity) {
            m_close = true;
            m_doNotReuse = true;
            ThrowNetworkErrorFormat(this, "Transfer-encoding '%s' not supported", coding.CStr());
        }
        m_bytesDone = 0;
        if (chunked) {
            m_entityDelimiter = EBD_CHUNKED;
            // ReadEntity strips the chunk framing, so the field must not go on to a reader that
            // would look for it.
            coding.Empty();
            m_contentLength = -1;
            // -1 means that no chunk has been started: ReadEntity then reads a size line at once,
            // without first expecting the line end of an earlier chunk.
            m_bytesDone = -1;
            m_close = false;
        } else if (m_headers.contentLength != HttpHeaderFields::kAbsent) {
            m_entityDelimiter = EBD_LENGTH;
            m_contentLength = static_cast<i64>(m_headers.contentLength);
            m_close = false;
        } else {
            m_entityDelimiter = EBD_CLOSE;
            m_close = true;
        }
        m_entityState = kEntityUnread;
    }
    // Proxy-Connection counts only when there is no Connection field. The token has to be looked
    // up before both fields are emptied below.
    FString& connection = m_headers.connection.IsEmpty() ? m_headers.proxyConnection : m_headers.connection;
    if (HttpHeaderFields::ListHasToken(connection, "close")) m_close = true;
    // What the server says of its own connection is not the client's:
    // Upgrade, Trailer, Keep-Alive and what Connection names stay here.
    m_headers.DropHopByHopHeaders();
    m_headers.connection.Empty();
    m_headers.proxyConnection.Empty();
}

// Reads one size line; "1a;x=y" gives 1 * 16 + 10 = 26, and what follows the semicolon is ignored.
i64 HTTPclient::ReadChunkSize() {
    const char* line = m_readBuffer->ReadUntilChar('\n');
    i64 size = 0;
    const char* p = line;
    int digit;
    while ((digit = HexValue(*p)) >= 0) {
        // Checked before multiplying: with size at most 2^56 the result is at most 2^60 + 15, far
        // inside an i64.
        if (size > (kMaxChunkSize >> 4)) throw FX_NetworkError(this, "Invalid chunk size");
        size = size * 16 + digit;
        ++p;
    }
    if (p == line) throw FX_NetworkError(this, "Invalid chunk size");
    while (IsBlank(*p)) ++p;
    if (*p != '\0' && *p != ';') throw FX_NetworkError(this, "Invalid chunk size");
    return size;
}

// Returns up to length bytes of the decoded body. 0 stands for the end and also for a body that
// broke off, so a caller has to ask IsEntityComplete which it was. With chunks of 5 and 0 bytes
// and a buffer of 3, the calls give 3, 2 and 0.
u32 HTTPclient::ReadEntity(void* buffer, u32 length) {
    if (m_entityDelimiter == EBD_NONE || m_entityState != kEntityUnread || !m_readBuffer) return 0;
    try {
        if (m_entityDelimiter == EBD_CHUNKED) {
            if (m_bytesDone < 0 || m_bytesDone >= m_contentLength) {
                if (m_bytesDone >= 0) {
                    // The line end after a chunk's data must be empty.
                    if (*m_readBuffer->ReadUntilChar('\n') != '\0') {
                        throw FX_NetworkError(this, "Invalid chunk end");
                    }
                }
                m_contentLength = ReadChunkSize();
                m_bytesDone = 0;
                if (m_contentLength == 0) {
                    m_readBuffer->ReadUntilChar('\n');
                    m_entityState = kEntityDone;
                    return 0;
                }
            }
        } else if (m_entityDelimiter == EBD_LENGTH && m_bytesDone >= m_contentLength) {
            m_entityState = kEntityDone;
            return 0;
        }
        if (m_entityDelimiter != EBD_CLOSE) {
            // Never reads past the present chunk or the stated length, because the bytes after it
            // are framing or belong to the next answer.
            i64 left = m_contentLength - m_bytesDone;
            if (static_cast<i64>(length) > left) length = static_cast<u32>(left);
        }
        if (length == 0) return 0;
        u32 got = m_readBuffer->Read(buffer, length);
        if (m_entityDelimiter != EBD_CLOSE && m_bytesDone + got > m_contentLength) {
            throw FX_NetworkError(this, "Internal error");
        }
        m_bytesDone += got;
        return got;
    } catch (const FX_NetworkError& e) {
        return EndEntityOnError(e);
    }
}

// Moves body bytes from the socket into a pipe without copying them through a buffer of ours. This
// works only for a body of known length, since chunk size lines would have to be taken out;
// kSpliceRefused tells the caller to use ReadEntity instead.
i32 HTTPclient::SpliceEntity(i32 pipeWrite, u32 length) {
    // Bytes already in the read buffer come before anything on the socket.
    if (m_entityDelimiter != EBD_LENGTH || m_entityState != kEntityUnread || !m_readBuffer ||
        m_readBuffer->GetUnread() != 0)
        return FNetwork::kSpliceRefused;
    if (m_bytesDone >= m_contentLength) {
        m_entityState = kEntityDone;
        return 0;
    }
    const i64 left = m_contentLength - m_bytesDone;
    if (static_cast<i64>(length) > left) length = static_cast<u32>(left);
    if (length == 0) return 0;
    try {
        FX_MediaError record;
        const i32 n = m_socket.ReceiveIntoPipe(pipeWrite, length, &record);
        // A failure is reported through record rather than thrown; turning it into an exception
        // sends it through the same handling as a failed ReadEntity.
        if (record.GetText()) throw FX_NetworkError(record);
        // Nothing was moved, so the count and the entity state stay as they are and the caller
        // gets the value unchanged.
        if (n <= 0) return n;
        m_bytesDone += n;
        return n;
    } catch (const FX_NetworkError& e) {
        return static_cast<i32>(EndEntityOnError(e));
    }
}

// Shared end of ReadEntity and SpliceEntity after a network error: it either returns 0, with
// m_entityState telling a whole body from a cut one, or throws.
u32 HTTPclient::EndEntityOnError(const FX_NetworkError& e) {
    // A body delimited by the close ends with the server's orderly
    // close only: a reset or a time-out cuts it.
    if (m_entityDelimiter == EBD_CLOSE && e.IsClosedByPeer()) {
        m_entityState = kEntityDone;
        return 0;
    }
    m_close = true;
    m_doNotReuse = true;
    if (m_entityDelimiter == EBD_CLOSE) {
        m_log.Log("body cut: %s", e.GetText() != nullptr ? e.GetText() : "");
        m_entityState = kEntityCut;
        return 0;
    }
    // Whatever broke the body off, it did not reach its end: the
    // gateway must not pass it on as whole.
    m_entityState = kEntityCut;
    // An early close by the server is not thrown: the caller sees 0 bytes and finds the cut
    // through IsEntityComplete.
    if (e.IsClosedByPeer()) return 0;
    const char* text = e.GetText();
    // These texts come from this class's own framing checks and say more than the general messages
    // below. They are compared as strings, so a change of wording at the throw must be made here
    // too.
    if (text && (strcmp(text, "Invalid chunk size") == 0 || strcmp(text, "Invalid chunk end") == 0 ||
                 strcmp(text, "Internal error") == 0)) {
        throw e;
    }
    if (m_entityDelimiter == EBD_CHUNKED) throw FX_NetworkError(this, "Error while receiving data (chunked transfer-encoding)");
    // With a stated length of 1000 and 400 bytes delivered, the message shows 1000 and 600 left.
    ThrowNetworkErrorFormat(this, "Error while receiving data (ContentLength=%lld Bytes left=%lld)",
                static_cast<long long>(m_contentLength), static_cast<long long>(m_contentLength - m_bytesDone));
}

// A body of known length is whole as soon as its last byte is delivered, even before the further
// read that returns 0 and sets kEntityDone. CheckConnectionOnce does insist on kEntityDone, so the
// connection is kept only if that read was made.
bool HTTPclient::IsEntityComplete() const {
    return m_entityState == kEntityDone ||
           (m_entityState == kEntityUnread && m_entityDelimiter == EBD_LENGTH && m_bytesDone >= m_contentLength);
}

// Asks without waiting. Data, a close and an error all count as pending, as each of them rules out
// an idle, reusable connection.
bool HTTPclient::HasPendingData() {
    if (!m_socket.IsOpen()) return true;
    return m_socket.WaitReady(0, FNetwork::Direction::kRead) != FNetwork::kWaitTimeout;
}

bool HTTPclient::HasBufferedLeftover() {
    if (!m_readBuffer || !m_socket.IsOpen()) return true;
    if (m_readBuffer->GetBuffered() == 0) return false;
    m_log.Log("HTTPclient-checkConnection detected unexpected data");
    return true;
}

// Returns 0 when the connection is still idle and usable, 1 when it must be dropped. The probe may
// swallow bytes, which does no harm because that connection is given up anyway.
i32 HTTPclient::checkConnection() {
    if (HasBufferedLeftover()) return 1;
    if (!HasPendingData()) return 0;
    u8 probe[8];
    if (m_socket.Recv(probe, sizeof(probe), nullptr) <= 0) {
        m_log.Log("HTTPclient-checkConnection detected connection closed by server");
    } else {
        m_log.Log("HTTPclient-checkConnection detected unexpected data");
    }
    return 1;
}

// To be called after the answer's body has been dealt with; true means that the connection has to
// be closed.
bool HTTPclient::CheckConnectionOnce() {
    // A body not read to its end leaves the connection in the middle of an
    // answer: it cannot carry another request.
    if (!m_close && m_entityDelimiter != EBD_NONE && m_entityState != kEntityDone) m_close = true;
    // Bytes read beyond the answer spoil the connection. Whether the server
    // has sent more or closed since is asked of the socket when the client
    // is taken from the pool (checkConnection), not here as well: one
    // system call per request less.
    if (!m_close) m_close = HasBufferedLeftover();
    if (m_close) m_doNotReuse = true;
    return m_close;
}

void HTTPclient::SendScanRequest() {
    static const char kLine[] = "$ISAINFO scan_request\r\n";
    // The size less one leaves out the terminating NUL, which is not part of the line.
    if (!m_socket.Write(kLine, sizeof(kLine) - 1)) throw FX_NetworkError(this, "Error sending in-band line");
}

void SendIsaEndOfResponse(HTTPclient& client, u64 bytesSent, FString& denyText) {
    FString line;
    line.Format("$ISAINFO end_of_response csent=%llu", static_cast<unsigned long long>(bytesSent));
    if (!denyText.IsEmpty()) {
        line.AppendCString("deny ");
        line.Append(denyText.Data(), denyText.Length());
        // The caller's text is used up, so a later call with the same string does not send it
        // again.
        denyText.Empty();
    }
    line.AppendCString("\r\n");
    if (!client.GetSocket().Write(line.Data(), line.Length())) {
        throw FX_NetworkError(&client, "Error sending in-band line");
    }
}

// Takes count bytes off the socket and discards them; with a buffer of 4096, a count of 10000 goes
// in pieces of 4096, 4096 and 1808. Bytes already in the client's read buffer are not seen here.
void SkipClientData(HTTPclient& client, u64 count, void* buffer, u32 bufferSize) {
    while (count > 0) {
        u32 piece = count < bufferSize ? static_cast<u32>(count) : bufferSize;
        u32 got = client.GetSocket().Read(buffer, piece);
        count -= got;
    }
}

// Announces how many bytes were sent to the other side, then discards whatever the front end still
// sends until the other side has something to read or changes state. The result is the total
// received on the client's socket, the discarded bytes included.
u64 TunnelRequest(HTTPclient& client, FNetwork& other, void* buffer, u32 bufferSize) {
    FNetwork& own = client.GetSocket();
    FString line;
    line.Format("$ISAINFO tunnel_request csent=%llu\r\n", static_cast<unsigned long long>(other.GetBytesSent()));
    if (!own.Write(line.Data(), line.Length())) throw FX_NetworkError(&client, "Error sending in-band line");
    for (;;) {
        pollfd fds[2] = {{other.GetDescriptor(), POLLIN, 0}, {own.GetDescriptor(), POLLIN, 0}};
        u32 timeout = own.GetReceiveTimeout();
        int ready;
        {
            // A session asked to give way stops waiting for the front end:
            // its connection is shut down and the receive below fails.
            SessionWake::Wait wait(SessionWake::ShutDownDescriptor, SessionWake::DescriptorArgument(own.GetDescriptor()));
            if (wait.Asked()) throw FX_NetworkError(&client, "TunnelRequest: session ended");
            // poll takes a negative value as "wait without limit", hence the translation of
            // INFINITE.
            ready = poll(fds, 2, timeout == INFINITE ? -1 : static_cast<int>(timeout));
        }
        if (ready <= 0) throw FX_NetworkError(&client, "TunnelRequest: Timeout while flushing data");
        // The other side is looked at first: if both are ready, the front end's bytes stay unread
        // on the socket and are not in the returned total.
        if (fds[0].revents != 0) return own.GetBytesReceived();
        if (own.Recv(buffer, bufferSize, nullptr) <= 0) {
            throw FX_NetworkError(&client, "TunnelRequest: Timeout while flushing data");
        }
    }
}
