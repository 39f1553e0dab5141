#include "docker/events_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::docker {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Stream = beast::basic_stream<asio::local::stream_protocol, asio::any_io_executor, beast::unlimited_rate_policy>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The container filter, as the engine's query wants it: {"type":["container"]}.
constexpr std::string_view kEventsTarget = "/events?filters=%7B%22type%22%3A%5B%22container%22%5D%7D";

}  // namespace

asio::awaitable<std::string> stream_container_events(const DockerClient& client,
                                                     std::function<asio::awaitable<void>(json::Value)> on_event) {
    Stream stream(asio::make_strand(co_await asio::this_coro::executor));
    // Opening the subscription is bounded; the stream itself is not.
    stream.expires_after(client.request_timeout());
    auto [connect_error] =
        co_await stream.async_connect(asio::local::stream_protocol::endpoint(client.socket_path().string()), kTuple);
    if (connect_error) co_return fmt::format("cannot connect to the Docker Engine: {}", connect_error.message());

    http::request<http::empty_body> request{http::verb::get, std::string(kEventsTarget), 11};
    request.set(http::field::host, "docker");
    request.set(http::field::user_agent, "tamber-worker");
    auto [write_error, written] = co_await http::async_write(stream, request, kTuple);
    (void)written;
    if (write_error) co_return fmt::format("sending the events request failed: {}", write_error.message());

    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    auto [header_error, header_read] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    (void)header_read;
    if (header_error) co_return fmt::format("reading the events reply failed: {}", header_error.message());
    if (parser.get().result_int() != 200) co_return fmt::format("the events request was answered {}", parser.get().result_int());
    stream.expires_never();

    std::string pending;
    std::array<char, 64 * 1024> chunk{};
    while (!parser.is_done()) {
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        auto [read_error, read] = co_await http::async_read_some(stream, buffer, parser, kTuple);
        (void)read;
        if (read_error && read_error != http::error::need_buffer) {
            co_return fmt::format("the events stream failed: {}", read_error.message());
        }
        pending.append(chunk.data(), chunk.size() - parser.get().body().size);
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (auto message = json::parse(line)) co_await on_event(std::move(*message));
        }
        if (pending.size() > kMaxEventMessageBytes) co_return std::string("an events message exceeded 1 MiB");
    }
    co_return std::string("the Docker Engine ended the events stream");
}

}  // namespace tamber_worker::docker
