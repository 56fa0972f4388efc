// The "/api" requests of the web API listener: what is taken from the
// gateway's request, the login and logout paths and the session check.

#include <string.h>
#include <strings.h>

#include <memory>

#include "core/errors/FX_NetworkError.h"
#include "core/winport/ThreadClock.h"
#include "net/httpproto/HTTPexception.h"
#include "net/httpproto/HttpText.h"
#include "net/socket/FNetwork.h"
#include "remotemgr/LoginPasswordState.h"
#include "webapi/json/JsonBody.h"
#include "webapi/nodes/RequestState.h"
#include "webapi/result/WebApiException.h"
#include "webapi/server/ApiConnectionLimits.h"
#include "webapi/server/ServerLockGap.h"
#include "webapi/server/VigiloxAPIServer.h"
#include "webproxy/HTTPgw.h"

namespace {

class ServerLock {
public:
    explicit ServerLock(FMutex& mutex) : m_mutex(mutex) { m_mutex.Lock(); }
    ~ServerLock() { m_mutex.Unlock(); }
    ServerLock(const ServerLock&) = delete;
    ServerLock& operator=(const ServerLock&) = delete;

private:
    FMutex& m_mutex;
};

// Makes a session the current one (and its text the one the update
// operations edit) for the scope's lifetime.
class CurrentSessionScope {
public:
    explicit CurrentSessionScope(WebApi::Session* session)
        : m_text(session != nullptr ? &session->ConfigText() : nullptr) {
        WebApi::SetCurrentSession(session);
    }
    ~CurrentSessionScope() { WebApi::SetCurrentSession(nullptr); }
    CurrentSessionScope(const CurrentSessionScope&) = delete;
    CurrentSessionScope& operator=(const CurrentSessionScope&) = delete;

private:
    WebApi::RequestScope m_text;
};

// A login's share of the logins in progress, for the scope's lifetime.
struct LoginInProgress {
    explicit LoginInProgress(const WebApiPlace& place)
        : begun(TheApiConnectionLimits().BeginLogin(place, &share)) {}
    ~LoginInProgress() { TheApiConnectionLimits().EndLogin(&share); }
    LoginInProgress(const LoginInProgress&) = delete;
    LoginInProgress& operator=(const LoginInProgress&) = delete;
    SharePlace share;
    const bool begun;
};

// The first token of a Content-Type value (up to ";", blank or tab).
FString_G MediaType(const FString& value) {
    FString_G type;
    type.AssignFString(value);
    const u32 end = type.FindFirstOf(0, "; \t", 3);
    if (end != FString::kNotFound) type.CutRight(type.Length() - end);
    return type;
}

bool SamePath(const FString& path, const char* wanted) {
    FString_G copy;
    copy.AssignFString(path);
    const u32 query = copy.FindChar(0, '?');
    if (query != FString::kNotFound) copy.CutRight(copy.Length() - query);
    return strcasecmp(copy.CStr(), wanted) == 0;
}

// The user name and password of a JSON login body {"username","password"}.
void CredentialsFromJson(VigiloxAPIServer::Request& request) {
    WebApi::JsonDocument document;
    if (!WebApi::ParseJsonText(document, request.body.Data(), request.body.Length()) || !document.IsObject()) return;
    auto take = [&document](const char* name, FString_G& out) {
        auto member = document.FindMember(name);
        if (member != document.MemberEnd() && member->value.IsString())
            out.Assign(member->value.GetString(), member->value.GetStringLength());
    };
    take("username", request.user);
    take("password", request.password);
}

void WriteToGateway(void* gateway, const void* data, u32 length) {
    static_cast<HTTPgw*>(gateway)->WriteToClient(data, length);
}

// Collects the answer while the server lock is held.
void CollectAnswer(void* answer, const void* data, u32 length) {
    static_cast<FString_G*>(answer)->Append(data, length);
}

// The access log shows the request line without its query.
void DropQueryFromLogLine(FString& line) {
    const u32 query = line.FindChar(0, '?');
    if (query == FString::kNotFound) return;
    u32 end = line.FindChar(query, ' ');
    if (end == FString::kNotFound) end = line.Length();
    FString_G rest;
    rest.Assign(line.Data() + end, line.Length() - end);
    line.CutRight(line.Length() - query);
    line.AppendBytes(rest.Data(), rest.Length());
}

}  // namespace

VigiloxAPIServer& TheApiServer() {
    static VigiloxAPIServer* server = new VigiloxAPIServer;
    return *server;
}

bool VigiloxAPIServer::handleRequest(HTTPgw& gateway) {
    if (gateway.request.path.Length() < 4 ||
        gateway.request.path.CompareNoCaseAt("/api", 4, 0) != 0)
        return false;
    DropQueryFromLogLine(gateway.requestLog.requestLine);
    Request request;
    // The body is read before the server lock is taken: a slow client
    // holds up no one else.
    ParseRequest(gateway, request);
    request.output.write = WriteToGateway;
    request.output.arg = &gateway;
    handleSessionRequest(request);
    return true;
}

void VigiloxAPIServer::ParseRequest(HTTPgw& gateway, Request& request) {
    GatewayRequestInfo& info = gateway.request;
    HttpHeaderFields& headers = info.headers;
    request.method = info.method;
    request.path.AssignFString(info.path);
    request.cookie.AssignFString(headers.cookie);
    request.contentType.AssignFString(headers.contentType);
    FString_G requestedWith;
    request.requestedWith = headers.GetOtherHeader("X-Requested-With", requestedWith);
    const FSockAddr& client = gateway.Connection()->info.clientAddress;
    request.clientAddress = client.IsIPv4() ? htonl(client.GetIPv4()) : 0;
    request.place = gateway.Connection()->GetWebApiPlace();
    ApiConnectionLimits::PeerProofWords(request.place, request.peerProof);

    if (!headers.transferEncoding.IsEmpty()) throw HTTPexception("Unsupported Transfer-Encoding in request");
    if (headers.contentLength == HttpHeaderFields::kAbsent || headers.contentLength == 0) return;
    if (headers.contentLength > kMaxBody) {
        // The operator reads the limit, not only that the length is wrong.
        FString_G text;
        text.Format("Invalid Content-Length in POST-request: %llu bytes, more than the %u bytes (1 MiB) a web API "
                    "request may carry",
                    static_cast<unsigned long long>(headers.contentLength), kMaxBody);
        throw HTTPexception(text);
    }
    if (gateway.expectContinue != 0) {
        gateway.expectContinue = 0;
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        gateway.WriteToClient(kContinue, sizeof kContinue - 1);
    }
    const u32 length = static_cast<u32>(headers.contentLength);
    FString_G buffer;
    buffer.SetCapacity(length);
    // The body as a whole has a deadline, not only each read: a client that
    // trickles a byte now and then keeps no session. It is the one the
    // request header has (http_proxy/requestHeader_Timeout).
    FNetwork* socket = gateway.Connection()->clientSocket;
    socket->SetReceiveDeadline(GetTickCount64() + gateway.GetTimeout(HTTPgw::kRequestHeader));
    u32 read = 0;
    try {
        read = gateway.ReadPostBody(buffer.Data(), length);
    } catch (...) {
        socket->SetReceiveDeadline(0);
        throw;
    }
    socket->SetReceiveDeadline(0);
    request.body.Assign(buffer.Data(), read);

    // Credentials come from a POST body only, never from the query (which
    // ends up in logs and browser histories).
    if (request.method != kPost) return;
    const FString_G type = MediaType(request.contentType);
    if (strcasecmp(const_cast<FString_G&>(type).CStr(), "application/x-www-form-urlencoded") == 0) {
        QueryParam table[] = {{"username", &request.user}, {"password", &request.password}, {nullptr, nullptr}};
        ParseQueryParams(table, reinterpret_cast<const char*>(request.body.Data()), request.body.Length());
        request.body.Empty();
    } else if (strcasecmp(const_cast<FString_G&>(type).CStr(), "application/json") == 0 &&
               SamePath(request.path, "/api/login")) {
        CredentialsFromJson(request);
    }
}

int VigiloxAPIServer::handleSessionRequest(Request& request) {
    FString_G answer;
    const ClientOutput client = request.output;
    request.output.write = CollectAnswer;
    request.output.arg = &answer;
    try {
        AnswerSessionRequest(request);
    } catch (...) {
        request.output = client;
        throw;
    }
    request.output = client;
    if (client.write != nullptr && answer.Length() != 0) client.write(client.arg, answer.Data(), answer.Length());
    return 1;
}

void VigiloxAPIServer::AnswerSessionRequest(Request& request) {
    const bool login = SamePath(request.path, "/api/login");
    // Error answers are rendered through the server's current-request
    // state, which only the holder of the server lock may use: the
    // refusals given before the lock is taken render under it too (the
    // answer is only collected here; it is sent after the lock).
    const auto refuse = [&](const WebApi::Exception& exception) {
        ServerLock hold(m_serverLock);
        AnswerError(request, exception);
    };
    const bool changing = request.method == kPost || request.method == kPut || request.method == kDelete;
    // A logout ends the session and drops its unsaved changes: never as a
    // GET, which any image or link of another page can send.
    if (!changing && SamePath(request.path, "/api/logout")) {
        refuse(WebApi::Exception(WebApi::Result::MethodNotAllowed, WebApi::Result::MethodNotAllowed.text));
        return;
    }
    // A request that changes something must come from a script of a page
    // of this site: a plain HTML form sends neither of these.
    if (!login && changing) {
        const FString_G type = MediaType(request.contentType);
        if (!request.requestedWith && strcasecmp(const_cast<FString_G&>(type).CStr(), "application/json") != 0) {
            refuse(WebApi::Exception(WebApi::Result::BadRequest, WebApi::Result::BadRequest.text, "Content-Type"));
            return;
        }
    }

    // A login without a session logs in before the server lock is taken:
    // a refused login waits out the remote manager's delay, and other
    // sessions' requests must not wait with it.
    std::unique_ptr<WebApi::Session> loggedIn;
    if (login) {
        SessionEntry* existing = FindSession(request.cookie.CStr());
        ReleaseSession(existing);
        if (existing == nullptr) {
            // Each login in progress holds a remote-manager session of the
            // service's own users: other clients' logins take only a share
            // of those, however many of them are held back at once.
            LoginInProgress progress(request.place);
            if (!progress.begun) {
                refuse(WebApi::Exception(WebApi::Result::ServiceUnavailable, WebApi::Result::ServiceUnavailable.text,
                                         "Too many logins in progress, try again later"));
                return;
            }
            FString_G busy;
            loggedIn.reset(LogIn(request.clientAddress, request.user.CStr(), request.password.CStr(), &busy,
                                 request.peerProof.CStr()));
            if (loggedIn == nullptr && !busy.IsEmpty()) {
                // Not the credentials: the service has no room now.
                refuse(WebApi::Exception(WebApi::Result::ServiceUnavailable, WebApi::Result::ServiceUnavailable.text,
                                         busy));
                return;
            }
            if (loggedIn == nullptr && RemoteManagerLoginState::NoPasswordSet()) {
                // No login can succeed before a password is set: the
                // client may say how to set one (a fresh installation's
                // state, which tells a caller nothing else).
                refuse(WebApi::Exception(WebApi::Result::NotAuthorized, WebApi::Result::NotAuthorized.text,
                                         kNoPasswordSet));
                return;
            }
            if (loggedIn == nullptr) {
                AnswerEmpty(request, WebApi::Result::NotAuthorized, nullptr);
                return;
            }
            TheApiConnectionLimits().Prove(request.place);
        }
    }

    // The session's lock comes before the server lock: a request of this
    // session that waits for the lock holds up no other session, and one
    // that is in a remote-manager exchange without the server lock
    // (ServerLockGap) keeps its session to itself. A session that ends is
    // destroyed only after both locks are released, once the requests that
    // waited for its lock have seen it gone.
    SessionEntry* ending = nullptr;
    struct Destroy {
        VigiloxAPIServer* server;
        SessionEntry** entry;
        ~Destroy() {
            if (*entry != nullptr) server->WaitAndDestroy(*entry);
        }
    } destroy{this, &ending};
    SessionEntry* entry = FindSession(request.cookie.CStr());
    struct Release {
        VigiloxAPIServer* server;
        SessionEntry* entry;
        ~Release() { server->ReleaseSession(entry); }
    } release{this, entry};
    struct SessionLock {
        FMutex* mutex;
        explicit SessionLock(SessionEntry* e) : mutex(e != nullptr ? &e->requestLock : nullptr) {
            if (mutex != nullptr) mutex->Lock();
        }
        ~SessionLock() {
            if (mutex != nullptr) mutex->Unlock();
        }
    } sessionLock(entry);
    ServerLock lock(m_serverLock);
    WebApi::ReleasableServerLock releasable(m_serverLock);
    AnswerUnderLocks(request, entry != nullptr && !entry->unlinked.load() ? entry : nullptr, loggedIn.release(),
                     ending);
}

void VigiloxAPIServer::AnswerUnderLocks(Request& request, SessionEntry* entry, WebApi::Session* loggedInSession,
                                        SessionEntry*& ending) {
    std::unique_ptr<WebApi::Session> loggedIn(loggedInSession);
    const bool login = SamePath(request.path, "/api/login");
    if (SamePath(request.path, "/api/logout")) {
        if (entry != nullptr) {
            Unlink(entry);
            ending = entry;
        }
        AnswerEmpty(request, WebApi::Result::Ok, "value=");
        return;
    }

    if (login) {
        FString_G cookie;
        if (entry == nullptr) {
            // The cookie's session ended since the check above: the client
            // logs in again (never a login exchange under the lock).
            if (loggedIn == nullptr) {
                AnswerEmpty(request, WebApi::Result::NotAuthorized, nullptr);
                return;
            }
            try {
                entry = AdmitSession(loggedIn.release());
            } catch (const WebApi::Exception& e) {
                // Logged in, but the configuration could not be read.
                AnswerError(request, e);
                return;
            }
            if (entry == nullptr) {
                AnswerEmpty(request, WebApi::Result::NotAuthorized, nullptr);
                return;
            }
            // Admitted with one use for this request.
            struct Release {
                VigiloxAPIServer* server;
                SessionEntry* entry;
                ~Release() { server->ReleaseSession(entry); }
            } release{this, entry};
            cookie.Format("value=%s", entry->id);
            request.path.AssignCStr("/api/info/login");
            request.method = kGet;
            CurrentSessionScope current(entry->session);
            finishRequest_context context;
            context.cookie = cookie.CStr();
            evalRequest(request, context);
            finishRequest(context);
            return;
        }
        request.path.AssignCStr("/api/info/login");
        request.method = kGet;
        CurrentSessionScope current(entry->session);
        finishRequest_context context;
        evalRequest(request, context);
        finishRequest(context);
        return;
    }

    FString_G ended;
    if (entry == nullptr) {
        // A session that ended a moment ago (often while this request
        // waited for the lock) tells every request of its page why.
        if (m_ended.Find(request.cookie.CStr(), ended, m_clock()))
            AnswerError(request, WebApi::Exception(WebApi::Result::NotAuthorized, WebApi::Result::NotAuthorized.text,
                                                   kSessionEnded, ended));
        else
            AnswerEmpty(request, WebApi::Result::NotAuthorized, nullptr);
        return;
    }
    if (entry->session != nullptr &&
        !entry->session->EnsureLink(ended, request.clientAddress, request.method == kGet)) {
        // The link is gone and cannot be had again: the session has ended,
        // and the client is told so (and why) instead of failing request
        // after request.
        m_ended.Remember(entry->id, ended.CStr(), m_clock());
        Unlink(entry);
        ending = entry;
        AnswerError(request, WebApi::Exception(WebApi::Result::NotAuthorized, WebApi::Result::NotAuthorized.text,
                                               kSessionEnded, ended));
        return;
    }
    CurrentSessionScope current(entry->session);
    serveRequest(request);
}

void VigiloxAPIServer::serveRequest(Request& request) {
    finishRequest_context context;
    evalRequest(request, context);
    finishRequest(context);
}
