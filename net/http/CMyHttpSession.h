#pragma once
// CMyHttpSession: the small HTTP/1.1 client of the common library for web
// services (the filter library's URL reports, downloads). It keeps one
// connection to one server, sends GET and POST requests (also multipart
// form uploads) and reads each response into a memory stream, undoing
// chunked transfer coding and gzip content coding. One thread uses a
// session at a time. Nothing is logged: results are false or status 0.
//
// The server is untrusted: header lines are capped at 8192 bytes, chunk
// sizes are checked, and the decoded body is capped (SetMaxBodySize).

#include <cstdarg>

#include "core/containers/CMyHashTable.h"
#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

class CMyStream;
class CMyStreamBuf;
class CSeqWrite;
class CTcpConnection;

class CMyHttpSession {
public:
    static constexpr u32 kMaxHeaderLine = 8192;
    static constexpr u32 kBlockSize = 8192;
    static constexpr u32 kIdleEndMs = 500;
    static constexpr u64 kDefaultMaxBody = 64ull << 20;

    // connection: the stream to talk through (the session owns it); null
    // makes a CTcpConnection with both buffers.
    explicit CMyHttpSession(CTcpConnection* connection = nullptr);
    // Destroys the connection (closing it), tables, streams and texts.
    virtual ~CMyHttpSession();
    CMyHttpSession(const CMyHttpSession&) = delete;
    CMyHttpSession& operator=(const CMyHttpSession&) = delete;

    // Connects the connection to the stored address and port. True when
    // connected.
    virtual bool Connect();

    // Resolves server ("host" or "host:port"; the default port otherwise)
    // and sets the fixed headers, "Host" from host (the text before any
    // ":") or, when host is null, from server. False, with nothing set, for
    // a null or empty server or a failed resolution.
    bool SetServer(const char* server, const char* host);
    // Fixed header "Authorization: scheme base64(user:password)".
    void SetAuthorization(const char* scheme, const char* user, const char* password);
    // Header for every request (fixed) or for the next one only.
    void SetFixedHeader(const char* name, const char* value);
    void SetRequestHeader(const char* name, const char* value);

    // Sends "method target HTTP/1.1", the fixed and request headers and an
    // empty line; connects first when closed. A kept-alive connection gets
    // one new connection when the send fails. The request headers are
    // emptied either way. True when the head went out.
    bool SendRequest(const char* method);
    // Formats the request target and sends "GET".
    bool Get(const char* targetFormat, ...) __attribute__((format(printf, 2, 3)));
    // Formats the request target and sends "POST" with the request body and
    // its "Content-Length"; the request body is emptied afterwards in every
    // case. True when head and body went out.
    bool Post(const char* targetFormat, ...) __attribute__((format(printf, 2, 3)));

    // Multipart form: StartForm, fields and files, PostForm.
    void StartForm(const char* targetFormat, ...) __attribute__((format(printf, 2, 3)));
    void AddFormField(const char* name, const char* value);
    // Pairs of name and value, ended by a null name or value.
    void AddFormFields(const char* name, const char* value, ...);
    // Appends the whole stream (read from its start) as a file part.
    void AddFormFile(const char* name, CMyStream* stream, const char* fileName);
    // The file at path, with path as file name; false (nothing added) when
    // it cannot be opened.
    bool AddFormFileFromPath(const char* name, const char* path);
    // Closes the body with "--boundary--" (no line end), sends it as POST
    // to the target of StartForm. True when head and body went out.
    bool PostForm();

    // Reads the response: the status code, or 0 when it failed (no status
    // line, a broken body, a body beyond the cap). Headers and the decoded
    // body are then in the session; ":HTTP" holds the version and
    // ":HTTPRET" the code and reason.
    i32 ReadResponse();

    // The decoded body is capped at bytes (default kDefaultMaxBody).
    void SetMaxBodySize(u64 bytes) { m_maxBody = bytes; }

    i32 GetStatus() const { return m_status; }
    CMyStreamBuf* GetResponseBody() const { return m_responseBody; }
    CMyStreamBuf* GetRequestBody() const { return m_requestBody; }
    const CMyHashTable& GetResponseHeaders() const { return m_responseHeaders; }
    // A response header's value (name without case), or null.
    const char* GetResponseHeader(const char* name) const;
    CTcpConnection* GetConnection() const { return m_connection; }
    const char* GetBoundary() const;

protected:
    // Throws away what a kept-alive connection has waiting before the next
    // request. A connection that cannot do so safely is closed instead.
    virtual void DiscardWaitingInput();
    // Host name of the server as given to SetServer (without port).
    const char* GetServerName() const;

    u16 m_defaultPort;  // network byte order
    u32 m_serverAddr = 0;
    u16 m_serverPort = 0;
    CTcpConnection* m_connection;

private:
    bool WriteHead(const char* method);
    void FormatTarget(const char* format, va_list args);
    bool SendBody();
    void AppendText(const char* text);
    // Body readers of ReadResponse; true when the body is complete.
    bool ReadChunkedBody(CSeqWrite* output);
    bool ReadSizedBody(CSeqWrite* output, u64 length);
    bool ReadUntilEnd(CSeqWrite* output, bool closing);
    bool Deliver(CSeqWrite* output, const void* data, u32 length);

    FString_G m_target;
    FString_G m_serverName;
    CMyHashTable m_fixedHeaders;
    CMyHashTable m_requestHeaders;
    FString_G m_boundary;
    CMyStreamBuf* m_requestBody;
    CMyStreamBuf* m_responseBody;
    CMyHashTable m_responseHeaders;
    i32 m_status = 0;
    u64 m_maxBody = kDefaultMaxBody;
    u64 m_rawBody = 0;  // body bytes received for the current response
};
