#pragma once
// For targets that play an FTP server: a control listener and a data
// listener on 127.0.0.1, served by a thread of their own.
//
// The script is a series of replies, each a line, or the lines of a
// multi-line reply ("123-" up to "123 "). A control connection gets the
// first reply at once and the next one for each command line the client
// sends, as a server answers; after a preliminary reply (1xx) the next one
// follows by itself once the data connection has been served (at once
// without one). Once the last reply has gone out the server shuts its side
// for writing. The first data connection receives the first data bytes, every
// later one the later data bytes; then it is closed.
//
// In each "227" reply line the text between the first "(" and the next ")"
// becomes the data listener's address, so that a mutated passive reply
// never sends the client to another port of the machine.
//
// Serve() starts a conversation, Finish() ends it once the client is gone:
// connections still open or waiting in the listeners are closed, so that
// nothing of one input reaches the next.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ScriptedFtpServer {
public:
    ScriptedFtpServer() {
        m_control = Listen(&m_controlPort);
        m_data = Listen(&m_dataPort);
        if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) abort();
        std::thread(&ScriptedFtpServer::Loop, this).detach();
    }

    unsigned ControlPort() const { return m_controlPort; }

    // The replies of every control connection and the bytes of the data
    // connections from now until Finish.
    void Serve(const std::string& script, const std::string& firstData, const std::string& laterData) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_replies = SplitReplies(RewritePassiveReplies(script));
        m_firstData = firstData;
        m_laterData = laterData;
        m_dataConnections = 0;
    }

    // Ends the conversation; returns once the server thread has dropped
    // every connection of it.
    void Finish() {
        std::unique_lock<std::mutex> lock(m_mutex);
        const unsigned long long round = m_finished;
        if (write(m_wake[1], "x", 1) != 1) abort();
        m_changed.wait(lock, [&] { return m_finished != round; });
    }

private:
    // One side of a connection: the descriptor and what is left to send.
    struct Peer {
        int fd = -1;
        std::string out;
        size_t sent = 0;
        void Close() {
            if (fd >= 0) close(fd);
            fd = -1;
        }
    };

    // The control connection's state beyond its peer.
    struct Conversation {
        size_t nextReply = 0;
        // A preliminary reply went out: the next follows the data transfer.
        bool afterData = false;
        // Command lines not answered yet (sent during a transfer).
        size_t commands = 0;
        bool shut = false;
    };

    static int Listen(unsigned* port) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            abort();
        *port = ntohs(a.sin_port);
        return fd;
    }

    std::string RewritePassiveReplies(const std::string& script) const {
        const std::string address = "127,0,0,1," + std::to_string(m_dataPort >> 8) + "," +
                                    std::to_string(m_dataPort & 255);
        std::string out;
        for (size_t line = 0; line < script.size();) {
            size_t end = script.find('\n', line);
            end = end == std::string::npos ? script.size() : end + 1;
            std::string text = script.substr(line, end - line);
            const size_t open = text.compare(0, 3, "227") == 0 ? text.find('(') : std::string::npos;
            const size_t close = open == std::string::npos ? open : text.find(')', open);
            if (close != std::string::npos) text.replace(open + 1, close - open - 1, address);
            out += text;
            line = end;
        }
        return out;
    }

    static std::vector<std::string> SplitReplies(const std::string& script) {
        std::vector<std::string> replies;
        std::string current, code;
        for (size_t line = 0; line < script.size();) {
            size_t end = script.find('\n', line);
            end = end == std::string::npos ? script.size() : end + 1;
            const std::string text = script.substr(line, end - line);
            current += text;
            line = end;
            if (code.empty() && text.size() > 3 && text[3] == '-') {
                code = text.substr(0, 3) + " ";
                continue;
            }
            if (!code.empty() && text.compare(0, 4, code) != 0) continue;
            code.clear();
            replies.push_back(current);
            current.clear();
        }
        if (!current.empty()) replies.push_back(current);
        return replies;
    }

    // Takes a new connection of listener into peer (an earlier one closes).
    static bool Accept(int listener, Peer& peer, const std::string& out) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return false;
        peer.Close();
        peer.fd = fd;
        peer.out = out;
        peer.sent = 0;
        return true;
    }

    // Sends what the peer still has; true once all of it went (or the
    // connection failed).
    static bool SendSome(Peer& peer) {
        while (peer.sent < peer.out.size()) {
            const ssize_t n = send(peer.fd, peer.out.data() + peer.sent, peer.out.size() - peer.sent,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
            peer.sent += static_cast<size_t>(n);
        }
        return true;
    }

    static void DrainListener(int listener) {
        for (int fd; (fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) close(fd);
    }

    void AcceptData(Peer& data) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (Accept(m_data, data, m_dataConnections == 0 ? m_firstData : m_laterData)) ++m_dataConnections;
    }

    // Queues the next reply; after a preliminary one the data connection
    // (already in the listener's queue in passive mode) is served first.
    void NextReply(Peer& control, Conversation& talk, Peer& data) {
        for (;;) {
            std::string reply;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (talk.nextReply >= m_replies.size()) {
                    if (!talk.shut && control.sent == control.out.size()) shutdown(control.fd, SHUT_WR);
                    talk.shut = true;
                    return;
                }
                reply = m_replies[talk.nextReply++];
            }
            control.out += reply;
            {
                // The last reply: the server closes once it went out, so
                // that no client waits on a silent server.
                std::lock_guard<std::mutex> lock(m_mutex);
                if (talk.nextReply >= m_replies.size()) talk.shut = true;
            }
            if (reply[0] != '1') return;
            if (data.fd < 0) AcceptData(data);
            if (data.fd >= 0) {
                talk.afterData = true;
                return;
            }
        }
    }

    void AnswerCommands(Peer& control, Conversation& talk, Peer& data) {
        for (; talk.commands > 0 && !talk.afterData; --talk.commands) NextReply(control, talk, data);
    }

    void Loop() {
        Peer control, data;
        Conversation talk;
        char scratch[4096];
        for (;;) {
            const bool sending = control.sent < control.out.size();
            // The data listener is watched while no data connection is open.
            pollfd fds[5] = {{m_wake[0], POLLIN, 0}, {m_control, POLLIN, 0}, {data.fd < 0 ? m_data : -1, POLLIN, 0},
                             {control.fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0},
                             {data.fd, POLLOUT, 0}};
            if (poll(fds, 5, -1) < 0) continue;
            if (fds[0].revents != 0) {
                while (read(m_wake[0], scratch, sizeof scratch) > 0) {
                }
                control.Close();
                data.Close();
                DrainListener(m_control);
                DrainListener(m_data);
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_finished;
                m_changed.notify_all();
                continue;
            }
            if (fds[1].revents != 0 && Accept(m_control, control, "")) {
                talk = Conversation();
                NextReply(control, talk, data);
            }
            if (fds[2].revents != 0 && data.fd < 0) AcceptData(data);
            if (data.fd >= 0 && fds[4].fd == data.fd && fds[4].revents != 0 && SendSome(data)) {
                data.Close();
                if (talk.afterData && control.fd >= 0) {
                    talk.afterData = false;
                    NextReply(control, talk, data);
                    AnswerCommands(control, talk, data);
                }
            }
            if (control.fd >= 0 && fds[3].fd == control.fd && fds[3].revents != 0) {
                // Each command line the client sends gets the next reply;
                // its close ends the connection.
                if (fds[3].revents & (POLLIN | POLLHUP | POLLERR)) {
                    const ssize_t n = recv(control.fd, scratch, sizeof scratch, MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                        control.Close();
                        continue;
                    }
                    for (ssize_t i = 0; i < n; ++i) talk.commands += scratch[i] == '\n' ? 1 : 0;
                    AnswerCommands(control, talk, data);
                }
                if (SendSome(control) && talk.shut) shutdown(control.fd, SHUT_WR);
            }
        }
    }

    int m_control = -1, m_data = -1;
    unsigned m_controlPort = 0, m_dataPort = 0;
    int m_wake[2] = {-1, -1};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    unsigned long long m_finished = 0;
    std::vector<std::string> m_replies;
    std::string m_firstData, m_laterData;
    unsigned m_dataConnections = 0;
};
