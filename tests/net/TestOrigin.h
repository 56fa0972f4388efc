/*
 * The constructor binds and listens before it starts the acceptor thread, so a client can connect
 * as soon as it returns. The acceptor gives each socket to a thread in Serve, which answers
 * request after request until the peer closes, a send fails or the reply asks to close, and then
 * leaves through Finish. m_mutex guards the open descriptors, the threads, the recorded requests
 * and the connection count. The handler runs outside that lock, so several connections may be in
 * it at once.
 */
#pragma once
// A small HTTP origin on 127.0.0.1 for the upstream client tests: one thread
// per connection, requests framed by their head and Content-Length, answers
// chosen by a handler. It records every request and counts connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nettest {

struct OriginReply {
    std::string bytes;   // sent as they are
    bool close = false;  // close the connection after sending
};

class TestOrigin {
public:
    // handler(request text, request number from 0) gives the reply.
    using Handler = std::function<OriginReply(const std::string& request, int number)>;

    explicit TestOrigin(Handler handler) : m_handler(std::move(handler)) {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(0x7F000001);
        int one = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        // sin_port is still zero here, so the system picks a free port, which getsockname reads
        // back below. A failed bind or listen aborts the test program.
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 || listen(m_listen, 64) != 0) abort();
        socklen_t len = sizeof(sin);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&sin), &len);
        m_port = ntohs(sin.sin_port);
        // Started in the body, not in the initializer list, because AcceptLoop uses m_mutex and
        // other members declared after m_acceptor, which must exist by then.
        m_acceptor = std::thread([this] { AcceptLoop(); });
    }
    ~TestOrigin() {
        m_stop = true;
        // The acceptor goes first: once it is joined, no new descriptor or thread can be added
        // behind the clean-up below.
        m_acceptor.join();
        close(m_listen);
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (int fd : m_open) shutdown(fd, SHUT_RDWR);
            // The threads are moved out so that they can be joined without the lock. Finish needs
            // m_mutex, and joining while holding it would deadlock.
            threads.swap(m_threads);
        }
        for (std::thread& t : threads) t.join();
    }

    unsigned short Port() const { return m_port; }
    int Connections() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_connections;
    }
    // Returns a copy, so the caller can look through it while connection threads go on recording.
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    // Closes every open connection from the server side and waits until
    // their threads saw it.
    void CloseAll() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (int fd : m_open) shutdown(fd, SHUT_RDWR);
        // The wait releases the mutex, which lets the Serve threads enter Finish and empty m_open.
        // After 20 seconds it returns even if some are still open.
        m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_open.empty(); });
    }

private:
    void AcceptLoop() {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            // The 50 ms limit lets the loop look at m_stop again; a plain blocking accept would
            // leave the destructor waiting in join.
            if (poll(&p, 1, 50) <= 0) continue;
            int fd = accept(m_listen, nullptr, nullptr);
            if (fd < 0) continue;
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_connections;
            // Listed before its thread starts, so Finish finds the descriptor however soon the
            // connection ends.
            m_open.push_back(fd);
            m_threads.emplace_back([this, fd] { Serve(fd); });
        }
    }

    void Serve(int fd) {
        // Lives across requests: bytes received beyond the current request stay here and begin the
        // next one.
        std::string in;
        char buf[65536];
        for (;;) {
            size_t headEnd;
            while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = recv(fd, buf, sizeof(buf), 0);
                if (n <= 0) return Finish(fd);
                in.append(buf, static_cast<size_t>(n));
            }
            size_t total = headEnd + 4;
            size_t at = in.find("\r\nContent-Length: ");
            // 18 is the length of "\r\nContent-Length: ", and the test against headEnd ignores a
            // match inside the body. With headEnd at 100 and a length of 5, total is 100 + 4 + 5 =
            // 109. Without the header the request ends with its head.
            if (at != std::string::npos && at < headEnd) total += std::strtoul(in.c_str() + at + 18, nullptr, 10);
            while (in.size() < total) {
                ssize_t n = recv(fd, buf, sizeof(buf), 0);
                if (n <= 0) return Finish(fd);
                in.append(buf, static_cast<size_t>(n));
            }
            std::string request = in.substr(0, total);
            in.erase(0, total);
            int number;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Number and record are taken under one lock, so a request's number is also its
                // index in Requests().
                number = static_cast<int>(m_requests.size());
                m_requests.push_back(request);
            }
            OriginReply reply = m_handler(request, number);
            size_t sent = 0;
            while (sent < reply.bytes.size()) {
                // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
                // vanished peer into an error return instead of a SIGPIPE that would end the
                // process.
                ssize_t n = send(fd, reply.bytes.data() + sent, reply.bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) return Finish(fd);
                sent += static_cast<size_t>(n);
            }
            if (reply.close) return Finish(fd);
        }
    }

    // The one place that closes a connection; CloseAll and the destructor only shut it down, which
    // makes a blocked recv return. Removing the descriptor and closing it under the same lock
    // keeps them from shutting down a number the system has already reused.
    void Finish(int fd) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 0; i < m_open.size(); ++i) {
            if (m_open[i] == fd) {
                m_open.erase(m_open.begin() + static_cast<long>(i));
                break;
            }
        }
        close(fd);
        m_changed.notify_all();
    }

    Handler m_handler;
    int m_listen = -1;
    unsigned short m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::thread> m_threads;
    std::vector<int> m_open;
    std::vector<std::string> m_requests;
    int m_connections = 0;
};

}  // namespace nettest
