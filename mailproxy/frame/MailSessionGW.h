#pragma once
// MailSessionGW: the session frame of the mail proxies (POP3, NNTP,
// transparent SMTP; IMAP uses its entry, start and end with a relay of its
// own). One object per client connection, on the worker that runs it:
//
//   entry    RunMailSession<Gateway>(accepted, "pop3") builds the client
//            connection ("pop3_<port>"), the gateway over it, runs it and
//            releases both (the listener learns that the session ended).
//   start    StartSession: the proxy's section of the snapshot (an empty
//            tree when it is missing), the scan setting, the running-session
//            counter, "Thread started", one connection record.
//   server   TakeRedirectedDestination (transparent mode) or the server the
//            subclass chose, then MailGW::ConnectToServer.
//   relay    RelayLoop: one wait on both sockets; every piece of a line that
//            is buffered on the ready side goes to OnServerPiece /
//            OnClientPiece. A line longer than half the reader's buffer
//            arrives in pieces (streamed, never a reason to end the session).
//   capture  BeginCapture gives the mail buffer a new numbered temporary file
//            (deleted when closed); StorePiece appends a message line with its
//            leading dot unstuffed and its line end as it came (CR LF or a
//            bare LF); KeepAliveDue says when a keep-alive line
//            is to go out while the message is held.
//   scan     scan_mail (MailGW) over the held message, then SendMailBuffer.
//   end      EndSession: both sockets closed, "Thread exited", the counter
//            given back. A network error anywhere ends the session through
//            "Connection error. %s".
//
// Secrets never reach the log: lines to the server pass MaskSecretLine.

#include "core/winport/WinTypes.h"
#include "mailproxy/gateway/MailGW.h"
#include "net/socket/FNetworkSet.h"
#include "net/socket/FReadBuffer.h"
#include "service/upstream/GatewaySessionRun.h"
#include "streams/config/CCfgTree.h"
#include "streams/ffile/FLogInterface.h"

// One piece of a protocol line as the relay reads it. A complete line
// (complete set) is zero-terminated without its CR LF (length counts every
// byte before them, zero bytes too); a piece of a longer line is the raw
// bytes, not terminated. atStart: the piece begins a line. crLf: a complete
// line ended with CR LF, not a bare LF.
struct MailLinePiece {
    char* text = nullptr;
    u32 length = 0;
    bool atStart = true;
    bool complete = true;
    bool crLf = true;

    // A CR inside the bytes of the piece (not the one of its CR LF), or a
    // complete line that ended with a bare LF: a line end that the next
    // hop may read differently.
    bool HasBareLineEnd() const;

    // A whole line that equals word.
    bool Is(const char* word) const;
};

// Reads the next piece from reader: the whole line when its LF arrives
// before kMailPieceThreshold bytes are buffered, else those bytes (without
// a trailing CR, which stays for the next piece). *midLine says whether the
// previous piece of this reader ended inside a line; it is updated.
constexpr u32 kMailPieceThreshold = FReadBuffer::kCapacity / 2;
MailLinePiece ReadMailPiece(FReadBuffer& reader, bool* midLine);

// The line as it may be logged: the argument of PASS, AUTHINFO PASS, AUTH,
// LOGIN and AUTHENTICATE (after the tag when the line has one) is replaced
// by "****". Other lines are copied.
void MaskSecretLine(const char* line, FString& out);

// Blanks around the words of a command line, as servers split it: space,
// tab, vertical tab, form feed and CR.
bool MailCommandBlank(char c);
// The first word of a command line as servers read it: past any blanks, up
// to the next blank or zero byte (or the end of length bytes). Copied into
// word (size bytes, terminated); returns the position after the word. A
// word that does not fit leaves word empty.
u32 MailCommandWord(const char* text, u32 length, char* word, u32 size);
// True when the first word of a command line (as MailCommandWord reads it)
// is one of verbs (a list ending in nullptr), in any letter case. A proxy
// relays only the commands whose answers it knows: any other one could
// fetch or send content past the scan.
bool MailVerbKnown(const char* text, u32 length, const char* const* verbs);

// timeoutprevention of section: default 40 s, 0 to 2 give 3, above 86400
// gives 86400.
u32 ReadKeepAliveInterval(const CCfgTree* section);

// Seconds since 1970.
u32 MailNowSeconds();

class MailSessionGW : public MailGW {
public:
    // Capture states of the relay.
    static constexpr int kRelay = 0;
    static constexpr int kAwaitStatus = 1;
    static constexpr int kCapturing = 2;
    // A retrieval that could not be held: its lines are dropped up to ".".
    static constexpr int kDiscarding = 4;

    // logName: "POP3gw", "NNTPgw", "SMTPgw", "IMAPgw" (a constant text);
    // protocolCounter: the protocol's running-session counter.
    MailSessionGW(connection* session, u32 kind, const char* logName, u32* protocolCounter);
    ~MailSessionGW() override;

    // The whole session: StartSession, Serve, EndSession; a network error
    // is logged as "Connection error. %s" and ends it.
    void Run();

    void Log(const char* format, ...) override __attribute__((format(printf, 2, 3)));

    // --- For the protocol classes ---

    // Session start: sectionName ("pop3_proxy") from the snapshot, kind,
    // scan setting, counter, "Thread started", connection record with
    // statsService (110, 143, 119, 25) on the listener's port.
    void StartSession(const char* sectionName, u32 statsService);
    // Session end: server and client closed, "Thread exited", counter given
    // back. Safe to call more than once.
    void EndSession();
    // Transparent mode: when the client addressed another destination, it
    // becomes the server address of the ConnectionInfo (the client address
    // filled when missing) and true is returned.
    bool TakeRedirectedDestination();

    // The server of NNTP and SMTP: the redirected destination, else
    // <name>_SERVER and <name>_SERVER_PORT of the section (port 0 or none:
    // defaultPort). False when there is none ("500 no <name> server to use
    // set - exiting") or the connect failed ("500 Can't connect to
    // server."); the client is told.
    bool ConnectRedirectedOrConfigured(const char* name, u16 defaultPort);

    // The protocol's dialogue after StartSession; returns when it is over.
    virtual void Serve() = 0;

    // Waits on both sockets and hands every buffered piece to the handlers
    // until one of them returns false. "Connection error" when the wait
    // fails. While the client is held, the server must send within its
    // response time-out, else the session ends.
    void RelayLoop();
    // True while the client's next lines must wait (an answer or a
    // retrieval is under way): the relay then reads only the server. The
    // base holds while an answer is awaited.
    virtual bool HoldClient() const { return awaitedAnswer != kAnswerNone; }

    // --- Answers ---
    // The client's next command is read only when the server has answered
    // the one before: each answer then belongs to the command that was sent
    // last, also when the client sent several in one write.
    static constexpr int kAnswerNone = 0;
    static constexpr int kAnswerLine = 1;       // one line (SMTP: one reply with its continuation lines)
    static constexpr int kAnswerBlockIfOk = 2;  // a dot-ended block follows a positive first line
    static constexpr int kAnswerBlock = 3;      // inside that block, up to "."
    // Holds the client until the server's answer of that kind is in.
    void AwaitAnswer(int kind) { awaitedAnswer = kind; }
    // Follows a dot-ended block: the answer is over at its "." line.
    void BlockPiece(const MailLinePiece& piece);
    // A piece of the answer's first line: block (read from the line's first
    // piece) says whether a dot-ended block follows; the piece that
    // completes the line ends the answer or starts the block.
    void FirstLinePiece(const MailLinePiece& piece, bool block);
    // Refuses a command without forwarding it: a long line is read to its
    // end first, then the client gets refusal. True when the piece was
    // taken (the command is being refused).
    bool RefusePiece(const MailLinePiece& piece, const char* refusal);
    // Piece handlers of the relay; false ends the session. The base passes
    // the piece on to the other side.
    virtual bool OnServerPiece(MailLinePiece& piece);
    virtual bool OnClientPiece(MailLinePiece& piece);

    // Writes a line (CR LF added) to the client / server, logged as
    // "to clt '%s'" / "to srv '%s'" (masked with secret, or by
    // MaskSecretLine for the server). length: the line's bytes when it may
    // hold zero bytes (kMailTextLength: up to its terminating zero).
    void SendToClient(const char* line, u32 length = kMailTextLength);
    void SendToServer(const char* line, bool secret = false, u32 length = kMailTextLength);
    // Writes a piece as it came: a complete line with CR LF, a partial one
    // as its bytes.
    void SendPieceTo(FNetwork& socket, const MailLinePiece& piece, const char* direction, bool secret = false);
    // The next line from the server (whole, within the reader's capacity).
    char* ReadServerLine();

    // Closes the previous file of the mail buffer and creates a new numbered
    // temporary file in the snapshot's temporary directory (delete on
    // close). False (logged) when none could be made; the buffer is then
    // without file.
    bool BeginCapture();
    // Closes the mail buffer (its file is deleted).
    void DropCapture();
    // Appends a message piece to the mail buffer: a leading ".." loses one
    // dot; a complete line gets CR LF.
    void StorePiece(const MailLinePiece& piece);
    // Starts the keep-alive clock for a new message (count 0, now).
    void ResetKeepAlive();
    // True when the keep-alive interval has passed since the last line; the
    // count is then increased and the time taken.
    bool KeepAliveDue();
    // The keep-alive line for the current count: first (count 1) gives
    // first, later ones "X-to%u:" with count - 1.
    void KeepAliveLine(const char* first, FString& out) const;

    // --- Retrievals (POP3 RETR and TOP, NNTP ARTICLE) ---

    // Starts a retrieval after its command went to the server: "retrieving
    // mail", state 1, keep-alive clock reset.
    void StartRetrieval();
    // Server pieces of a retrieval. State 1: an accepted status is withheld
    // and the capture starts (no temporary file: the client gets
    // NoFileLine and the message is dropped up to "."), another answer is
    // relayed. State 2: the message is held; at "." it is scanned and the
    // client gets the status (unless a keep-alive line went out), the
    // message and "."; on the way keep-alive lines go out when due. A scan
    // that could not run gives ScanFailedLine instead (or, after a
    // keep-alive line, ends the session without "."). Other states relay.
    bool RetrievalServerPiece(MailLinePiece& piece);
    // The protocol's words for it: whether a status line starts the
    // message, the status sent before the scanned message, the first
    // keep-alive line, and the error lines when the message cannot be held
    // or scanned. The base accepts nothing and has empty words.
    virtual bool StatusAccepts(const char* line) const;
    virtual void FinalStatus(u64 size, FString& out) const;
    virtual const char* FirstKeepAlive() { return ""; }
    virtual const char* NoFileLine() const { return ""; }
    virtual const char* ScanFailedLine() const { return ""; }

    // The piece readers' state, the capture state and the keep-alive clock.
    FLogInterface log;
    u32* const protocolCounter;
    u32* countedCounter = nullptr;
    FReadBuffer serverReader;
    FNetworkSet sockets;
    CCfgTree emptySection;
    int captureState = kRelay;
    // The server's status line that started the held message, as it came.
    FString_G acceptedStatus;
    u32 keepAliveCount = 0;
    u32 lastKeepAlive = 0;
    u32 now = 0;
    u32 keepAliveInterval = 40;
    bool serverMidLine = false;
    bool clientMidLine = false;
    bool ended = false;
    int awaitedAnswer = kAnswerNone;
    bool answerBlock = false;
    // The refusal of a long client line, sent when its end arrives.
    const char* pendingRefusal = nullptr;
};

// The session entry of the mail proxies: Gateway is built over a
// MailGW::connection named prefix + "_" + local port and run.
template <class Gateway>
void RunMailSession(AcceptedSession* accepted, const char* prefix) {
    RunGatewaySession<MailGW::connection, Gateway>(
        accepted,
        [](MailGW::connection* client, Gateway** gateway) {
            *gateway = new Gateway(client);
            (*gateway)->Run();
        },
        prefix);
}
