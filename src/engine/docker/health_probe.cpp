#include "engine/docker/health_probe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::engine {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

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
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The stream's timer and its operations share a strand (see the Docker client).
    beast::tcp_stream stream(asio::make_strand(co_await asio::this_coro::executor));

    boost::system::error_code address_error;
    const asio::ip::address address = asio::ip::make_address(host, address_error);
    std::vector<tcp::endpoint> endpoints;
    if (!address_error) {
        endpoints.emplace_back(address, port);
    } else {
        tcp::resolver resolver(stream.get_executor());
        auto [resolve_error, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
        if (resolve_error) co_return std::unexpected(fmt::format("resolve {}: {}", host, resolve_error.message()));
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }

    stream.expires_at(deadline);
    auto [connect_error, endpoint] = co_await stream.async_connect(endpoints, kTuple);
    (void)endpoint;
    if (connect_error) co_return std::unexpected(fmt::format("connect: {}", connect_error.message()));

    http::request<http::empty_body> request{http::verb::get, path, 11};
    request.set(http::field::host, fmt::format("{}:{}", host, port));
    request.set(http::field::user_agent, "tamber-worker");
    stream.expires_at(deadline);
    auto [write_error, written] = co_await http::async_write(stream, request, kTuple);
    (void)written;
    if (write_error) co_return std::unexpected(fmt::format("send: {}", write_error.message()));

    // Only the status matters: the body is never read.
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    stream.expires_at(deadline);
    auto [read_error, read] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    (void)read;
    if (read_error) co_return std::unexpected(fmt::format("read: {}", read_error.message()));

    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return parser.get().result_int();
}

}  // namespace tamber_worker::engine
