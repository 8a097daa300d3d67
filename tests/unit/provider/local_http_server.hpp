// A one-thread HTTP server on 127.0.0.1 for connection tests: it answers every request with a
// fixed status (or never answers) and keeps the request heads it received.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnel::provider_tests {

// Listens on a loopback port and serves connections one after another on a background thread, so a
// test can point a client at `base()` and then look at `requests()`. The constructor finishes the
// socket setup before starting the thread; the destructor stops the loop and joins it. The request
// list is shared between threads under the mutex, while the held connections belong to the serving
// thread until the join.
class LocalHttpServer {
public:
    // status 0: accept the connection and never answer.
    explicit LocalHttpServer(int status, std::string body = "{}") : status_(status), body_(std::move(body)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port; `getsockname` reads the choice back for
        // `base()`.
        addr.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LocalHttpServer() {
        // Set before the shutdown, which on Linux makes a blocked `accept4` return with an error
        // and so ends the loop.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        // Runs after the join because `serve()` appends to this list without the lock.
        for (int c : held_) ::close(c);
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::string head;
            char buf[4096];
            // Reads up to the blank line that ends the headers. Body bytes arriving in the same
            // chunk are kept too.
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lock(mutex_);
                // Stored before any answer goes out, so a client that has its response can already
                // find its request here.
                requests_.push_back(head);
            }
            if (status_ == 0) {
                // Keeping the descriptor open leaves the client waiting instead of seeing a closed
                // connection.
                held_.push_back(c);
                continue;
            }
            const std::string answer = "HTTP/1.1 " + std::to_string(status_) +
                                       " Whatever\r\nContent-Length: " + std::to_string(body_.size()) +
                                       "\r\nConnection: close\r\n\r\n" + body_;
            ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    int status_;
    std::string body_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<int> held_;
};

}  // namespace varnel::provider_tests
