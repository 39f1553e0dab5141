#include "loopback_tls_server.hpp"

#include <openssl/x509.h>

namespace tamber_worker::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

LoopbackTlsServer::LoopbackTlsServer(LoopbackTlsOptions options)
    : options_(std::move(options)),
      context_(asio::ssl::context::tls_server),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    context_.use_certificate_chain(asio::buffer(options_.chain_pem));
    context_.use_private_key(asio::buffer(options_.key_pem), asio::ssl::context::pem);
    if (options_.client_ca_pem) {
        context_.add_certificate_authority(asio::buffer(*options_.client_ca_pem));
        context_.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    }
    port_ = acceptor_.local_endpoint().port();
    accept();
    io_thread_ = std::thread([this] { io_.run(); });
}

LoopbackTlsServer::~LoopbackTlsServer() { stop(); }

void LoopbackTlsServer::stop() {
    if (stopped_) {
        return;
    }
    stopped_ = true;
    asio::post(io_, [this] { acceptor_.close(); });
    io_thread_.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(mutex_);
        connections.swap(connections_);
    }
    for (std::thread& connection : connections) {
        connection.join();
    }
}

std::vector<std::string> LoopbackTlsServer::client_subjects() const {
    std::lock_guard lock(mutex_);
    return client_subjects_;
}

void LoopbackTlsServer::accept() {
    acceptor_.async_accept([this](boost::system::error_code error, tcp::socket socket) {
        if (error) {
            return;
        }
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, socket = std::move(socket)]() mutable { serve(std::move(socket)); });
        accept();
    });
}

void LoopbackTlsServer::serve(tcp::socket socket) {
    TlsSocket stream(std::move(socket), context_);
    boost::system::error_code error;
    stream.handshake(asio::ssl::stream_base::server, error);
    if (error) {
        return;
    }
    if (X509* peer = SSL_get0_peer_certificate(stream.native_handle())) {
        char line[256] = {};
        X509_NAME_oneline(X509_get_subject_name(peer), line, sizeof line);
        std::lock_guard lock(mutex_);
        client_subjects_.emplace_back(line);
    }
    if (options_.on_connection) {
        options_.on_connection(stream);
    }
    stream.lowest_layer().close(error);
}

std::optional<std::string> pinned_handshake(const tls::SharedClientConfig& config, std::uint16_t port,
                                            const std::string& server_name) {
    asio::io_context io;
    asio::ssl::context context(config->acquire_native());
    TlsSocket stream(io, context);
    stream.lowest_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    if (!tls::set_server_name(stream.native_handle(), server_name)) {
        return "cannot set the server name";
    }
    boost::system::error_code error;
    stream.handshake(asio::ssl::stream_base::client, error);
    if (!error) {
        return std::nullopt;
    }
    if (auto refusal = tls::verification_failure(stream.native_handle())) {
        return *refusal;
    }
    return error.message();
}

}  // namespace tamber_worker::testing
