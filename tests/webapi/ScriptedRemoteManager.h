#pragma once
// A remote-manager peer for the tests: listens on a free port of 127.0.0.1,
// greets each connection with "220" and answers every request line with the
// reply of the last rule whose prefix starts the line ("500 unknown"
// without one). A rule may take an uploaded dot block (WRITE CONFIG): it
// sends its reply, reads the block up to "." and then sends its final line.
// Requests and uploaded blocks are recorded for the test to check. A held
// rule keeps its reply back until the test releases the holds (a login the
// remote manager answers only after its failed-login delay).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ScriptedRemoteManager {
public:
    struct Rule {
        std::string prefix;
        std::string reply;  // sent as it is (CR LF included)
        bool readsBlock = false;
        std::string final;  // after a block
        bool held = false;
    };

    ScriptedRemoteManager() {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t length = sizeof a;
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
        listen(m_listen, 8);
        m_thread = std::thread([this] { Serve(); });
    }
    ~ScriptedRemoteManager() {
        ReleaseHolds();
        shutdown(m_listen, SHUT_RDWR);
        close(m_listen);
        m_thread.join();
        std::vector<std::thread> sessions;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (int fd : m_clients) shutdown(fd, SHUT_RDWR);
            sessions.swap(m_sessions);
        }
        for (std::thread& t : sessions) t.join();
        for (int fd : m_clients) close(fd);
    }

    void On(const std::string& prefix, const std::string& reply) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_rules.push_back({prefix, reply, false, "", false});
    }
    // Like On, but the reply waits for ReleaseHolds.
    void OnHeld(const std::string& prefix, const std::string& reply) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_rules.push_back({prefix, reply, false, "", true});
    }
    // Waits until a held rule has a request waiting; false after timeoutMs.
    bool WaitHeld(int timeoutMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_waiting > 0; });
    }
    void ReleaseHolds() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    void OnUpload(const std::string& prefix, const std::string& reply, const std::string& final) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_rules.push_back({prefix, reply, true, final, false});
    }
    // Like OnUpload, but the final answer waits for ReleaseHolds.
    void OnUploadHeld(const std::string& prefix, const std::string& reply, const std::string& final) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_rules.push_back({prefix, reply, true, final, true});
    }
    // A tree or text answer: the head line, the lines dot-stuffed, ".", the
    // final line.
    static std::string Block(const std::string& head, const std::vector<std::string>& lines,
                             const std::string& final) {
        std::string out = head + "\r\n";
        for (const std::string& line : lines) out += (line.size() > 0 && line[0] == '.' ? "." : "") + line + "\r\n";
        return out + ".\r\n" + final + "\r\n";
    }

    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    // True when a request line starting with prefix arrived.
    bool Received(const std::string& prefix) {
        for (const std::string& line : Requests())
            if (line.compare(0, prefix.size(), prefix) == 0) return true;
        return false;
    }
    std::vector<std::string> LastUpload() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_upload;
    }

    u16 port = 0;

private:
    // One thread per connection: a test may hold several sessions.
    void Serve() {
        for (;;) {
            const int fd = accept(m_listen, nullptr, nullptr);
            if (fd < 0) return;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_clients.push_back(fd);
            m_sessions.emplace_back([this, fd] {
                Session(fd);
                shutdown(fd, SHUT_RDWR);
            });
        }
    }

    void Session(int fd) {
        if (!Send(fd, "220 scripted remote manager\r\n")) return;
        std::string line;
        while (ReadLine(fd, line)) {
            // The client's lines start with the blank before their first word.
            line.erase(0, line.find_first_not_of(' '));
            Rule rule{"", "500 unknown\r\n", false, "", false};
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_requests.push_back(line);
                for (auto it = m_rules.rbegin(); it != m_rules.rend(); ++it)
                    if (line.compare(0, it->prefix.size(), it->prefix) == 0) {
                        rule = *it;
                        break;
                    }
            }
            if (rule.held && !rule.readsBlock) Hold();
            if (!Send(fd, rule.reply)) return;
            if (!rule.readsBlock) continue;
            std::vector<std::string> block;
            while (ReadLine(fd, line) && line != ".") block.push_back(line.size() > 0 && line[0] == '.' ? line.substr(1) : line);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_upload = block;
            }
            // A held upload's final answer waits (the block was read).
            if (rule.held) Hold();
            if (!Send(fd, rule.final + "\r\n")) return;
        }
    }

    void Hold() {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_released; });
        --m_waiting;
    }

    static bool Send(int fd, const std::string& data) {
        return send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
    }
    static bool ReadLine(int fd, std::string& line) {
        line.clear();
        for (;;) {
            char c;
            if (recv(fd, &c, 1, 0) != 1) return false;
            if (c == '\n') return true;
            if (c != '\r') line += c;
        }
    }

    int m_listen = -1;
    std::thread m_thread;
    std::vector<int> m_clients;  // closed by the destructor
    std::vector<std::thread> m_sessions;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_waiting = 0;  // requests held back
    bool m_released = false;
    std::vector<Rule> m_rules;
    std::vector<std::string> m_requests;
    std::vector<std::string> m_upload;
};
