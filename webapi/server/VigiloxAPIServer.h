#pragma once
// VigiloxAPIServer: answers the "/api" requests of the web API listener
// (served by the HTTP gateway over TLS) and keeps the login sessions.
//
// Reads requests from clients on the network: untrusted input. Bodies are
// capped at 1048576 bytes; credentials are taken from a POST body only;
// a request that changes something (POST, PUT, DELETE other than the
// login) must say it is a script's (Content-Type application/json or an
// X-Requested-With header), so a plain cross-site form never reaches a
// node: it gets 400 BadRequest.
//
// Every "/api" request runs under the server lock, one at a time, so the
// process-wide request state of the node framework needs no lock of its
// own; a request of a session also holds that session's lock, taken
// before the server lock. A session's remote-manager exchanges (a commit
// waits for the service's reload) run without the server lock
// (ServerLockGap): only the session's own requests wait for them. The
// session list has its own lock, which the expiry sweep (a thread-manager
// job) and the GUI's session check take.

#include <atomic>

#include "core/strings/FString.h"
#include "core/sync/FMutex.h"
#include "core/winport/WinTypes.h"
#include "webapi/nodes/NodeInterfaces.h"
#include "webapi/server/CMRoot.h"
#include "webapi/server/EndedSessions.h"
#include "webapi/server/Session.h"
#include "webproxy/GatewayPagesWebApi.h"

class HTTPgw;

namespace WebApi {
class Exception;
}

class VigiloxAPIServer {
public:
    static constexpr u32 kSessionIdleMs = 900000;
    static constexpr u32 kSweepIntervalMs = 15000;
    // A session without the write lock closes its remote-manager link after
    // this long unused (it opens it again at its next request).
    static constexpr u32 kLinkIdleMs = 30000;
    // The write lock's holder gives it back (closes its link) after this
    // long without a request: the console's page asks every 20 s while it
    // is open, so a closed page frees the lock within about two minutes.
    static constexpr u32 kLockIdleMs = 120000;
    // How long a login waits for the lock that another session of its own
    // account gave up.
    static constexpr u32 kLockTakeOverMs = 3000;
    static constexpr u32 kMaxBody = 1048576;
    static constexpr u32 kIdLength = 32;
    // The first parameter of the NotAuthorized answer to a request of a
    // session that has ended since the client's last request (the second
    // says why): the client logs in again. Every request with that
    // session's cookie gets it for EndedSessions::kKeepMs.
    static constexpr const char* kSessionEnded = "SessionEnded";
    // The parameter of the NotAuthorized answer to a refused login while no
    // account has a password yet.
    static constexpr const char* kNoPasswordSet = "NoPasswordSet";
    // Method numbers of the gateway's method table.
    enum Method : u32 { kGet = 0, kHead = 1, kPost = 2, kConnect = 3, kPut = 4, kDelete = 5 };

    struct SessionEntry {
        SessionEntry* next = nullptr;
        // Requests using the session; changed atomically only.
        std::atomic<u64> useCount{0};
        // Tick (ms) after which an unused session is swept; compared as a
        // signed 32-bit difference.
        std::atomic<u32> expiry{0};
        char id[kIdLength + 1] = {};
        // Owned; null only for entries that tests link themselves.
        WebApi::Session* session = nullptr;
        // Held by the request that uses the session, before the server lock.
        FMutex requestLock;
        // Removed from the list (logged out, ended): a request that waited
        // for requestLock meanwhile finds no session.
        std::atomic<bool> unlinked{false};
    };

    // Where the answer goes (the client connection). write throws
    // FX_NetworkError when the client is gone.
    struct ClientOutput {
        void (*write)(void* arg, const void* data, u32 length) = nullptr;
        void* arg = nullptr;
    };

    // One "/api" request, as the gateway parsed it.
    struct Request {
        FString_G body;  // at most kMaxBody bytes; empty for a form body
        FString_G user;
        FString_G password;
        u32 method = kGet;
        FString_G path;  // with the query
        FString_G cookie;
        FString_G contentType;
        bool requestedWith = false;  // an X-Requested-With header came
        u32 clientAddress = 0;       // IPv4, network order; 0 otherwise
        FString_G peerProof;         // a local client's proof ("uid <n>", "unproven") or ""
        WebApiPlace place;           // the client's place among the listener's connections
        ClientOutput output;
    };

    // The answer being built. The body is collected whole before the
    // header goes out, so a failure never follows part of an answer.
    struct finishRequest_context {
        Request* request = nullptr;
        WebApi::Response response;
        const char* cookie = nullptr;
        FString_G body;
    };

    using SweepScheduler = void (*)(VigiloxAPIServer* server, u32 delayMs);
    using Clock = u32 (*)();

    VigiloxAPIServer();
    // Destroys every session left.
    ~VigiloxAPIServer();
    VigiloxAPIServer(const VigiloxAPIServer&) = delete;
    VigiloxAPIServer& operator=(const VigiloxAPIServer&) = delete;

    // The top node; the "info" and "command" children are attached here.
    ConfModel::CMRoot& Root() { return m_root; }
    // Whether the installation holds a "webclient/" directory, as found when
    // the server was built. Nothing reads it: the GUI is always served from
    // the files built into the program.
    bool HasWebClientDirectory() const { return m_webClientDirectory; }
    // True when anything matches "webclient/*" below installDir (which ends
    // in "/").
    static bool CheckWebClientDirectory(const char* installDir);

    // --- HTTP layer ---
    // A request of the web API listener: false when the path does not begin
    // with "/api" (any case); else answers it and returns true. Throws
    // HTTPexception for a body it refuses and FX_NetworkError when the
    // client is gone.
    bool handleRequest(HTTPgw& gateway);
    // Fills request from the gateway's parsed request (reads the body).
    static void ParseRequest(HTTPgw& gateway, Request& request);
    // Login, logout, the session check, then the evaluation; takes the
    // server lock (a login's remote-manager exchange runs before it). The
    // answer is built whole under the lock and written to the client after
    // it is released: no client's reading speed holds up other sessions.
    // Returns 1.
    int handleSessionRequest(Request& request);
    // Evaluates the request and sends the answer.
    void serveRequest(Request& request);
    // Path walk and method dispatch; a WebApi::Exception becomes the error
    // answer in context, an FX_ exception of a node (no memory, a failed
    // remote-manager exchange) the InternalError answer.
    void evalRequest(Request& request, finishRequest_context& context);
    // The response's write callback: collects body bytes.
    static void WriteBody(void* context, const void* data, u32 length);
    // Appends the header lines of an answer to out.
    static void WriteResponseHeader(FString& out, const WebApi::Response& response, const char* cookie,
                                    bool chunked);
    // Appends one chunk of data to out.
    static void WriteChunk(FString& out, const void* data, u32 length);
    // Sends header and body of context to the client in one write.
    static void finishRequest(finishRequest_context& context);
    // Renders exception as the error answer of context (the body so far is
    // dropped).
    static void RenderError(finishRequest_context& context, const WebApi::Exception& exception);
    // RenderError with InternalError and no parameters.
    static void RenderInternalError(finishRequest_context& context);

    // --- Sessions ---
    // The remote-manager login exchange, without any lock (a refused login
    // waits out the remote manager's delay here); null when refused, and
    // then busy (when given) holds the service's reason when it refused for
    // want of room rather than for the credentials. Caller owns the
    // returned session.
    static WebApi::Session* LogIn(u32 clientAddress, const char* user, const char* password,
                                  FString* busy = nullptr, const char* peerProof = nullptr);
    // Under the server lock: reads the configuration and builds the model
    // of a logged-in session, then links it (owned from now on; deleted
    // when this fails). Null when no identifier could be made; a failure to
    // read the configuration propagates.
    SessionEntry* AdmitSession(WebApi::Session* session);
    // A new login of an account whose other session holds the write lock
    // takes the lock over: that session closes its link, and the new one
    // logs in again until it holds the lock (at most kLockTakeOverMs).
    // Runs under the server lock, so no request uses the other session.
    void TakeOverOwnLock(WebApi::Session& session);
    // Links session (owned from now on) under a fresh identifier, with its
    // expiry set and one use for the caller; starts the sweep.
    SessionEntry* InsertSession(WebApi::Session* session);
    // The session the cookie text names (the cookie called exactly "value"
    // holds the identifier), with one use for the caller; null when none.
    SessionEntry* FindSession(const char* cookie);
    // Ends one use; the last one renews the expiry.
    void ReleaseSession(SessionEntry* entry);
    // Removes entry (when not null), consuming the caller's use, once no
    // other request uses it. Unlink and then WaitAndDestroy, for a caller
    // that holds no lock that a request of the session waits for.
    void Logout(SessionEntry* entry);
    // Takes entry out of the list (later finds miss it) and marks it
    // unlinked; the caller's use stays.
    void Unlink(SessionEntry* entry);
    // Logout of a session whose login is no longer possible: its reason is
    // kept for the requests with its cookie that are still to come.
    void EndSession(SessionEntry* entry, const char* reason);
    // Removes the unused sessions whose expiry has passed; reschedules
    // itself while sessions exist.
    void SweepSessions();
    // With each sweep: sends NOOP on the idle links of sessions that hold
    // the write lock (the remote manager would close them after its idle
    // time-out, and hand the lock to the next login), and closes the links
    // of other sessions unused for kLinkIdleMs. Takes the server lock.
    void TendLinks();
    // For the GUI files: renews the session the cookie names; true when
    // there is one.
    bool touchSession(const char* cookie);
    u32 SessionCount();

    // Test seams: where the sweep is scheduled (default: the service's
    // thread manager) and the millisecond clock (default: GetTickMs).
    void SetSweepScheduler(SweepScheduler scheduler) { m_scheduler = scheduler; }
    void SetClock(Clock clock) { m_clock = clock; }

private:
    // handleSessionRequest with the answer written to request.output.
    void AnswerSessionRequest(Request& request);
    // Destroys an unlinked entry once its use count is 0.
    void WaitAndDestroy(SessionEntry* entry);
    // AnswerSessionRequest's part under the session's and the server lock;
    // a session that ends is unlinked and left in ending for the caller to
    // destroy once those locks are released.
    void AnswerUnderLocks(Request& request, SessionEntry* entry, WebApi::Session* loggedIn,
                          SessionEntry*& ending);
    // Answers with the error answer of exception.
    static void AnswerError(Request& request, const WebApi::Exception& exception);
    // Answers with the header of result and no body.
    static void AnswerEmpty(Request& request, const WebApi::ResultCode& result, const char* cookie);

    FMutex m_serverLock;
    ConfModel::CMRoot m_root;
    FMutex m_listLock;
    SessionEntry* m_head = nullptr;
    EndedSessions m_ended;
    std::atomic<bool> m_sweepScheduled{false};
    SweepScheduler m_scheduler = nullptr;
    Clock m_clock = nullptr;
    bool m_webClientDirectory = false;
};

// The service's web API server (built on first use).
VigiloxAPIServer& TheApiServer();
