// A counting SMTP sink for the relay bench: takes every mail it is offered
// and keeps none. smtp-sink parses each data line in one process and set
// the pace of the 1 MiB rows; this sink serves each connection on a thread
// of its own and reads the data in large blocks, looking only for the
// CRLF.CRLF that ends it (across read boundaries; a dot-stuffed line never
// matches). It writes "listening on ADDRESS:PORT" to standard output once
// it listens, then "mesg=N" after each mail, N counting every mail since
// the start, in order.
//
//   smtp_count_sink 127.0.0.1:PORT
//
// Speaks EHLO/HELO (PIPELINING, 8BITMIME), MAIL, RCPT, DATA, RSET, NOOP and
// QUIT; answers pipelined commands in one write once no complete command
// is left in its buffer. A test and bench tool for the loopback interface:
// a command line over 64 KiB ends the connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr size_t kReadSize = 256 * 1024;
constexpr size_t kMaxLine = 64 * 1024;
// The bytes before a block that may begin the end mark: "\r\n.\r" at most.
constexpr size_t kCarry = 4;
constexpr char kEndMark[] = "\r\n.\r\n";
constexpr size_t kEndMarkLength = sizeof(kEndMark) - 1;

std::atomic<int> g_idleWorkers{0};
std::mutex g_countLock;
unsigned long g_count = 0;

// Counts one mail and writes the new count; under the lock so that the
// lines appear in order and the last line always holds the total.
void CountMail() {
    std::lock_guard<std::mutex> hold(g_countLock);
    char line[32];
    int length = snprintf(line, sizeof line, "mesg=%lu\n", ++g_count);
    if (write(STDOUT_FILENO, line, length) != length) _exit(1);
}

bool SendAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

bool IsCommand(const char* line, size_t length, const char* name) {
    size_t nameLength = strlen(name);
    if (length < nameLength || strncasecmp(line, name, nameLength) != 0) return false;
    return length == nameLength || line[nameLength] == ' ' || line[nameLength] == '\r';
}

// One connection: commands are parsed from buffer[pos, end); in the data
// phase buffer[0, kCarry) holds the last bytes before the unread block.
class Session {
public:
    // buffer: kCarry + kReadSize bytes, the worker's own.
    Session(int fd, char* buffer) : m_fd(fd), m_buffer(buffer) {}
    ~Session() { close(m_fd); }

    void Run() {
        int on = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (!SendAll(m_fd, "220 sink.test ESMTP\r\n")) return;
        while (true) {
            if (m_inData) {
                if (!ReadData()) return;
                continue;
            }
            char* line = m_buffer + m_pos;
            char* newline = static_cast<char*>(memchr(line, '\n', m_end - m_pos));
            if (newline == nullptr) {
                if (!m_replies.empty() && !SendAll(m_fd, m_replies)) return;
                m_replies.clear();
                if (!ReadMore()) return;
                continue;
            }
            m_pos = size_t(newline + 1 - m_buffer);
            if (!Command(line, size_t(newline - line))) {
                SendAll(m_fd, m_replies);
                return;
            }
        }
    }

private:
    // Answers one command line (without its LF); false ends the session
    // once the replies so far are sent.
    bool Command(const char* line, size_t length) {
        if (length > 0 && line[length - 1] == '\r') --length;
        if (IsCommand(line, length, "EHLO")) {
            m_replies += "250-sink.test\r\n250-PIPELINING\r\n250 8BITMIME\r\n";
        } else if (IsCommand(line, length, "HELO") || IsCommand(line, length, "MAIL") ||
                   IsCommand(line, length, "RCPT") || IsCommand(line, length, "RSET") ||
                   IsCommand(line, length, "NOOP")) {
            m_replies += "250 2.0.0 Ok\r\n";
        } else if (IsCommand(line, length, "DATA")) {
            m_replies += "354 End data with <CR><LF>.<CR><LF>\r\n";
            if (!SendAll(m_fd, m_replies)) return false;
            m_replies.clear();
            StartData();
        } else if (IsCommand(line, length, "QUIT")) {
            m_replies += "221 2.0.0 Bye\r\n";
            return false;
        } else {
            m_replies += "502 5.5.2 Error: command not recognized\r\n";
        }
        return true;
    }

    // Moves the bytes after the DATA line behind a carry that holds that
    // line's CRLF, so that an empty mail's lone dot line ends it too.
    void StartData() {
        size_t rest = m_end - m_pos;
        memmove(m_buffer + kCarry, m_buffer + m_pos, rest);
        memcpy(m_buffer, "\0\0\r\n", kCarry);
        m_pos = 0;
        m_end = kCarry + rest;
        m_inData = true;
    }

    // Looks for the end mark in the carry and the bytes after it; reads the
    // next block when it is not there. False when the peer has gone.
    bool ReadData() {
        void* mark = memmem(m_buffer, m_end, kEndMark, kEndMarkLength);
        if (mark != nullptr) {
            CountMail();
            m_replies += "250 2.0.0 Ok: queued\r\n";
            m_pos = size_t(static_cast<char*>(mark) - m_buffer) + kEndMarkLength;
            m_inData = false;
            return true;
        }
        memmove(m_buffer, m_buffer + m_end - kCarry, kCarry);
        ssize_t n;
        do {
            n = recv(m_fd, m_buffer + kCarry, kReadSize, 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        m_end = kCarry + size_t(n);
        return true;
    }

    // Reads more command bytes behind the unparsed ones.
    bool ReadMore() {
        size_t rest = m_end - m_pos;
        if (rest >= kMaxLine) return false;
        memmove(m_buffer + kCarry, m_buffer + m_pos, rest);
        m_pos = kCarry;
        m_end = kCarry + rest;
        ssize_t n;
        do {
            n = recv(m_fd, m_buffer + m_end, kReadSize - rest, 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        m_end += size_t(n);
        return true;
    }

    int m_fd;
    char* m_buffer;
    size_t m_pos = kCarry;
    size_t m_end = kCarry;
    bool m_inData = false;
    std::string m_replies;
};

void SpawnWorker(int listener);

// Takes one connection after another. The last idle worker starts another
// before it serves its connection, so that every connection is served at
// once however many stay open; a worker's thread and buffer serve many
// connections (smtp-source opens one for each mail).
void Worker(int listener) {
    char* buffer = new char[kCarry + kReadSize];
    while (true) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors: the sessions that end give some back.
            if (errno == EMFILE || errno == ENFILE) {
                usleep(1000);
                continue;
            }
            perror("accept");
            _exit(1);
        }
        if (g_idleWorkers.fetch_sub(1) == 1) SpawnWorker(listener);
        Session(fd, buffer).Run();
        g_idleWorkers.fetch_add(1);
    }
}

void SpawnWorker(int listener) {
    g_idleWorkers.fetch_add(1);
    std::thread(Worker, listener).detach();
}

}  // namespace

int main(int argc, char** argv) {
    const char* colon = argc == 2 ? strrchr(argv[1], ':') : nullptr;
    if (colon == nullptr) {
        fprintf(stderr, "usage: %s ADDRESS:PORT\n", argv[0]);
        return 2;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(atoi(colon + 1)));
    std::string host(argv[1], size_t(colon - argv[1]));
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        fprintf(stderr, "not an IPv4 address: %s\n", host.c_str());
        return 2;
    }
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4096) != 0) {
        perror("listen");
        return 1;
    }
    // The port first (a test asks for port 0), then the counts.
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    printf("listening on %s:%u\n", host.c_str(), ntohs(address.sin_port));
    fflush(stdout);
    for (int i = 0; i < 8; ++i) SpawnWorker(listener);
    while (true) pause();
}
