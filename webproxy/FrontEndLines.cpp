// The gateway's side of the front end's in-band lines during requests: the
// end of a request and of a response, the refusal reason, and the skip
// exchange that lets the front end deliver a response itself.

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "service/upstream/HTTPclient.h"
#include "webproxy/FrontEndWords.h"
#include "webproxy/HTTPgw.h"
#include "webproxy/HttpRequestStages.h"

// Exchanges in-band lines with a front end over the client connection while requests are served.
// IsFrontEndSession gates the notices: a reason stored by SetFrontEndRefusal waits until
// SendFrontEndEndOfResponse passes it on with the client's sent byte count. SkipRequest has no
// such gate and throws a network error when the line it expects does not arrive or does not fit.
bool HTTPgw::IsFrontEndSession() const {
    const ConnectionInfo& info = m_connection->info;
    return info.mode == kModeSpoofing && info.frontEndIPv4 != 0;
}

void HTTPgw::EndOfRequest(u64 sentBytes) {
    if (!IsFrontEndSession()) return;
    FString_G line;
    line.Format("$ISAINFO end_of_request ssent=%llu\r\n", static_cast<unsigned long long>(sentBytes));
    WriteToClient(line.Data(), line.Length());
}

// The text is formatted at once, so the arguments need not outlive the call. A later call replaces
// an earlier reason.
void HTTPgw::SetFrontEndRefusal(const char* format, ...) {
    if (!IsFrontEndSession()) return;
    va_list args;
    va_start(args, format);
    frontEndRefusal.Empty();
    frontEndRefusal.AppendFormatV(format, args);
    va_end(args);
}

void HTTPgw::SendFrontEndEndOfResponse() {
    if (!IsFrontEndSession() || upstreamClient == nullptr) return;
    SendIsaEndOfResponse(*upstreamClient, m_connection->clientSocket->GetBytesSent(), frontEndRefusal);
    // Emptied after sending, so that the next response on this connection does not repeat the
    // reason.
    frontEndRefusal.Empty();
}

i32 HTTPgw::SkipRequest() {
    FNetwork* client = m_connection->clientSocket;
    if (upstreamClient == nullptr) throw FX_NetworkError(client, "SkipRequest: no front-end connection");
    const u64 relayed = TunnelRequest(*upstreamClient, *client, buffer, kBufferSize);

    char* line = m_connection->reader.ReadUntilChar('\n');
    FrontEndWords words(line, false);
    if (words.Count() < 2 || strcasecmp(words[0], "$isainfo") != 0)
        throw FX_NetworkError(client, "SkipRequest: expected isainfo-line from client");
    if (strcasecmp(words[1], "skip_request") != 0)
        throw FX_NetworkError(client, "SkipRequest: only 'skip_request' is supported");
    u64 sent = 0;
    // The first ssent= word counts and other words are ignored. Without one, sent stays 0, which
    // passes the check below only if relayed is 0 too.
    for (u32 i = 2; i < words.Count(); ++i) {
        if (strncasecmp(words[i], "ssent=", 6) != 0) continue;
        if (!ParseFrontEndCount(words[i] + 6, &sent))
            throw FX_NetworkError(client, "SkipRequest: invalid ssent value");
        break;
    }
    // Must precede the unsigned subtraction below, which would wrap. With 500 relayed, ssent=480
    // fails with "-20", while ssent=800 leaves 300 to skip.
    if (sent < relayed) {
        FString_G* text = new FString_G;
        text->Format("SkipRequest: invalid flush_bytes: -%lld", static_cast<long long>(relayed - sent));
        throw FX_NetworkError(client, text);
    }
    SkipClientData(*upstreamClient, sent - relayed, buffer, kBufferSize);
    return kRequestFrontEnd;
}
