/*
 * Gives tests a blocking client by starting Beast's asynchronous operations one at a time on a
 * private io_context. Network calls go through Impl::run, which pumps that context until the
 * handler fires or the timeout passes, then turns the outcome into an expected. One stream object
 * holds the TCP, TLS and WebSocket layers, so connect has to come first, followed either by
 * request on the TLS layer or by upgrade and then frames. Nothing runs between calls, so a pong or
 * a close frame is noticed only while some operation is reading.
 */
#include "harness/plain_client.hpp"

#include "support/test_pki.hpp"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

namespace tamber_worker::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct PlainClient::Impl {
    Impl(std::string host_, std::uint16_t port_, PlainClientOptions options_)
        : host(std::move(host_)), port(port_), options(std::move(options_)), tls(asio::ssl::context::tls_client) {
        tls.set_verify_mode(asio::ssl::verify_peer);
        // The bundle is added one certificate at a time, so that each PEM block in trust_pem
        // becomes an authority of its own.
        for (const auto& cert : split_pem_certificates(options.trust_pem)) {
            tls.add_certificate_authority(asio::buffer(cert));
        }
        // key_pem is looked at only when there is a chain to go with it.
        if (!options.chain_pem.empty()) {
            tls.use_certificate_chain(asio::buffer(options.chain_pem));
            tls.use_private_key(asio::buffer(options.key_pem), asio::ssl::context::pem);
        }
        if (options.tls12_only) {
            SSL_CTX_set_max_proto_version(tls.native_handle(), TLS1_2_VERSION);
        }
        // The stream comes last because OpenSSL copies the context's settings into a connection
        // when it is created; later changes to tls would not reach it.
        ws.emplace(io, tls);
        // Beast calls this from inside a read. It answers pings and close frames itself, so only
        // pongs need counting here.
        ws->control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) {
                ++pongs;
            }
        });
    }

    // Runs one asynchronous operation to its end or until the timeout, after
    // which the connection is closed.
    template <class Start>
    std::expected<void, std::string> run(Start start) {
        // Empty means the handler has not run yet, which sets a timeout apart from an operation
        // that finished with success.
        std::optional<beast::error_code> result;
        start([&result](beast::error_code ec, auto&&...) { result = ec; });
        // A context that ran out of work stays stopped, and without the restart run_for would
        // return at once.
        io.restart();
        io.run_for(options.timeout);
        if (!result) {
            beast::error_code ignored;
            // Closing the socket cancels the pending operation. The second run then lets its
            // handler finish while result and the caller's buffers, which it refers to, still
            // exist.
            beast::get_lowest_layer(*ws).socket().close(ignored);
            io.restart();
            io.run();
            return std::unexpected("timed out");
        }
        if (*result) {
            return std::unexpected(result->message());
        }
        return {};
    }

    std::string host;
    std::uint16_t port;
    PlainClientOptions options;
    asio::io_context io;
    asio::ssl::context tls;
    // Declared after io and tls because it refers to both: members are destroyed in reverse order,
    // so the stream goes first.
    std::optional<websocket::stream<asio::ssl::stream<beast::tcp_stream>>> ws;
    beast::flat_buffer buffer;
    unsigned refused_status = 0;
    std::size_t pongs = 0;
    std::size_t read_calls = 0;
};

PlainClient::PlainClient(std::string host, std::uint16_t port, PlainClientOptions options)
    : impl_(std::make_unique<Impl>(std::move(host), port, std::move(options))) {}

PlainClient::~PlainClient() = default;

void PlainClient::set_timeout(std::chrono::milliseconds timeout) {
    impl_->options.timeout = timeout;
}

std::expected<void, std::string> PlainClient::connect() {
    // The host must be a literal IP address; make_address throws on a name.
    tcp::endpoint endpoint(asio::ip::make_address(impl_->host), impl_->port);
    auto connected = impl_->run([&](auto handler) {
        beast::get_lowest_layer(*impl_->ws).async_connect(endpoint, handler);
    });
    if (!connected) {
        return connected;
    }
    // The handshake gets a fresh timeout, so connect may take up to twice options.timeout.
    return impl_->run(
        [&](auto handler) { impl_->ws->next_layer().async_handshake(asio::ssl::stream_base::client, handler); });
}

std::expected<void, std::string> PlainClient::upgrade(std::string_view target,
                                                      std::vector<std::pair<std::string, std::string>> headers) {
    // The headers are captured by copy because the stream keeps the decorator. set replaces a
    // header of the same name instead of adding a second one.
    impl_->ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
        for (const auto& [name, value] : headers) {
            request.set(name, value);
        }
    }));
    websocket::response_type response;
    std::string authority = fmt::format("{}:{}", impl_->host, impl_->port);
    auto result = impl_->run([&](auto handler) {
        impl_->ws->async_handshake(response, authority, target, handler);
    });
    if (!result) {
        // Beast fills in the response of a declined upgrade too, which is where the status comes
        // from.
        impl_->refused_status = response.result_int();
    }
    return result;
}

unsigned PlainClient::refused_status() const {
    return impl_->refused_status;
}

std::expected<void, std::string> PlainClient::send_text(std::string_view text) {
    impl_->ws->text(true);
    return impl_->run([&](auto handler) { impl_->ws->async_write(asio::buffer(text.data(), text.size()), handler); });
}

std::expected<void, std::string> PlainClient::ping(std::string_view payload) {
    return impl_->run([&](auto handler) { impl_->ws->async_ping(websocket::ping_data(payload.data(), payload.size()), handler); });
}

std::expected<ClientFrame, std::string> PlainClient::read_frame() {
    impl_->buffer.clear();
    impl_->read_calls = 0;
    // read_some never returns payload of two frames at once, so the number of
    // calls is at least the number of frames of the message.
    do {
        // A limit of 0 leaves the read size to Beast. Payload is appended to buffer, so a message
        // in several frames comes out joined.
        auto result = impl_->run([&](auto handler) { impl_->ws->async_read_some(impl_->buffer, 0, handler); });
        if (!result) {
            return std::unexpected(result.error());
        }
        ++impl_->read_calls;
    } while (!impl_->ws->is_message_done());
    return ClientFrame{impl_->ws->got_text(), beast::buffers_to_string(impl_->buffer.data())};
}

std::size_t PlainClient::read_calls_of_last_message() const {
    return impl_->read_calls;
}

std::expected<void, std::string> PlainClient::close(std::uint16_t code) {
    return impl_->run([&](auto handler) {
        impl_->ws->async_close(websocket::close_reason(static_cast<websocket::close_code>(code)), handler);
    });
}

std::optional<std::uint16_t> PlainClient::close_code() const {
    auto reason = impl_->ws->reason();
    // Beast reports none as long as no close frame has arrived.
    if (reason.code == websocket::close_code::none) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(reason.code);
}

std::string PlainClient::close_reason() const {
    const auto& reason = impl_->ws->reason().reason;
    return std::string(reason.data(), reason.size());
}

std::size_t PlainClient::pong_count() const {
    return impl_->pongs;
}

std::expected<HttpResult, std::string> PlainClient::request(std::string_view method, std::string_view target,
                                                            std::string body) {
    http::request<http::string_body> request;
    request.method_string(method);
    request.target(target);
    request.version(11);
    request.set(http::field::host, fmt::format("{}:{}", impl_->host, impl_->port));
    request.set(http::field::content_type, "application/json");
    request.body() = std::move(body);
    // Sets Content-Length from the body, so it has to follow the line that fills the body.
    request.prepare_payload();
    // The TLS layer under the WebSocket stream, which carries plain HTTP as long as no upgrade has
    // taken place.
    auto& stream = impl_->ws->next_layer();
    auto written = impl_->run([&](auto handler) { http::async_write(stream, request, handler); });
    if (!written) {
        return std::unexpected(written.error());
    }
    http::response<http::string_body> response;
    impl_->buffer.clear();
    auto read = impl_->run([&](auto handler) { http::async_read(stream, impl_->buffer, response, handler); });
    if (!read) {
        return std::unexpected(read.error());
    }
    return HttpResult{response.result_int(), response.body()};
}

}  // namespace tamber_worker::testing
