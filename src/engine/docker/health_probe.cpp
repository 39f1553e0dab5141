#include "engine/docker/health_probe.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "engine/engine_http.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::engine {

namespace asio = boost::asio;

std::string engine_health_url(std::string_view host, std::uint16_t port, std::string_view path) {
    return fmt::format("http://{}:{}{}", host, port, path);
}

asio::awaitable<std::expected<unsigned, std::string>> probe_engine_health(std::string host, std::uint16_t port,
                                                                          std::string path,
                                                                          std::chrono::steady_clock::duration timeout) {
    // The path comes from the recipe: one that is not a request target is
    // refused here rather than written into the request line.
    if (auto target = boost::urls::parse_origin_form(path); !target) {
        co_return std::unexpected(fmt::format("invalid health path \"{}\"", path));
    }
    auto reply = co_await engine_http_get(host, port, std::move(path),
                                          std::chrono::steady_clock::now() + timeout, std::nullopt);
    if (!reply) {
        const EngineHttpError& failure = reply.error();
        switch (failure.step) {
            case EngineHttpError::Step::resolve:
                co_return std::unexpected(fmt::format("resolve {}: {}", host, failure.error.message()));
            case EngineHttpError::Step::connect:
                co_return std::unexpected(fmt::format("connect: {}", failure.error.message()));
            case EngineHttpError::Step::send:
                co_return std::unexpected(fmt::format("send: {}", failure.error.message()));
            case EngineHttpError::Step::read:
                co_return std::unexpected(fmt::format("read: {}", failure.error.message()));
        }
    }
    // Only the status matters: the body is never read.
    co_return reply->status;
}

}  // namespace tamber_worker::engine
