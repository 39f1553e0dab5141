// A TLS server on 127.0.0.1 for the pinned-verification and HTTPS client
// tests: it presents a given chain, optionally demands a client certificate,
// and hands each connection after its handshake to a function of the test.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "tls/pinned.hpp"

namespace tamber_worker::testing {

using TlsSocket = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

struct LoopbackTlsOptions {
    std::string chain_pem;  // server certificate first
    std::string key_pem;
    // When set, the client must present a certificate issued by this CA.
    std::optional<std::string> client_ca_pem;
    // Runs on its own thread after a successful handshake.
    std::function<void(TlsSocket&)> on_connection;
};

class LoopbackTlsServer {
public:
    explicit LoopbackTlsServer(LoopbackTlsOptions options);
    ~LoopbackTlsServer();
    LoopbackTlsServer(const LoopbackTlsServer&) = delete;
    LoopbackTlsServer& operator=(const LoopbackTlsServer&) = delete;

    std::uint16_t port() const { return port_; }
    // Stops accepting and waits for every connection to be served; idempotent.
    void stop();
    // Subject lines of the client certificates seen, in order.
    std::vector<std::string> client_subjects() const;

private:
    void accept();
    void serve(boost::asio::ip::tcp::socket socket);

    LoopbackTlsOptions options_;
    boost::asio::io_context io_;
    boost::asio::ssl::context context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread io_thread_;
    bool stopped_ = false;
    mutable std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::vector<std::string> client_subjects_;
};

// The outcome of one client handshake with a pinned configuration: nothing on
// success, else the text the caller would report (the verifier's reason when
// it refused, OpenSSL's otherwise).
std::optional<std::string> pinned_handshake(const tls::SharedClientConfig& config, std::uint16_t port,
                                            const std::string& server_name);

}  // namespace tamber_worker::testing
