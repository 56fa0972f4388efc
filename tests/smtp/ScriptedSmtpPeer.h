#pragma once
// A next hop for the sender tests: an SMTP server on 127.0.0.1 (port 0)
// that answers from a script, records every command line and every message it
// receives whole (up to its final dot), and serves any number of connections
// one after the other.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace smtptest {

struct SmtpScript {
    std::string greeting = "220 peer.test ready";
    std::string ehlo = "250-peer.test\r\n250 8BITMIME";
    std::string starttls = "220 go ahead";
    std::string helo = "250 peer.test";
    std::string mail = "250 sender ok";
    // Reply to "RCPT TO:<address>" by address.
    std::function<std::string(const std::string&)> rcpt = [](const std::string&) { return "250 recipient ok"; };
    std::string data = "354 go ahead";
    std::string dot = "250 queued as 1";
    std::string rset = "250 reset";
    // A command (its first word, upper case) on which the peer closes the
    // connection without a reply; "STARTTLS" closes after its reply.
    std::string closeOn;
};

class ScriptedSmtpPeer {
public:
    explicit ScriptedSmtpPeer(SmtpScript script) : m_script(std::move(script)) {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int on = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(m_listen, 8);
        socklen_t length = sizeof a;
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~ScriptedSmtpPeer() {
        {
            // A client may keep its connection open for another mail.
            std::lock_guard<std::mutex> hold(m_lock);
            if (m_session >= 0) shutdown(m_session, SHUT_RDWR);
        }
        shutdown(m_listen, SHUT_RDWR);
        close(m_listen);
        m_thread.join();
    }
    ScriptedSmtpPeer(const ScriptedSmtpPeer&) = delete;
    ScriptedSmtpPeer& operator=(const ScriptedSmtpPeer&) = delete;

    std::vector<std::string> Commands() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_commands;
    }
    // Per command of Commands(): whether the client had sent more behind it
    // before the peer replied (a pipelined group).
    std::vector<bool> SentAhead() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_sentAhead;
    }
    std::vector<std::string> Messages() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_messages;
    }
    int Connections() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_connections;
    }

    // Waits (up to 20 s) until n connections have ended; the sender does
    // not wait for the reply to QUIT, so the peer may still be reading.
    bool WaitFinished(int n) {
        for (int i = 0; i < 2000; ++i) {
            {
                std::lock_guard<std::mutex> hold(m_lock);
                if (m_finished >= n) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Ends the connection being served, as a next hop does with an idle one.
    void DropSession() {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_session >= 0) shutdown(m_session, SHUT_RDWR);
    }

    u_short port = 0;

private:
    void Serve() {
        for (;;) {
            const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            {
                std::lock_guard<std::mutex> hold(m_lock);
                ++m_connections;
                m_session = fd;
            }
            timeval tv{20, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            Session(fd);
            std::lock_guard<std::mutex> hold(m_lock);
            close(fd);
            m_session = -1;
            ++m_finished;
        }
    }
    static std::string Word(const std::string& line) {
        std::string w = line.substr(0, line.find_first_of(" :"));
        for (char& c : w) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        return w;
    }
    void Reply(int fd, const std::string& text) {
        const std::string out = text + "\r\n";
        send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }
    bool ReadLine(int fd, std::string* line) {
        line->clear();
        char c;
        while (recv(fd, &c, 1, 0) == 1) {
            if (c == '\n') return true;
            if (c != '\r') *line += c;
        }
        return false;
    }
    void Session(int fd) {
        Reply(fd, m_script.greeting);
        std::string line;
        while (ReadLine(fd, &line)) {
            {
                char next;
                const bool ahead = recv(fd, &next, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
                std::lock_guard<std::mutex> hold(m_lock);
                m_commands.push_back(line);
                m_sentAhead.push_back(ahead);
            }
            const std::string word = Word(line);
            if (word == m_script.closeOn && word != "STARTTLS") return;
            if (word == "EHLO") {
                Reply(fd, m_script.ehlo);
            } else if (word == "HELO") {
                Reply(fd, m_script.helo);
            } else if (word == "STARTTLS") {
                Reply(fd, m_script.starttls);
                if (m_script.closeOn == "STARTTLS") return;
            } else if (word == "MAIL") {
                Reply(fd, m_script.mail);
            } else if (word == "RCPT") {
                const size_t open = line.find('<');
                const size_t end = line.find('>');
                const std::string address =
                    open != std::string::npos && end != std::string::npos ? line.substr(open + 1, end - open - 1) : "";
                Reply(fd, m_script.rcpt(address));
            } else if (word == "DATA") {
                Reply(fd, m_script.data);
                if (m_script.data.rfind("354", 0) != 0) continue;
                std::string message;
                // The sender doubles a leading dot; a receiver takes it away.
                // A message cut by the end of the connection is not taken.
                bool ended = false;
                while (!ended && ReadLine(fd, &line)) {
                    ended = line == ".";
                    if (!ended) message += (line[0] == '.' ? line.substr(1) : line) + "\r\n";
                }
                if (!ended) return;
                {
                    std::lock_guard<std::mutex> hold(m_lock);
                    m_messages.push_back(message);
                }
                Reply(fd, m_script.dot);
            } else if (word == "RSET") {
                Reply(fd, m_script.rset);
            } else if (word == "QUIT") {
                Reply(fd, "221 bye");
                return;
            } else {
                Reply(fd, "500 unknown");
            }
        }
    }

    SmtpScript m_script;
    int m_listen = -1;
    int m_session = -1;  // the connection being served
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<std::string> m_commands;
    std::vector<bool> m_sentAhead;
    std::vector<std::string> m_messages;
    int m_connections = 0;
    int m_finished = 0;
};

}  // namespace smtptest
