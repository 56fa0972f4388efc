#pragma once
// IMAPgw: the session of the IMAP proxy. In explicit mode the proxy greets
// the client itself, takes its login "user#server[:port]" (LOGIN or
// AUTHENTICATE PLAIN), logs in upstream with the client's tag and relays
// the rest; in transparent mode it relays from the start.
//
// While relaying, every message body the server sends as a literal
// (BODY[], RFC822, BODY[<part>]) is held in a temporary file, scanned, and
// sent on as a literal of its new size. A part is first described by a
// MIME-header probe of the proxy's own and scanned as a mail of that one
// part; a part the scan changed goes out in its own transfer encoding
// again, one it left alone as it came. Byte ranges, and content without a header to read it by (TEXT,
// BINARY), are refused while scanning is on, and withheld when a server
// sends them anyway; so is content a server sends as a quoted string, and
// a literal in a response whose grammar has none (a status response).
// Every other literal, in either direction, passes byte for byte.
//
// Reads lines from clients and servers on the network: untrusted input.
// Lines of any length pass; a FETCH line is held up to kMaxFetchLine bytes.
// A server's FETCH response line longer than that ends the session while
// scanning is on: it would go out before its content could be checked.

#include "core/containers/CMyStringListT.h"
#include "mailproxy/frame/MailSessionGW.h"

struct AcceptedSession;
struct ImapCommand;

class IMAPgw : public MailSessionGW {
public:
    // The listener "IMAP" runs this for each accepted client.
    static void SessionEntry(AcceptedSession* accepted);

    explicit IMAPgw(connection* session);
    ~IMAPgw() override;

    void Serve() override;

    // A FETCH line longer than this is refused; other lines stream.
    static constexpr u32 kMaxFetchLine = 1u << 20;

private:
    // Relay states.
    static constexpr int kPlain = 0;     // plain relay
    static constexpr int kFetching = 1;  // a FETCH is under way
    static constexpr int kProbing = 5;   // the MIME-header probe is running
    static constexpr int kLoggingOut = 100;

    // The pre-login dialogue; true when the session is connected upstream.
    bool Login();
    // One login: user#server[:port] and password. True when the upstream
    // login went out; false ends the session.
    bool LoginUpstream(const ImapCommand& command, FString& login, FString& password);
    // The proxy's own answers.
    void SendTagged(const FString& tag, const char* text);
    void SendStatus(int kind, const FString& tag, const char* text);
    // The next client line before login; false for a line too long for the
    // reader, which is read to its end and given back as its first bytes.
    bool ReadClientLine(FString& line);

    bool HoldClient() const override {
        return relayState == kProbing || waitContinuation || awaitedAnswer != kAnswerNone;
    }
    bool OnServerPiece(MailLinePiece& piece) override;
    bool OnClientPiece(MailLinePiece& piece) override;

    // A whole client line (or the end of a long one when headSent).
    bool ClientLine(const char* text, u32 length, bool headSent);
    // FETCH and UID FETCH: refused, probed or forwarded.
    void ClientFetch(ImapCommand& command, const char* line);
    // A literal announced at the end of a client line.
    void ClientLiteral(const char* text, u32 length, const FString& tag);
    // Relays count literal bytes from reader to socket.
    void RelayLiteral(FReadBuffer& reader, FNetwork& socket, u64 count);

    // A whole server line (or the end of a long one when headSent).
    bool ServerLine(char* text, u32 length, bool headSent);
    // Reads size bytes of a literal that goes nowhere.
    void DiscardLiteral(FReadBuffer& reader, FNetwork& socket, u64 size);
    // After a refused command that text (a line of it) ends in a literal
    // the client sends at once ("{n+}"): the literal and the rest of the
    // command are read and dropped (clientDiscarding).
    void DropRefusedRest(const char* text, u32 length);
    // A probe answer literal: its header gives encoding and file name.
    void StoreProbeAnswer(const char* text, u32 tokenStart, u64 size);
    // A body literal: held, scanned and sent on with its new size.
    void CaptureBody(const char* text, u32 tokenStart, u64 size, u32 item, const FString& section);
    // True the first time this FETCH brings the body item (with section)
    // of the response's message; noted then.
    bool FirstDelivery(u32 item, const FString& section);
    // Scans the held part (its reading header lines, an empty line, then
    // its content as the server sent it, the header headerLength bytes) as
    // a mail of that one part is scanned: the parser decodes and opens it
    // by its header (forwarded messages, multiparts, archives and all), the
    // attachment rules and the virus scan act on what is in it. On return
    // *offset and *size give the bytes of the buffer that go to the client:
    // the content as it came when nothing changed, else the content the
    // scan left, in the part's own transfer encoding. False when the scan
    // could not run or its result could not be written.
    bool ScanHeldPart(u64 headerLength, u64* offset, u64* size);
    // Sends size bytes of the held body from offset, byte for byte.
    void SendHeldBody(u64 offset, u64 size);
    // What the probe found for a part of a message: kPartTyped or
    // kPartUntyped with the part's reading header lines in header, or
    // kPartUnreadable (also for a part the probe gave nothing for).
    char LookUpPart(const FString& section, FString& header) const;
    static constexpr char kPartTyped = '+';
    static constexpr char kPartUntyped = '-';
    static constexpr char kPartUnreadable = '!';
    bool ScanningOn() const;
    // True when a scanning proxy refuses command (not one whose answers it
    // knows); the refusal is sent, the caller drops the rest of the command.
    bool RefuseUnknown(const ImapCommand& command);
    // The server's capability list as the client is to see it (what the
    // proxy does not serve removed); true with the line in out when changed.
    bool HideCapabilities(const char* line, u32 length, FString& out) const;

    int relayState = kPlain;
    FString_G savedTag;        // tag of the client's last FETCH
    FString_G clientFetchLine; // the client's FETCH held back during the probe
    FString_G fetchSections;   // numeric sections it names, blank-separated
    CMyStringListT probeParts; // "<seq> <section>\t<kind><reading header lines>"
    CMyStringListT deliveredBodies; // "<seq> <item> <section>" of bodies this FETCH sent
    bool fetchFailed = false;  // a body of this FETCH could not be checked
    FString_G logoutTag;
    FString_G saslTag;         // an AUTHENTICATE under way (its lines are secret)
    FString_G idleTag;         // an IDLE under way: the client's "DONE" ends it

    // Line assembly of both sides: a line is held until it is complete,
    // a long one streams with its last kTail bytes held back.
    FString_G clientLine;
    bool clientStreaming = false;
    bool clientContinues = false;  // the next client text follows a literal
    bool clientDiscarding = false; // ... of a refused command: it is dropped
    FString_G serverLine;
    bool serverStreaming = false;
    bool serverContinues = false;  // the next server text follows a literal
    bool serverJoining = false;    // ... and joins serverLine (a withheld literal)
    u32 responseSeq = 0;           // message number of the server's response
    bool dropResponse = false;     // the response answers the probe

    // A client literal waiting for the server's "+".
    u64 clientLiteral = 0;
    FString_G literalTag;
    bool waitContinuation = false;
    bool literalAtOnce = false;  // ... that the client sent at once ({n+})
    // line as the server is to get it: while the proxy scans, a literal
    // the client sends at once ({n+}) is announced as one the server asks
    // for ({n}), in copy. A server that does not read it (a command that
    // takes no arguments, one it refuses) would run its bytes as commands
    // the proxy never checked.
    const char* ServerForm(const char* line, u32* length, FString& copy) const;
};
