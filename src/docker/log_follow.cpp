#include "docker/log_follow.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "docker/log_stream.hpp"
#include "util/json.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::docker {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Stream = beast::basic_stream<asio::local::stream_protocol, asio::any_io_executor, beast::unlimited_rate_policy>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderBytes = 8;
// An error answer's body is read up to this size for its message.
constexpr std::size_t kMaxErrorBodyBytes = 64 * 1024;

unsigned char byte_at(std::string_view bytes, std::size_t index) { return static_cast<unsigned char>(bytes[index]); }

// Whether the bytes begin like a frame header (stream 0, 1 or 2, then three
// zero bytes); none while too few bytes have arrived to tell.
std::optional<bool> starts_like_header(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size() && i < 4; ++i) {
        const unsigned char value = byte_at(bytes, i);
        if (i == 0 ? value > 2 : value != 0) return false;
    }
    if (bytes.size() < 4) return std::nullopt;
    return true;
}

std::string error_message(std::string_view body) {
    if (auto value = json::parse(body); value && value->is_object()) {
        if (const auto found = value->find("message"); found != value->end() && found->is_string()) {
            return found->get<std::string>();
        }
    }
    return std::string(body);
}

}  // namespace

void LogFrameReader::feed(std::string_view bytes, const std::function<void(std::string)>& on_frame) {
    pending_.append(bytes);
    if (!multiplexed_) {
        multiplexed_ = starts_like_header(pending_);
        if (!multiplexed_) return;
    }
    if (!*multiplexed_) {
        if (!pending_.empty()) on_frame(std::exchange(pending_, {}));
        return;
    }
    while (pending_.size() >= kHeaderBytes) {
        if (starts_like_header(pending_) != true) {
            // Not a frame after all: the rest is passed on as it is.
            multiplexed_ = false;
            on_frame(std::exchange(pending_, {}));
            return;
        }
        const std::size_t length = (std::size_t{byte_at(pending_, 4)} << 24) | (std::size_t{byte_at(pending_, 5)} << 16) |
                                   (std::size_t{byte_at(pending_, 6)} << 8) | std::size_t{byte_at(pending_, 7)};
        if (length > kMaxLogFrameBytes && pending_.size() >= kHeaderBytes + kMaxLogFrameBytes) {
            // A huge frame goes on in pieces; the header keeps what is left.
            on_frame(pending_.substr(kHeaderBytes, kMaxLogFrameBytes));
            pending_.erase(kHeaderBytes, kMaxLogFrameBytes);
            const std::size_t rest = length - kMaxLogFrameBytes;
            for (int i = 0; i < 4; ++i) pending_[4 + i] = static_cast<char>((rest >> (24 - 8 * i)) & 0xFF);
            continue;
        }
        if (pending_.size() < kHeaderBytes + length) return;
        on_frame(pending_.substr(kHeaderBytes, length));
        pending_.erase(0, kHeaderBytes + length);
    }
}

void LogFrameReader::finish(const std::function<void(std::string)>& on_frame) {
    if (multiplexed_ == true) {
        if (pending_.size() > kHeaderBytes) on_frame(pending_.substr(kHeaderBytes));
    } else if (!pending_.empty()) {
        on_frame(pending_);
    }
    pending_.clear();
}

asio::awaitable<std::optional<std::string>> follow_container_log(const DockerClient& client, std::string id,
                                                                 std::int64_t tail,
                                                                 std::function<void(std::string)> on_frame) {
    const std::filesystem::path socket_path = client.socket_path();
    Stream stream(asio::make_strand(co_await asio::this_coro::executor));
    // Opening the log is bounded; following it is not.
    stream.expires_after(client.request_timeout());
    auto [connect_error] =
        co_await stream.async_connect(asio::local::stream_protocol::endpoint(socket_path.string()), kTuple);
    if (connect_error) {
        co_return fmt::format("cannot connect to the Docker Engine at {}: {}", socket_path.string(),
                              connect_error.message());
    }

    // The id goes into the path as it is: a container name or id has no
    // character that needs escaping, and the engine refuses anything else.
    const std::string target =
        fmt::format("/containers/{}/logs?follow=true&stdout=true&stderr=true&since=0&timestamps=false&tail={}", id, tail);
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "docker");
    request.set(http::field::user_agent, "tamber-worker");
    auto [write_error, written] = co_await http::async_write(stream, request, kTuple);
    (void)written;
    if (write_error) co_return fmt::format("Docker Engine request {} failed while sending: {}", target, write_error.message());

    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    auto [header_error, header_read] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    (void)header_read;
    if (header_error) {
        co_return fmt::format("Docker Engine request {} failed while reading the reply: {}", target,
                              header_error.message());
    }
    stream.expires_never();
    const unsigned status = parser.get().result_int();
    const std::string content_type(parser.get()[http::field::content_type]);
    std::optional<bool> multiplexed;
    if (content_type == kMultiplexedStreamType) multiplexed = true;

    std::string error_body;
    LogFrameReader frames(multiplexed);
    std::array<char, 64 * 1024> chunk{};
    while (!parser.is_done()) {
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        auto [read_error, read] = co_await http::async_read_some(stream, buffer, parser, kTuple);
        (void)read;
        if (read_error == asio::error::operation_aborted) throw boost::system::system_error(read_error);
        const std::string_view arrived(chunk.data(), chunk.size() - parser.get().body().size);
        if (status < 200 || status > 299) {
            error_body.append(arrived.substr(0, kMaxErrorBodyBytes - std::min(kMaxErrorBodyBytes, error_body.size())));
        } else {
            frames.feed(arrived, on_frame);
        }
        if (read_error && read_error != http::error::need_buffer) {
            if (status < 200 || status > 299) break;
            co_return fmt::format("the log stream of {} failed: {}", id, read_error.message());
        }
    }
    frames.finish(on_frame);
    if (status < 200 || status > 299) {
        co_return fmt::format("Docker responded with status code {}: {}", status, error_message(error_body));
    }
    co_return std::nullopt;
}

}  // namespace tamber_worker::docker
