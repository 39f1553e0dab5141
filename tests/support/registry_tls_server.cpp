/*
 * Serves the registry handler over TLS on a loopback port, from coroutines that run on one
 * background thread. The accept loop spawns a coroutine for an accepted connection; that one does
 * the handshake, takes the peer's node id from the verified certificate, then reads requests and
 * writes what `serve_registry_v2` returns until the connection fails. A reply takes one of three
 * paths: a refusal, a complete string body, or a header followed by a streamed blob. The test's
 * thread shares the state block with the I/O thread, so the block has to outlive that thread.
 */
#include "support/registry_tls_server.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Stream = beast::ssl_stream<beast::tcp_stream>;
// With this token an I/O error comes back as a value in a tuple instead of an exception, so a
// dropped connection ends its coroutine with a plain co_return.
constexpr auto kRegistryTuple = asio::as_tuple(asio::use_awaitable);

// The common name of the client's certificate, when it sent one that the CA verified.
std::optional<std::string> verified_common_name(Stream& stream) {
    SSL* ssl = stream.native_handle();
    // The "get1" call adds a reference, which the X509_free below gives back on both the verified
    // and the unverified path.
    X509* certificate = SSL_get1_peer_certificate(ssl);
    if (certificate == nullptr) return std::nullopt;
    std::optional<std::string> name;
    // The verify callback lets the handshake succeed for any chain, so this result is what
    // separates a certificate of the test CA from a foreign one. A foreign one yields no name, the
    // same as no certificate.
    if (SSL_get_verify_result(ssl) == X509_V_OK) {
        char buffer[256] = {};
        // Copies at most 255 characters and a terminator. A subject without a common name gives
        // -1, and the name stays unset.
        if (X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, buffer, sizeof buffer) > 0) {
            name = buffer;
        }
    }
    X509_free(certificate);
    return name;
}

}  // namespace

// Named, not anonymous: the server's connection coroutine keeps one in its frame.
namespace registry_tls_server_detail {

// Writes a blob body chunk by chunk behind a header already sent.
class SerializerBodyWriter final : public gateway::BodyWriter {
public:
    SerializerBodyWriter(Stream& stream, http::response<http::buffer_body>& response,
                         http::response_serializer<http::buffer_body>& serializer)
        : stream_(stream), response_(response), serializer_(serializer) {}

    asio::awaitable<std::expected<void, std::string>> write(std::string_view chunk) override {
        // The body refers to the chunk without copying it, so the chunk's memory must stay valid
        // until the write below completes. The const_cast serves the field's type; sending only
        // reads the bytes.
        response_.body().data = const_cast<char*>(chunk.data());
        response_.body().size = chunk.size();
        response_.body().more = true;
        auto [error, written] = co_await http::async_write(stream_, serializer_, kRegistryTuple);
        (void)written;
        // With `more` set, need_buffer means that the chunk went out and the serializer wants the
        // next one, so it counts as success.
        if (error && error != http::error::need_buffer) co_return std::unexpected(error.message());
        co_return std::expected<void, std::string>();
    }

    asio::awaitable<bool> finish() {
        // No data and `more` false tell the serializer that the body is over, so it can complete
        // the message. Without this step the reply would stay open and the next one could not
        // follow it.
        response_.body().data = nullptr;
        response_.body().size = 0;
        response_.body().more = false;
        auto [error, written] = co_await http::async_write(stream_, serializer_, kRegistryTuple);
        (void)written;
        co_return !error;
    }

private:
    Stream& stream_;
    http::response<http::buffer_body>& response_;
    http::response_serializer<http::buffer_body>& serializer_;
};

}  // namespace registry_tls_server_detail

struct RegistryTlsServer::State {
    asio::io_context io{1};
    asio::ssl::context tls{asio::ssl::context::tls_server};
    asio::ip::tcp::acceptor acceptor{io};
    gateway::RegistryContext context;
    // Raised on the I/O thread and read from the test's thread, hence atomic.
    std::atomic<std::size_t> aborted{0};
    std::thread thread;

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [error, socket] = co_await acceptor.async_accept(kRegistryTuple);
            if (error) co_return;
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
        Stream stream(std::move(socket), tls);
        auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, kRegistryTuple);
        if (handshake_error) co_return;
        // Read once, since the identity belongs to the connection and holds for all its requests.
        const auto peer_node_id = verified_common_name(stream);
        // Lives as long as the connection: a read may take in bytes of the next request, and those
        // must still be there on the next pass.
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::empty_body> request;
            auto [read_error, read] = co_await http::async_read(stream, buffer, request, kRegistryTuple);
            (void)read;
            if (read_error) co_return;
            auto result = co_await gateway::serve_registry_v2(request.base(), context, peer_node_id);
            if (!result) {
                auto response = gateway::registry_refusal_response(result.error(), request.base());
                response.keep_alive(request.keep_alive());
                auto [error, written] = co_await http::async_write(stream, response, kRegistryTuple);
                (void)written;
                if (error) co_return;
                continue;
            }
            if (!result->blob) {
                result->head.keep_alive(request.keep_alive());
                http::response_serializer<http::string_body> serializer(result->head);
                auto [error, written] = co_await http::async_write(stream, serializer, kRegistryTuple);
                (void)written;
                if (error) co_return;
                continue;
            }
            // Moves the status and fields into a message whose body is supplied piecemeal. The
            // blob is a separate member of the result and stays usable.
            http::response<http::buffer_body> response(std::move(result->head.base()));
            response.keep_alive(request.keep_alive());
            http::response_serializer<http::buffer_body> serializer(response);
            auto [header_error, header_bytes] = co_await http::async_write_header(stream, serializer, kRegistryTuple);
            (void)header_bytes;
            if (header_error) co_return;
            registry_tls_server_detail::SerializerBodyWriter writer(stream, response, serializer);
            auto streamed = co_await result->blob->write_to(writer);
            if (!streamed) {
                // A short or failed body: close, so the client sees a cut transfer.
                ++aborted;
                // Closes the TCP layer without a TLS shutdown. The count is raised first, so a
                // test that sees the cut transfer finds it already counted.
                beast::get_lowest_layer(stream).close();
                co_return;
            }
            if (!co_await writer.finish()) co_return;
        }
    }
};

RegistryTlsServer::RegistryTlsServer(const std::string& cert_pem, const std::string& key_pem,
                                     const std::string& client_ca_pem, gateway::RegistryContext context)
    : state_(std::make_unique<State>()) {
    state_->context = std::move(context);
    state_->tls.use_certificate_chain(asio::buffer(cert_pem));
    state_->tls.use_private_key(asio::buffer(key_pem), asio::ssl::context::pem);
    state_->tls.add_certificate_authority(asio::buffer(client_ca_pem));
    // Asked for, not required: a client without a certificate gets its 401.
    state_->tls.set_verify_mode(asio::ssl::verify_peer);
    state_->tls.set_verify_callback([](bool, asio::ssl::verify_context&) { return true; });
    // Port 0 lets the kernel choose a free port, which `port()` reads back from the acceptor.
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.set_option(asio::socket_base::reuse_address(true));
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    // Spawned before the thread starts, so that run() finds work and does not return at once. The
    // socket already listens, so clients can connect as soon as the constructor is done.
    asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
    state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

RegistryTlsServer::~RegistryTlsServer() {
    // stop() makes run() return even with connections open. The join must come before the state is
    // freed, because the thread holds a bare pointer to it.
    state_->io.stop();
    state_->thread.join();
}

std::uint16_t RegistryTlsServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::size_t RegistryTlsServer::aborted_bodies() const { return state_->aborted.load(); }

}  // namespace tamber_worker::testing
