// The HTTP client of the engine relay: plain HTTP/1.1 to a local engine,
// connections kept alive and reused per engine address and I/O context (a
// connection is only ever used on the context it was made on), the response
// body handed on chunk by chunk as it arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gateway/http_message.hpp"

namespace tamber_worker::gateway {

// Lets the one who sent a request give up waiting for the engine (its client
// left): the wait for the answer's head, or for more of its body, then ends
// at once, and so does every later one. Used on the request's executor only.
class UpstreamAbort {
public:
    void abort() {
        aborted_ = true;
        if (cancel_) cancel_();
    }
    [[nodiscard]] bool aborted() const { return aborted_; }
    // What ends the wait in progress; none between waits.
    void while_waiting(std::function<void()> cancel) { cancel_ = std::move(cancel); }

private:
    bool aborted_ = false;
    std::function<void()> cancel_;
};

struct UpstreamRequest {
    std::string method;
    std::string host;
    std::uint16_t port = 0;
    // Path and query.
    std::string target;
    HeaderList headers;
    std::string body;
    // May be none.
    std::shared_ptr<UpstreamAbort> abort;
};

struct UpstreamResponse {
    unsigned status = 0;
    HeaderList headers;
    // Null when the response has no body at all (204, 304, a reply to HEAD).
    std::unique_ptr<ResponseBody> body;
};

struct UpstreamOptions {
    // A connection to the engine not established within this fails the request.
    std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);
    // Idle connections kept per engine address.
    std::size_t idle_per_address = 32;
    // An idle connection not used again within this is closed, so that
    // engines that stopped leave nothing behind (looked at whenever the pool
    // is used).
    std::chrono::steady_clock::duration idle_limit = std::chrono::seconds(30);
};

class UpstreamClient {
public:
    virtual ~UpstreamClient() = default;
    // The engine's response head, its body to be read on; the error text when
    // the engine could not be reached or answered with something not HTTP.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<UpstreamResponse, std::string>> send(
        UpstreamRequest request) = 0;
    // Closes every idle connection now (before the I/O contexts they belong
    // to go away).
    virtual void close_idle() {}
};

[[nodiscard]] std::shared_ptr<UpstreamClient> make_upstream_client(UpstreamOptions options = {});

}  // namespace tamber_worker::gateway
