/*
 * Sends a POST over a fresh TLS connection and turns what goes wrong into a core::WorkerError. A
 * request enters through post_enrollment_json or EnrollmentHttpClient::post, which fixes two
 * absolute deadlines and hands over to an Exchange. Its run checks the address, connects, writes
 * the request, then reads head and body against one byte budget. Transport errors pass through
 * cause_of and fail into map_http_error, and the kind chosen there decides in renewal.cpp whether
 * a renewal is tried again. An Exchange serves a single run, because the stream and the deadlines
 * belong to that one request.
 */
#include "enrollment/enroll_http.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "enrollment/controller_url.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace tamber_worker::enrollment {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;

namespace {

static const log::Target enroll_http_logger{"tamber_worker::enroll_http"};

using Clock = std::chrono::steady_clock;
using Stream = beast::ssl_stream<beast::tcp_stream>;
using Result = std::expected<HttpResponse, core::WorkerError>;

// Sorts an error code into a cause; the order of the tests matters, as some codes would match more
// than one. A refused connection, for example, is in the system category and becomes Io.
HttpFailure::Cause cause_of(const boost::system::error_code& error) {
    // Must come before the system category test below: asio's timed_out is itself a system error
    // and would otherwise be taken for Io.
    if (error == beast::error::timeout || error == asio::error::timed_out) {
        return HttpFailure::Cause::Timeout;
    }
    if (error == http::error::header_limit) {
        return HttpFailure::Cause::TooLarge;
    }
    // stream_truncated has a category of its own, not the SSL one, so it needs a separate
    // comparison.
    if (error.category() == asio::error::get_ssl_category() || error == asio::ssl::error::stream_truncated) {
        return HttpFailure::Cause::Tls;
    }
    // A peer that closes the connection before its reply is complete is a
    // broken connection like any other, not an unreadable reply.
    if (error.category() == boost::system::system_category() || error.category() == asio::error::get_netdb_category() ||
        error.category() == asio::error::get_addrinfo_category() || error == asio::error::eof ||
        error == http::error::end_of_stream || error == http::error::partial_message) {
        return HttpFailure::Cause::Io;
    }
    // Malformed HTTP ends here, and map_http_error turns it into a websocket error unless the text
    // mentions the pin refusal.
    return HttpFailure::Cause::Other;
}

// The text must stay exactly kResponseTooLarge, with no prefix or cause added: is_transient in
// renewal.cpp compares against it to tell an oversized reply from other Io errors, which are
// retried.
core::WorkerError too_large() { return core::WorkerError::io(std::string(kResponseTooLarge)); }

// One request on its own connection. Everything it owns lives in this frame.
class Exchange {
public:
    // The ssl::context takes ownership of the native handle it is given and frees it when it is
    // destroyed.
    Exchange(asio::any_io_executor executor, const tls::ClientConfig& config, std::string host, std::uint16_t port,
             std::string path, Clock::time_point connect_deadline, Clock::time_point deadline)
        : executor_(std::move(executor)),
          context_(config.acquire_native()),
          stream_(executor_, context_),
          host_(std::move(host)),
          port_(port),
          path_(std::move(path)),
          connect_deadline_(connect_deadline),
          deadline_(deadline) {}

    // Returns a response for any HTTP status, 404 and 500 included; judging the status is left to
    // the caller. An error means that no complete reply within the budget was obtained.
    asio::awaitable<Result> run(std::string content_type, std::string body, std::size_t budget) {
        if (is_unroutable_controller(host_, port_)) {
            co_return fail(HttpFailure::Cause::Io,
                           fmt::format("invalid input: {}:{} is not a usable controller address", host_, port_));
        }
        if (auto failure = co_await connect()) {
            co_return std::unexpected(std::move(*failure));
        }

        // Replaces the connect limit with the limit of the whole request. It is an absolute time
        // set once, so the write and both reads share what is left of it.
        beast::get_lowest_layer(stream_).expires_at(deadline_);
        http::request<http::string_body> request{http::verb::post, path_, 11};
        request.set(http::field::host, fmt::format("{}:{}", host_, port_));
        request.set(http::field::content_type, content_type);
        request.body() = std::move(body);
        // Derives Content-Length from the body, so it has to follow the assignment of the body.
        request.prepare_payload();
        auto [write_error, written] = co_await http::async_write(stream_, request, asio::as_tuple(asio::use_awaitable));
        if (write_error) {
            co_return fail(write_error);
        }
        co_return co_await read_response(budget);
    }

private:
    // Puts the URL in front as the outer text and the given text behind it as the single cause, so
    // a refused lookup reads "error sending request for url (...): dns error: ...".
    Result fail(HttpFailure::Cause cause, std::string text) const {
        HttpFailure failure{fmt::format("error sending request for url (https://{}:{}{})", host_, port_, path_)};
        failure.causes.push_back({cause, std::move(text)});
        return std::unexpected(map_http_error(failure));
    }

    Result fail(const boost::system::error_code& error) const {
        const HttpFailure::Cause cause = cause_of(error);
        // A time-out gets one fixed wording, whether it came from the stream's timer, from the
        // system or from the lookup race in connect.
        if (cause == HttpFailure::Cause::Timeout) {
            return fail(cause, "operation timed out");
        }
        return fail(cause, error.message());
    }

    // Resolving, connecting and the handshake, within the connect limit.
    asio::awaitable<std::optional<core::WorkerError>> connect() {
        // An empty result means that the handshake is done and the stream is ready for the
        // request; otherwise the result holds the mapped failure.
        asio::ip::tcp::resolver resolver(executor_);
        // The expiry set on the TCP stream does not cover the resolver, so the lookup is raced
        // against a timer of its own with the same deadline.
        asio::steady_timer timer(executor_, connect_deadline_);
        // as_tuple matters on both sides: the || operator waits for the first operation that does
        // not throw. A failed lookup therefore ends the race at once as a plain value; if it
        // threw, the race would go on until the timer fired.
        auto outcome = co_await (resolver.async_resolve(host_, std::to_string(port_), asio::as_tuple(asio::use_awaitable)) ||
                                 timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        // Index 1 is the timer, index 0 the lookup, in the order of the operands above.
        if (outcome.index() == 1) {
            co_return fail(HttpFailure::Cause::Timeout, "operation timed out").error();
        }
        auto [resolve_error, endpoints] = std::get<0>(std::move(outcome));
        if (resolve_error) {
            co_return fail(HttpFailure::Cause::Io, fmt::format("dns error: {}", resolve_error.message())).error();
        }

        // The deadline is a point in time, so connecting and the handshake get what the lookup
        // left over: after a lookup of 4 s out of 10 s, 6 s remain for both.
        beast::get_lowest_layer(stream_).expires_at(connect_deadline_);
        auto [connect_error, endpoint] =
            co_await beast::get_lowest_layer(stream_).async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
        if (connect_error) {
            co_return fail(connect_error).error();
        }
        // The name travels in the first handshake message, so it has to be set before
        // async_handshake.
        if (!tls::set_server_name(stream_.native_handle(), host_)) {
            co_return fail(HttpFailure::Cause::Tls, "cannot set the server name").error();
        }
        auto [handshake_error] =
            co_await stream_.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
        if (handshake_error) {
            // The pin verifier's own reason, not OpenSSL's "certificate verify failed".
            if (auto refusal = tls::verification_failure(stream_.native_handle())) {
                co_return fail(HttpFailure::Cause::Tls, fmt::format("invalid peer certificate: {}", *refusal)).error();
            }
            co_return fail(handshake_error).error();
        }
        co_return std::nullopt;
    }

    // Reads the head alone first, charges it to the budget, and lets the body have the remainder.
    asio::awaitable<Result> read_response(std::size_t budget) {
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        // The head can never be larger than the whole budget; a larger one is
        // refused by the parser itself.
        parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(budget, UINT32_MAX)));
        // Switched off while the head is read: with a limit in place the parser itself would
        // reject a large Content-Length with body_limit, which cause_of files under Other instead
        // of reporting the budget text.
        parser.body_limit(boost::none);
        auto [head_error, head_bytes] = co_await http::async_read_header(stream_, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (head_error) {
            co_return fail(head_error);
        }

        const auto& head = parser.get();
        // Counted from the parsed fields, not from raw bytes. A head with the reason "OK" and the
        // one field "Content-Length: 5" counts 17 + 2 + (14 + 1 + 4) = 38.
        std::size_t head_size = 17 + head.reason().size();
        for (const auto& field : head) {
            head_size += field.name_string().size() + field.value().size() + 4;
        }
        // This test also protects the subtraction below, which is unsigned and would wrap to a
        // huge remainder.
        if (head_size > budget) {
            co_return std::unexpected(too_large());
        }
        const std::size_t rest = budget - head_size;
        // An announced length is judged before any more of the body is read. With the default
        // budget and the head of 38 bytes above, 1048538 bytes are accepted and 1048539 refused.
        if (const auto announced = parser.content_length()) {
            if (*announced > rest) {
                co_return std::unexpected(too_large());
            }
            // The announced length is at most rest here, so the reservation stays within the
            // budget.
            parser.get().body().reserve(static_cast<std::size_t>(*announced));
        }
        // Covers bodies that announce no length, chunked or ended by closing the connection. The
        // limit has to be in place before the parser takes in the first body byte.
        parser.body_limit(rest);

        auto [body_error, body_bytes] = co_await http::async_read(stream_, buffer, parser, asio::as_tuple(asio::use_awaitable));
        // Caught before fail, because cause_of would make Other of it and the budget text would be
        // lost.
        if (body_error == http::error::body_limit) {
            co_return std::unexpected(too_large());
        }
        if (body_error) {
            co_return fail(body_error);
        }
        // The reply is complete by now, so an error while closing the connection does not change
        // the result.
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        // The budget counts bytes as received; U+FFFD takes three bytes in UTF-8, so the repaired
        // text can be longer than the body was.
        co_return HttpResponse{static_cast<std::uint16_t>(parser.get().result_int()),
                               util::utf8_lossy(parser.get().body())};
    }

    // Members are constructed in this order, and stream_ is built from executor_ and context_, so
    // both must stay declared before it.
    asio::any_io_executor executor_;
    asio::ssl::context context_;
    Stream stream_;
    std::string host_;
    std::uint16_t port_;
    std::string path_;
    Clock::time_point connect_deadline_;
    Clock::time_point deadline_;
};

}  // namespace

std::string HttpFailure::joined() const {
    std::string result = text;
    for (const Link& link : causes) {
        result += ": ";
        result += link.text;
    }
    return result;
}

// The first matching rule wins. A handshake that runs out of time is therefore an io error, not a
// tls one, and a head that is too large gives up its own text for the budget text.
core::WorkerError map_http_error(const HttpFailure& failure) {
    const auto any = [&](HttpFailure::Cause cause) {
        return std::ranges::any_of(failure.causes, [&](const HttpFailure::Link& link) { return link.cause == cause; });
    };
    const std::string text = failure.joined();
    if (any(HttpFailure::Cause::Timeout)) {
        return core::WorkerError::io(text);
    }
    if (any(HttpFailure::Cause::TooLarge)) {
        return too_large();
    }
    // The text is searched as well, so a pin refusal counts as a TLS failure even if its link
    // carries another cause.
    if (failure.building || any(HttpFailure::Cause::Tls) || text.find(tls::kPinNotFound) != std::string::npos) {
        return core::WorkerError::tls(text);
    }
    if (any(HttpFailure::Cause::Io)) {
        return core::WorkerError::io(text);
    }
    return core::WorkerError::websocket(text);
}

asio::awaitable<Result> EnrollmentHttpClient::post(std::string host, std::uint16_t port, std::string path,
                                                   std::string content_type, std::string body,
                                                   std::size_t budget) const {
    // An awaitable does not start until it is awaited, so both limits count from that moment and
    // not from the call of post.
    const auto now = Clock::now();
    const auto deadline = now + request_timeout_;
    // The connect limit never outlasts the request: with 30 s and 10 s it is 10 s, with a request
    // limit of 5 s it is 5 s.
    const auto connect_deadline = std::min(deadline, now + connect_timeout_);
    try {
        Exchange exchange(co_await asio::this_coro::executor, *config_, std::move(host), port, std::move(path),
                          connect_deadline, deadline);
        co_return co_await exchange.run(std::move(content_type), std::move(body), budget);
    } catch (const std::exception& error) {
        // Allocation failures and the like; nothing that a peer sends ends up here.
        enroll_http_logger.warn("enrollment HTTPS request failed unexpectedly", {{"error", error.what()}});
        HttpFailure failure{"error sending request"};
        failure.causes.push_back({HttpFailure::Cause::Other, error.what()});
        co_return std::unexpected(map_http_error(failure));
    }
}

std::expected<EnrollmentHttpClient, core::WorkerError> enrollment_http_client(tls::SharedClientConfig config,
                                                                        std::chrono::milliseconds request_timeout) {
    // post dereferences the configuration without a test of its own, so a null one is turned away
    // here, as a tls error reading "builder error: no TLS configuration".
    if (!config) {
        HttpFailure failure{"builder error", true};
        failure.causes.push_back({HttpFailure::Cause::Tls, "no TLS configuration"});
        return std::unexpected(map_http_error(failure));
    }
    return EnrollmentHttpClient(std::move(config), request_timeout);
}

asio::awaitable<Result> post_enrollment_json(tls::SharedClientConfig config, std::string host, std::uint16_t port,
                                             std::string path, std::string json_body) {
    auto client = enrollment_http_client(std::move(config), kEnrollmentRequestTimeout);
    if (!client) {
        co_return std::unexpected(std::move(client.error()));
    }
    // post runs as a member coroutine and uses the client's fields, so client has to stay alive in
    // this frame until the await below is over.
    auto posting = client->post(std::move(host), port, std::move(path), "application/json", std::move(json_body));
    co_return co_await std::move(posting);
}

}  // namespace tamber_worker::enrollment
