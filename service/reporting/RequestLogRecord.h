#pragma once
// RequestLogRecord: what one gateway session knows about the request it is
// handling, for the access-log line and the report store's HTTP event: the
// protocols spoken with client and server, the byte counts of both
// connections, the verdict with its reason, and the answer with its origin.
//
// Every gateway session holds one record for its whole life and reuses it
// for each request; only the session's thread touches it, so it has no lock.
// The record owns its strings; the HTTP state text, the connection
// information and the callback argument are borrowed.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

struct ConnectionInfo;

// Protocol numbers of the client and server protocol fields.
constexpr i32 kLogProtoHttp = 0;
constexpr i32 kLogProtoFtp = 1;
constexpr i32 kLogProtoTcpTunnel = 2;
constexpr i32 kLogProtoPop3 = 3;
constexpr i32 kLogProtoImap4 = 4;
constexpr i32 kLogProtoNntp = 5;
constexpr i32 kLogProtoSmtp = 6;
constexpr i32 kLogProtoUnknown = 7;  // no request recorded

// Where an answer came from when no server traffic was counted.
constexpr u32 kOriginUnknown = 0;
constexpr u32 kOriginGenerated = 1;
constexpr u32 kOriginLocalStore = 2;

// How the exchange with the server ended.
constexpr i32 kRequestComplete = 0;
constexpr i32 kRequestServerEarlyEof = 1;
constexpr i32 kRequestServerAborted = 2;
constexpr i32 kRequestClientAborted = 3;
// The gateway itself failed (its spool disk full): neither end is to blame.
constexpr i32 kRequestLocalFailure = 4;

// The name the access log shows for a protocol number; "unknown" for 7 and
// for numbers outside the table.
const char* RequestLogProtocolName(i32 protocol);
// The word the access log shows for a response origin ("unknown",
// "generated_message", "local_store"); "unknown" outside the table.
const char* RequestLogOriginName(u32 origin);
// The word the access log shows for a request status; any value outside 0..4
// is "requeststatus_is_invalid".
const char* RequestLogStatusName(i32 status);

class RequestLogRecord {
public:
    using LogCallback = void (*)(void* argument);

    // Strings empty, the connection information stored, no callback, the
    // web-API flag stored, then Reset. The client byte counts and the
    // callback argument start at 0.
    RequestLogRecord(ConnectionInfo* connection, u8 webApi);
    RequestLogRecord(const RequestLogRecord&) = delete;
    RequestLogRecord& operator=(const RequestLogRecord&) = delete;

    // Starts a new request: server counts 0, both protocols 7 (unknown),
    // allowed, every string but the session name empty, no HTTP state text,
    // origin 0, request status 3 (client aborted until the gateway says
    // otherwise). Keeps the session name, the client counts, the connection
    // information, the callback with its argument and the web-API flag.
    void Reset();

    // Refuses the request for reason: not allowed, origin "generated".
    void SetDenyReason(const char* reason);
    // A response the gateway made itself: origin "generated".
    void SetResultText(const char* text);
    // The user and the permission set of the access-log line, each only
    // when given (not null).
    void SetUserAndPermissionSet(const char* userName, const char* permissionSetName);
    // Appends a note of an exception that let the request through, joined
    // to earlier notes by "; ".
    void AddExceptionNote(const char* note);

    // True when a request was recorded (client protocol below 7).
    bool IsRecording() const { return clientProtocol >= 0 && clientProtocol < kLogProtoUnknown; }
    // Bytes received from and sent to the client for this request.
    u64 ClientReceived() const { return clientReceivedEnd - clientReceivedStart; }
    u64 ClientSent() const { return clientSentEnd - clientSentStart; }
    // Bytes exchanged with the server for this request, both directions: the
    // size of the HTTP event.
    u64 ServerTraffic() const {
        return (serverReceivedEnd - serverReceivedStart) + (serverSentEnd - serverSentStart);
    }
    // The HTTP state text of the event: the block reason, "OK" when none.
    const char* HttpStateText() const { return httpState != nullptr ? httpState : "OK"; }
    // Calls the log callback, when set, with its argument; the access-log
    // writer does this before it reads any other field.
    void RunLogCallback() {
        if (logCallback != nullptr) logCallback(callbackArgument);
    }

    // The client connection's byte totals at the end of the request.
    void ClientCountersAtEnd(u64 received, u64 sent) {
        clientReceivedEnd = received;
        clientSentEnd = sent;
    }
    // The access-log line of the request (AccessLogLine.cpp), after the log
    // callback has run: session name, mode, protocol, client, user and
    // permission set, verdict, request line, status, client byte counts,
    // result, and the server part or the origin. Outside texts in it are
    // escaped and URL passwords masked.
    void FormatAccessLogLine(FString& out);
    // Writes the line into the proxy log at INFO and posts the report event
    // (dropped when the ring is full), or for a web-API session into the web
    // API log without an event. The next request's client counts start at
    // this one's end; then Reset. A record that holds no request is only
    // reset.
    void WriteAccessLogLine();

    ConnectionInfo* Connection() const { return m_connection; }
    u8 IsWebApi() const { return m_webApi; }

    i32 clientProtocol = kLogProtoUnknown;
    FString sessionName;
    u64 clientReceivedStart = 0;
    u64 clientReceivedEnd = 0;
    u64 clientSentStart = 0;
    u64 clientSentEnd = 0;
    FString requestLine;
    FString hostName;
    u32 allowed = 1;
    FString requestedPolicy;
    FString user;  // the authenticated user name; empty when none
    FString permissionSet;
    FString denyReason;
    u64 serverReceivedStart = 0;
    u64 serverReceivedEnd = 0;
    u64 serverSentStart = 0;
    u64 serverSentEnd = 0;
    i32 serverProtocol = kLogProtoUnknown;
    FString statusLine;
    FString resultText;
    FString exceptionNotes;
    // One of the enum_HTTPState texts, a constant; not owned.
    const char* httpState = nullptr;
    // 1 when a user TAN released a request that the URL filter blocks.
    u8 whitelisted = 0;
    u32 origin = kOriginUnknown;
    i32 requestStatus = kRequestClientAborted;
    LogCallback logCallback = nullptr;
    void* callbackArgument = nullptr;

private:
    ConnectionInfo* const m_connection;
    const u8 m_webApi;
};
