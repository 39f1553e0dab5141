/*
 * Accepts connections on one thread and handles each on a thread of its own, giving one scripted
 * reply per connection. The reply is chosen by exact request target from the routes, with the
 * default reply for the rest. Routes, replies and recorded requests are shared under one mutex,
 * while the counts of held requests are atomics outside it. Destruction wakes the blocked accept
 * with a connection of its own, then joins every thread.
 */
#include "support/loopback_http.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace tamber_worker::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

LoopbackHttpServer::LoopbackHttpServer(Reply reply, const std::string& address, std::uint16_t port)
    : reply_(std::move(reply)), acceptor_(io_, {asio::ip::make_address(address), port}) {
    // Read back from the bound socket, so that port() gives the kernel's choice when 0 was asked
    // for.
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    // The flag must be set before the connection below: accept blocks, and serve() looks at the
    // flag again only once accept returns. The accept thread is joined before the handlers because
    // it is the one that appends to handlers_.
    stopping_ = true;
    boost::system::error_code ignored;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
    for (auto& handler : handlers_) handler.join();
}

std::vector<std::string> LoopbackHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> LoopbackHttpServer::bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
}

void LoopbackHttpServer::set_reply(Reply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
}

void LoopbackHttpServer::set_route(std::string path, Reply reply) {
    std::lock_guard lock(mutex_);
    routes_[std::move(path)] = std::move(reply);
}

void LoopbackHttpServer::serve() {
    while (!stopping_) {
        tcp::socket socket(io_);
        boost::system::error_code error;
        acceptor_.accept(socket, error);
        if (error || stopping_) break;
        handlers_.emplace_back([this, socket = std::move(socket)]() mutable { answer(std::move(socket)); });
    }
}

void LoopbackHttpServer::answer(tcp::socket socket) {
    const int now = ++open_;
    // Raises the maximum without a lock. With most_ at 2 and now 3, the exchange stores 3; if
    // another thread has stored 4 meanwhile, the failed exchange reloads seen as 4 and the loop
    // ends.
    for (int seen = most_; now > seen && !most_.compare_exchange_weak(seen, now);) {
    }
    boost::system::error_code error;
    asio::streambuf request;
    // read_until may take in bytes past the blank line; they stay in the buffer as the start of
    // the body. On an error it returns 0, and the head is recorded as empty.
    const auto head_size = asio::read_until(socket, request, "\r\n\r\n", error);
    std::string request_head(asio::buffers_begin(request.data()), asio::buffers_begin(request.data()) + head_size);
    request.consume(head_size);
    // The body the head announces is read whole before the answer, so that
    // the client never sees the connection reset over unread bytes.
    std::size_t body_size = 0;
    // Header names are case-insensitive, so the search runs on a lowered copy. Its offsets also
    // hold in the original, and 17 is the length of the searched text, line break included.
    std::string lower_head = request_head;
    std::ranges::transform(lower_head, lower_head.begin(), [](unsigned char c) { return std::tolower(c); });
    if (const auto at = lower_head.find("\r\ncontent-length:"); at != std::string::npos) {
        body_size = std::strtoull(request_head.c_str() + at + 17, nullptr, 10);
    }
    if (!error && request.size() < body_size) {
        asio::read(socket, request, asio::transfer_exactly(body_size - request.size()), error);
    }
    std::string body(asio::buffers_begin(request.data()), asio::buffers_end(request.data()));
    Reply reply;
    {
        std::lock_guard lock(mutex_);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
        // 4, "/a".
        const auto target_start = request_head.find(' ');
        const auto target_end = request_head.find(' ', target_start + 1);
        const std::string target = target_start == std::string::npos || target_end == std::string::npos
                                       ? std::string()
                                       : request_head.substr(target_start + 1, target_end - target_start - 1);
        const auto route = routes_.find(target);
        // Copied under the lock, so a later set_reply does not change an answer still in its
        // delay.
        reply = route != routes_.end() ? route->second : reply_;
        requests_.push_back(std::move(request_head));
        bodies_.push_back(std::move(body));
    }
    std::this_thread::sleep_for(reply.delay);
    std::string head = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n", reply.status,
                                   reply.body.size());
    for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
    head += "\r\n";
    // Counted out before the answer goes: a client that got it may open its
    // next request before this thread runs again, and that request must not
    // be counted as held beside this one.
    --open_;
    asio::write(socket, asio::buffer(head), error);
    asio::write(socket, asio::buffer(reply.body), error);
}

}  // namespace tamber_worker::testing
