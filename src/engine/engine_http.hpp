// One plain HTTP/1.1 GET to an engine's own port: the health probe, the
// served-model question and the metrics scrape. Never through a proxy.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tamber_worker::engine {

struct EngineHttpReply {
    unsigned status = 0;
    // Read only for a 2xx answer when a body was asked for.
    std::string body;
};

struct EngineHttpError {
    enum class Step { resolve, connect, send, read };
    Step step;
    boost::system::error_code error;
};

// GETs `target` from host:port (an address literal, or a name resolved
// first), every step bounded by `deadline`. With `body_limit` the body of a
// 2xx answer is read too (more than that many bytes fails the read with
// `http::error::body_limit`); without it only the head is read.
[[nodiscard]] boost::asio::awaitable<std::expected<EngineHttpReply, EngineHttpError>> engine_http_get(
    std::string host, std::uint16_t port, std::string target, std::chrono::steady_clock::time_point deadline,
    std::optional<std::size_t> body_limit);

}  // namespace tamber_worker::engine
