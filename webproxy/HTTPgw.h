#pragma once
// HTTPgw: one client connection of the web proxy. The HTTP listener's
// session entry (HTTPgw::Session) builds the connection object and the
// gateway, then serves any number of requests on the connection (persistent
// connections) until the client closes, a time-out or an error ends it, a
// request asks to close, or the service drains for a soft shutdown.
//
// Reads requests from clients on the network: untrusted input. A request or
// header line must fit the 16384-byte line buffer (a longer one ends the
// connection without an answer); a header block is capped by
// HttpHeaderFields (431), its Content-Length checked (400).
//
// The work on one request is done by the stages of HttpRequestStages.h.

#include "access/acl/AccessControlContext.h"
#include "access/acl/ContentTypeRecord.h"
#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"
#include "net/httpproto/ConnectionInfo.h"
#include "net/socket/FReadBuffer.h"
#include "scan/pipeline/Cache.h"
#include "service/listen/IdleSessions.h"
#include "service/upstream/ProtoGW.h"
#include "streams/ffile/FLogInterface.h"
#include "webproxy/GatewayPagesWebApi.h"

class ConfigSnapshot;
class FNetwork;
class HTTPclient;
class HTTPresponse;
class LockPageSession;
namespace FAccessControl {
class DataCollectorForm;
}
class HTTPexception;
class WordPool;
struct ClientRecord;
struct TunnelTargetPermission;

class HTTPgw : public ProtoGW, public FLogInterface {
public:
    class connection;

    // Time-outs in milliseconds, each base (the "http_proxy" key when
    // present and not 0, else the default) times the thread manager's
    // current time-out percentage / 100.
    // The request header: the whole request line and header block must
    // arrive within it, however slowly the bytes trickle in, so that slow
    // clients cannot hold sessions without end.
    enum Timeout : u32 {
        kTunnelIdle = 0,
        kSessionIdle = 1,
        kSessionActive = 2,
        kProtocolDetect = 3,
        kRequestHeader = 4,
        kTimeouts = 5
    };
    static constexpr u32 kDefaultTimeouts[kTimeouts] = {120000, 300000, 120000, 30000, 30000};
    static constexpr u32 kFrontEndTimeouts[kTimeouts] = {1800000, 1800000, 1800000, 30000, 1800000};
    static constexpr const char* kTimeoutKeys[kTimeouts] = {"tunnelIdle_Timeout", "sessionIdle_Timeout",
                                                            "sessionActive_Timeout", "protoDetect_Timeout",
                                                            "requestHeader_Timeout"};

    // The session entry of the HTTP listener: owns session from now on,
    // serves the connection and returns when it is over.
    static void Session(AcceptedSession* session);

    // The gateway of an HTTP connection: the access-log record names the
    // session, the access-control context takes the current configuration
    // (kept for the whole connection), the time-outs get their standard
    // defaults. webApi selects the web API's log and counters.
    HTTPgw(connection* session, bool webApi);
    ~HTTPgw() override;

    // The relay buffer and the send buffer.
    void TakeBuffers() override;
    void ReleaseBuffers() override;

    // A parked session goes on with the wake reason (SocketHandler::IdleWake).
    static void Resume(AcceptedSession* session, u32 reason);

    // Connection thread: "Thread started", the request loop, "Thread
    // exited". A network error of the client ends it after the access-log
    // line; a receive time-out then closes the socket with a reset. True
    // when the idle connection has been parked between requests (the
    // session goes on in ResumeConnection, on whichever worker).
    bool RunConnection();
    bool ResumeConnection(u32 reason);
    // Serves requests until the connection is to be closed (false) or
    // parked while it waits for the next request (true).
    bool RequestLoop();
    // Waits, as an idle keep-alive session, for the client's next request;
    // false when the connection was closed to make room for a new client at
    // the session limit. Throws FX_NetworkError like WaitForClientActivity.
    bool WaitForNextRequest();
    // Before the wait for the next request: when the client has sent it
    // already, no wait at all (it counts as busy, never idle); else parks
    // the connection in the listener's wait set when it can be (a session
    // of the listener, no own upstream connection to watch, not at the
    // session limit's room call).
    enum NextRequest : i32 {
        kNextRoomWanted = -1,  // closed to make room for a new client
        kNextWaitHere = 0,     // wait on this worker
        kNextParked = 1,       // parked: return, a worker resumes it
        kNextArrived = 2,      // readable now: read it
    };
    NextRequest ParkForNextRequest();
    // True when the next request has begun to arrive and its header is not
    // whole yet (the listener's header test over what the reader and the
    // socket hold).
    bool NextHeaderIncomplete();
    // After a parked wait: false when the connection ends (room wanted);
    // throws FX_NetworkError for the time-out and a stopping service.
    bool EndParkedWait(u32 reason);

    // For the stages: reads the request's header block into
    // request.headers (cleared by the loop). Throws HTTPexception (431 past
    // the caps, 400 for a malformed block) or FX_NetworkError.
    void ReadRequestHeader();
    // Writes raw bytes to the client; throws FX_NetworkError. On the web
    // API listener each write has a deadline as a whole (kWebApiSendMs plus
    // a second per kWebApiSendBytesPerSecond bytes): an administrator's
    // client that reads slowly or not at all holds its connection no
    // longer.
    void WriteToClient(const void* data, u32 length);
    // The same for count pieces written in order, together where the
    // socket allows (FNetwork::WritePieces); the deadline covers them all.
    void WritePiecesToClient(const SendPiece* pieces, u32 count);
    static constexpr u32 kWebApiSendMs = 30000;
    // The web API listener's TLS handshake must complete within this.
    static constexpr u32 kWebApiHandshakeMs = 5000;
    static constexpr u32 kWebApiSendBytesPerSecond = 32768;
    // Answers with a short page of status ("503 Service Unavailable") and
    // text; with close the connection ends after it.
    void WriteSimpleAnswer(const char* status, const char* text, bool close);
    // Answers a front end's connection with status and reason (closing it)
    // and writes its access-log line; the in-band line is its request line.
    void RefuseFrontEndLine(const char* status, const char* reason);

    // Recomputes the time-outs from the configuration with the given
    // defaults (kDefaultTimeouts, or kFrontEndTimeouts for a front-end
    // connection).
    void ComputeTimeouts(const u32* defaults);
    u32 GetTimeout(Timeout which) const { return m_timeouts[which]; }

    // Adds the connection's traffic since the last call to the client's
    // lock-page traffic counter (LockPageSession::AddTraffic); nothing
    // without a client record.
    void AddTraffic();

    connection* Connection() const { return m_connection; }
    ConfigSnapshot* Snapshot() const { return m_accessControl.snapshot; }
    i32 RequestNumber() const { return m_requestNumber; }

    // Major * 256 + minor of the current request: 256 HTTP/1.0, 257 HTTP/1.1.
    u16 httpVersion = 0x101;
    // Set when the connection must end after the current answer.
    u32 closeAfterRequest = 0;
    u32 doneMarks = 0;
    u32 clientQuirks = 0;
    // Page variables of the current block and the gateway's own texts.
    FString categoryNames, countryNames, continentNames, signatureName;
    FString responseText;
    FString frontEndRefusal;
    // An own upstream client (transparent and front-end connections); null
    // while the download pipeline lends pooled ones.
    HTTPclient* upstreamClient = nullptr;

    // --- Connection set-up and tunnels (HttpConnectionSetup.cpp, HttpTunnel*.cpp) ---
    // Called once per connection before the request loop. Finds how the
    // client reached the proxy (explicit, front end, redirected by the
    // kernel). The first bytes of a redirected connection decide between
    // HTTP and a TCP tunnel: a client that speaks within kClientFirstMs is
    // decided before any connection to the destination opens (HTTP requests
    // then get theirs on first use, connectOnRequest; a tunnel after its
    // access check); for a silent client, or a front end's connection, the
    // destination is connected on server at once, so that a server that
    // greets first is seen. True when HTTP requests follow (with
    // ownUpstreamWanted set, the connection thread builds an upstream client
    // over server); false when the connection has been served (tunnel,
    // refusal) or is to end. Throws FX_NetworkError (the client gone, a
    // failed transparent connect).
    bool SetupConnection(FNetwork& server);
    // How long a redirected connection waits for its client's first bytes
    // before it connects the destination (at most the protocol-detect
    // time-out).
    static constexpr u32 kClientFirstMs = 1000;
    // Connects server to the redirected connection's destination (the front
    // end for a front end's spoofing connection), from the client's address
    // in the spoofing mode. Throws FX_NetworkError, also "access denied to
    // private/local network" for a plain redirect to this host that no rule
    // opened (OpensRedirectDestination).
    void ConnectRedirected(FNetwork& server);
    // The address ConnectRedirected connects to.
    FSockAddr RedirectTarget();
    // Whether the redirected destination may be connected to, as the rules
    // judged it (permission: what the rule that allowed it opens): any
    // address but this host's own (loopback, link-local, the gateway's
    // addresses), and one of these only when that rule names it literally
    // with its port; the client's choice of destination alone never opens
    // one. True marks the destination opened for ConnectRedirected; a
    // refusal is logged with its reason.
    bool OpensRedirectDestination(const TunnelTargetPermission& permission);
    // The destination of a plain redirect (not a front end's connection) is
    // on this host and no rule has opened it yet.
    bool RedirectDestinationClosed() const;
    // Judges the destination as a tunnel ahead of the client's first bytes,
    // leaving the connection's walk as it was: true when its rule opens it
    // (OpensRedirectDestination).
    bool TunnelRuleOpensDestination();
    // The redirected connection judged as a tunnel: request becomes the
    // destination's tunnel request and the walk runs (with the client's
    // lock-page state). The verdict.
    i32 EvaluateRedirectTunnel();
    // Writes the refusal of the destination on this host to the proxy log.
    void LogRedirectRefusal();
    // With connectOnRequest: the connection's own upstream client, connected
    // to the redirected destination on the first call (after the request
    // was decided); else upstreamClient as it is. Throws FX_NetworkError
    // when the connect fails.
    HTTPclient* OpenOwnUpstream();
    // Answers the allowed CONNECT of request.host:request.port: connects
    // directly or through the upstream HTTPS proxy, writes "200 Connection
    // established" and relays (RelayTunnel). Returns kRequestAnsweredClose.
    // A failed or refused connect is answered with the 503 page and thrown
    // on as FX_NetworkError. Loopback, private and the proxy's own addresses
    // and ports other than 443 are refused unless the permission-set rule
    // that allowed the request names the target.
    i32 OpenTunnel();
    // Answers a CONNECT whose target could not be reached: 503, logged as
    // denied, the connection closes.
    void SendTunnelFailure(const char* text);
    // A 403 or 5xx answer that the gateway made itself (its status in the
    // request log record) is no allowed request: the record is marked
    // denied.
    void MarkGeneratedRefusal();
    // Relays bytes both ways between the client and server until one side
    // ends or the tunnel-idle time-out passes, then writes the access-log
    // line and sets the close flag. Network errors of either side end the
    // relay; they are not thrown.
    void RelayTunnel(FNetwork& server);
    // Set by SetupConnection (or the front-end start) when the requests of
    // this connection go over server through an own upstream client.
    bool ownUpstreamWanted = false;
    // Set by SetupConnection for a redirected connection whose HTTP requests
    // may go over a connection of its own, opened by OpenOwnUpstream.
    bool connectOnRequest = false;
    // Set by OpensRedirectDestination: ConnectRedirected goes to a
    // destination on this host only after a rule opened it.
    bool redirectDestinationOpened = false;
    // Results of the front-end start.
    enum FrontEndStart : i32 {
        kFrontEndEnd = 0,       // the connection has been served or is to end
        kFrontEndRequests = 1,  // requests follow (ownUpstreamWanted as set)
        kFrontEndConnect = 2,   // serverAddress is set: connect and detect
        kFrontEndRefused = 3,   // not a front end: read the line as a request
    };
    // Takes over a connection whose first line begins with "$ISAINFO";
    // bound at start-up by the front-end protocol. Null: the line is read
    // as a request (and refused by the decision).
    using FrontEndStartFn = i32 (*)(HTTPgw& gateway, FNetwork& server);
    static FrontEndStartFn frontEndStart;
    // The one client IPv4 address (host order) for which transparent source
    // spoofing is off; 0 = none. Read at each set-up, written by the toggle
    // page; no lock (a change affects later connections).
    static u32 GetSpoofingOffClient();
    static void SetSpoofingOffClient(u32 address);

    // --- Front-end in-band protocol (FrontEnd*.cpp) ---
    // The connection's first line begins with "$ISAINFO" (not yet consumed);
    // bound as frontEndStart. From a peer that is not a listed front end
    // (http_proxy/frontend_addresses) the line is answered "400 Bad Request"
    // and the connection ends. Otherwise the line is read and parsed and the
    // front-end time-outs apply; a secondary connection is offered to its
    // primary (kFrontEndEnd), a primary gets its upstream connection
    // (kFrontEndRequests, with ownUpstreamWanted when serverSocket holds the
    // fetched secondary) or leaves the connect to the set-up
    // (kFrontEndConnect). A FrontEndStart value.
    i32 StartFrontEnd(FNetwork& serverSocket);
    // True when the client socket's peer is a listed front end.
    bool FromListedFrontEnd() const;
    // Mode 2 with a front-end address: the in-band lines are exchanged.
    bool IsFrontEndSession() const;
    // The upstream client has sent a request: "$ISAINFO end_of_request" to
    // the client connection on a front-end session.
    void EndOfRequest(u64 sentBytes) override;
    // After each request but a skipped one: "$ISAINFO end_of_response" on the
    // upstream client with the refusal text, which is emptied.
    void SendFrontEndEndOfResponse();
    // Records why a request was refused (front-end sessions only).
    void SetFrontEndRefusal(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Lets the front end deliver the response itself; kRequestFrontEnd.
    // Throws FX_NetworkError when the front end breaks the exchange.
    i32 SkipRequest();

    // --- The gateway's own pages (GatewayPages*.cpp) ---
    // The built-in host name whose requests the gateway answers itself.
    static const char kReservedHostName[];
    // Requests to the reserved host, and every request on the web API
    // listener: a response object for SendResponse (the caller owns it), or
    // null with result set (kRequestAnswered, kRequestAnsweredClose).
    HTTPresponse* ReservedHostPage(i32& result);
    HTTPresponse* WebApiRequest(i32& result);
    // Reads a body of exactly Content-Length bytes (1..size) into buffer;
    // HTTPexception "Invalid Content-Length in POST-request" otherwise.
    u32 ReadPostBody(void* buffer, u32 size);
    // Writes the redirect page (link text: a format with one %s); target may
    // be null. kRequestAnsweredClose.
    i32 RedirectPage(const char* status, const char* linkFormat, const char* target, bool targetIsScript);
    // Response objects of the own pages (the caller owns them).
    HTTPresponse* HtdocsFile(const char* path);
    HTTPresponse* NotFoundPage();
    // Steps of the reserved host's pages: the TAN unlock of categories from
    // the POST body, the lock-page confirmation, the toggle of transparent
    // source spoofing (allowed from http_proxy/tproxy_toggle_admins only).
    void UnlockCategoriesWithTan();
    HTTPresponse* ConfirmationPage(i32& result);
    // A data-collector form posted to the confirmation page: stored (null:
    // the redirect page follows) or, incomplete, answered with the lock page
    // again (the page).
    HTTPresponse* SubmitDataCollectorForm(const FAccessControl::DataCollectorForm& form, LockPageSession& session);
    i32 TproxyToggle();

    // --- Forwarding, scanning and the response relay ---
    // (HttpForward*.cpp, HttpResponseSender.cpp)
    // Writes the request body to server while the upstream client sends the
    // request: Content-Length bytes, or a chunked body chunk by chunk with
    // its trailer dropped. False when a write to server failed; throws
    // FX_NetworkError when the client fails, HTTPexception for a malformed
    // chunked body or a transfer coding other than chunked.
    bool RelayRequestEntity(FNetwork& server) override;
    // True when the request has no body (a body is read once, while sent).
    bool CanResendRequestEntity() override;
    // Reads the request body from the client and drops it; throws as
    // RelayRequestEntity.
    void DiscardRequestEntity();
    // Fetches an allowed request through a download session of the
    // download pipeline, which scans the body, runs the block checks that
    // needed the server or the response, and answers (the server's
    // response, an FTP listing, the infection page, the FTP login answer, an
    // error page). Every answer is written here: the result is 1, 2 or 3
    // (HttpRequestStages.h).
    i32 ForwardAndScan();
    // Writes response to the client: Content-Length bodies as they are, a
    // body of unknown size re-chunked (HTTP/1.1) or delimited by the close
    // (HTTP/1.0); adds the Connection header (and Proxy-Connection when the
    // client sent one). 0 when the body was sent completely, 1 when the
    // source failed or the client could not be written to (the connection
    // then ends after the request). The caller keeps response.
    i32 SendResponse(HTTPresponse* response);

    // Response pages (HTTPresponse.h): the send buffer whose bytes from 9
    // on the responses fill piece by piece (the first 9 stay free for a
    // chunk header), and the error text of a failed download that the
    // "errmsg" page variable shows.
    static constexpr u32 kSendBufferSize = 16384;
    // The answer's send buffer: like the relay buffer, from a shared pool and
    // given back while the session is parked.
    u8* sendBuffer = nullptr;
    FString downloadError;

    // --- Request decision (webproxy/HttpDecision*.cpp) ---
    // Decides the request of requestLine (zero-terminated, without its line
    // end): reads the header block, parses the request line, works around
    // known client behaviour, collects the credentials, evaluates the access
    // rules and applies the blocks. Returns kRequestAllowed (forward the
    // request) or another result of HttpRequestStages.h; with a result other
    // than kRequestAllowed, *page is either null (the answer has been written
    // already, or the front end takes over) or a page that the caller sends
    // and deletes. Throws HTTPexception for a malformed request (the
    // connection ends) and FX_NetworkError when the client socket fails.
    i32 Decide(char* requestLine, HTTPresponse** page);
    // One pass of the block checks of the permission set in force (transfer
    // limit, then the check that decided: URL categories, destination
    // country, continent, file name or content type, URL). A block page the
    // caller owns, or null.
    HTTPresponse* CheckBlocks();
    // CheckBlocks until it gives a page or the context asks for a fact that
    // only the forwarding can supply; answers the questions for the file
    // name, the URL categories and the user agent in between.
    HTTPresponse* FilterRequest();
    // A transparent request whose Host header names another target than
    // the destination the client addressed is judged for that destination
    // too: a block of either refuses, and an allow must hold for both. The
    // block page the caller owns, or null (the Host's verdict then stands).
    HTTPresponse* FilterTransparentDestination();
    // What the rules open of the request's target (HttpTunnelTarget.h):
    // FindTunnelTargetPermission of the rule that decided; while a rule
    // waits for the content type, of the rule that decides when no
    // content-type rule matches. Leaves the context's walk as it was.
    TunnelTargetPermission FindTargetPermission();
    // Parses a Proxy-Authorization (or Authorization) value: scheme is its
    // first word, lower-cased. "basic": user and password from the Base64
    // text; "negotiate": no user, the decoded token as password; any other
    // scheme leaves user and password as they were. A value without a second
    // word empties all three.
    static void ParseCredentials(const FString& value, FString& scheme, FString& user, FString& password);
    // The 407 page: the proxy-authentication challenge of the context's
    // scheme and the configured realm.
    HTTPresponse* ProxyChallenge();
    // The lock page, the data-collector form, or "dc_noconfirm" once the
    // client has no submissions left.
    HTTPresponse* LockPage();
    // A page of the response text kind (ResponseKind) of the context's text
    // set, rendered with the gateway's page variables; the optional-
    // authentication sections show when the context skipped an optional
    // authentication.
    HTTPresponse* TemplatePage(u32 kind);
    // The decision stage of g_httpRequestStages: Decide, then the page sent.
    static i32 DecideStage(HTTPgw& gateway, char* requestLine);
    // The scheme of the credentials the context holds ("Basic",
    // "Negotiate"), empty when none; kept between requests like them.
    FString_G credentialScheme;
    // Set once the trusted front end's X-VEZ-Forwarded-For marked this
    // connection as forwarded; kept for the connection.
    u32 forwardedConnection = 0;
    // Per request: the host carried the "ftp_" prefix (an FTP request made
    // through an HTTP URL).
    u32 ftpPrefixRequest = 0;
    // Per request: the client asked for "100 Continue" before it sends its
    // body; the gateway answers it when the body is wanted.
    u32 expectContinue = 0;

private:
    // Makes counter the one this session adds 1 to (null: none).
    void SwitchCounter(u32* counter);
    // After a network error or an HTTP error: the access-log line and the
    // traffic.
    void FinishAfterError();
    // One request: decision, forwarding, the access-log line. The result of
    // the stages.
    i32 ServeRequest(char* requestLine);
    // Answers a malformed request (400 or 431) and closes.
    void AnswerHttpError(const HTTPexception& e);
    // Fills the record's user and permission set before its line is written.
    static void LogCallback(void* gateway);

    connection* const m_connection;
    AccessControlContext m_accessControl;
    // In request, idle, outside HTTP.
    u32* m_counters[3] = {};
    u32* m_current = nullptr;
    i32 m_requestNumber = 0;
    // Minus the KiB of the connection already added to the client's counter.
    i32 m_trafficMark = 0;
    u32 m_timeouts[kTimeouts] = {};
    // The upstream connection of a redirected connection (large: on the
    // heap), kept while the connection is parked.
    FNetwork* m_server = nullptr;
    // The connection's place among the idle sessions while it is parked.
    IdleSessions::Entry m_idle;
    // The session's own string pool (HTTPgw::Session); null: it never parks.
    WordPool* m_stringPool = nullptr;
    // Runs the connection (reason 0) or goes on after a parked wait: the
    // set-up or the wait's end, then the request loop; "Thread exited" at
    // the end. True when parked.
    bool Serve(u32 reason);

    // --- Forwarding, scanning and the response relay ---
    // Sends page and deletes it (a null page: a plain 502 answer);
    // kRequestAnswered (the close flag ends the connection when set).
    i32 AnswerWithPage(HTTPresponse* page);
    // The note of an infection let through by a whitelist; clears the mark.
    void NoteWhitelistedInfection(Cache::Session& session);
    // A blocked infection: denied, with its result text and report state.
    void MarkInfectionBlocked();
    // Writes the answer that asks for the FTP server's login.
    void AnswerFtpLogin();
    // TCP_NODELAY has been set on the client socket.
    bool m_clientNoDelay = false;
    // The content type of the response for the content-type rules.
    ContentTypeRecord m_contentType;
    enum EntityFraming { kEntityNone, kEntityLength, kEntityChunked };
    // How the request body is delimited; throws HTTPexception for a transfer
    // coding other than chunked.
    EntityFraming RequestEntityFraming() const;
    // Relays (server set) or drops (null) the request body.
    bool MoveRequestEntity(FNetwork* server);
    // Moves length bytes of the body from the client, in pieces of at most
    // 16384 bytes through the work buffer.
    bool CopyEntityBytes(FNetwork* server, u64 length);
};

// The client side of an HTTP connection: the listener's record with the
// client socket, the line reader over it and the session's ConnectionInfo.
class HTTPgw::connection : public ProtoGW::connection {
public:
    // Takes holder over; named "http_<local port>".
    explicit connection(AcceptedSession* holder);

    // Moves the bytes the listener read for the session (its early bytes)
    // into the reader.
    void TakeEarlyBytes();
    // The opposite, for a parked session: the reader's unread bytes become
    // its early bytes; false when there are none.
    bool GiveBackEarlyBytes();
    // Its TLS handshake completed: false when no place is left for it.
    bool WebApiHandshakeDone();
    // The place the web API listener admitted the connection to.
    const WebApiPlace& GetWebApiPlace() const { return holder->place; }

    // The client's record of the listener's client table; null for
    // connections the table does not count.
    ClientRecord* GetClientRecord() const;

    ConnectionInfo info;
    FReadBuffer reader;
};
