#include "engine/served_model.hpp"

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
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "util/json.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::engine {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kModelListPath = "/v1/models";

}  // namespace

std::optional<std::string> served_model_name_from_body(std::string_view body) {
    const auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto data = parsed->find("data");
    if (data == parsed->end() || !data->is_array() || data->empty()) return std::nullopt;
    const json::Value& first = data->front();
    if (!first.is_object()) return std::nullopt;
    const auto id = first.find("id");
    if (id == first.end() || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
}

asio::awaitable<std::optional<std::string>> probe_served_model_name(std::string host, std::uint16_t port,
                                                                    std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The stream's timer and its operations share a strand.
    beast::tcp_stream stream(asio::make_strand(co_await asio::this_coro::executor));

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
        if (resolve_error) co_return std::nullopt;
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }

    stream.expires_at(deadline);
    auto [connect_error, endpoint] = co_await stream.async_connect(endpoints, kTuple);
    (void)endpoint;
    if (connect_error) co_return std::nullopt;

    http::request<http::empty_body> request{http::verb::get, kModelListPath, 11};
    request.set(http::field::host, fmt::format("{}:{}", host, port));
    request.set(http::field::user_agent, "tamber-worker");
    stream.expires_at(deadline);
    auto [write_error, written] = co_await http::async_write(stream, request, kTuple);
    (void)written;
    if (write_error) co_return std::nullopt;

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxModelListBytes);
    stream.expires_at(deadline);
    auto [read_error, read] = co_await http::async_read(stream, buffer, parser, kTuple);
    (void)read;
    if (read_error) co_return std::nullopt;

    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    const unsigned status = parser.get().result_int();
    if (status < 200 || status > 299) co_return std::nullopt;
    co_return served_model_name_from_body(parser.get().body());
}

}  // namespace tamber_worker::engine
