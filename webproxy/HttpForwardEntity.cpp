// The request body of an HTTP request: relayed to the server while the
// upstream client sends the request (RelayRequestEntity), or read and
// dropped when the gateway answers the request itself
// (DiscardRequestEntity).
//
// Reads request bodies from clients on the network: untrusted input. A
// chunk-size line must fit the 16384-byte line buffer and hold a plain
// hexadecimal size below 2^60; the line after a chunk's data must be empty;
// a transfer coding other than "chunked" is refused. Each of these is a 400
// that ends the connection, so that nothing of a body is ever read as the
// next request.

#include <stdio.h>
#include <string.h>

#include "net/httpproto/HTTPexception.h"
#include "net/socket/FNetwork.h"
#include "webproxy/HTTPgw.h"

namespace {

// One piece of a body moved at a time.
constexpr u32 kEntityPiece = 16384;
// Chunk sizes above this are refused; no sum of them can overflow.
constexpr u64 kMaxChunkSize = u64{1} << 60;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The size of a chunk-size line: hexadecimal digits up to the first other
// character (extensions after ";" are dropped).
u64 ParseChunkSize(const char* line) {
    const char* p = line;
    u64 size = 0;
    int digit;
    while ((digit = HexValue(*p)) >= 0) {
        size = size * 16 + static_cast<u64>(digit);
        if (size >= kMaxChunkSize) throw HTTPexception("Invalid chunk size in request body");
        ++p;
    }
    if (p == line) throw HTTPexception("Invalid chunk size in request body");
    while (*p == ' ' || *p == '\t') ++p;
    if (*p != '\0' && *p != ';') throw HTTPexception("Invalid chunk size in request body");
    return size;
}

}  // namespace

HTTPgw::EntityFraming HTTPgw::RequestEntityFraming() const {
    const HttpHeaderFields& headers = request.headers;
    const FString& coding = headers.transferEncoding;
    if (coding.Length() != 0) {
        if (coding.Length() == 7 && coding.CompareNoCase("chunked", 7) == 0) return kEntityChunked;
        // Any other coding leaves the body's end unknown: taking it for no
        // body would read the body as the next request.
        throw HTTPexception("Unsupported Transfer-Encoding in request");
    }
    if (headers.contentLength != HttpHeaderFields::kAbsent && headers.contentLength != 0) return kEntityLength;
    return kEntityNone;
}

bool HTTPgw::RelayRequestEntity(FNetwork& server) {
    if (expectContinue != 0) {
        // The body is wanted now: the client need not wait out its timer.
        expectContinue = 0;
        if (RequestEntityFraming() != kEntityNone) {
            static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            WriteToClient(kContinue, sizeof kContinue - 1);
        }
    }
    return MoveRequestEntity(&server);
}

bool HTTPgw::CanResendRequestEntity() {
    // A body is read from the client once, while it is sent: only a request
    // without one can go out a second time.
    const HttpHeaderFields& headers = request.headers;
    return headers.transferEncoding.Length() == 0 &&
           (headers.contentLength == HttpHeaderFields::kAbsent || headers.contentLength == 0);
}

void HTTPgw::DiscardRequestEntity() { MoveRequestEntity(nullptr); }

bool HTTPgw::MoveRequestEntity(FNetwork* server) {
    const EntityFraming framing = RequestEntityFraming();
    if (framing == kEntityNone) return true;
    if (framing == kEntityLength) return CopyEntityBytes(server, request.headers.contentLength);

    FReadBuffer& reader = m_connection->reader;
    for (u32 chunk = 0;; ++chunk) {
        const u64 size = ParseChunkSize(reader.ReadUntilChar('\n'));
        if (server != nullptr) {
            char head[2 + 16 + 2 + 1];
            const int n = snprintf(head, sizeof head, "%s%llx\r\n", chunk != 0 ? "\r\n" : "",
                                   static_cast<unsigned long long>(size));
            if (!server->Write(head, static_cast<u32>(n))) return false;
        }
        if (size == 0) break;
        if (!CopyEntityBytes(server, size)) return false;
        if (*reader.ReadUntilChar('\n') != '\0') throw HTTPexception("Invalid chunk end in request body");
    }
    // The trailer lines are dropped; the body ends with the empty line.
    while (*reader.ReadUntilChar('\n') != '\0') {
    }
    return server == nullptr || server->Write("\r\n", 2);
}

bool HTTPgw::CopyEntityBytes(FNetwork* server, u64 length) {
    FReadBuffer& reader = m_connection->reader;
    u64 done = 0;
    while (done < length) {
        const u64 left = length - done;
        const u32 n = reader.Read(buffer, left < kEntityPiece ? static_cast<u32>(left) : kEntityPiece);
        done += n;
        Log("request-entity from client %llu / %llu", static_cast<unsigned long long>(done),
            static_cast<unsigned long long>(length));
        if (server != nullptr && !server->Write(buffer, n)) return false;
    }
    return true;
}
