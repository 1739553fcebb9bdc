/*
 * Accepts loopback connections on one background thread and gives each connection its own worker
 * thread. A worker reads one request, stores it under the mutex, runs the handler on the socket
 * and then closes it, so a connection never serves a second request. The constructor returns with
 * the port already listening, and the destructor raises the stop flag, which also ends a handler
 * waiting in `hold`, before it joins the threads.
 */
#pragma once
// A loopback TCP server for transport tests: each connection is read up to the end of
// one request (head and Content-Length body), recorded byte for byte, and answered by a
// test-supplied handler that writes raw bytes (or holds the connection open).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httptest {

class RawServer {
public:
    // Writes the answer to `fd`; the request's raw text is given.
    using Handler = std::function<void(int fd, const std::string& request)>;

    explicit RawServer(Handler handler) : handler_(std::move(handler)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port, which getsockname reads back below.
        addr.sin_port = 0;
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_fd_, 16);
        socklen_t length = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length);
        port_ = ntohs(addr.sin_port);
        // Started last, since `serve` needs the listening socket.
        thread_ = std::thread([this] { serve(); });
    }

    ~RawServer() {
        // Set before the joins so that `hold` returns within about one 20 ms poll; the shutdown
        // then wakes the blocked accept.
        stopping_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        ::close(listen_fd_);
        // The accept thread must end first: it appends to `workers_`, which the next loop walks.
        thread_.join();
        for (auto& worker : workers_) worker.join();
    }

    int port() const { return port_; }
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Counted at accept, so it can be ahead of `requests().size()` while a request is still being
    // read.
    int connections() const { return connections_; }
    bool stopping() const { return stopping_; }

    static void write_all(int fd, const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            // send may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a closed
            // peer into an error return instead of a SIGPIPE that would kill the test process.
            ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

    // Holds the connection open without writing until the server stops or `limit` passes.
    void hold(std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!stopping_ && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

private:
    void serve() {
        while (!stopping_) {
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) return;
            ++connections_;
            workers_.emplace_back([this, fd] {
                std::string request = read_request(fd);
                {
                    std::lock_guard lock(mutex_);
                    // Recorded before the handler runs, so a client that has its answer finds its
                    // request in `requests()`.
                    requests_.push_back(request);
                }
                handler_(fd, request);
                ::shutdown(fd, SHUT_RDWR);
                ::close(fd);
            });
        }
    }

    static std::string read_request(int fd) {
        std::string data;
        char buffer[4096];
        size_t head_end = std::string::npos;
        size_t wanted = 0;
        // Each recv waits at most five seconds; on timeout, error or end of stream the partial
        // text is returned.
        timeval timeout{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        while (true) {
            if (head_end == std::string::npos) {
                head_end = data.find("\r\n\r\n");
                if (head_end != std::string::npos) {
                    std::string head = data.substr(0, head_end);
                    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    auto at = head.find("\r\ncontent-length:");
                    // 17 is the length of "\r\ncontent-length:"; stoul skips the space after it.
                    size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
                    // With a head of 34 bytes and Content-Length 5, `wanted` is 34 + 4 + 5 = 43,
                    // the 4 being the blank-line terminator.
                    wanted = head_end + 4 + length;
                }
            }
            if (head_end != std::string::npos && data.size() >= wanted) return data;
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return data;
            data.append(buffer, static_cast<size_t>(n));
        }
    }

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
    std::vector<std::thread> workers_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

}  // namespace httptest
