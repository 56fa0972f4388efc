#pragma once
// FTPgw: one client session of the FTP proxy. The FTP listener's session
// entry (FTPgw::Session) builds the connection object and the gateway and
// runs the dialogue: greeting, "USER user@host[:port]" (or the plain user on
// a redirected connection), the site password, then the command loop, until
// "QUIT", a network error or the client's silence ends it.
//
// The gateway logs in to the real server through FTPclient, keeps its own
// working directory, relays directory commands, and runs every download,
// listing and upload through the download pipeline (Cache::Session), so
// that downloads are scanned. Data connections towards the client are its
// own (FTPhelper): PASV listens on the address the client connected to and
// accepts only the client's host; PORT is taken only for the client's own
// address and ports >= 1024 (no bounce).
//
// Reads commands from clients on the network: untrusted input. Lines are
// capped by the 16 KB line reader (a longer one ends the session); the
// network rules are evaluated for the client and the target before the
// upstream login, and loopback or private targets need a rule that names
// them. Passwords (PASS, "user:password@host") never reach the log.

#include "access/acl/AccessControlContext.h"
#include "access/acl/ContentTypeRecord.h"
#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"
#include "net/httpproto/ConnectionInfo.h"
#include "net/socket/FReadBuffer.h"
#include "scan/pipeline/Cache.h"
#include "service/upstream/FTPhelper.h"
#include "service/upstream/ProtoGW.h"
#include "streams/ffile/FLogInterface.h"

class FTPclient;
class ProtoClient;
struct AcceptedSession;

class FTPgw : public FTPhelper, public ProtoGW {
public:
    class connection;

    // The FTP listener's session entry: owns session from now on, serves
    // it and returns when it is over.
    static void Session(AcceptedSession* session);

    // The gateway of session: counts in activeCounter (may be null) while
    // the dialogue runs; the client socket joins the wait set.
    FTPgw(connection* session, u32* activeCounter);
    // Deletes an own upstream client, gives back a held count, closes the
    // data connections.
    ~FTPgw() override;

    // The dialogue; returns when the session is over. Never throws.
    void RunSession();

    // Splits line into command (lower-cased) and argument; logs the line
    // with passwords masked.
    void SplitCommand(const char* line, FString& command, FString& argument);
    // Writes the reply lines of code and text to the client in one write
    // (nothing for an empty text); throws FX_NetworkError.
    void Reply(u32 code, const char* text);
    void Log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    // Extra places of the session in the proxy's connection pool (each two
    // descriptors, SessionDescriptors.h): its wait set, the wait for its
    // client's activity and its upstream client's wait set. Its sockets
    // (the upstream connection, data listeners and connections on both
    // sides) are charged by the socket layer as they open
    // (ClientSocketShare.h): a refused one fails its open, which answers
    // "425 Can't open data connection." for a data connection.
    static constexpr u32 kFtpSessionPlaces = 2;

    // --- Data connections towards the client (FTPgwData.cpp) ---
    void HandlePasv();
    // A refused data connection to target:port, with its reason, in the
    // proxy log.
    void LogDataRefusal(FString& target, u16 port, const char* reason);
    void HandlePort(const FString& argument);
    // 1 when the data connections a transfer needs are open (in mode 2 both
    // sides, called by the paired upstream client too).
    i32 OpenDataConnections() override;
    // OpenDataConnections with a network failure logged and counted as not
    // opened.
    bool TryOpenDataConnections();
    // True when PORT or PASV prepared a data connection.
    bool HasDataConnection() const { return dataSocket != nullptr || listenSocket != nullptr || peerPort != 0; }

    // --- Transfers through the download pipeline (FTPgwTransfer.cpp) ---
    // RETR (isRetrieve) and the listings.
    void Download(bool isRetrieve, const FString& argument);
    // STOR.
    void Upload(const FString& argument);

    // --- Access (FTPgwAccess.cpp) ---
    // The network rules for the client and the request's target; true when
    // the session may log in there. On false, refusal holds the reply text.
    bool CheckAccess(FString& refusal);
    // The rules judge request.path as they judge the path of an ftp:// URL
    // (both readings of its normalised form): false when they refuse it.
    // relayed: the argument as the server gets it, for a relayed command;
    // when it begins with "~", its reading in the home directory is judged
    // too.
    // tree: the path stands for every name beneath it too (a recursive
    // listing); so does a path with a wildcard, from the wildcard on.
    bool PathAllowed(const FString* relayed, bool tree = false);
    // request.matchPath and request.separatorMatchPath for path.
    void SetMatchPaths(const FString& path, bool tree);
    // The rules evaluated for the request with the answers this gateway can
    // give: target as the server address; before a download (type null) no
    // file, for a download its name and type. *askedFile: a rule needed the
    // file; *named: the deciding rule names the destination.
    i32 EvaluateRules(const FSockAddr& target, const DetectedContentType* type, bool* askedFile, bool* named);
    // The rules again for an opened download, when a rule at the login
    // asked for the file: false when they deny it (the log record says so).
    bool DownloadAllowed(Cache::Session& session);

    connection* Connection() const { return m_connection; }
    bool InModeTwo() const;

    u32* const activeCounter;
    u32* heldCounter = nullptr;
    FString_G workingDirectory;
    // The login's home directory on the server.
    FString_G homeDirectory;
    // In mode 2 the session's own client (owned); otherwise null between
    // commands (a pooled client is held only while one command runs).
    FTPclient* upstream = nullptr;

private:
    // The phases of the dialogue; false when the session is to end.
    bool UserStep();
    bool PassStep();
    void CommandLoop();
    // One command of the loop; false after "QUIT".
    bool Command(const FString& command, FString& argument);
    // The upstream client of one command: the own one, or a pooled one
    // (GiveBack returns it).
    FTPclient* TakeClient();
    void GiveBack(FTPclient* client, bool invalid);
    void ChangeDirectory(const FString* argument);
    void RelayCommand(const FString& command, const FString& argument);
    // Gives back the server connection of a rename begun with RNFR.
    void EndRename();
    // Reads the next command line; throws FX_NetworkError when the client
    // has gone.
    char* ReadLine();
    // Fills the connection info from the "$" line of a listed front end.
    bool TakeFrontEndLine(const char* line);
    // Checks the data connection and sets request.method and request.path
    // for a transfer of argument: 0 when it can start, else the reply code
    // with text (badPath for a path holding "/../").
    u32 PrepareTransfer(u32 method, const FString& argument, const char* badPath, const char*& text);
    // The download pipeline's session of the transfer (the caller deletes
    // it); in mode 2 it uses the own client.
    Cache::Session* NewTransferSession();
    // The access-log line of a transfer with its reply.
    void FinishTransfer(u32 code, const char* text);
    // Relays an opened download to the client's data connection; code and
    // text get the reply.
    void RelayDownload(Cache::Session& session, u32& code, FString& text);
    // Records the refusal of an infected download in the access log.
    void DenyInfected(Cache::Session& session);
    // Passes the client's upload through session to the server and replies.
    void RelayUpload(Cache::Session& session);
    // Each word of a listing's argument, and each rest from a word on,
    // meets the rules as a name of its own; false when one is refused.
    bool ListingWordsAllowed(const FString& argument);
    // The server connection's byte counts for the access log line.
    void LogServerCounters(Cache::Session& session);
    // The reply after the server refused upload data.
    void ReplyUploadFailure(Cache::Session& session);

    FLogInterface m_log{"FTPgw", "gw"};
    connection* const m_connection;
    AccessControlContext m_accessControl;
    // The login's target, and whether its rules asked for the file.
    FSockAddr m_target;
    bool m_rulesNeedType = false;
    ContentTypeRecord m_contentType;
    // A listing is being prepared, and it is recursive ("LIST -R").
    bool m_listing = false;
    // The server connection that took an RNFR (350): the RNTO goes on it
    // with nothing between them, as servers require; any other command
    // ends the rename.
    FTPclient* m_renameClient = nullptr;
    bool m_listsTree = false;
    ProtoClient* m_ownClientHolder = nullptr;
};

// The client side of an FTP session: the listener's record with the client
// socket, the line reader over it and the session's ConnectionInfo.
class FTPgw::connection : public ProtoGW::connection {
public:
    // Takes holder over; named "ftp_<local port>".
    explicit connection(AcceptedSession* holder);
    ~connection() override = default;

    ConnectionInfo info;
    FReadBuffer reader;
};
