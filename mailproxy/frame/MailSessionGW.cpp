/*
 * Carries one client's mail session: picks and connects the server, then passes lines both ways
 * until a handler, a time-out or an error ends it. ReadMailPiece cuts the incoming bytes into
 * pieces, and one mid-line flag per side tells it whether the next piece begins a line. RelayLoop
 * hands the pieces to virtual handlers, which forward, refuse or store them; the awaited answer
 * they record decides whether the client is read at all. StartSession comes before the relay
 * because it sets the section that the relay reads. EndSession and the destructor share
 * countedCounter, so a session is counted down once.
 */
#include "mailproxy/frame/MailSessionGW.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstring>
#include <ctime>

#include "config/ConfigSnapshot.h"
#include "core/errors/FX_NetworkError.h"
#include "core/text/TextMatch.h"
#include "service/stats/ConnectionStats.h"
#include "streams/log/CZvLogFile.h"

namespace {

constexpr u32 kMinKeepAlive = 3;
constexpr u32 kMaxKeepAlive = 86400;

// The position of the command word in line: after a leading tag ("a1 ")
// when the line's first word is not a command that carries a secret.
const char* CommandStart(const char* line) {
    // These words are recognised without a tag, so their line is returned whole. For "a1 LOGIN bob
    // pw" the first word does not match and the result points at "LOGIN"; a line without a blank
    // is returned as it is.
    static const char* const kSecret[] = {"PASS", "AUTHINFO", "AUTH", "LOGIN", "AUTHENTICATE", nullptr};
    if (IndexOfKeywordPrefix(line, kSecret) >= 0) return line;
    const char* blank = strchr(line, ' ');
    return blank != nullptr ? blank + 1 : line;
}

}  // namespace

// complete is tested before strcmp because a partial piece has no terminating zero.
bool MailLinePiece::Is(const char* word) const { return atStart && complete && strcmp(text, word) == 0; }

bool MailLinePiece::HasBareLineEnd() const {
    // ReadMailPiece holds back a CR at the end of a partial piece, so a CR found here is never the
    // first half of a CR LF split between two pieces.
    return (complete && !crLf) || memchr(text, '\r', length) != nullptr;
}

MailLinePiece ReadMailPiece(FReadBuffer& reader, bool* midLine) {
    MailLinePiece piece;
    piece.atStart = !*midLine;
    while (!reader.HasBuffered('\n')) {
        u32 buffered = reader.GetBuffered();
        if (buffered >= kMailPieceThreshold) {
            // A long line: what is here goes on now, except a CR that may
            // belong to the CR LF of the line's end.
            if (reader.PeekBuffered()[buffered - 1] == '\r') buffered--;
            piece.text = const_cast<char*>(reinterpret_cast<const char*>(reader.Require(buffered)));
            piece.length = buffered;
            piece.complete = false;
            *midLine = true;
            // The LF has not been seen yet, so the next call continues this line with atStart
            // false.
            return piece;
        }
        reader.ReadMore();
    }
    // The line's bytes up to its LF, zero bytes included: they go on as
    // they came.
    const u8* start = reader.PeekBuffered();
    // Measured before ReadUntilChar takes the line out of the reader. For "abc" with CR LF toLf is
    // 4 and the length becomes 3; with a bare LF toLf is 3 and the length is 3 too.
    const u32 toLf = static_cast<u32>(static_cast<const u8*>(memchr(start, '\n', reader.GetBuffered())) - start);
    piece.crLf = toLf > 0 && start[toLf - 1] == '\r';
    piece.text = reader.ReadUntilChar('\n');
    piece.length = piece.crLf ? toLf - 1 : toLf;
    piece.complete = true;
    *midLine = false;
    return piece;
}

void MaskSecretLine(const char* line, FString& out) {
    const char* command = CommandStart(line);
    static const char* const kTwoWords[] = {"AUTHINFO PASS", "AUTHINFO SASL", "AUTHINFO GENERIC", nullptr};
    static const char* const kOneWord[] = {"PASS ", "AUTH ", "LOGIN ", "AUTHENTICATE ", nullptr};
    u32 keep = 0;
    // For "AUTHINFO PASS pw" keep is 13, the length of both words, and the result is "AUTHINFO
    // PASS ****".
    const int two = IndexOfKeywordPrefix(command, kTwoWords);
    if (two >= 0) {
        keep = static_cast<u32>(strlen(kTwoWords[two]));
    } else {
        const int one = IndexOfKeywordPrefix(command, kOneWord);
        if (one < 0) {
            out.AssignCStr(line);
            return;
        }
        // The table entries end in a blank that is not counted: "LOGIN " gives 5.
        keep = static_cast<u32>(strlen(kOneWord[one])) - 1;
        // AUTH and AUTHENTICATE name the mechanism first: it stays.
        if (one == 1 || one == 3) {
            // The search starts after the command's own blank. In "AUTH PLAIN abc" it finds the
            // blank at 10, so "AUTH PLAIN ****" is logged; "AUTH PLAIN" alone has no argument to
            // hide and is copied.
            const char* blank = strchr(command + keep + 1, ' ');
            if (blank == nullptr) {
                out.AssignCStr(line);
                return;
            }
            keep = static_cast<u32>(blank - command);
        }
    }
    // The distance from line to command keeps the tag: "a1 LOGIN bob pw" keeps 3 + 5 characters
    // and becomes "a1 LOGIN ****".
    out.Assign(line, static_cast<u32>(command - line) + keep);
    out.AppendCString(" ****");
}

u32 ReadKeepAliveInterval(const CCfgTree* section) {
    const u32 value = section != nullptr ? section->GetInt("timeoutprevention", 40) : 40;
    if (value < kMinKeepAlive) return kMinKeepAlive;
    if (value > kMaxKeepAlive) return kMaxKeepAlive;
    return value;
}

u32 MailNowSeconds() { return static_cast<u32>(time(nullptr)); }

bool MailCommandBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

u32 MailCommandWord(const char* text, u32 length, char* word, u32 size) {
    u32 start = 0;
    while (start < length && MailCommandBlank(text[start])) start++;
    u32 end = start;
    while (end < length && !MailCommandBlank(text[end]) && text[end] != '\0') end++;
    // The strict comparison leaves room for the terminating zero, so size must be at least 1. The
    // returned position is past the word even when the word did not fit.
    const u32 fits = end - start < size ? end - start : 0;
    memcpy(word, text + start, fits);
    word[fits] = 0;
    return end;
}

bool MailVerbKnown(const char* text, u32 length, const char* const* verbs) {
    // Holds verbs of up to 23 characters. A longer word comes back empty and so counts as unknown,
    // as does a blank line.
    char word[24];
    MailCommandWord(text, length, word, sizeof word);
    if (word[0] == 0) return false;
    for (const char* const* verb = verbs; *verb != nullptr; verb++)
        if (strcasecmp(word, *verb) == 0) return true;
    return false;
}

MailSessionGW::MailSessionGW(connection* session, u32 protocolKind, const char* logName, u32* counter)
    : MailGW(session, protocolKind), log(logName, "gw"), protocolCounter(counter), serverReader(&server) {
    log.SetContainerOffset(reinterpret_cast<const char*>(&log) - reinterpret_cast<const char*>(this));
}

// After EndSession countedCounter is null and nothing is given back twice; this covers a session
// that was counted but not ended.
MailSessionGW::~MailSessionGW() {
    if (countedCounter != nullptr) ConnectionStats::Decrement(*countedCounter);
    countedCounter = nullptr;
    mailBuffer.Close();
}

void MailSessionGW::Log(const char* format, ...) {
    if (!log.IsEnabled()) return;
    va_list args;
    va_start(args, format);
    log.LogV(format, args);
    va_end(args);
}

void MailSessionGW::Run() {
    try {
        // Only network errors are caught, and EndSession stands after the try block so that it
        // runs both after them and after a normal return.
        Serve();
    } catch (const FX_NetworkError& error) {
        Log("Connection error. %s", error.GetText() != nullptr ? error.GetText() : "");
    }
    EndSession();
}

void MailSessionGW::StartSession(const char* sectionName, u32 statsService) {
    CCfgTree* section = configuration != nullptr ? configuration->GetSubTree(sectionName) : nullptr;
    // With the empty tree, later reads of the section get their defaults and need no null check.
    proxySection = section != nullptr ? section : &emptySection;
    SelectScanSettings();
    // A second start first gives back the count of the earlier one, so the session is never
    // counted twice.
    if (countedCounter != nullptr) ConnectionStats::Decrement(*countedCounter);
    countedCounter = protocolCounter;
    if (countedCounter != nullptr) ConnectionStats::Increment(*countedCounter);
    Log("Thread started");
    // The port of the listener that accepted the client, as the FTP gateway
    // records it.
    const u16 listenerPort = mailSession != nullptr ? mailSession->clientSocket->GetLocal().GetPort() : 0;
    ConnectionStats::Record(statsService, htons(listenerPort));
}

void MailSessionGW::EndSession() {
    if (ended) return;
    ended = true;
    // The sockets leave the wait set before they are closed. Contains is asked because the relay
    // may never have added them, or may have taken out a held client.
    if (sockets.Contains(&server)) sockets.Remove(&server);
    if (mailSession != nullptr && sockets.Contains(mailSession->clientSocket)) sockets.Remove(mailSession->clientSocket);
    server.Close();
    // Its places are given back before the descriptor closes.
    if (mailSession != nullptr) ProtoGW::connection::ReleaseSession(mailSession->holder);
    Log("Thread exited");
    if (countedCounter != nullptr) ConnectionStats::Decrement(*countedCounter);
    countedCounter = nullptr;
}

bool MailSessionGW::TakeRedirectedDestination() {
    if (mailSession == nullptr) return false;
    FNetwork* client = mailSession->clientSocket;
    if (client->GetOriginalDestination().IsEmpty()) return false;
    ConnectionInfo& info = mailSession->info;
    info.SetServerAddress(client->GetOriginalDestination());
    // A client address that is already set is kept.
    if (info.clientAddress.IsEmpty()) info.SetClientFromSocket(*client);
    return true;
}

bool MailSessionGW::ConnectRedirectedOrConfigured(const char* name, u16 defaultPort) {
    if (!TakeRedirectedDestination()) {
        FString_G key;
        // The name becomes part of the key: "NNTP" reads NNTP_SERVER and NNTP_SERVER_PORT.
        key.Format("%s_SERVER", name);
        request.host.AssignCStr(proxySection->GetString(key.CStr(), ""));
        key.Format("%s_SERVER_PORT", name);
        request.port = static_cast<u16>(proxySection->GetInt(key.CStr(), defaultPort));
        if (request.port == 0) request.port = defaultPort;
        if (request.host.IsEmpty()) {
            FString_G line;
            line.Format("500 no %s server to use set - exiting", name);
            SendToClient(line.CStr());
            // Skips the "500 " that only the client needs.
            Log("%s", line.CStr() + 4);
            return false;
        }
    }
    if (!ConnectToServer()) {
        Log("connect failed: %s", connectError.CStr());
        SendToClient("500 Can't connect to server.");
        return false;
    }
    return true;
}

void MailSessionGW::RelayLoop() {
    FNetwork* client = mailSession->clientSocket;
    // Every write is a whole line or a held message: small last pieces
    // (a status line, the final ".") must not wait for the peer's ACK.
    const int on = 1;
    setsockopt(client->GetDescriptor(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(server.GetDescriptor(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockets.Add(&server);
    sockets.Add(client);
    keepAliveInterval = ReadKeepAliveInterval(proxySection);
    captureState = kRelay;
    keepAliveCount = 0;
    lastKeepAlive = 0;
    now = 0;
    // Mirrors whether the client is in the wait set; it was added just above.
    bool clientWaited = true;
    for (;;) {
        // Client lines that arrived while the client was held go first.
        const bool held = HoldClient();
        // Bytes already in the reader no longer make the socket ready, so they must be used up
        // before waiting. The hold is checked again before each piece.
        if (!held && mailSession->reader.GetBuffered() != 0) {
            MailLinePiece piece = ReadMailPiece(mailSession->reader, &clientMidLine);
            if (!OnClientPiece(piece)) return;
            continue;
        }
        // Equal values mean the set is out of date: a held client is still in it, or a released
        // one is missing. Taking a held client out lets the wait end only for the server.
        if (held == clientWaited) {
            if (held) {
                sockets.Remove(client);
            } else {
                sockets.Add(client);
            }
            clientWaited = !held;
        }
        // Only a held client puts the server under a time limit; an idle session may wait without
        // end.
        const u32 timeout = held ? server.GetReceiveTimeout() : INFINITE;
        const i32 waited = sockets.Wait(timeout);
        if (waited == FNetwork::kWaitTimeout && held) {
            Log("no answer from the server within %u ms", timeout);
            return;
        }
        if (waited != FNetwork::kWaitReady) {
            Log("Connection error");
            return;
        }
        // The clock is read once per wake-up, and KeepAliveDue compares against this value for all
        // pieces handled in that round.
        if (captureState == kCapturing) now = MailNowSeconds();
        if (sockets.GetReady() == &server) {
            do {
                MailLinePiece piece = ReadMailPiece(serverReader, &serverMidLine);
                if (!OnServerPiece(piece)) return;
            } while (serverReader.GetBuffered() != 0);
        } else {
            do {
                MailLinePiece piece = ReadMailPiece(mailSession->reader, &clientMidLine);
                // A command just handled may have begun to wait for its answer. The lines behind
                // it then stay in the reader until the hold ends.
                if (!OnClientPiece(piece)) return;
            } while (!HoldClient() && mailSession->reader.GetBuffered() != 0);
        }
    }
}

void MailSessionGW::BlockPiece(const MailLinePiece& piece) {
    if (piece.Is(".")) awaitedAnswer = kAnswerNone;
}

void MailSessionGW::FirstLinePiece(const MailLinePiece& piece, bool block) {
    // Kept from the first piece because later pieces of a long line no longer show the status;
    // their block argument is ignored.
    if (piece.atStart) answerBlock = block;
    if (piece.complete) awaitedAnswer = answerBlock ? kAnswerBlock : kAnswerNone;
}

bool MailSessionGW::RefusePiece(const MailLinePiece& piece, const char* refusal) {
    if (piece.atStart) {
        // Set at every line start, also to null, so one line's refusal cannot reach the next.
        // Later pieces of a refused line are swallowed through this field, whatever refusal they
        // pass.
        pendingRefusal = refusal;
        if (refusal != nullptr) Log("fr clt '%.*s' (refused)", piece.length > 80 ? 80 : static_cast<int>(piece.length), piece.text);
    }
    if (pendingRefusal == nullptr) return false;
    if (piece.complete) {
        SendToClient(pendingRefusal);
        pendingRefusal = nullptr;
    }
    return true;
}

bool MailSessionGW::OnServerPiece(MailLinePiece& piece) {
    SendPieceTo(*mailSession->clientSocket, piece, "to clt");
    return true;
}

bool MailSessionGW::OnClientPiece(MailLinePiece& piece) {
    SendPieceTo(server, piece, "to srv");
    return true;
}

void MailSessionGW::SendToClient(const char* line, u32 length) {
    Log("to clt '%s'", line);
    WriteMailLine(*mailSession->clientSocket, line, length);
}

void MailSessionGW::SendToServer(const char* line, bool secret, u32 length) {
    // The masked copy is built only for the log; the server gets the line unchanged.
    if (log.IsEnabled()) {
        FString_G shown;
        if (secret) {
            shown.AssignCStr("****");
        } else {
            MaskSecretLine(line, shown);
        }
        Log("to srv '%s'", shown.CStr());
    }
    WriteMailLine(server, line, length);
}

void MailSessionGW::SendPieceTo(FNetwork& socket, const MailLinePiece& piece, const char* direction, bool secret) {
    if (piece.complete) {
        if (&socket == &server) {
            SendToServer(piece.text, secret, piece.length);
        } else {
            SendToClient(piece.text, piece.length);
        }
        return;
    }
    // The precision bounds the output because a partial piece is not terminated. Pieces over 80
    // bytes and secret ones show only their size.
    Log("%s '%.*s' (%u bytes of a long line)", direction, piece.length > 80 || secret ? 0 : static_cast<int>(piece.length),
        piece.text, piece.length);
    socket.Write(piece.text, piece.length);
}

char* MailSessionGW::ReadServerLine() {
    // A whole line is taken here, so the next piece read by the relay begins a new one.
    serverMidLine = false;
    return serverReader.ReadUntilChar('\n');
}

bool MailSessionGW::BeginCapture() {
    mailBuffer.Close();
    const char* directory = configuration != nullptr ? SnapshotText(configuration->dirs.tmp) : "";
    if (directory[0] == '\0') directory = "/tmp/";
    if (mailBuffer.CreateNumbered(directory, "tmp", CMyStreamHandle::kDeleteOnClose)) return true;
    Log("cannot create a temporary file in '%s'", directory);
    MailLogPrintf(LOGT_WARN, "%s: cannot create a temporary file in '%s'", GetProtocolName(), directory);
    return false;
}

void MailSessionGW::DropCapture() { mailBuffer.Close(); }

void MailSessionGW::StorePiece(const MailLinePiece& piece) {
    const char* text = piece.text;
    u32 length = piece.length;
    // Only a line start is unstuffed: "..a" is stored as ".a", while ".a" and dots at the start of
    // a continuing piece stay. The lone "." that ends a message is the caller's to catch.
    if (piece.atStart && length >= 2 && text[0] == '.' && text[1] == '.') {
        text++;
        length--;
    }
    mailBuffer.Write(text, length);
    // The line end as it came: a clean message goes on byte for byte.
    if (piece.complete && piece.crLf) {
        mailBuffer.Write("\r\n", 2);
    } else if (piece.complete) {
        mailBuffer.Write("\n", 1);
    }
}

void MailSessionGW::ResetKeepAlive() {
    keepAliveCount = 0;
    now = MailNowSeconds();
    lastKeepAlive = now;
}

bool MailSessionGW::KeepAliveDue() {
    // The interval must be exceeded, not just reached: with 40 and a last line at 1000, 1040 is
    // not due and 1041 is.
    if (now <= lastKeepAlive + keepAliveInterval) return false;
    keepAliveCount++;
    lastKeepAlive = now;
    return true;
}

void MailSessionGW::KeepAliveLine(const char* first, FString& out) const {
    // Relies on KeepAliveDue having raised the count already: 1 gives first, 2 gives "X-to1:", 3
    // gives "X-to2:".
    if (keepAliveCount <= 1) {
        out.AssignCStr(first);
    } else {
        out.Format("X-to%u:", keepAliveCount - 1);
    }
}
