// HTTPgw::ForwardAndScan: fetches an allowed request through a download
// session of the download pipeline, which holds and scans the body; runs the
// block checks that needed the server's address or the response; and
// answers with the server's response, an FTP listing, the infection page,
// the FTP login answer or an error page.

#include <string.h>

#include "access/acl/PermissionNodes.h"
#include "access/build/ResponseTextSet.h"
#include "access/urlfilter/CURLfilter.h"
#include "net/httpproto/HttpTables.h"
#include "scan/pipeline/CacheSession.h"
#include "service/upstream/HTTPclient.h"
#include "webproxy/HTTPgw.h"
#include "webproxy/HTTPresponse.h"
#include "webproxy/HttpRequestStages.h"
#include "webproxy/HttpResponseSender.h"

namespace {

// The server counters of the access-log record from the download session;
// an answer the pipeline made itself is "generated".
void TakeDownloadCounters(RequestLogRecord& record, Cache::Session& session) {
    u64 receivedAtOpen = 0, receivedNow = 0, sentAtOpen = 0, sentNow = 0;
    const bool generated = session.GetLogValues(&receivedAtOpen, &receivedNow, &sentAtOpen, &sentNow);
    record.serverReceivedStart = receivedAtOpen;
    record.serverReceivedEnd = receivedNow;
    record.serverSentStart = sentAtOpen;
    record.serverSentEnd = sentNow;
    if (generated) record.origin = kOriginGenerated;
}

// The file name of a Content-Disposition value: its filename parameter
// (quotes removed), else the whole value.
void DispositionFileName(const FString& value, FString& out) {
    const char* text = const_cast<FString&>(value).CStr();
    const char* name = strcasestr(text, "filename=");
    if (name == nullptr) {
        out.AssignCStr(text);
        return;
    }
    name += 9;
    const char* end;
    if (*name == '"') {
        ++name;
        end = strchr(name, '"');
    } else {
        end = strchr(name, ';');
    }
    if (end == nullptr) end = name + strlen(name);
    out.Assign(name, static_cast<u32>(end - name));
}

// Appends text with every byte that could end a quoted header value, an
// HTML attribute or a JavaScript string percent-encoded: host and path come
// from the client.
void AppendLinkSafe(FString& out, const FString& text) {
    static const char kHex[] = "0123456789ABCDEF";
    for (u32 i = 0; i < text.Length(); ++i) {
        const u8 c = text.Data()[i];
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' || c == '`') {
            const char escaped[3] = {'%', kHex[c >> 4], kHex[c & 15]};
            out.Append(escaped, 3);
        } else {
            out.AppendChar(static_cast<char>(c));
        }
    }
}

}  // namespace

i32 HTTPgw::AnswerWithPage(HTTPresponse* page) {
    if (page == nullptr) {
        // A configuration without the page: a plain answer instead.
        WriteSimpleAnswer("502 Bad Gateway", "The proxy has no page for this answer.", true);
        return kRequestAnswered;
    }
    SendResponse(page);
    delete page;
    return kRequestAnswered;
}

void HTTPgw::NoteWhitelistedInfection(Cache::Session& session) {
    FString note;
    note.Format("whitelisted from infection: SigID=%d SigName='%s'",
                static_cast<int>(session.responseFields.signatureId), session.responseFields.signatureName.CStr());
    requestLog.AddExceptionNote(note.CStr());
    m_accessControl.whitelisted = 0;
}

i32 HTTPgw::ForwardAndScan() {
    Cache* cache = GetServiceCache();
    if (cache == nullptr) {
        WriteSimpleAnswer("502 Bad Gateway", "This proxy has no download pipeline.", true);
        return kRequestAnsweredClose;
    }
    ConnectionInfo& info = Connection()->info;
    // Only a spoofing connection brings its own server connection, opened
    // now that the request is allowed. A failed connect gets the error page,
    // as it does on a pooled connection.
    if (info.mode == kModeSpoofing) {
        try {
            OpenOwnUpstream();
        } catch (const FX_NetworkError& e) {
            downloadError.SetCStr(e.GetText() != nullptr ? e.GetText() : "");
            responseText.AssignFString(downloadError);
            return AnswerWithPage(TemplatePage(kRespNetworkError));
        }
    }
    ProtoClient* own = upstreamClient;
    ProtoClient** holder = info.mode == kModeSpoofing && upstreamClient != nullptr ? &own : nullptr;
    Cache::Session session(cache, this, &request, holder, buffer, static_cast<i32>(kBufferSize),
                           static_cast<i32>(kChunkHeadroom));
    Log("HTTP-cs=%p", static_cast<void*>(&session));
    const FAccessControl::ACLobject* set = m_accessControl.FindPermissionSet();
    const FAccessControl::PermissionSettings* settings = set != nullptr ? set->GetPermissionSettings() : nullptr;
    if (settings != nullptr) session.scanSettings.flags = static_cast<u32>(settings->flags);
    // Only rules that asked for the content type read what the download is.
    session.detectFileType = m_accessControl.verdict == kAskContentType;
    requestLog.serverProtocol = request.protocol == kProtoFtp ? kLogProtoFtp : kLogProtoHttp;
    TakeDownloadCounters(requestLog, session);
    const i32 opened =
        session.openResource(&info, false, this, static_cast<u32>(m_accessControl.whitelisted != 0 ? 1 : 0));
    TakeDownloadCounters(requestLog, session);

    if (opened == kOpenFrontEndTunnel) {
        Log("Skip remaining request (ISA-tunneling)");
        SkipRequest();
        return kRequestFrontEnd;
    }

    // Block checks that needed the server's address.
    if (m_accessControl.verdict == kAskServerAddress) {
        info.SetServerAddress(session.peerAddress);
        if (HTTPresponse* page = FilterRequest()) return AnswerWithPage(page);
        if (m_accessControl.verdict == kAskCountry || m_accessControl.verdict == kAskContinent) {
            CURLfilter::base* filter = GetCurrentUrlFilter();
            if (filter != nullptr)
                filter->Geolocate(m_accessControl.countries, m_accessControl.continents,
                                  session.peerAddress.GetIPv4(), 0);
            if (HTTPresponse* page = FilterRequest()) return AnswerWithPage(page);
        }
    }

    if (m_accessControl.whitelisted != 0 && session.scanState == kScanStateInfected) {
        NoteWhitelistedInfection(session);
    } else {
        switch (session.resultMarker) {
            case kResultInfected:
                signatureName.AssignFString(session.responseFields.signatureName);
                MarkInfectionBlocked();
                SetFrontEndRefusal("vscan signame=\"%s\"", signatureName.CStr());
                return AnswerWithPage(TemplatePage(kRespInfected));
            case kResultLoginRefused:
                AnswerFtpLogin();
                return kRequestAnswered;
            case kResultProtocolError:
                if (request.method == kHttpPost || request.method == kHttpPut || info.mode != kModeExplicit) {
                    Log("Server terminated connection unexpected");
                    Connection()->clientSocket->SetAbortiveClose();
                    closeAfterRequest = 1;
                    return kRequestAnsweredClose;
                }
                [[fallthrough]];
            case kResultNetworkError: {
                downloadError.AssignFString(session.statusText);
                responseText.AssignFString(session.statusText);
                const i32 result = AnswerWithPage(TemplatePage(kRespNetworkError));
                // The log tells the server's failure ("550 No such file"),
                // not "OK" and a complete exchange.
                requestLog.SetResultText(session.statusText.CStr());
                requestLog.requestStatus = kRequestServerAborted;
                return result;
            }
            default:
                break;
        }
    }

    // Block checks that needed the response: file name and content type.
    if (opened == kOpenNoBody) m_accessControl.categories.SetNone();
    if (m_accessControl.verdict == kAskContentType) {
        FString name;
        if (session.responseFields.contentDisposition.Length() != 0) {
            DispositionFileName(session.responseFields.contentDisposition, name);
            m_accessControl.SetFileName(name.CStr());
        } else if (m_accessControl.fileName == nullptr) {
            request.GetUrlFileName(name);
            m_accessControl.SetFileName(name.CStr());
        }
        // The rules compare the type detected from the content; the media
        // type the server declares is one more name.
        m_contentType.Set(session.fileType, session.responseFields.contentType);
        m_accessControl.contentTypes = m_contentType.Get();
        if (HTTPresponse* page = FilterRequest()) return AnswerWithPage(page);
    }

    HTTPresponse* response;
    if (session.ftpListing != 0) {
        FString url;
        url.Format("%s%s", ftpPrefixRequest != 0 ? "http://ftp_" : "ftp://", request.host.CStr());
        if (request.port != 21) url.AppendFormat(":%u", static_cast<unsigned>(request.port));
        url.Append(request.path.Data(), request.path.Length());
        url.UrlDecode();
        if (url.Length() == 0 || url.Data()[url.Length() - 1] != '/') url.AppendChar('/');
        const ResponseTextSet* texts = m_accessControl.textSet;
        if (texts == nullptr || texts->files[kRespFtp] == nullptr) return AnswerWithPage(nullptr);
        response = new HTTPresponse::FTP(&session, this, *texts->files[kRespFtp], url.CStr());
    } else {
        requestLog.statusLine.Format("%d %s", static_cast<int>(session.httpStatus), session.statusText.CStr());
        Log("status %d %s", static_cast<int>(session.httpStatus), session.statusText.CStr());
        response = new HTTPresponse::CacheSession(&session, this, opened == kOpenBody ? 1 : 0);
    }
    const i32 sent = SendResponse(response);
    delete response;
    TakeDownloadCounters(requestLog, session);
    if (sent == 0) {
        if (m_accessControl.whitelisted != 0 && session.scanState == kScanStateInfected)
            NoteWhitelistedInfection(session);
        return kRequestAnswered;
    }
    // The source broke off, for example a scan that found an infection after
    // the header went out: the body ended without its terminator.
    if (session.resultMarker == kResultInfected) {
        signatureName.AssignFString(session.responseFields.signatureName);
        MarkInfectionBlocked();
    }
    closeAfterRequest = 1;
    return kRequestAnsweredClose;
}

void HTTPgw::MarkInfectionBlocked() {
    // Denied under its block state, as the report store files it, whether
    // the page or a cut body told the client.
    requestLog.SetDenyReason("BLOCKED_INFECTED");
    requestLog.SetResultText("Infection blocked");
    requestLog.httpState = "BLOCKED_INFECTED";
}

void HTTPgw::AnswerFtpLogin() {
    FString host, path;
    AppendLinkSafe(host, request.host);
    AppendLinkSafe(path, request.path);
    FString answer;
    const char* agent = request.headers.userAgent.Length() != 0 ? request.headers.userAgent.CStr() : "";
    if (ftpPrefixRequest != 0 || strstr(agent, "MSIE") == nullptr) {
        answer.Format("HTTP/1.0 401 Authentication required\r\nWWW-Authenticate: Basic realm=\"%s\"\r\n"
                      "Content-Type: text/html\r\n\r\n<body>FTP-Server-Authentication required.<BR></body>\r\n",
                      host.CStr());
    } else {
        // An MSIE client with an ftp:// URL repeats the request as an "ftp_"
        // request, which can carry an Authorization header.
        answer.Format("HTTP/1.0 200 Authentication required, redirect\r\nPragma: no-cache\r\n"
                      "Cache-Control: no-cache, no-store\r\nContent-Type: text/html\r\n\r\n"
                      "<body onLoad=\"document.location.replace('http://ftp_%s%s')\">FTP-Server-Authentication "
                      "required: <a href=\"http://ftp_%s%s\">click</a>.<BR></body>\r\n",
                      host.CStr(), path.CStr(), host.CStr(), path.CStr());
    }
    requestLog.statusLine.AssignCStr("401 Authentication required");
    Log("status 401 Authentication required");
    closeAfterRequest = 1;
    WriteToClient(answer.Data(), answer.Length());
}
