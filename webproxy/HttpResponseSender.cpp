// HTTPgw::SendResponse: writes one response of the gateway (a page, a file,
// the pass-through of an upstream answer) to the client, choosing how its
// body is delimited and whether the connection stays open.

#include "webproxy/HttpResponseSender.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "net/socket/FNetwork.h"
#include "service/upstream/HTTPclient.h"
#include "webproxy/HTTPgw.h"
#include "webproxy/HTTPresponse.h"
#include "webproxy/HttpDecision.h"

namespace {

// Writes to the client socket; a failed write is an FX_NetworkError. The
// status of the first line that goes out ("HTTP/1.1 502 Bad Gateway" gives
// "502 Bad Gateway") is kept for the access log.
struct ClientSink {
    HTTPgw& gateway;
    FString_G status;
    bool first = true;
    void Write(const SendPiece* pieces, u32 count) {
        if (first && count != 0) {
            first = false;
            KeepStatus(static_cast<const u8*>(pieces[0].data), pieces[0].length);
        }
        gateway.WritePiecesToClient(pieces, count);
    }
    void KeepStatus(const u8* data, u32 length) {
        if (length < 12 || memcmp(data, "HTTP/", 5) != 0) return;
        const u8* blank = static_cast<const u8*>(memchr(data, ' ', length));
        if (blank == nullptr) return;
        const u8* from = blank + 1;
        const u8* end = from;
        while (end < data + length && *end != '\r' && *end != '\n') ++end;
        status.Assign(from, static_cast<u32>(end - from));
    }
};


}  // namespace

const char* ResponseEndMarkName(ResponseEndMark mark) {
    switch (mark) {
        case ResponseEndMark::kNoEntity: return "no-entity";
        case ResponseEndMark::kContentLength: return "content-length";
        case ResponseEndMark::kClose: return "close";
        case ResponseEndMark::kChunked: return "te-chunked";
    }
    return "no-entity";
}

i32 HTTPgw::SendResponse(HTTPresponse* response) {
    if (!m_clientNoDelay) {
        // A header and its body go out in separate writes: without this the
        // body waits for the client's delayed acknowledgement of the header.
        const int on = 1;
        setsockopt(Connection()->clientSocket->GetDescriptor(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        m_clientNoDelay = true;
    }
    ConnectionInfo& info = Connection()->info;
    // A Negotiate token still owed to the client goes with this answer.
    FAuthentication::Credentials& credentials = m_accessControl.credentials;
    if (requestLog.IsWebApi() == 0 && credentialScheme.Length() == 9 &&
        credentialScheme.CompareNoCase("Negotiate", 9) == 0 && credentials.password.Length() != 0) {
        FString token;
        token.Assign(credentials.password.Data(), credentials.password.Length());
        token.EncodeBase64();
        response->AddHeader("Proxy-Authenticate", "%s %s", credentialScheme.CStr(), token.CStr());
        credentials.password.Empty();
    }

    ResponseEndMark mark = ResponseEndMark::kNoEntity;
    const i64 size = response->hasEntity != 0 ? response->GetContentLength() : -1;
    if (response->hasEntity != 0) {
        if (size >= 0) {
            mark = ResponseEndMark::kContentLength;
        } else if (httpVersion < 0x101) {
            mark = ResponseEndMark::kClose;
            closeAfterRequest = 1;
        } else if (info.mode == kModeSpoofing && info.frontEndIPv4 != 0 && upstreamClient != nullptr &&
                   upstreamClient->GetEntityDelimiter() == EBD_CLOSE) {
            // A front end in front of us reads the answer to its end.
            mark = ResponseEndMark::kClose;
            closeAfterRequest = 1;
        } else {
            mark = ResponseEndMark::kChunked;
        }
        char sizeText[24] = "-";
        if (size >= 0) snprintf(sizeText, sizeof sizeText, "%lld", static_cast<long long>(size));
        Log("HTTP/%i.%i endmark=%s size=%s", httpVersion >> 8, httpVersion & 0xFF, ResponseEndMarkName(mark),
            sizeText);
    } else {
        Log("HTTP/%i.%i endmark=%s size=-", httpVersion >> 8, httpVersion & 0xFF, ResponseEndMarkName(mark));
    }

    // A page answering HEAD is rendered whole, body and all: the connection
    // ends after it, so that the client never takes that body for the next
    // answer.
    if (request.method == kHttpHead && response->hasEntity != 0 &&
        dynamic_cast<HTTPresponse::CacheSession*>(response) == nullptr)
        closeAfterRequest = 1;
    // With its own server connection the client's connection lives as long
    // as the server's.
    if (info.mode == kModeSpoofing && upstreamClient != nullptr && upstreamClient->IsCloseSet())
        closeAfterRequest = 1;
    const char* connectionValue = closeAfterRequest != 0 ? "Close" : "Keep-Alive";
    Log("Proxy-connection: %s", connectionValue);
    response->AddHeader("Connection", "%s", connectionValue);
    if ((clientQuirks & HttpDecision::kQuirkProxyConnection) != 0) response->AddHeader("Proxy-Connection", "%s", connectionValue);
    const bool chunked = mark == ResponseEndMark::kChunked;
    if (chunked) response->AddHeader("Transfer-Encoding", "chunked");

    // A body sent as it is, with its length, over plain TCP may leave
    // through the kernel: the source then writes to the socket itself.
    FNetwork* clientSocket = Connection()->clientSocket;
    if (mark == ResponseEndMark::kContentLength && requestLog.IsWebApi() == 0 && !clientSocket->IsTls())
        response->OfferClientSocket(clientSocket);
    ClientSink sink{*this, FString_G(), true};
    const RelayOutcome outcome = RelayResponsePieces(*response, sink, chunked, size, *this);
    if (!sink.status.IsEmpty()) {
        // The log records the status the client got. A refusal or failure
        // that the gateway generated itself is no allowed request.
        requestLog.statusLine.AssignFString(sink.status);
        if (dynamic_cast<HTTPresponse::CacheSession*>(response) == nullptr) MarkGeneratedRefusal();
    }
    if (outcome.sendFailed) {
        Log("ERROR while sending data (after %llu bytes)",
            static_cast<unsigned long long>(outcome.headerBytes + outcome.bodyBytes));
        closeAfterRequest = 1;
        requestLog.requestStatus = kRequestClientAborted;
        return 1;
    }
    requestLog.requestStatus = kRequestComplete;
    const bool earlyEof = response->IsEarlyEof();
    if (earlyEof) {
        Log("detected early EOF, close client-connection");
        closeAfterRequest = 1;
    }
    i32 result = 0;
    if (outcome.lastPiece < 0) {
        closeAfterRequest = 1;
        result = 1;
    }
    // A body delimited by the close has no other way to tell the client
    // that it was cut (a late infection, a server that broke off): a reset
    // instead of the orderly end, as a short chunked or sized body shows.
    // A chunked body cut by the server ends with a reset too: the missing
    // last chunk alone is easily taken for a slow server.
    if ((mark == ResponseEndMark::kClose && (outcome.lastPiece < 0 || earlyEof)) ||
        (mark == ResponseEndMark::kChunked && earlyEof))
        Connection()->clientSocket->SetAbortiveClose();
    // A body the source broke off without the server ending it early (the
    // scan outlasted the held-back bytes, or refused the body after its
    // first bytes went out) did not reach the client whole; a failure of
    // the gateway's own spool is told apart from the source's.
    const bool cut = outcome.sourceBrokeOff || outcome.lastPiece < 0;
    requestLog.requestStatus = earlyEof                    ? kRequestServerEarlyEof
                               : !cut                      ? kRequestComplete
                               : response->FailedLocally() ? kRequestLocalFailure
                                                           : kRequestServerAborted;
    return result;
}

void HTTPgw::MarkGeneratedRefusal() {
    const FString& status = requestLog.statusLine;
    if (status.Length() < 3 || requestLog.allowed == 0) return;
    const u8* d = status.Data();
    for (int i = 0; i < 3; ++i)
        if (d[i] < '0' || d[i] > '9') return;
    const int code = (d[0] - '0') * 100 + (d[1] - '0') * 10 + (d[2] - '0');
    if (code == 403 || code >= 500) requestLog.SetDenyReason("Misc:Gateway-Error");
}
