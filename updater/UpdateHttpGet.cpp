/*
 * Fetches one address with GET and writes the body to the request's destination. The address picks
 * a plain or TLS session, which connects to the host or to the proxy; then come the headers, the
 * request and the status check. Only the body of a 200 response is written, in pieces, with
 * progress reported after each. Each step runs only while rc is still good, and the session is
 * deleted at the one exit after it was created.
 */
#include "updater/UpdateHttpGet.h"

#include <cstdio>
#include <cstdlib>

#include "core/strings/FString.h"
#include "net/http/CMyHttpSession.h"
#include "net/http/CMyHttpsSession.h"
#include "net/http/HttpUrlParts.h"
#include "net/tcp/CTcpConnection.h"
#include "streams/stream/CMyStreamBuf.h"

i32 UpdateHttpGet(UpdateRequest* request) {
    HttpUrlParts parts;
    if (!ParseHttpUrl(&parts, request->url) || parts.host.Length() == 0 || request->destination == nullptr)
        return kHttpGetBadUrl;
    const bool proxied = request->proxyHost[0] != 0;
    // Through a proxy only plain addresses are served; the others are refused before a session
    // exists.
    if (proxied && parts.https) return kHttpGetBadUrl;
    CMyHttpSession* session = parts.https ? new CMyHttpsSession() : new CMyHttpSession();
    i32 rc = kHttpGetOk;
    if (proxied) {
        FString_G proxy;
        // Port 0 means not set and becomes 8080.
        proxy.Format("%s:%u", request->proxyHost, request->proxyPort != 0 ? request->proxyPort : 8080u);
        if (!session->SetServer(proxy.CStr(), parts.host.CStr())) rc = kHttpGetNoConnection;
        if (rc == kHttpGetOk && request->proxyUser[0] != 0) {
            FString_G credentials;
            credentials.AppendFormat("%s:%s", request->proxyUser, request->proxyPassword);
            credentials.EncodeBase64();
            FString_G value;
            value.AppendFormat("Basic %s", credentials.CStr());
            session->SetFixedHeader("Proxy-Authorization", value.CStr());
        }
    } else if (!session->SetServer(parts.host.CStr(), nullptr)) {
        rc = kHttpGetNoConnection;
    }
    if (rc == kHttpGetOk) {
        if (parts.user.Length() != 0) session->SetAuthorization("Basic", parts.user.CStr(), parts.password.CStr());
        session->SetFixedHeader("Accept", "*/*");
        // Packages are stored as they are sent: no content coding.
        session->SetFixedHeader("Accept-Encoding", "identity");
        session->SetFixedHeader("Connection", "close");
        if (request->userAgent[0] != 0) session->SetFixedHeader("User-Agent", request->userAgent);
        // The limit has to be in place before the response is read.
        session->SetMaxBodySize(request->maxBody);
        const char* path = parts.path.Length() != 0 ? parts.path.CStr() : "/";
        // A proxy needs the full address in the request line, a server only the path.
        bool sent = proxied ? session->Get("http://%s%s", parts.host.CStr(), path) : session->Get("%s", path);
        if (!sent) {
            // A connection still open means that sending failed, a closed one that there was none.
            rc = session->GetConnection()->IsOpen() ? kHttpGetNotSent : kHttpGetNoConnection;
        } else if (session->ReadResponse() != 200) {
            rc = kHttpGetBadStatus;
        }
    }
    if (rc == kHttpGetOk) {
        CMyStreamBuf* body = session->GetResponseBody();
        const u64 total = body->GetSize();
        u64 done = 0;
        while (done < total) {
            const u8* data = nullptr;
            void* copy = nullptr;
            // Pieces of at most 64 KiB: 150000 bytes go out as 65536, 65536 and 18928. The data
            // may lie in a separate copy, which is freed once written; freeing null does nothing.
            const u64 n = body->GetRange(done, &data, total - done < 65536 ? total - done : 65536, &copy);
            if (n == 0) break;
            const u32 written = request->destination->Write(data, static_cast<u32>(n));
            free(copy);
            if (written != n) {
                rc = kHttpGetWriteFailed;
                break;
            }
            done += n;
            if (request->progress != nullptr)
                request->progress(request->progressContext, static_cast<i64>(total), done);
        }
        // A body that ended early is reported like a failed write, and so is a failed flush.
        if (rc == kHttpGetOk && (done != total || request->destination->Flush() < 0)) rc = kHttpGetWriteFailed;
    }
    delete session;
    return rc;
}
