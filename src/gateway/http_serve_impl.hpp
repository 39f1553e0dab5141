// The HTTP/1.1 connection loop over any Beast stream whose lowest layer is a
// beast::tcp_stream. Included only by the two translation units that serve a
// plain and a TLS stream, so the Beast templates are compiled there alone.
#pragma once

#include <memory>
#include <string>
#include <type_traits>

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "gateway/http_server.hpp"

namespace tamber_worker::gateway::detail {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace asio = boost::asio;

using RequestParser = http::request_parser<http::buffer_body>;

constexpr std::size_t kBodyReadSize = 256 * 1024;
// What one look at a waiting client may take in: the start of its next request.
constexpr std::size_t kWatchReadSize = 4096;

template <class Stream>
class ParserBodyReader final : public RequestBodyReader {
public:
    ParserBodyReader(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser, bool expect_continue,
                     HttpServeOptions options)
        : stream_(stream),
          buffer_(buffer),
          parser_(parser),
          expect_continue_(expect_continue),
          options_(options),
          without_body_(parser.is_done()) {}

    asio::awaitable<std::expected<std::string, std::string>> read_some() override {
        if (!alive_) co_return std::unexpected("request is over");
        if (parser_.is_done()) co_return std::string();
        beast::error_code error;
        if (expect_continue_) {
            expect_continue_ = false;
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            beast::get_lowest_layer(stream_).expires_after(options_.write_stall_timeout);
            co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                       asio::redirect_error(asio::use_awaitable, error));
            if (error) co_return std::unexpected(error.message());
        }
        std::string chunk(kBodyReadSize, '\0');
        while (!parser_.is_done()) {
            parser_.get().body().data = chunk.data();
            parser_.get().body().size = chunk.size();
            beast::get_lowest_layer(stream_).expires_after(options_.body_idle_timeout);
            co_await http::async_read(stream_, buffer_, parser_, asio::redirect_error(asio::use_awaitable, error));
            beast::get_lowest_layer(stream_).expires_never();
            if (error == http::error::need_buffer) error = {};
            if (error) co_return std::unexpected(error.message());
            const std::size_t got = chunk.size() - parser_.get().body().size;
            if (got > 0) {
                chunk.resize(got);
                co_return chunk;
            }
        }
        co_return std::string();
    }

    std::optional<std::uint64_t> announced_length() const override {
        if (without_body_) return 0;
        auto length = parser_.content_length();
        if (length) return static_cast<std::uint64_t>(*length);
        return std::nullopt;
    }

    asio::awaitable<void> client_gone() override {
        if (watching_ && parser_.is_done()) {
            beast::error_code error;
            const std::size_t got = co_await stream_.async_read_some(buffer_.prepare(kWatchReadSize),
                                                                     asio::redirect_error(asio::use_awaitable, error));
            buffer_.commit(got);
            // Closed, reset or failed: the client is gone. (Given up: the
            // caller no longer waits for the answer.)
            if (error) co_return;
            // Its next request, kept for the server: watching ends here.
            watching_ = false;
        }
        auto waiting = wait_until_cancelled();
        co_await std::move(waiting);
    }

    // The request is over for the handler; the client is watched until the
    // response has been written.
    void end() { alive_ = false; }

private:
    Stream& stream_;
    beast::flat_buffer& buffer_;
    RequestParser& parser_;
    bool expect_continue_;
    HttpServeOptions options_;
    bool without_body_;
    bool alive_ = true;
    bool watching_ = true;
};

// Sends the regions of a file body of exactly `length` bytes from the file
// (sendfile); false when the connection must end.
[[nodiscard]] asio::awaitable<bool> send_file_regions(beast::tcp_stream& stream, ResponseBody& body,
                                                      std::uint64_t length, const HttpServeOptions& options);

template <class Fields>
void copy_headers(const HeaderList& headers, Fields& fields) {
    for (const auto& [name, value] : headers) fields.insert(name, value);
}

// False when the connection must end (write failed, or a streamed body
// failed or ended short of its announced length).
template <class Stream>
asio::awaitable<bool> write_response(Stream& stream, HttpResponse& response, unsigned version, bool keep_alive,
                                     bool head_only, const HttpServeOptions& options) {
    beast::error_code error;
    auto& lowest = beast::get_lowest_layer(stream);
    if (!response.stream) {
        http::response<http::string_body> message{static_cast<http::status>(response.status), version};
        copy_headers(response.headers, message);
        message.body() = std::move(response.body);
        message.keep_alive(keep_alive);
        // A HEAD answer may announce the length of the body it leaves out.
        const bool announced = message.find(http::field::content_length) != message.end();
        if (!(head_only && announced)) message.prepare_payload();
        lowest.expires_after(options.write_stall_timeout);
        if (head_only) {
            http::response_serializer<http::string_body> serializer{message};
            co_await http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, error));
        } else {
            co_await http::async_write(stream, message, asio::redirect_error(asio::use_awaitable, error));
        }
        lowest.expires_never();
        co_return !error;
    }

    http::response<http::empty_body> message{static_cast<http::status>(response.status), version};
    copy_headers(response.headers, message);
    const bool chunked = !response.stream_length && version >= 11;
    if (response.stream_length) {
        message.content_length(*response.stream_length);
    } else if (chunked) {
        message.chunked(true);
    } else {
        // An HTTP/1.0 client without a length reads to the end of the connection.
        keep_alive = false;
    }
    message.keep_alive(keep_alive);
    http::response_serializer<http::empty_body> serializer{message};
    lowest.expires_after(options.write_stall_timeout);
    co_await http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, error));
    lowest.expires_never();
    if (error) co_return false;
    if (head_only) co_return keep_alive;

    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        if (options.blocking != nullptr && response.stream_length && response.stream->has_file_regions()) {
            auto sending = send_file_regions(stream, *response.stream, *response.stream_length, options);
            const bool whole = co_await std::move(sending);
            co_return whole && keep_alive;
        }
    }

    std::uint64_t sent = 0;
    for (;;) {
        auto producing = response.stream->next();
        auto next = co_await std::move(producing);
        if (!next) co_return false;
        if (!*next) break;
        const std::string& chunk = **next;
        if (chunk.empty()) continue;
        if (response.stream_length && sent + chunk.size() > *response.stream_length) co_return false;
        lowest.expires_after(options.write_stall_timeout);
        if (chunked) {
            co_await asio::async_write(stream, http::make_chunk(asio::buffer(chunk)),
                                       asio::redirect_error(asio::use_awaitable, error));
        } else {
            co_await asio::async_write(stream, asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
        }
        lowest.expires_never();
        if (error) co_return false;
        sent += chunk.size();
        response.stream->reuse(std::move(**next));
    }
    // A body that ended short of its announced length must not let the client
    // read the next response as the rest of this one.
    if (response.stream_length && sent != *response.stream_length) co_return false;
    if (chunked) {
        lowest.expires_after(options.write_stall_timeout);
        co_await asio::async_write(stream, http::make_chunk_last(), asio::redirect_error(asio::use_awaitable, error));
        lowest.expires_never();
        if (error) co_return false;
    }
    co_return keep_alive;
}

// The connection loop; returns when the connection is to be closed.
template <class Stream>
asio::awaitable<void> serve_http_stream(Stream& stream, HttpServeOptions options, const RequestHandler& handler) {
    beast::flat_buffer buffer;
    auto& lowest = beast::get_lowest_layer(stream);
    for (;;) {
        RequestParser parser;
        parser.body_limit(boost::none);
        beast::error_code error;
        lowest.expires_after(options.header_timeout);
        co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
        lowest.expires_never();
        if (error) co_return;
        const auto& head = parser.get();
        // "PRI * HTTP/2.0": the HTTP/2 connection preface.
        if (head.version() >= 20 || head.method_string() == "PRI") co_return;

        HttpRequest request;
        request.method = std::string(head.method_string());
        request.target = std::string(head.target());
        for (const auto& field : head) request.headers.emplace_back(field.name_string(), field.value());
        const bool expect_continue = [&head] {
            const auto expect = head[http::field::expect];
            return expect.size() == 12 && beast::iequals(expect, "100-continue");
        }();
        auto reader = std::make_shared<ParserBodyReader<Stream>>(stream, buffer, parser, expect_continue, options);
        request.body = reader;
        const unsigned version = head.version();
        bool keep_alive = parser.keep_alive();
        const bool head_only = head.method() == http::verb::head;

        // GCC 12 may destroy temporaries of a co_await expression twice: every
        // coroutine call is built in a statement of its own.
        auto handling = handler(std::move(request));
        HttpResponse response = co_await std::move(handling);
        reader->end();
        // A body the handler left unread is not skipped over: the connection ends.
        if (!parser.is_done()) keep_alive = false;
        auto writing = write_response(stream, response, version, keep_alive, head_only, options);
        const bool keep = co_await std::move(writing);
        response.stream.reset();
        if (!keep) co_return;
    }
}

}  // namespace tamber_worker::gateway::detail
