// CMyHttpSession: set-up, request heads, plain and multipart bodies. The
// response reader is in CMyHttpResponse.cpp.

#include "net/http/CMyHttpSession.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/netbase/HostResolve.h"
#include "core/winport/ThreadClock.h"
#include "net/tcp/CTcpConnection.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamHandle.h"

namespace {

CMyStreamBuf* NewBodyStream() {
    return new CMyStreamBuf(32768, CMyStreamBuf::kUnlimited, CMyStream::kReadBuffer | CMyStream::kWriteBuffer, 65536,
                            65536);
}

// The header tables are filled only through SetText, so the untyped value is a text that "%s" can
// print.
const char* TextValue(const CMyHashTable::Entry* e) { return static_cast<const char*>(e->value); }

void InitTable(CMyHashTable& table) { table.Init(1024, 0, ~0ull, -1); }

}  // namespace

// The session takes ownership of connection and deletes it in the destructor. A derived class uses
// this to put in its own connection type, as CMyHttpsSession does with a CSslConnection.
CMyHttpSession::CMyHttpSession(CTcpConnection* connection)
    : m_defaultPort(htons(80)),
      m_connection(connection != nullptr
                       ? connection
                       : new CTcpConnection(CMyStream::kReadBuffer | CMyStream::kWriteBuffer)),
      m_requestBody(NewBodyStream()),
      m_responseBody(NewBodyStream()) {
    InitTable(m_fixedHeaders);
    InitTable(m_requestHeaders);
    InitTable(m_responseHeaders);
}

CMyHttpSession::~CMyHttpSession() {
    delete m_connection;
    delete m_requestBody;
    delete m_responseBody;
}

// Data() is null until SetServer has stored a name; callers then get an empty text instead of
// null.
const char* CMyHttpSession::GetServerName() const {
    return m_serverName.Data() != nullptr ? reinterpret_cast<const char*>(m_serverName.Data()) : "";
}

const char* CMyHttpSession::GetBoundary() const {
    return m_boundary.Data() != nullptr ? reinterpret_cast<const char*>(m_boundary.Data()) : "";
}

// SendRequest calls this for each new connection, so an override can add a handshake. The address
// stays the one SetServer resolved; the name is not looked up again here.
bool CMyHttpSession::Connect() { return m_connection->ConnectIPv4(m_serverAddr, m_serverPort, 0, 0); }

bool CMyHttpSession::SetServer(const char* server, const char* host) {
    if (server == nullptr || server[0] == 0) return false;
    u32 addr = 0;
    u16 port = m_defaultPort;
    // The lookup writes to locals, so a failure leaves the earlier address, port and headers as
    // they were.
    if (!ResolveHostIPv4(server, m_defaultPort, &addr, &port)) return false;
    m_serverAddr = addr;
    m_serverPort = port;
    const char* hostText = host != nullptr ? host : server;
    const char* colon = strchr(hostText, ':');
    FString_G hostName;
    hostName.Assign(hostText, static_cast<u32>(colon != nullptr ? colon - hostText : strlen(hostText)));
    // For the server "web:8080" the colon is at offset 3 and "web" is stored. The TLS session
    // checks the certificate against this name, not against the host argument.
    const char* serverColon = strchr(server, ':');
    m_serverName.Assign(server, static_cast<u32>(serverColon != nullptr ? serverColon - server : strlen(server)));
    m_serverName.CStr();
    SetFixedHeader("Accept",
                   "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/vnd.ms-excel, "
                   "application/vnd.ms-powerpoint, application/msword, application/x-shockwave-flash, */*");
    SetFixedHeader("Accept-Language", "de-at");
    SetFixedHeader("User-Agent",
                   "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0; .NET CLR 2.0.50727; .NET CLR 1.1.4322)");
    SetFixedHeader("Host", hostName.CStr());
    SetFixedHeader("Accept-Encoding", "gzip, deflate");
    SetFixedHeader("Connection", "Keep-Alive");
    SetFixedHeader("Cache-Control", "no-cache");
    return true;
}

// Null arguments count as empty texts. Scheme "Basic", user "a" and password "b" give "Basic
// YTpi". As a fixed header it goes out with every later request until it is set again.
void CMyHttpSession::SetAuthorization(const char* scheme, const char* user, const char* password) {
    FString_G credentials;
    credentials.AppendFormat("%s:%s", user != nullptr ? user : "", password != nullptr ? password : "");
    credentials.EncodeBase64();
    FString_G value;
    value.AppendFormat("%s %s", scheme != nullptr ? scheme : "", credentials.CStr());
    SetFixedHeader("Authorization", value.CStr());
}

void CMyHttpSession::SetFixedHeader(const char* name, const char* value) { m_fixedHeaders.SetText(name, value); }

void CMyHttpSession::SetRequestHeader(const char* name, const char* value) { m_requestHeaders.SetText(name, value); }

// Leftovers of an earlier response would be read as the start of the next one. The order matters:
// first the stream's own read-ahead goes, then what the socket holds, and only then can the peek
// tell an orderly close (0) from an open, quiet connection (-1).
void CMyHttpSession::DiscardWaitingInput() {
    // Flush writes out pending bytes and drops the read-ahead.
    m_connection->Flush();
    u8 scrap[4096];
    while (m_connection->ReadAvailable(scrap, sizeof scrap) != 0) {
    }
    // A server that closed the kept-alive connection: a new one.
    if (recv(m_connection->GetSocket(), scrap, 1, MSG_PEEK | MSG_DONTWAIT) == 0) m_connection->Close();
}

// The single lines are not checked; success is judged once at the end, by the flush and by the
// connection still being open.
bool CMyHttpSession::WriteHead(const char* method) {
    CTcpConnection* c = m_connection;
    c->Printf("%s %s HTTP/1.1\r\n", method, m_target.CStr());
    const CMyHashTable* tables[] = {&m_fixedHeaders, &m_requestHeaders};
    for (const CMyHashTable* table : tables) {
        for (CMyHashTable::Entry* e = table->GetFirst(); e != nullptr;) {
            c->Printf("%s: %s\r\n", e->Key(), TextValue(e));
            // GetNext moves e to the following entry and returns false after the last one.
            if (!table->GetNext(e)) break;
        }
    }
    c->Write("\r\n", 2);
    return c->Flush() >= 0 && c->IsOpen();
}

// Only a head that fails on a reused connection is tried again, and only once; a failure on a
// fresh connection is reported at once. A POST body is sent after this returns, so a failure there
// is not repeated.
bool CMyHttpSession::SendRequest(const char* method) {
    bool reused = false;
    if (!m_connection->IsOpen()) {
        if (!Connect()) {
            m_requestHeaders.RemoveAll();
            return false;
        }
    } else {
        DiscardWaitingInput();
        // DiscardWaitingInput may have closed the connection, so its state is asked again before
        // it counts as reused.
        reused = m_connection->IsOpen();
        if (!reused && !Connect()) {
            m_requestHeaders.RemoveAll();
            return false;
        }
    }
    bool ok = WriteHead(method);
    if (!ok && reused) {
        // A kept-alive connection the server has closed: one new one.
        m_connection->Close();
        ok = Connect() && WriteHead(method);
    }
    // Emptied only after the possible second WriteHead, which needs the same headers again.
    m_requestHeaders.RemoveAll();
    return ok;
}

// The target stays in m_target until the next call: PostForm sends to the one StartForm formatted,
// so a Get or Post in between would replace it.
void CMyHttpSession::FormatTarget(const char* format, va_list args) {
    m_target.Empty();
    m_target.AppendFormatV(format, args);
    m_target.CStr();
}

bool CMyHttpSession::Get(const char* targetFormat, ...) {
    va_list args;
    va_start(args, targetFormat);
    FormatTarget(targetFormat, args);
    va_end(args);
    return SendRequest("GET");
}

bool CMyHttpSession::SendBody() {
    m_requestBody->Seek(0, 0);
    char length[24];
    snprintf(length, sizeof length, "%llu", static_cast<unsigned long long>(m_requestBody->GetSize()));
    // Set as a request header, so SendRequest drops it again and it cannot reach a later GET.
    SetRequestHeader("Content-Length", length);
    bool ok = SendRequest("POST");
    if (ok) {
        const u64 size = m_requestBody->GetSize();
        // The server waits for exactly the announced number of bytes, so a copy of any other
        // length counts as a failure.
        ok = m_requestBody->CopyTo(m_connection, ~0ull) == size && m_connection->Flush() >= 0;
    }
    m_requestBody->Clear();
    return ok;
}

bool CMyHttpSession::Post(const char* targetFormat, ...) {
    va_list args;
    va_start(args, targetFormat);
    FormatTarget(targetFormat, args);
    va_end(args);
    return SendBody();
}

// Must come before any field or file, since each part begins with the boundary made here. The
// Content-Type waits among the request headers, so another request sent before PostForm would use
// it up.
void CMyHttpSession::StartForm(const char* targetFormat, ...) {
    va_list args;
    va_start(args, targetFormat);
    FormatTarget(targetFormat, args);
    va_end(args);
    m_requestBody->Clear();
    m_boundary.Empty();
    // The low 16 bits of the time and the tick count make the boundary differ between forms: time
    // 0x65A1B2C3 and tick 5000 end it in "b2c300001388".
    m_boundary.AppendFormat("---------------------------%.4x%.8x", static_cast<u32>(time(nullptr)) & 0xFFFF,
                            GetTickCount());
    FString_G type;
    type.AppendFormat("multipart/form-data; boundary=%s", m_boundary.CStr());
    SetRequestHeader("Content-Type", type.CStr());
}

void CMyHttpSession::AppendText(const char* text) {
    // Moves to the end (2) first, so text is appended wherever the body's position stood.
    m_requestBody->Seek(0, 2);
    m_requestBody->Write(text, static_cast<u32>(strlen(text)));
}

void CMyHttpSession::AddFormField(const char* name, const char* value) {
    FString_G part;
    part.AppendFormat("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n", m_boundary.CStr(), name,
                      value);
    AppendText(part.CStr());
}

void CMyHttpSession::AddFormFields(const char* name, const char* value, ...) {
    va_list args;
    va_start(args, value);
    while (name != nullptr && value != nullptr) {
        AddFormField(name, value);
        name = va_arg(args, const char*);
        // The second argument is read only after a name that is not null, so a single null ends
        // the list and nothing behind it is touched.
        value = name != nullptr ? va_arg(args, const char*) : nullptr;
    }
    va_end(args);
}

void CMyHttpSession::AddFormFile(const char* name, CMyStream* stream, const char* fileName) {
    FString_G head;
    head.AppendFormat(
        "--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\nContent-Type: "
        "application/octet-stream\r\n\r\n",
        m_boundary.CStr(), name, fileName);
    AppendText(head.CStr());
    // The position is at the end after AppendText, so the file's bytes land right behind the
    // part's head. A null stream gives a part with empty content.
    if (stream != nullptr) {
        stream->Seek(0, 0);
        stream->CopyTo(m_requestBody, ~0ull);
    }
    AppendText("\r\n");
}

bool CMyHttpSession::AddFormFileFromPath(const char* name, const char* path) {
    CMyStreamHandle file(0, 0, 0);
    // Opened before anything is appended, so a failure leaves the form unchanged. The content is
    // copied before file goes out of scope.
    if (path == nullptr || !file.OpenSequentialRead(path)) return false;
    AddFormFile(name, &file, path);
    return true;
}

bool CMyHttpSession::PostForm() {
    FString_G closing;
    closing.AppendFormat("--%s--", m_boundary.CStr());
    AppendText(closing.CStr());
    return SendBody();
}
