// libFuzzer target for the news proxy's reading of both sides of a session
// (client commands and server answers, both untrusted): the real session
// (NNTPgw, with virus scanning on) relays between two socketpairs. Bytes
// 0-1 of the input split the rest: the first part is what the client sends
// (all of it at once, then the client shuts its end); the second is what
// the server sends, in chunks separated by lines "~": the first chunk (the
// greeting) at once, the next one each time a line of the proxy arrives,
// and after the last the server shuts its end. The relay runs until a side
// ends.
//
// Checks, as the proxy promises them while scanning:
//  - read as a news reader reads it (an answer for each command, the block
//    of an answer up to "."), no body answer ("222") reaches the client,
//    and an article answer ("220") only as the answer to ARTICLE (which
//    the proxy holds and scans before its status line goes out);
//  - no BODY, STARTTLS or COMPRESS command reaches the server in any
//    spelling a news server reads (blanks before the word, any case), and
//    every line the server gets is a line the client sent, in its order.
//    Sessions where the client may post or authenticate are not checked:
//    there the server rightly gets lines that are not commands.
// The server sends on after a quiet while too (a proxy may wait for the
// rest of an answer): the order of events may vary from run to run, what
// is checked may not.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "config/ConfigSnapshot.h"
#include "core/errors/FX_NetworkError.h"
#include "fuzz/SocketPairFeed.h"
#include "mailproxy/nntp/NNTPgw.h"
#include "net/socket/FNetwork.h"
#include "service/listen/AcceptedSession.h"

namespace {

constexpr size_t kMaxInput = 65536;
constexpr int kSocketRoom = 1 << 20;
// How long the scripted server waits for the proxy before it sends on.
constexpr int kQuietMs = 50;

void Setup() {
    static const bool ready = [] {
        signal(SIGPIPE, SIG_IGN);  // a side that writes after the other closed
        ConfigSnapshot* snapshot = new ConfigSnapshot();
        snapshot->hostName.AssignCStr("gw.test");
        snapshot->TerminateTexts();
        ConfigSnapshot::SetCurrent(snapshot);
        return true;
    }();
    (void)ready;
}

// The lines of text, each without its LF and a CR before it.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t lf = text.find('\n', start);
        if (lf == std::string::npos) lf = text.size();
        std::string line = text.substr(start, lf - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = lf + 1;
    }
    return lines;
}

// The first word of a command line as a news server reads it.
std::string FirstWord(const std::string& line) {
    size_t start = 0;
    while (start < line.size() && strchr(" \t\v\f\r", line[start]) != nullptr && line[start] != '\0') start++;
    size_t end = start;
    while (end < line.size() && strchr(" \t\v\f\r", line[end]) == nullptr && line[end] != '\0') end++;
    return line.substr(start, end - start);
}

bool WordIs(const std::string& word, const char* name) { return strcasecmp(word.c_str(), name) == 0; }

// Reads the client's stream as a news reader does, one answer for each
// command in turn (the greeting first): a status line, and for the codes
// that carry one a block up to ".".
void CheckClient(const std::string& received, const std::vector<std::string>& commands) {
    const std::vector<std::string> lines = Lines(received);
    size_t at = 0;
    for (size_t answer = 0; at < lines.size(); answer++) {
        // The answer to QUIT is one line the proxy takes as it comes; the
        // session ends behind it.
        if (answer > 0 && answer <= commands.size() && WordIs(FirstWord(commands[answer - 1]), "QUIT")) return;
        const std::string& status = lines[at++];
        u32 code = 0;
        for (size_t i = 0; i < status.size() && status[i] >= '0' && status[i] <= '9' && code < 100000; i++)
            code = code * 10 + static_cast<u32>(status[i] - '0');
        if (code == 222) abort();
        const std::string command = answer > 0 && answer <= commands.size() ? FirstWord(commands[answer - 1]) : "";
        // An article comes only through the retrieval of ARTICLE, which
        // scans it before its status line goes out.
        if (code == 220 && !WordIs(command, "ARTICLE")) abort();
        const bool listGroup = WordIs(command, "LISTGROUP");
        if (answer == 0 || !NntpBlockAnswer(code, listGroup)) continue;
        while (at < lines.size() && lines[at] != ".") at++;
        at++;
    }
}

// True when the client may post or authenticate: the server then rightly
// gets lines that are not commands, and answers that are not the
// commands' own.
bool MayPostOrAuthenticate(const std::vector<std::string>& commands) {
    for (const std::string& line : commands) {
        const std::string word = FirstWord(line);
        if (WordIs(word, "POST") || WordIs(word, "IHAVE") || WordIs(word, "AUTHINFO")) return true;
    }
    return false;
}

void CheckServer(const std::string& received, const std::vector<std::string>& clientLines) {
    const std::vector<std::string> lines = Lines(received);
    size_t next = 0;
    for (const std::string& line : lines) {
        const std::string word = FirstWord(line);
        if (WordIs(word, "BODY") || WordIs(word, "STARTTLS") || WordIs(word, "COMPRESS")) abort();
        // In the client's order, refused ones left out.
        while (next < clientLines.size() && clientLines[next] != line) next++;
        if (next == clientLines.size()) abort();
        next++;
    }
}

// The server's chunks: the text between lines "~".
std::vector<std::string> Chunks(const std::string& text) {
    std::vector<std::string> chunks(1);
    for (const std::string& line : Lines(text)) {
        if (line == "~") {
            chunks.emplace_back();
            continue;
        }
        chunks.back() += line + "\r\n";
    }
    return chunks;
}

void WriteAll(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;  // the proxy went away
        done += static_cast<size_t>(n);
    }
}

// The scripted server on fd: the next chunk for every line the proxy sends;
// what the proxy sent is kept in received.
void Serve(int fd, const std::vector<std::string>& chunks, std::string* received) {
    size_t next = 0;
    auto sendNext = [&] {
        if (next < chunks.size()) WriteAll(fd, chunks[next++]);
        if (next == chunks.size()) {
            shutdown(fd, SHUT_WR);
            next++;
        }
    };
    sendNext();
    char buffer[16384];
    for (;;) {
        // A proxy that waits for more of an answer gets the next chunk.
        pollfd wait = {fd, POLLIN, 0};
        if (poll(&wait, 1, kQuietMs) == 0) {
            sendNext();
            continue;
        }
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return;
        received->append(buffer, static_cast<size_t>(n));
        for (ssize_t i = 0; i < n; i++)
            if (buffer[i] == '\n') sendNext();
    }
}

}  // namespace

// Room for everything either end writes before the other reads.
void MakeRoom(int sv[2]) {
    for (int i = 0; i < 2; ++i) {
        setsockopt(sv[i], SOL_SOCKET, SO_SNDBUF, &kSocketRoom, sizeof kSocketRoom);
        setsockopt(sv[i], SOL_SOCKET, SO_RCVBUF, &kSocketRoom, sizeof kSocketRoom);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > kMaxInput) return 0;
    Setup();
    size_t split = static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8;
    data += 2;
    size -= 2;
    if (split > size) split = size;
    const std::string fromClient(reinterpret_cast<const char*>(data), split);
    const std::string fromServer(reinterpret_cast<const char*>(data) + split, size - split);
    int client[2], server[2];
    if (!FeedSocketPair(data, split, kSocketRoom, client)) return 0;
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, server) != 0) {
        close(client[0]);
        close(client[1]);
        return 0;
    }

    MakeRoom(server);
    AcceptedSession* session = new AcceptedSession;
    session->socket.AdoptDescriptor(client[0]);
    MailGW::connection* connection = new MailGW::connection(session, "nntp");
    NNTPgw* gateway = new NNTPgw(connection);
    gateway->StartSession("nntp_proxy", 119);
    gateway->server.AdoptDescriptor(server[0]);
    std::string atServer;
    std::thread peer(Serve, server[1], Chunks(fromServer), &atServer);
    gateway->AwaitAnswer(MailSessionGW::kAnswerLine);  // the greeting
    try {
        gateway->RelayLoop();
    } catch (const FX_NetworkError&) {
        // A side ended.
    }
    gateway->EndSession();
    delete gateway;
    delete connection;
    peer.join();

    const std::string atClient = DrainSocket(client[1]);
    close(server[1]);
    close(client[1]);
    const std::vector<std::string> commands = Lines(fromClient);
    if (MayPostOrAuthenticate(commands)) return 0;
    CheckClient(atClient, commands);
    CheckServer(atServer, commands);
    return 0;
}
