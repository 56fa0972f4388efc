#pragma once
// HTTPresponse: everything the HTTP gateway sends a client that does not come
// straight from an upstream server: block and error pages rendered from
// response files, the data-collector form of the lock page, files served
// from a local directory, fixed in-memory data, the pass-through of an
// upstream answer held by the download pipeline, and the HTML listing of an
// FTP directory fetched through the proxy.
//
// The gateway drives every kind the same way: it adds its own header lines
// (AddHeader), asks for the content length, then calls Read until a piece
// of length 0 comes back, and deletes the response. Pieces that a response
// builds itself are written into the gateway's 16384-byte send buffer from
// byte 9 on (at most 16375 bytes a piece); the first 9 bytes stay free for
// the gateway's chunk header. The first pieces carry the status line and the
// header; headerEnd tells where the header ends in the last piece.
//
// Page variables that come from the request or the network (host, path,
// error text, category names, client address, FTP names and messages) are
// HTML-escaped; link targets are attribute-escaped.

#include <cstddef>

#include "access/acl/DataCollectorForm.h"
#include "core/errors/FX_NetworkError.h"
#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"
#include "scan/pipeline/CacheSession.h"
#include "service/pages/FResponseFile.h"
#include "service/pages/FResponseReader.h"
#include "service/upstream/FtpListingParser.h"

class HTTPgw;
class AccessControlContext;

class HTTPresponse {
public:
    // The gateway's send buffer and where pieces go in it.
    static constexpr u32 kSendBufferSize = 16384;
    static constexpr u32 kPieceOffset = 9;
    static constexpr u32 kMaxPiece = kSendBufferSize - kPieceOffset;  // 16375

    class Static;
    class File;
    class Template;
    class DCForm;
    class CacheSession;
    class FTP;

    virtual ~HTTPresponse();
    HTTPresponse(const HTTPresponse&) = delete;
    HTTPresponse& operator=(const HTTPresponse&) = delete;

    // Length of the entity in bytes, or -1 when it is not known in advance
    // (the gateway then sends it chunked, or closes the connection after it
    // for an HTTP/1.0 client).
    virtual i64 GetContentLength() = 0;
    // Sets piece to the next piece and returns its length; 0 when the
    // response is finished (also after a read error of a file or of the
    // cache session). A negative result (pass-through only) means the
    // download pipeline refused the rest of the transfer (an infection found
    // after the header went out): the gateway ends the body without a
    // terminator and closes the connection. Network errors of the upstream
    // pass through as FX_NetworkError.
    virtual i32 Read(const u8*& piece) = 0;
    // True when the upstream ended early and the gateway must close the
    // client connection after the response.
    virtual bool IsEarlyEof() { return false; }
    // True when the next Read returns at once and leaves the pieces read so
    // far as they are: the gateway then sends them together with the next.
    virtual bool NextPieceReady() { return false; }

    // The client's socket, offered by the gateway before the first Read for
    // a body it sends as it is (delimited by its length, plain TCP, nothing
    // else written to it meanwhile): the source may then send body bytes to
    // it itself, counted by TakeSentDirectly.
    virtual void OfferClientSocket(FNetwork* socket) { (void)socket; }
    // Body bytes the source sent to the offered socket since the last call.
    virtual u64 TakeSentDirectly() { return 0; }
    // True when the error of the last Read was a failed send to the offered
    // socket (the client's), not the source's.
    virtual bool DirectSendFailed() const { return false; }
    // True when the source failed on this host (its spool disk full): a
    // body it broke off is the gateway's failure, not the server's.
    virtual bool FailedLocally() const { return false; }

    // Appends "name: value\r\n" with the value formatted printf-style to the
    // extra header lines. Call it before the first Read.
    void AddHeader(const char* name, const char* valueFormat, ...) __attribute__((format(printf, 3, 4)));

    // Header lines ("Name: value\r\n") that the gateway adds before the
    // first Read ("Connection", "Proxy-Authenticate", ...).
    FString extraHeaders;
    // The session that owns the response (not owned).
    HTTPgw* const gateway;
    // The gateway's send buffer, kSendBufferSize bytes (not owned).
    u8* const sendBuffer;
    // 1 when the response carries a body.
    u64 hasEntity;
    // Points into the last piece just behind the header, or null: the bytes
    // before it are header bytes.
    const u8* headerEnd = nullptr;

protected:
    // gateway may be null only where a test passes its own sendBuffer.
    HTTPresponse(HTTPgw* gateway, u8* sendBuffer, u64 hasEntity);
    // The request's HTTP version (major * 256 + minor); 1.1 without a gateway.
    u32 RequestVersion() const;
    // The content type by the extension after the last "." of fileName;
    // "application/octet-stream" without one.
    static const char* ContentTypeOf(const char* fileName);
    // Static and File: copies the next bytes of the header text m_head into
    // out (at most space) and returns the count; when its last byte has gone
    // out, headerEnd points behind it. 0 once the header is out.
    u32 PutHeader(u8* out, u32 space);
    // Starts the header "HTTP/1.1 <status>\r\n" + lines + the extra header
    // lines + "\r\n" in m_head; the extra header lines are emptied.
    void BeginHeader(const char* lines, const char* status = "200 OK");

    FString m_head;
    u32 m_headSent = 0;
};

// Fixed in-memory data (the caller keeps it alive), served "200 OK" with a
// content type from the file name's extension, or "304 Not Modified" when
// the client's copy is current.
class HTTPresponse::Static : public HTTPresponse {
public:
    // Content type by the extension after the last "." of fileName
    // ("application/octet-stream" without one).
    Static(const char* fileName, const u8* dataStart, const u8* dataEnd, HTTPgw* gateway);
    // As above with an explicit send buffer (tests, or a gateway-less use).
    Static(const char* fileName, const u8* dataStart, const u8* dataEnd, HTTPgw* gateway, u8* sendBuffer);

    i64 GetContentLength() override { return m_end - m_start; }
    i32 Read(const u8*& piece) override;

    // Answers "304 Not Modified" instead: the header only (without
    // Content-Type and Content-Length), no body. Call it before the first
    // Read.
    void SetNotModified();

private:
    bool m_notModified = false;
    const char* m_contentType;  // null once the header is written
    const u8* m_start;          // advanced while the data is sent
    const u8* m_end;
};

// A file below a base directory, served "200 OK".
class HTTPresponse::File : public HTTPresponse {
public:
    // No such file, or a request path that names none below the base.
    class OpenError {
    public:
        explicit OpenError(const char* reason) : reason(reason) {}
        const char* reason;  // constant text
    };

    // Maps the request path (its part behind urlPrefix, query cut,
    // %XX-decoded) into baseDirectory, or alternativeBase when the file is
    // not in the first (alternativeBase may be null or empty). ".." never
    // climbs above the base, and a symbolic link that leads out of the base
    // is not followed. Throws OpenError when there is no such file.
    File(const char* requestPath, const char* urlPrefix, const char* baseDirectory, const char* alternativeBase,
         HTTPgw* gateway);
    File(const char* requestPath, const char* urlPrefix, const char* baseDirectory, const char* alternativeBase,
         HTTPgw* gateway, u8* sendBuffer);

    ~File() override;
    i64 GetContentLength() override { return static_cast<i64>(m_size); }
    i32 Read(const u8*& piece) override;
    // True when the file ended (or failed) before the size announced in
    // the header: the client must not wait for the missing bytes.
    bool IsEarlyEof() override { return m_short; }

    // The path below the base that was opened ("/" first), for the log.
    const FString_G& Remainder() const { return m_remainder; }

private:
    void Open(const char* requestPath, const char* urlPrefix, const char* baseDirectory,
              const char* alternativeBase);

    i32 m_fd = -1;              // the open file
    const char* m_contentType;  // null once the header is written
    u64 m_sent = 0;
    u64 m_size = 0;
    bool m_short = false;
    FString_G m_remainder;
};

// A page rendered from a parsed response file; its body size is not known in
// advance. The header ends with "Pragma: no-cache" and "Cache-Control:
// no-cache, no-store" behind the extra header lines.
class HTTPresponse::Template : public HTTPresponse {
public:
    // Builds an owned reader over file with callback and the gateway as its
    // context, at the request's HTTP version.
    Template(const FResponseFile& file, FResponseReader::Callback callback, HTTPgw* gateway);
    // Takes over reader (built by the caller with new, its conditional flag
    // set as the caller wants); the reader's version is set to the request's.
    Template(FResponseReader* reader, HTTPgw* gateway);
    Template(const FResponseFile& file, FResponseReader::Callback callback, void* context, HTTPgw* gateway,
             u8* sendBuffer);
    ~Template() override;

    i64 GetContentLength() override { return -1; }
    i32 Read(const u8*& piece) override;

    FResponseReader* Reader() { return m_reader; }

private:
    FResponseReader* m_reader;  // owned
    bool m_started = false;     // the header text has been completed
};

// The data-collector form of the lock page: the template's text between
// "%dc_loop_start%" and "%dc_loop_end%" repeats once per field of the form,
// in ascending order of the fields' order numbers.
class HTTPresponse::DCForm : public HTTPresponse {
public:
    // Collects the fields of the form the context names (context.lockForm;
    // none without one). Variables other than the form's go to the
    // gateway's page variables (HttpPageVariables.h).
    DCForm(const FResponseFile& formTemplate, HTTPgw* gateway, const AccessControlContext& context);
    // As above with the form given and an explicit send buffer; gateway may
    // then be null (form variables only).
    DCForm(const FResponseFile& formTemplate, HTTPgw* gateway, const FAccessControl::DataCollectorForm* form,
           u8* sendBuffer);
    ~DCForm() override;

    i64 GetContentLength() override { return -1; }
    i32 Read(const u8*& piece) override;

    // The form's variables ("dc_loop_start", "dc_loop_end",
    // "dc_field_label", "dc_field_key", "dc_field_mandatory"; any case),
    // context is the DCForm. Form values come from the configuration and go
    // into the page as they are.
    static int DCFormVariables(void* context, const char* name, u32 length, FString& value);

    FResponseReader& Reader() { return m_reader; }

private:
    using Field = FAccessControl::DataCollectorForm::Field;
    void CollectFields(const FAccessControl::DataCollectorForm* form);

    FResponseReader m_reader;
    bool m_started = false;
    FResponseReader::Mark m_loopMark;
    bool m_haveMark = false;
    const Field** m_fields = nullptr;  // the form's records (not owned), sorted
    u32 m_fieldCount = 0;             // all fields
    u32 m_fieldsLeft = 0;             // fields not yet rendered
    const AccessControlContext* m_context = nullptr;
};

// The pass-through of an upstream answer held by the download pipeline: the
// header is rebuilt from the session's status and fields, the body comes
// from the session's read step.
class HTTPresponse::CacheSession : public HTTPresponse {
public:
    // session is not owned and must outlive the response.
    CacheSession(Cache::Session* session, HTTPgw* gateway, u64 hasEntity);
    CacheSession(Cache::Session* session, HTTPgw* gateway, u64 hasEntity, u8* sendBuffer);
    ~CacheSession() override;

    // The session's Content-Length; -1 without one.
    i64 GetContentLength() override;
    // The header first. When the first read of the body waits for the
    // server alone (as the header already waited for the body's first
    // bytes), that read is made with the header and its piece kept for the
    // next call, so that header and piece leave together.
    i32 Read(const u8*& piece) override;
    bool IsEarlyEof() override;
    bool NextPieceReady() override;
    // The session may send the body to the socket itself (in the kernel),
    // offered before each read that follows a write of everything read.
    void OfferClientSocket(FNetwork* socket) override { m_clientSocket = socket; }
    u64 TakeSentDirectly() override { return m_session->TakeKernelSent(); }
    bool DirectSendFailed() const override { return m_session->KernelSinkFailed(); }
    bool FailedLocally() const override { return m_session->SpoolFailed(); }

protected:
    FString m_headerText;  // the header piece, built on the first call
    bool m_headerDone = false;
    Cache::Session* const m_session;

private:
    // The body's first piece read with the header: its result (a length,
    // 0 or -1) and piece, or the error the read threw.
    enum class Ahead { kNone, kPiece, kError };
    Ahead m_ahead = Ahead::kNone;
    i32 m_aheadLength = 0;
    const u8* m_aheadPiece = nullptr;
    FX_NetworkError m_aheadError;
    FNetwork* m_clientSocket = nullptr;  // offered by the gateway, or null
    // The last NextPieceReady said no: the gateway wrote every piece read.
    bool m_piecesWritten = false;
};

// The HTML page of an FTP directory listing that the download pipeline
// fetched: the session's body is the FTP client's listing records (the
// server's message first, then one FtpDirEntry per entry), rendered through
// a listing template whose text between "%loop_start%" and "%loop_end%"
// repeats once per entry. The page is rendered into the response's own
// 4096-byte buffer from byte 9.
class HTTPresponse::FTP : public HTTPresponse::CacheSession {
public:
    static constexpr u32 kBufferSize = 4096;
    static constexpr u32 kMaxPiece = kBufferSize - kPieceOffset;  // 4087
    // Longest server message kept.
    static constexpr u32 kMaxMessage = 16380;

    // Reads the first record (the server's message) from the session.
    // directoryPath is the listed directory as the client asked for it.
    FTP(Cache::Session* session, HTTPgw* gateway, const FResponseFile& listingTemplate, const char* directoryPath);
    ~FTP() override;

    i64 GetContentLength() override { return -1; }
    i32 Read(const u8*& piece) override;
    // Each piece is rendered into the one buffer.
    bool NextPieceReady() override { return false; }

    // The listing's variables ("message", "path", "loop_start", "loop_end",
    // "entry_type", "entry_size", "entry_date", "entry_name",
    // "entry_fullpath"; any case); context is the FTP response. Every value
    // is escaped here (HTML text, or attribute for entry_fullpath).
    static int FtpListingVariables(void* context, const char* name, u32 length, FString& value);

    FResponseReader& Reader() { return m_reader; }

private:
    // Reads the next listing record into m_entry; false (and m_haveEntry
    // false, the end mark) at the end of the listing or on an error.
    bool FtpListingNext();
    // Reads one whole record (a u32 length, then the rest) into m_record;
    // false at the end of the body or on an error. firstRecord: the length
    // counts the bytes after it (the message), else the whole record.
    bool ReadRecord(bool firstRecord);
    // Fills m_pending with more bytes of the body; false at its end.
    bool Refill();
    // A record whose length cannot be right: the listing ends here.
    bool Corrupt();
    // Logs a network error of the listing ("Cache-Session-error: %s" when
    // the session raised it, else "ProtoClient-error: %s") through the
    // session's log; the listing ends.
    void LogListingError(const FX_NetworkError& e);
    // The length of the current entry's name (Esize - 23, within the record).
    u32 EntryNameLength() const;

    FResponseReader m_reader;
    bool m_started = false;
    FResponseReader::Mark m_loopMark;
    bool m_haveMark = false;
    u8 m_buffer[kBufferSize];
    FtpDirEntry m_entry;
    bool m_haveEntry = false;
    FString m_message;  // the server's message, Latin-1
    bool m_haveMessage = false;
    FString m_path;
    // Body bytes read from the session and not yet taken into a record.
    const u8* m_pending = nullptr;
    u32 m_pendingLength = 0;
    bool m_bodyEnded = false;
    FString m_record;  // scratch for one record
};
