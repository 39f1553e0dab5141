// A loopback HTTP server for tests: answers every request on its own thread
// with a scripted reply (optionally after a delay), records the requests'
// heads and bodies and counts how many it holds at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tamber_worker::testing {

class LoopbackHttpServer {
public:
    struct Reply {
        unsigned status = 200;
        std::string body;
        std::chrono::milliseconds delay{0};
        // Extra header lines, name → value.
        std::map<std::string, std::string> headers;
    };

    // Port 0 picks a free port.
    explicit LoopbackHttpServer(Reply reply, const std::string& address = "127.0.0.1", std::uint16_t port = 0);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] int most_at_once() const { return most_; }
    // The request heads received so far (request line and headers).
    [[nodiscard]] std::vector<std::string> requests() const;
    // The bodies of those requests (as much as their Content-Length says).
    [[nodiscard]] std::vector<std::string> bodies() const;
    void set_reply(Reply reply);
    // Answers requests for `path` (the request target) with `reply` instead.
    void set_route(std::string path, Reply reply);

private:
    void serve();
    void answer(boost::asio::ip::tcp::socket socket);

    mutable std::mutex mutex_;
    Reply reply_;
    std::map<std::string, Reply> routes_;
    std::vector<std::string> requests_;
    std::vector<std::string> bodies_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::vector<std::thread> handlers_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> open_{0};
    std::atomic<int> most_{0};
};

}  // namespace tamber_worker::testing
