// The test controller's listener: a TLS server on its own thread; every
// connection is one coroutine serving HTTP/1.1 requests until it hands an
// upgrade to "/ws/worker" over to the WebSocket part (test_controller_ws.cpp).
#include "support/test_controller_transport.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cstdio>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames,
// which allocate and free through the same awaitable_frame_base operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::testing::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// 64 << 20 is 67108864 bytes (64 MiB). A larger body makes the read in serve fail, and the
// connection then ends without a reply.
constexpr std::uint64_t kHttpBodyLimit = 64ull << 20;

// Returns the client's own certificate as PEM, or an empty string when the client presented none.
// SSL_get1_peer_certificate hands over a reference, so X509_free must follow once the text is
// made.
std::string peer_certificate_pem(TlsStream& tls) {
    X509* cert = SSL_get1_peer_certificate(tls.native_handle());
    if (cert == nullptr) {
        return {};
    }
    std::string pem;
    if (BIO* bio = BIO_new(BIO_s_mem())) {
        if (PEM_write_bio_X509(bio, cert) == 1) {
            char* data = nullptr;
            // data points into memory that bio owns, so the text has to be copied before BIO_free.
            long size = BIO_get_mem_data(bio, &data);
            pem.assign(data, static_cast<std::size_t>(size));
        }
        BIO_free(bio);
    }
    X509_free(cert);
    return pem;
}

// Copies everything into owned strings, because serve moves the request on or drops it at the end
// of each round. A header sent twice gives two entries.
HttpRequestRecord to_record(const http::request<http::string_body>& request, const std::string& client_cert) {
    HttpRequestRecord record;
    record.method = std::string(request.method_string());
    record.target = std::string(request.target());
    for (const auto& field : request) {
        record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    record.body = request.body();
    record.client_certificate_pem = client_cert;
    return record;
}

// Keeps a connection open, discarding whatever arrives, until the peer goes away.
template <class Stream>
asio::awaitable<void> hold_open(Stream& stream) {
    // Reading, rather than just waiting, is what makes the peer's close visible. serve passes the
    // bare socket here to leave a client's handshake unanswered, and the TLS stream for later
    // stalls.
    std::array<char, 4096> discard{};
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(discard), kTuple);
        if (ec) {
            co_return;
        }
    }
}

// One io_context run by one thread carries the accept loop and the connections, so the coroutines
// need no locks among themselves; what the test thread also touches sits in ControllerShared.
class Server final : public ControllerServer {
public:
    explicit Server(std::shared_ptr<ControllerShared> shared)
        : shared_(std::move(shared)), tls_(asio::ssl::context::tls_server), io_(std::make_unique<asio::io_context>(1)) {
        configure_tls();
        const auto& options = shared_->options;
        tcp::endpoint endpoint(asio::ip::make_address(options.host), options.port);
        tcp::acceptor acceptor(*io_);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        if (options.socket_receive_buffer > 0) {
            // Set on the listener so accepted sockets start with it (window scaling is agreed at SYN).
            acceptor.set_option(asio::socket_base::receive_buffer_size(options.socket_receive_buffer));
        }
        acceptor.bind(endpoint);
        acceptor.listen();
        // With options.port 0 the system picks a free port, so the real number is read back here,
        // before the acceptor is moved away.
        port_ = acceptor.local_endpoint().port();

        // Spawned before the thread starts, because run() returns at once when the context has no
        // work.
        asio::co_spawn(*io_, accept_loop(std::move(acceptor)), log_exception);
        shared_->poster.attach([io = io_.get()](std::function<void()> function) {
            asio::post(*io, std::move(function));
        });
        thread_ = std::thread([io = io_.get()] { io->run(); });
    }

    ~Server() override {
        // The order matters: detaching first stops new posts to the bare io pointer, stop() makes
        // run() return, and the join ensures that no coroutine is running when the context is
        // destroyed.
        shared_->poster.detach();
        io_->stop();
        thread_.join();
        // Destroying the context destroys every suspended connection coroutine,
        // closing its sockets.
        io_.reset();
    }

    std::uint16_t port() const override { return port_; }

private:
    void configure_tls() {
        const auto& options = shared_->options;
        tls_.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1);
        tls_.use_certificate_chain(asio::buffer(options.server_chain_pem));
        tls_.use_private_key(asio::buffer(options.server_key_pem), asio::ssl::context::pem);
        if (options.tls12_only) {
            SSL_CTX_set_max_proto_version(tls_.native_handle(), TLS1_2_VERSION);
        }
        // OpenSSL refuses to resume sessions on a server that verifies clients unless this context
        // is set. The length leaves out the terminating null, giving 22 bytes of the 32 allowed.
        static constexpr unsigned char kSessionContext[] = "tamber-test-controller";
        SSL_CTX_set_session_id_context(tls_.native_handle(), kSessionContext, sizeof kSessionContext - 1);
        if (options.client_cert_mode == ClientCertMode::none) {
            tls_.set_verify_mode(asio::ssl::verify_none);
            return;
        }
        for (const auto& cert : split_pem_certificates(options.client_ca_pem)) {
            tls_.add_certificate_authority(asio::buffer(cert));
        }
        // verify_peer alone asks for a certificate and rejects one that fails verification, yet
        // still admits a client that sends none. The extra flag turns that last case into a failed
        // handshake.
        auto mode = asio::ssl::verify_peer;
        if (options.client_cert_mode == ClientCertMode::required) {
            mode |= asio::ssl::verify_fail_if_no_peer_cert;
        }
        tls_.set_verify_mode(mode);
    }

    asio::awaitable<void> accept_loop(tcp::acceptor acceptor) {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(kTuple);
            if (ec == asio::error::operation_aborted) {
                co_return;
            }
            if (!ec) {
                asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), log_exception);
            }
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        shared_->note_tcp_connection();
        // This check comes before the TLS stream exists, so a stalled client gets no handshake
        // bytes at all. The upgrade settings are read again at each upgrade request, so a test can
        // change them while a connection is open.
        if (shared_->connection_policy().stall_tls) {
            co_await hold_open(socket);
            co_return;
        }
        TlsStream tls(beast::tcp_stream(std::move(socket)), tls_);
        auto [handshake_error] = co_await tls.async_handshake(asio::ssl::stream_base::server, kTuple);
        if (handshake_error) {
            shared_->note_tls_failure(handshake_error.message());
            co_return;
        }
        const std::string client_cert = peer_certificate_pem(tls);

        // Kept across requests, since one read may already bring in bytes of the next request. The
        // parser, by contrast, serves a single message and is created anew each round.
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(kHttpBodyLimit);
            auto [read_error, bytes] = co_await http::async_read(tls, buffer, parser, kTuple);
            if (read_error) {
                co_return;
            }
            http::request<http::string_body> request = parser.release();
            HttpRequestRecord record = to_record(request, client_cert);
            shared_->record_http_request(record);

            if (websocket::is_upgrade(request) && request.target() == "/ws/worker") {
                ConnectionPolicy policy = shared_->connection_policy();
                if (policy.stall_upgrade) {
                    co_await hold_open(tls);
                    co_return;
                }
                if (policy.refuse_upgrade) {
                    co_await answer(tls, *policy.refuse_upgrade, false);
                    co_return;
                }
                // The stream moves into the session, so nothing here may touch tls afterwards;
                // hence the return that skips the shutdown below.
                co_await serve_websocket(shared_, std::move(tls), std::move(request), std::move(record));
                co_return;
            }

            HttpReply reply;
            try {
                reply = shared_->http_reply(record);
            } catch (const std::exception& e) {
                reply = HttpReply::json(500, {{"error", {{"code", "internal"}, {"message", e.what()}}}});
            }
            if (!co_await answer(tls, reply, request.keep_alive())) {
                break;
            }
        }
        // Send close_notify so clients see a clean end; do not wait long for theirs.
        beast::get_lowest_layer(tls).expires_after(std::chrono::seconds(2));
        co_await tls.async_shutdown(kTuple);
    }

    // Writes a reply; true when the connection may serve another request.
    asio::awaitable<bool> answer(TlsStream& tls, const HttpReply& reply, bool keep_alive) {
        // The checks run in order of precedence: never_reply ignores the other fields, a delay
        // applies to raw and regular replies alike, and raw skips the status, headers and body.
        if (reply.never_reply) {
            co_await hold_open(tls);
            co_return false;
        }
        if (reply.delay.count() > 0) {
            asio::steady_timer timer(tls.get_executor(), reply.delay);
            co_await timer.async_wait(kTuple);
        }
        if (reply.raw) {
            co_await asio::async_write(tls, asio::buffer(*reply.raw), kTuple);
            // Raw bytes need not form a complete response, so the connection is not reused,
            // whatever keep_alive says.
            co_return false;
        }
        http::response<http::string_body> response;
        response.version(11);
        response.result(reply.status);
        response.set(http::field::content_type, reply.content_type);
        // set replaces an existing field, so a reply header named Content-Type wins over
        // reply.content_type, and of two equal names the last one stays.
        for (const auto& [name, value] : reply.headers) {
            response.set(name, value);
        }
        response.body() = reply.body;
        response.keep_alive(keep_alive);
        response.prepare_payload();
        auto [ec, n] = co_await http::async_write(tls, response, kTuple);
        co_return !ec && keep_alive;
    }

    std::shared_ptr<ControllerShared> shared_;
    asio::ssl::context tls_;
    std::unique_ptr<asio::io_context> io_;
    std::thread thread_;
    std::uint16_t port_ = 0;
};

}  // namespace

void log_exception(std::exception_ptr error) {
    if (!error) {
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "test controller: connection failed: %s\n", e.what());
    }
}

// When this returns, the port is bound and listening, since the constructor does that itself; a
// failure to bind reaches the caller as an exception.
std::unique_ptr<ControllerServer> ControllerServer::start(std::shared_ptr<ControllerShared> shared) {
    return std::make_unique<Server>(std::move(shared));
}

}  // namespace tamber_worker::testing::detail
