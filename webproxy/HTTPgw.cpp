// The HTTP gateway's session: its entry, the connection thread and the
// request loop.

#include "webproxy/HTTPgw.h"
#include "service/upstream/GatewaySessionRun.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

#include "access/acl/PermissionNodes.h"
#include "config/ConfigSnapshot.h"
#include "core/containers/BlockPool.h"
#include "core/strings/WordPool.h"
#include "core/winport/ThreadClock.h"
#include "net/client/ClientRecord.h"
#include "net/httpproto/HTTPexception.h"
#include "net/httpproto/HttpTables.h"
#include "net/httpproto/LogSafeText.h"
#include "service/listen/AcceptedSession.h"
#include "service/listen/IdleSessions.h"
#include "service/listen/SocketHandler.h"
#include "service/main/Main.h"
#include "service/stats/ConnectionStats.h"
#include "service/stats/RuntimeStats.h"
#include "service/upstream/HTTPclient.h"
#include "webproxy/GatewayPagesWebApi.h"
#include "webproxy/HttpRequestStages.h"

namespace {

// As many idle send buffers as relay buffers stay warm (ProtoGW).
constexpr u32 kIdleSendBuffers = 128;

// Never destroyed: a gateway may give its buffer back during the process end.
BlockPool& SendBuffers() {
    static BlockPool* pool = new BlockPool(kIdleSendBuffers);
    return *pool;
}

bool IsReceiveTimeout(const FX_NetworkError& e) {
    const char* text = e.GetText();
    return text != nullptr && strncmp(text, "timeout while receiving", 23) == 0;
}

}  // namespace

// --- Session entry ---

// A session may be parked between requests and go on on another worker: its
// strings live in a pool of its own (a job's pool dies with the job), which
// is installed whenever the session runs and freed after its objects.
void HTTPgw::Session(AcceptedSession* session) {
    WordPool* pool = new (std::nothrow) WordPool;
    bool parked = false;
    {
        ScopedThreadStringPool installed(pool);
        RunGatewaySession<connection, HTTPgw>(session, [session, pool, &parked](connection* client, HTTPgw** gateway) {
            *gateway = new HTTPgw(client, session->tls != 0);
            // Without a pool of its own the session never parks.
            (*gateway)->m_stringPool = pool;
            parked = (*gateway)->RunConnection();
            return parked;
        });
    }
    if (!parked) delete pool;
}

void HTTPgw::Resume(AcceptedSession* session, u32 reason) {
    WordPool* pool = static_cast<HTTPgw*>(session->parkedState)->m_stringPool;
    bool parked = false;
    {
        ScopedThreadStringPool installed(pool);
        ResumeGatewaySession<connection, HTTPgw>(session, [reason, &parked](HTTPgw* gateway) {
            gateway->TakeBuffers();
            parked = gateway->ResumeConnection(reason);
            return parked;
        });
    }
    if (!parked) delete pool;
}

HTTPgw::connection::connection(AcceptedSession* holder)
    : ProtoGW::connection(holder, &info, "http"), reader(&holder->socket) {
    info.SetClientFromSocket(holder->socket);
}

ClientRecord* HTTPgw::connection::GetClientRecord() const { return holder->clientRecord; }

void HTTPgw::connection::TakeEarlyBytes() {
    if (holder->earlyCount != 0 && !reader.Put(holder->early, holder->earlyCount))
        throw FX_NetworkError(clientSocket, "No memory for the request header");
    holder->DropEarlyBytes();
}

bool HTTPgw::connection::GiveBackEarlyBytes() {
    const u32 count = reader.GetUnread();
    if (count == 0) return false;
    holder->DropEarlyBytes();
    if (!holder->GrowEarlyBytes(count)) throw std::bad_alloc();
    holder->earlyCount = reader.CopyUnread(holder->early, count, true);
    return true;
}

bool HTTPgw::connection::WebApiHandshakeDone() {
    if (holder->place.stage == WebApiPlace::kNone || g_webApiPages.handshakeDone == nullptr) return true;
    return g_webApiPages.handshakeDone(&holder->place);
}

// --- Gateway object ---

HTTPgw::HTTPgw(connection* session, bool webApi)
    : ProtoGW(session, webApi ? 1 : 0), FLogInterface("HTTPgw", "gw"), m_connection(session) {
    SetContainerOffset(reinterpret_cast<char*>(static_cast<FLogInterface*>(this)) - reinterpret_cast<char*>(this));
    accessControl = &m_accessControl;
    FNetwork* client = session->clientSocket;
    FString_G local = client->GetLocal().ToString();
    requestLog.sessionName.Format("tcp_server_http_%u_%s", static_cast<unsigned>(client->GetLocal().GetPort()),
                                  local.CStr());
    requestLog.logCallback = LogCallback;
    requestLog.callbackArgument = this;
    m_accessControl.connection = session->connectionInfo;
    // The first Reset takes the current configuration; the connection keeps
    // it, so a reload never changes a running connection.
    m_accessControl.Reset();
    // The web API has no counters of its own yet: both listeners count here.
    ConnectionCounters& counters = ConnectionStats::Counters();
    m_counters[0] = &counters.httpActive;
    m_counters[1] = &counters.httpIdle;
    m_counters[2] = &counters.httpTunnels;
    ComputeTimeouts(kDefaultTimeouts);
    sendBuffer = TakeBlock(SendBuffers(), kSendBufferSize);
}

HTTPgw::~HTTPgw() {
    SwitchCounter(nullptr);
    delete upstreamClient;
    delete m_server;
    SendBuffers().Give(sendBuffer, kSendBufferSize);
}

void HTTPgw::TakeBuffers() {
    ProtoGW::TakeBuffers();
    if (sendBuffer == nullptr) sendBuffer = TakeBlock(SendBuffers(), kSendBufferSize);
}

void HTTPgw::ReleaseBuffers() {
    ProtoGW::ReleaseBuffers();
    SendBuffers().Give(sendBuffer, kSendBufferSize);
    sendBuffer = nullptr;
}

void HTTPgw::ComputeTimeouts(const u32* defaults) {
    const u64 percentage = static_cast<u64>(RuntimeStats::GetPercentageTimeOut());
    ConfigSnapshot* snapshot = Snapshot();
    for (u32 i = 0; i < kTimeouts; ++i) {
        u64 base = defaults[i];
        if (snapshot != nullptr) {
            const char* value = snapshot->GetPathStringF(nullptr, "http_proxy/%s", kTimeoutKeys[i]);
            const unsigned long configured = value != nullptr ? strtoul(value, nullptr, 10) : 0;
            if (configured != 0 && configured <= 0xFFFFFFFFul) base = configured;
        }
        m_timeouts[i] = static_cast<u32>(base * percentage / 100);
    }
}

void HTTPgw::SwitchCounter(u32* counter) {
    if (counter == m_current) return;
    if (m_current != nullptr) ConnectionStats::Decrement(*m_current);
    if (counter != nullptr) ConnectionStats::Increment(*counter);
    m_current = counter;
}

void HTTPgw::LogCallback(void* argument) {
    HTTPgw* gateway = static_cast<HTTPgw*>(argument);
    AccessControlContext& context = gateway->m_accessControl;
    const char* user = context.credentials.user.Length() != 0 ? context.credentials.user.CStr() : nullptr;
    const FAccessControl::ACLobject* set = context.FindPermissionSet();
    const FAccessControl::PermissionSettings* settings = set != nullptr ? set->GetPermissionSettings() : nullptr;
    const char* name = settings != nullptr ? const_cast<FString_G&>(settings->name).CStr() : nullptr;
    gateway->requestLog.SetUserAndPermissionSet(user, name);
}

// --- Traffic ---

void HTTPgw::AddTraffic() {
    ClientRecord* record = m_connection->GetClientRecord();
    if (record == nullptr) return;
    const FNetwork* client = m_connection->clientSocket;
    const u64 total = (client->GetBytesReceived() + client->GetBytesSent() + 512) / 1024;
    const i64 added = -static_cast<i64>(m_trafficMark);
    if (static_cast<i64>(total) <= added) return;
    record->lockPage.AddTraffic(static_cast<u32>(static_cast<i64>(total) - added));
    m_trafficMark = -static_cast<i32>(total);
}

// --- Connection thread ---

bool HTTPgw::RunConnection() {
    m_requestNumber = 1;
    Log("Thread started");
    SwitchCounter(m_counters[2]);
    m_server = new FNetwork();
    return Serve(0);
}

bool HTTPgw::ResumeConnection(u32 reason) { return Serve(reason); }

bool HTTPgw::Serve(u32 reason) {
    FNetwork* client = m_connection->clientSocket;
    try {
        // What the listener read of the request header comes first.
        m_connection->TakeEarlyBytes();
        if (reason == 0) {
            // The first request line is awaited with the protocol-detect
            // time-out (set by the set-up).
            if (SetupConnection(*m_server)) {
                if (ownUpstreamWanted)
                    upstreamClient = new HTTPclient(kProtoHttp, request, &m_connection->info, *m_server);
                closeAfterRequest = 0;
                if (RequestLoop()) return true;
            }
        } else if (EndParkedWait(reason) && RequestLoop()) {
            return true;
        }
    } catch (const FX_NetworkError& e) {
        Log("Client-Connection error.");
        // A client that went silent gets a reset, not an orderly close.
        if (IsReceiveTimeout(e)) client->SetAbortiveClose();
        FinishAfterError();
    }
    delete upstreamClient;
    upstreamClient = nullptr;
    delete m_server;
    m_server = nullptr;
    Log("Thread exited");
    SwitchCounter(nullptr);
    return false;
}

void HTTPgw::FinishAfterError() {
    FNetwork* client = m_connection->clientSocket;
    requestLog.ClientCountersAtEnd(client->GetBytesReceived() - m_connection->reader.GetUnread(),
                                   client->GetBytesSent());
    requestLog.WriteAccessLogLine();
    AddTraffic();
}

bool HTTPgw::RequestLoop() {
    FNetwork* client = m_connection->clientSocket;
    FReadBuffer& reader = m_connection->reader;
    for (;;) {
        Log("Request-line [%i]", m_requestNumber);
        requestLog.Reset();
        ++m_requestNumber;
        doneMarks = 0;
        clientQuirks = 0;
        request.headers.Clear();
        categoryNames.Empty();
        signatureName.Empty();

        client->SetReceiveDeadline(GetTickCount64() + m_timeouts[kRequestHeader]);
        char* line = reader.ReadUntilChar('\n');
        client->SetReceiveTimeout(m_timeouts[kSessionActive]);
        i32 result;
        try {
            result = ServeRequest(line);
            // Front-end sessions: the end of every request the front end did
            // not take over.
            if (result != kRequestFrontEnd) SendFrontEndEndOfResponse();
        } catch (const HTTPexception& e) {
            Log("HTTPerror: %s", e.GetText());
            AnswerHttpError(e);
            // Front-end sessions: the front end learns that the request ended.
            try {
                SendFrontEndEndOfResponse();
            } catch (const FX_NetworkError&) {
            }
            FinishAfterError();
            break;
        }
        requestLog.ClientCountersAtEnd(client->GetBytesReceived() - reader.GetUnread(), client->GetBytesSent());
        requestLog.WriteAccessLogLine();
        AddTraffic();
        if (result == kRequestAnsweredClose) break;

        client->SetReceiveTimeout(m_timeouts[kSessionIdle]);
        SwitchCounter(m_counters[1]);
        if (closeAfterRequest != 0 || Main::GetRunState() == kRunDraining) break;
        // Pipelined requests already read are served without a wait; one
        // whose header is not whole yet waits for its rest as a new one.
        if (reader.GetUnread() == 0 || NextHeaderIncomplete()) {
            const NextRequest next = ParkForNextRequest();
            if (next == kNextParked) return true;
            if (next == kNextRoomWanted || (next == kNextWaitHere && !WaitForNextRequest())) break;
        }
    }
    SwitchCounter(nullptr);
    return false;
}

HTTPgw::NextRequest HTTPgw::ParkForNextRequest() {
    AcceptedSession* holder = m_connection->holder;
    FNetwork* client = m_connection->clientSocket;
    // The next request is already on its way (a busy client sends it as
    // soon as the answer is in): read it without a wait set or a wake-up.
    // Over TLS it may lie decrypted in the session already, which no wait
    // on the descriptor would see. A socket in error waits as before, which
    // ends it.
    if (client->GetTlsPending() != 0) return kNextArrived;
    const i32 ready = client->WaitReady(0, FNetwork::Direction::kRead);
    // Only a whole header is read here: a client that stops halfway waits
    // in the listener's set for the rest, as an idle one does.
    const bool begun = ready == FNetwork::kWaitReady || m_connection->reader.GetUnread() != 0;
    if (begun && !NextHeaderIncomplete()) return kNextArrived;
    // A connection with an upstream of its own also watches that socket
    // while idle (a server close ends it): it waits on its worker.
    if ((ready != FNetwork::kWaitTimeout && ready != FNetwork::kWaitReady) || holder == nullptr ||
        holder->session != &HTTPgw::Session ||
        upstreamClient != nullptr || m_stringPool == nullptr)
        return kNextWaitHere;
    Log("Wait for socket-event (parked)");
    // A client whose next request lies read in part is not idle: it is
    // never listed among the idle sessions that make room.
    const bool idle = m_connection->reader.GetUnread() == 0;
    if (holder->counted != 0 && idle && !IdleSessions::Enter(&m_idle, client->GetDescriptor())) {
        IdleSessions::Leave(&m_idle);
        Log("Idle keep-alive connection closed to make room for a new client");
        return kNextRoomWanted;
    }
    holder->idleEntry = holder->counted != 0 && idle ? &m_idle : nullptr;
    // Nothing uses the buffers until the session resumes.
    ReleaseBuffers();
    holder->resume = &HTTPgw::Resume;
    holder->parkedState = this;
    holder->idleDeadline = GetTickCount64() + client->GetReceiveTimeout();
    // A pipelined request read in part goes back to the listener, which
    // collects its rest; its header time-out runs from now.
    if (m_connection->GiveBackEarlyBytes()) holder->idleDeadline = GetTickCount64() + m_timeouts[kRequestHeader];
    SocketHandler::RequestPark(holder);
    return kNextParked;
}

bool HTTPgw::NextHeaderIncomplete() {
    const AcceptedSession* holder = m_connection->holder;
    if (holder == nullptr || holder->headerReady == nullptr || holder->socket.IsTls()) return false;
    // What the reader holds of a pipelined request comes before what the
    // socket holds. The listener's limit caps what is looked at, as it caps
    // what it collects: a session reads a longer head without waiting.
    FReadBuffer& reader = m_connection->reader;
    FNetwork* client = m_connection->clientSocket;
    const auto incomplete = [&](u8* bytes, u32 size, bool* full) {
        const u32 unread = reader.CopyUnread(bytes, size, false);
        const i32 n = unread < size ? client->TryPeek(bytes + unread, size - unread) : 0;
        const u32 count = unread + (n > 0 ? static_cast<u32>(n) : 0);
        *full = count >= size;
        return count > 0 && !*full && !holder->headerReady(bytes, count);
    };
    // Most heads fit a line reader's size; only a longer one is looked at
    // again up to the limit.
    u8 bytes[FReadBuffer::kCapacity];
    bool full = false;
    const bool waiting = incomplete(bytes, sizeof bytes, &full);
    if (!full || holder->headerLimit <= sizeof bytes) return waiting;
    u8* head = new (std::nothrow) u8[holder->headerLimit];
    // Without memory the session reads the head itself.
    if (head == nullptr) return false;
    const bool longWaiting = incomplete(head, holder->headerLimit, &full);
    delete[] head;
    return longWaiting;
}

bool HTTPgw::EndParkedWait(u32 reason) {
    const bool counted = m_connection->holder->counted != 0;
    m_connection->holder->idleEntry = nullptr;
    const bool room = !counted || IdleSessions::Leave(&m_idle);
    FNetwork* client = m_connection->clientSocket;
    switch (reason) {
        case SocketHandler::kIdleTimeout:
            throw FX_NetworkError(client, "timeout while receiving");
        case SocketHandler::kIdleStop:
            throw FX_NetworkError(client, "timeout while receiving, process shutdown");
        case SocketHandler::kIdleNotParked:
            // Waits on this worker instead, as an idle session again.
            return room && WaitForNextRequest();
        default:
            break;
    }
    if (room) return true;
    Log("Idle keep-alive connection closed to make room for a new client");
    return false;
}

bool HTTPgw::WaitForNextRequest() {
    Log("Wait for socket-event");
    FNetwork* server = upstreamClient != nullptr ? &upstreamClient->GetSocket() : nullptr;
    // Idle between requests: at the session limit this connection may be
    // closed to make room for a new client. Only a session that counts
    // against the limit makes room by ending.
    const bool counted = m_connection->holder != nullptr && m_connection->holder->counted != 0;
    IdleSessions::Entry idle;
    if (!counted || IdleSessions::Enter(&idle, m_connection->clientSocket->GetDescriptor())) {
        try {
            m_connection->WaitForClientActivity(server, false, nullptr);
        } catch (...) {
            if (counted) IdleSessions::Leave(&idle);
            throw;
        }
    }
    if (!counted || IdleSessions::Leave(&idle)) return true;
    Log("Idle keep-alive connection closed to make room for a new client");
    return false;
}

i32 HTTPgw::ServeRequest(char* bufferedLine) {
    // The line lies in the read buffer, which reading the header block may
    // refill over it when the block arrives later than the line: the stages
    // get a copy of their own.
    FString_G line;
    line.SetCStr(bufferedLine);
    char* requestLine = const_cast<char*>(line.CStr());
    SwitchCounter(m_counters[0]);
    requestLog.clientProtocol = kLogProtoHttp;
    requestLog.requestLine.AssignCStr(requestLine);
    if (IsEnabled()) {
        FString_G safe;
        AppendLogSafeCStr(safe, requestLine);
        Log("%s", safe.CStr());
    }
    if (g_httpRequestStages.decide == nullptr) {
        ReadRequestHeader();
        WriteSimpleAnswer("503 Service Unavailable", "This proxy has no request decision.", true);
        return kRequestAnsweredClose;
    }
    i32 result = g_httpRequestStages.decide(*this, requestLine);
    if (result != kRequestAllowed) {
        // The connection ends after a result 3: its body is never read.
        if (result != kRequestAnsweredClose) DiscardRequestEntity();
        return result;
    }
    if (g_httpRequestStages.forwardAndScan == nullptr) {
        WriteSimpleAnswer("502 Bad Gateway", "This proxy has no forwarding.", true);
        return kRequestAnsweredClose;
    }
    return g_httpRequestStages.forwardAndScan(*this);
}

// --- Reading and writing ---

void HTTPgw::ReadRequestHeader() {
    FReadBuffer& reader = m_connection->reader;
    HttpHeaderFields& headers = request.headers;
    for (;;) {
        char* end = nullptr;
        char* begin = reader.ReadUntilChar('\n', &end);
        const char* lf = *end == '\n' ? end : end + 1;
        // A line that is neither empty, nor a continuation, nor "name:
        // value" is no header line: forwarding it would let the server read
        // it as something else.
        if (begin < end && *begin != '\r' && *begin != ' ' && *begin != '\t' &&
            (memchr(begin, ':', static_cast<size_t>(end - begin)) == nullptr || *begin == ':'))
            throw HTTPexception("Malformed Header-line");
        const u8* pos = reinterpret_cast<const u8*>(begin);
        const int state = headers.Read(pos, reinterpret_cast<const u8*>(lf) + 1);
        reader.Require(static_cast<u32>(lf + 1 - begin));
        if (state == HttpHeaderFields::kReadDone) {
            // The header is complete: a body has the usual time-outs.
            m_connection->clientSocket->SetReceiveDeadline(0);
            return;
        }
    }
}

void HTTPgw::WriteToClient(const void* data, u32 length) {
    const SendPiece piece{data, length};
    WritePiecesToClient(&piece, 1);
}

void HTTPgw::WritePiecesToClient(const SendPiece* pieces, u32 count) {
    FNetwork* client = m_connection->clientSocket;
    if (requestLog.IsWebApi() == 0) {
        if (!client->WritePieces(pieces, count)) throw FX_NetworkError(client, "Connection closed on send");
        return;
    }
    u64 length = 0;
    for (u32 i = 0; i < count; ++i) length += pieces[i].length;
    client->SetSendDeadline(GetTickCount64() + kWebApiSendMs + length / kWebApiSendBytesPerSecond * 1000ull);
    bool sent = false;
    try {
        sent = client->WritePieces(pieces, count);
    } catch (...) {
        client->SetSendDeadline(0);
        throw;
    }
    client->SetSendDeadline(0);
    if (!sent) throw FX_NetworkError(client, "Connection closed on send");
}

void HTTPgw::WriteSimpleAnswer(const char* status, const char* text, bool close) {
    if (close) closeAfterRequest = 1;
    const u32 length = static_cast<u32>(strlen(text));
    FString_G answer;
    answer.Format("HTTP/1.%u %s\r\nContent-Type: text/plain\r\nContent-Length: %u\r\nConnection: %s\r\n\r\n",
                  httpVersion == 0x100 ? 0u : 1u, status, length + 2, close ? "close" : "keep-alive");
    answer.Append(text, length);
    answer.Append("\r\n", 2);
    requestLog.statusLine.AssignCStr(status);
    requestLog.origin = kOriginGenerated;
    MarkGeneratedRefusal();
    WriteToClient(answer.Data(), answer.Length());
}

void HTTPgw::AnswerHttpError(const HTTPexception& e) {
    requestLog.SetResultText(e.GetText());
    try {
        WriteSimpleAnswer(e.GetStatus() == 431 ? "431 Request Header Fields Too Large" : "400 Bad Request",
                          e.GetText(), true);
    } catch (const FX_NetworkError&) {
        // The client is gone; the access-log line follows all the same.
    }
}
