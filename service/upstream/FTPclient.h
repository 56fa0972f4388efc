#pragma once
// FTPclient: the proxy's upstream FTP client. One object holds one logged-in
// control connection to an FTP server (directly or through an upstream FTP
// proxy, which learns the real server from "USER user@host[:port]") and
// serves one request at a time: a download (RETR), an upload (STOR) or a
// directory listing, handed out either as listing records (FtpDirEntry, for
// the web proxy's listing page) or as raw text (for the FTP gateway).
//
// The pool (ProtoClientMgr) builds it through CreateFtpClient, hands it to
// the download pipeline through the ProtoClient operations and checks an
// idle one with checkConnection before reuse. The FTP gateway also calls the
// directory operations and Relay directly, and in transparent mode 2 keeps
// its own client and pairs its data connections with it (FTPhelper).
//
// Replies, listings and file data come from servers on the network:
// untrusted input. Replies are capped (FtpReplyParser), lines by the 16 KB
// line readers; a PASV answer naming another host than the control
// connection's peer is not followed; commands never carry CR or LF from a
// path or argument; PASS arguments never reach the log.
//
// Errors are thrown as FX_NetworkError with fixed texts; a refused password
// throws "PASS-command failed", which the pool passes on unchanged.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"
#include "service/upstream/FTPhelper.h"
#include "service/upstream/FtpListingParser.h"
#include "service/upstream/FtpReplyParser.h"
#include "service/upstream/ProtoClient.h"

class FTPclient : public ProtoClient, public FTPhelper {
public:
    static constexpr u32 kDefaultConnectTimeout = 10000;
    static constexpr u32 kDefaultResponseTimeout = 60000;
    static constexpr u32 kDefaultCacheTtl = 86400;
    static constexpr const char* kDefaultAnonymousPassword = "anonymous@example.com";
    // The content type of a parsed listing (records, not bytes).
    static constexpr const char* kListingContentType = "x-zurivid/ftp-directory";
    // Largest message record of a parsed listing: a u32 length and the text.
    static constexpr u32 kMaxListingMessage = FtpReplyParser::kMaxText;

    // The FTP gateway's flag in the request's headers.flags: the transfer
    // is sent with headers.commandText as its command and relayed as bytes.
    static constexpr u32 kListingFlag = 1;

    // What a request produced (resourceType).
    enum ResourceType : u32 { kResourceNone = 0, kResourceStream = 1, kResourceListing = 2 };

    // Connects (Connect) and logs in (Login) for the request's user,
    // password, host and port; the FTP gateway passes poolHash 0. Throws
    // FX_NetworkError, the object is then not built.
    FTPclient(u32 poolHash, const GatewayRequestInfo& request, ConnectionInfo* connection);
    ~FTPclient() override;

    // --- ProtoClient operations ---
    // Opens the control connection (or the upstream FTP proxy's) and reads
    // the greeting; "Invalid status-code on connect" for anything but 220.
    void Connect() override;
    // Forgets the request: reply, command, response fields. A transfer that
    // did not run to its end loses its data connection, so that the next
    // request starts on a fresh one.
    void Reset() override;
    u32 GetProtocolKind() const override { return kProtoFtp; }
    bool IsFtp() const override { return true; }
    // OpenResource: the gateway is not used.
    void SendRequest(const GatewayRequestInfo& request, ProtoGW& gateway) override;
    // FinishRequest; true when the client must not be pooled again.
    bool CheckConnectionOnce() override;
    // The next piece of the resource: file or raw-listing bytes, or one
    // listing record (the message record first, then "..", then entries).
    // 0 at the end (GetEntityState tells complete or cut).
    u32 ReadEntity(void* buffer, u32 length) override;
    // Upload bytes to the server: count on success, -1 when the server's
    // data connection failed (its reply is in GetStatus/GetStatusMessage).
    // A count of 0 finishes the upload: 0 when the server confirmed the
    // file (2xx), -1 when it refused it; GetStatus/GetStatusMessage hold its
    // final reply either way.
    i32 WriteEntity(const void* buffer, u32 count) override;
    // DataPending: true when the data connection has input now.
    bool HasPendingData() override;
    // maintain: 0 usable, 1 drop (the server spoke or closed while idle).
    i32 checkConnection() override;
    u64 GetBytesReceived() const override { return receivedTotal + m_socket.GetBytesReceived(); }
    u64 GetBytesSent() const override { return sentTotal + m_socket.GetBytesSent(); }
    void SendScanRequest() override {}

    // --- Requests ---
    // Prepares the request (download, listing or upload) and fills the
    // response fields (status 200, Date, Content-Type, Content-Length,
    // Expires / Last-Modified lines). "failed to initiate upload", "no such
    // file or directory" and the socket's errors are thrown.
    void OpenResource(const GatewayRequestInfo& request);
    // Drops the listing reader; the pool calls it before keeping the client.
    void FinishRequest();
    bool DataPending();
    i32 maintain();

    // --- Control connection ---
    // Logs in: USER, PASS when asked for (the configured anonymous password
    // without one). "USER-command failed", "invalid status-code on USER",
    // "PASS-command failed", "invalid status-code on PASS".
    void Login();
    // Reads one reply into the reply code and text; returns the code.
    u16 ReadReply();
    // Sends the command text set before (SetCommand) and reads the reply.
    u16 SendCommand();
    // Sets the command text and sends it; returns the reply code.
    u16 SendCommandText(const char* text);
    void SetCommand(const FString& text) { m_command.AssignFString(text); }

    // --- Directories ---
    // The server's current directory (cached until the next CWD or CDUP).
    // "no path found in 257-status-text", "PWD-command failed", "invalid
    // status-code on PWD".
    const FString& Pwd();
    u16 Cwd(const FString& path);
    u16 Cdup();
    // Makes the server's directory path (when the cache differs) and stores
    // the server's view of it back into path; other replies leave path.
    void RestoreDirectory(FString& path);
    // Sends "command argument" (or the command alone) and returns the code;
    // the text is GetReplyText(). The server is put into binary mode first
    // (SetBinaryType), as the gateway tells its clients that type I is in
    // force: SIZE and the like answer for it.
    u16 Relay(const FString& command, const FString& argument);
    // Sends "TYPE I" unless the server is known to be in binary mode; the
    // reply code (200 when it already was).
    u16 SetBinaryType();

    // --- Transfers: 200 when started, 550 when refused ---
    // PASV or PORT towards the server (not in transparent mode 2, where the
    // gateway has set connectMode and the addresses). "failed to establish
    // passive data-connection", "invalid ip/port-identifier in
    // PASV-response", "failed to establish active data-connection".
    void SetupDataConnection();
    // commandTemplate: null for "RETR %s"; else its last "%s" becomes path
    // (the text is not a printf format: other '%' stay as they are).
    u16 Retrieve(const FString& path, const FString* commandTemplate);
    // True for the FTP gateway's command template of a file download
    // ("RETR %s"; empty), false for its listings.
    static bool IsRetrieveTemplate(const FString& commandTemplate);
    u16 Store(const FString& path);
    u16 List(const FString& directory);

    // The length in the last reply's "(<n> bytes)"; -1 when there is none.
    // The reply text is lower-cased.
    i64 ContentLengthFromReply();
    // The same on text (lower-cased in place): the number in the last
    // parenthesis, alone or before "bytes"; -1 for anything else.
    static i64 LengthInReplyText(FString& text);
    // One listing line into record (FtpListingParser); 1 when handled.
    int parseDirectoryEntry(FtpDirEntry* record, const char* line, u32 length);

    // --- State read by the FTP gateway ---
    u16 GetReplyCode() const { return m_replyCode; }
    const FString& GetReplyText() const { return m_replyText; }
    const FString& GetCommand() const { return m_command; }
    const FString& GetHomeDirectory() const { return m_homeDirectory; }
    const FString& GetLoginText() const { return m_loginText; }
    const FString& GetListingMessage() const { return m_listingMessage; }
    u32 GetResourceType() const { return m_resourceType; }
    u32 GetResponseTimeout() const { return m_responseTimeout; }

private:
    // Writes command CR LF to the control socket and logs it (the argument
    // of PASS masked). Throws for CR, LF or NUL inside the command.
    void WriteCommand();
    // Waits for the next piece of a download: 1 data readable, 0 end,
    // -1 failure.
    i32 WaitData();
    // The final reply of the upload (0 when the control connection failed;
    // the client is then not reused).
    u16 ReadFinalReply();
    // Reads the replies already complete in the control reader.
    void ReadBufferedReplies();
    // Closes the control connection and drops its reader.
    void CloseControl();
    bool InModeTwo() const;
    // The transfer command of Retrieve / Store / List: opens the data
    // connection around it. 200 started, 550 refused.
    u16 StartTransfer(const char* failureText, bool listing);
    // Looks name up (without regard to case) in the listing of directory:
    // its record into m_fileEntry (Esize 0 when not listed) and its size as
    // the expected length (-1 when not listed).
    void FindListedFile(const FString& directory, const FString& name);
    // Sends SIZE for path: the size the server answers (213), else -1.
    i64 AskSize(const FString& path);
    // A data connection that failed before the resource's end (not an
    // orderly close): the transfer is cut, and the client is not reused.
    void BreakOff(const char* what, const FX_NetworkError& error);
    void FillResponse();
    void TakeSettings();
    [[noreturn]] void Fail(const char* text);

    FLogInterface m_log{"FTPclient", "gw"};
    FReadBuffer* m_listingReader = nullptr;  // over the data socket; owned
    FString_G m_command;
    u16 m_replyCode = 0;
    FString_G m_replyText;
    FString_G m_cachedDirectory;
    FString_G m_homeDirectory;
    FString_G m_loginText;
    FString_G m_listingMessage;
    u32 m_listingState = 1;  // 0 message record next, 1 ".." next, 2 entries
    u32 m_resourceType = kResourceNone;
    // The server's transfer type is I: set by a TYPE I it accepted, cleared
    // by TYPE A and by any TYPE command relayed for the client.
    bool m_binaryType = false;
    // The control connection leads to this host (loopback, link-local or
    // one of its addresses): data connections are opened by us (PASV).
    bool m_serverOnThisHost = false;
    // The final reply of a started transfer has not been read yet.
    bool m_finalReplyPending = false;
    // The server sent more file bytes than announced: the transfer is cut.
    bool m_overrun = false;
    // The last byte of a length-framed file, handed out once the server's
    // close (not more bytes) has shown the file ends there.
    bool m_holdingLast = false;
    u8 m_heldLast = 0;
    // The announced length frames the answer: downloads of files, on the
    // web proxy's road and the FTP gateway's (always in type I); not the
    // gateway's listings, whose "(n bytes)" may count a text before its
    // line ends are converted. An unframed transfer ends with the server's
    // close, never at the announced length.
    bool m_lengthFrames = false;
    // The file's listing entry found by OpenResource (Esize 0: none).
    FtpDirEntry m_fileEntry{};
    // The size the server answered to SIZE before the last RETR (-1: none).
    i64 m_sizeAnswer = -1;
    u32 m_connectTimeout = kDefaultConnectTimeout;
    u32 m_responseTimeout = kDefaultResponseTimeout;
    FtpReplyParser m_reply;
};

// The pool's factory (ProtoClientMgr::SetFtpClientFactory): a connected,
// logged-in FTPclient; throws FX_NetworkError.
ProtoClient* CreateFtpClient(u32 poolHash, const GatewayRequestInfo& request, ConnectionInfo* connection);
