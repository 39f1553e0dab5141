// The HTTP client of the engine relay: plain HTTP/1.1 to a local engine,
// connections kept alive and reused per engine address, the response body
// handed on chunk by chunk as it arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gateway/http_message.hpp"

namespace tamber_worker::gateway {

struct UpstreamRequest {
    std::string method;
    std::string host;
    std::uint16_t port = 0;
    // Path and query.
    std::string target;
    HeaderList headers;
    std::string body;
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
};

class UpstreamClient {
public:
    virtual ~UpstreamClient() = default;
    // The engine's response head, its body to be read on; the error text when
    // the engine could not be reached or answered with something not HTTP.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<UpstreamResponse, std::string>> send(
        UpstreamRequest request) = 0;
};

[[nodiscard]] std::shared_ptr<UpstreamClient> make_upstream_client(UpstreamOptions options = {});

}  // namespace tamber_worker::gateway
