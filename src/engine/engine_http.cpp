/*
 * Runs one GET as a coroutine over a fresh TCP stream: it turns the host into endpoints, connects,
 * writes the request, reads the head and then, for some answers, the body. Connecting, writing and
 * reading share one absolute deadline. A failed step ends the call with the step's name and its
 * error code, so a caller can tell a refused connection from a broken answer.
 */
#include "engine/engine_http.hpp"
#include "util/awaitable_tuple.hpp"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::engine {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
using util::kTuple;
}  // namespace

asio::awaitable<std::expected<EngineHttpReply, EngineHttpError>> engine_http_get(
    std::string host, std::uint16_t port, std::string target, std::chrono::steady_clock::time_point deadline,
    std::optional<std::size_t> body_limit) {
    using Step = EngineHttpError::Step;
    // The stream's timer and its operations share a strand.
    beast::tcp_stream stream(asio::make_strand(co_await asio::this_coro::executor));

    // An address literal gives exactly one endpoint and skips the resolver; a name may give
    // several, which the connect below tries in turn.
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code address_error;
    const asio::ip::address address = asio::ip::make_address(host, address_error);
    if (!address_error) {
        endpoints.emplace_back(address, port);
    } else {
        tcp::resolver resolver(stream.get_executor());
        asio::steady_timer limit(stream.get_executor(), deadline);
        limit.async_wait([&resolver](boost::system::error_code error) {
            if (!error) resolver.cancel();
        });
        auto [resolve_error, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
        limit.cancel();
        if (resolve_error) co_return std::unexpected(EngineHttpError{Step::resolve, resolve_error});
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }

    // The same time point is set again before each operation, so no step gets fresh time: with a
    // deadline 10 seconds ahead, a connect that takes 4 leaves 6 for everything after it.
    stream.expires_at(deadline);
    auto [connect_error, endpoint] = co_await stream.async_connect(endpoints, kTuple);
    (void)endpoint;
    if (connect_error) co_return std::unexpected(EngineHttpError{Step::connect, connect_error});

    // 11 is Beast's number for HTTP/1.1. The Host field carries the host as the caller gave it,
    // not the address it resolved to.
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, fmt::format("{}:{}", host, port));
    request.set(http::field::user_agent, "tamber-worker");
    stream.expires_at(deadline);
    auto [write_error, written] = co_await http::async_write(stream, request, kTuple);
    (void)written;
    if (write_error) co_return std::unexpected(EngineHttpError{Step::send, write_error});

    // Buffer and parser serve both reads: body bytes that arrive together with the head wait in
    // the buffer for the second read.
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // The limit is for a body that is read: the length a head announces must
    // not fail the head itself.
    parser.body_limit(boost::none);
    stream.expires_at(deadline);
    auto [head_error, head_read] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    (void)head_read;
    if (head_error) co_return std::unexpected(EngineHttpError{Step::read, head_error});
    // Any status counts as a reply, not an error: a 503 comes back with an empty body, and the
    // caller judges it.
    EngineHttpReply reply{.status = parser.get().result_int()};
    if (body_limit && reply.status >= 200 && reply.status <= 299) {
        // An announced length over the limit fails before any more is read: with a limit of 1024,
        // a length of 1025 fails and 1024 goes on.
        if (const auto length = parser.content_length(); length && *length > *body_limit) {
            co_return std::unexpected(EngineHttpError{Step::read, http::error::body_limit});
        }
        // A chunked body announces no length, so the parser has to enforce the limit while it
        // reads.
        parser.body_limit(*body_limit);
        stream.expires_at(deadline);
        auto [body_error, body_read] = co_await http::async_read(stream, buffer, parser, kTuple);
        (void)body_read;
        if (body_error) co_return std::unexpected(EngineHttpError{Step::read, body_error});
        reply.body = std::move(parser.get().body());
    }
    // The reply is already complete, so an error from closing the connection must not turn it into
    // a failure.
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return reply;
}

}  // namespace tamber_worker::engine
