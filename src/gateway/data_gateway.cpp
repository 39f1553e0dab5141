/*
 * Serves the worker's data gateway in a loop that starts a fresh listener whenever the previous
 * run ends. A run loads credentials, identity and client CA into shared cells, builds the TLS
 * configuration around them and then accepts connections next to a reload task and a flood watch.
 * Since the TLS callbacks and the request router read the same cells the reload task is given, new
 * credentials need no new listener. Each connection goes through handshake, node id lookup,
 * requests and TLS shutdown in one coroutine on a connection thread. Those threads and the engine
 * connections belong to the outer loop and outlast single runs.
 */
#include "gateway/data_gateway.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "util/log.hpp"
#include "core/task.hpp"
#include "node/identity.hpp"
#include "gateway/admission.hpp"
#include "gateway/connection_threads.hpp"
#include "gateway/flood_memory.hpp"
#include "gateway/gateway_credentials.hpp"
#include "gateway/http_serve_impl.hpp"
#include "gateway/listener_support.hpp"
#include "gateway/ports.hpp"
#include "gateway/standing_tickets.hpp"
#include "node/manifest.hpp"
#include "util/blocking.hpp"
#include "util/utf8.hpp"

namespace tamber_worker::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

const log::Target data_gateway_logger{"tamber_worker::gateway::serve"};

constexpr std::string_view kWorkerUriPrefix = "tmbr://worker/";

// The TLS side of one gateway run: the configuration and what its callbacks read.
struct TlsServer {
    // The context's callbacks hold bare pointers to this cell and to the verifier. Members are
    // destroyed in reverse order, so the context goes before what it points to.
    std::shared_ptr<CredentialCell<CertifiedKey>> certified_key;
    std::shared_ptr<ReloadingClientVerifier> verifier;
    // Its session tickets (before the context, which uses it, in destruction after it).
    std::shared_ptr<StandingTickets> tickets;
    std::unique_ptr<asio::ssl::context> context;
};

// Every handshake presents the certified key current at that moment.
int choose_certificate(SSL* ssl, void* argument) {
    // Loaded once, so leaf, private key and chain come from the same certified key even when a
    // reload swaps the cell during this call. OpenSSL takes references of its own to all three.
    const auto key = static_cast<CredentialCell<CertifiedKey>*>(argument)->load();
    if (SSL_use_certificate(ssl, key->leaf.get()) != 1 || SSL_use_PrivateKey(ssl, key->key.get()) != 1 ||
        SSL_set1_chain(ssl, key->intermediates.get()) != 1) {
        // Zero makes OpenSSL end the handshake with an error.
        return 0;
    }
    return 1;
}

// Takes the place of OpenSSL's own chain check. It runs only when the client sent a certificate: a
// client without one passes the handshake and has no node id, while one whose certificate the
// verifier refuses is cut off.
int verify_client_chain(X509_STORE_CTX* store_context, void* argument) {
    const auto* verifier = static_cast<const ReloadingClientVerifier*>(argument);
    X509* leaf = X509_STORE_CTX_get0_cert(store_context);
    if (leaf != nullptr && verifier->verify(leaf, X509_STORE_CTX_get0_untrusted(store_context))) return 1;
    // OpenSSL reports this as the verify result and derives its alert from it.
    X509_STORE_CTX_set_error(store_context, X509_V_ERR_CERT_UNTRUSTED);
    return 0;
}

// Settles ALPN on HTTP/1.1. A client offering "h2" and "http/1.1" gets the latter, one offering
// only "h2" gets a fatal alert, and one that sends no ALPN extension does not come here at all.
int select_http11(SSL* /*ssl*/, const unsigned char** out, unsigned char* out_size, const unsigned char* offered,
                  unsigned int offered_size, void* /*argument*/) {
    // Wire format: a length byte, then that many characters. Static because OpenSSL reads the
    // chosen name after the callback has returned.
    static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* chosen = nullptr;
    // Without a common protocol this call still points `chosen` at a fallback, so the return value
    // has to decide.
    if (SSL_select_next_proto(&chosen, out_size, kHttp11, sizeof kHttp11, offered, offered_size) !=
        OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

// Sets up the TLS context of one run; the result owns everything its callbacks point to. Failures
// come back as text for the gateway's error log.
std::expected<std::shared_ptr<TlsServer>, std::string> build_tls_server(
    std::shared_ptr<CredentialCell<CertifiedKey>> certified_key, std::shared_ptr<ReloadingClientVerifier> verifier,
    std::shared_ptr<CredentialCell<std::string>> data_token) {
    SSL_CTX* native = SSL_CTX_new(TLS_server_method());
    if (native == nullptr) return std::unexpected(fmt::format("tls: {}", tls::openssl_error_text()));
    auto server = std::make_shared<TlsServer>();
    server->tickets = std::make_shared<StandingTickets>(std::move(data_token));
    // The asio context takes ownership of `native`, so the error returns below free it together
    // with `server`.
    server->context = std::make_unique<asio::ssl::context>(native);
    server->certified_key = std::move(certified_key);
    server->verifier = std::move(verifier);
    // OpenSSL refuses to resume sessions when client certificates are asked for and no session id
    // context is set. The size leaves out the closing zero: 17 bytes, within OpenSSL's limit of
    // 32.
    static const unsigned char kSessionContext[] = "tmbr-data-gateway";
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1) != 1) {
        return std::unexpected(fmt::format("tls: {}", tls::openssl_error_text()));
    }
    SSL_CTX_set_cert_cb(native, choose_certificate, server->certified_key.get());
    // Asked for, not required; no CA names are sent.
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(native, verify_client_chain, server->verifier.get());
    SSL_CTX_set_alpn_select_cb(native, select_http11, nullptr);
    if (!server->tickets->install(native)) return std::unexpected(std::string("tls: the session ticket keys were refused"));
    return server;
}

// Finds the node id in the certificate's URI names. URIs with another prefix or without a '?' are
// skipped, but one malformed worker URI, or two naming different ids, makes the whole certificate
// count as having none. The same id twice is fine.
std::optional<std::string> peer_node_id_of(X509* certificate) {
    if (certificate == nullptr) return std::nullopt;
    int critical = 0;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, &critical, nullptr));
    // Null when the extension is missing, repeated or cannot be decoded.
    if (names == nullptr) return std::nullopt;
    std::optional<std::string> found;
    bool refused = false;
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && !refused; ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type != GEN_URI) continue;
        // An ASN.1 string carries its own length and may contain zero bytes, so it is not read as
        // a C string.
        const std::string_view uri(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.uniformResourceIdentifier)),
                                   static_cast<std::size_t>(ASN1_STRING_length(name->d.uniformResourceIdentifier)));
        if (!uri.starts_with(kWorkerUriPrefix)) continue;
        const std::string_view rest = uri.substr(kWorkerUriPrefix.size());
        const std::size_t question = rest.find('?');
        if (question == std::string_view::npos) continue;
        auto encoded = boost::urls::make_pct_string_view(rest.substr(0, question));
        if (!encoded) {
            refused = true;
            break;
        }
        // The first star unwraps the result, the second gives a view that decodes the percent
        // escapes while it is read.
        const auto view = **encoded;
        std::string id(view.begin(), view.end());
        // Checked after decoding, so a slash written as "%2F" is refused like a plain one.
        if (id.empty() || !util::is_valid_utf8(id) || id.find_first_of("/\\") != std::string::npos ||
            (found && *found != id)) {
            refused = true;
            break;
        }
        found = std::move(id);
    }
    // The names belong to this function; the loop breaks instead of returning so that every path
    // through it gets here.
    GENERAL_NAMES_free(names);
    if (refused) return std::nullopt;
    return found;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// The connection's admission as its requests see it: the first request
// that shows the data token brings a ticket of standing with its answer,
// and its client's address joins the sources whose new connections the
// listener's port queues apart.
class StandingOnDataToken final : public ConnectionAdmission {
public:
    // Keeps references and bare pointers only, so it must not outlive the connection's permit, TLS
    // stream or ticket store.
    StandingOnDataToken(ConnectionAdmission& inner, StandingTickets& tickets, SSL* ssl,
                        const asio::ip::tcp::socket& socket, FavouredSources* favoured)
        : inner_(inner), tickets_(tickets), ssl_(ssl), socket_(socket), favoured_(favoured) {}
    bool let_in(LetInCredential credential, std::string_view holder) override {
        return standing_if(credential, inner_.let_in(credential, holder));
    }
    // Only an immediate grant counts for standing; any other answer is handed on as it is.
    LetInAnswer let_in_or_wait(LetInCredential credential, std::string_view holder) override {
        const LetInAnswer answer = inner_.let_in_or_wait(credential, holder);
        standing_if(credential, answer == LetInAnswer::granted);
        return answer;
    }
    asio::awaitable<bool> let_in_waited() override { return inner_.let_in_waited(); }
    void answered() override { inner_.answered(); }
    void leave() override { inner_.leave(); }

private:
    // Returns `granted` unchanged, whatever happens to the ticket or the address, so standing
    // never alters an admission decision.
    bool standing_if(LetInCredential credential, bool granted) {
        if (!granted || credential != LetInCredential::data_token) return granted;
        tickets_.issue_standing(ssl_);
        // Told once per connection, whereas the ticket call above runs for every granted data
        // token request. The flag is set before the address is looked up, so a failed lookup is
        // not tried again.
        if (favoured_ != nullptr && !favoured_told_) {
            favoured_told_ = true;
            boost::system::error_code error;
            const auto peer = socket_.remote_endpoint(error);
            if (!error) favoured_->favour(peer.address());
        }
        return granted;
    }
    ConnectionAdmission& inner_;
    StandingTickets& tickets_;
    SSL* ssl_;
    const asio::ip::tcp::socket& socket_;
    FavouredSources* favoured_;
    bool favoured_told_ = false;
};

// Copied into each connection's coroutine, which may go on after the run that made it has
// returned.
struct ConnectionSettings {
    std::chrono::steady_clock::duration handshake_timeout;
    HttpServeOptions serve;
    // The port's sources queued apart (see StandingOnDataToken).
    std::shared_ptr<FavouredSources> favoured;
};

// The accepted connection (its slot given back when the task's frame goes,
// after the stream closed its socket).
asio::awaitable<void> serve_gateway_connection(AcceptedConnection accepted, std::shared_ptr<TlsServer> tls,
                                               std::shared_ptr<const GatewayContext> context,
                                               ConnectionSettings settings) {
    auto& permit = accepted.permit;
    try {
        // (A connection evicted or closed by its client before this task
        // started ends at the handshake's first receive, before any TLS state.)
        detail::TlsSocket stream(std::move(accepted.socket), tls->context->native_handle());
        // Admission may shut the socket down until the connection has left it.
        const detail::LeaveBeforeClosing leaving(permit.get());
        // The plain TCP stream under TLS, needed for the socket's priority and the client's
        // address.
        auto& lowest = beast::get_lowest_layer(stream);
        auto shaking = stream.handshake(settings.handshake_timeout);
        const beast::error_code error = co_await std::move(shaking);
        if (error == beast::error::timeout) {
            data_gateway_logger.debug("data-gateway TLS handshake timed out");
            co_return;
        }
        if (error) {
            data_gateway_logger.debug("data-gateway TLS handshake failed", {{"error", error.message()}});
            co_return;
        }
        // Its grace time runs again: the client may pause before its request.
        permit->handshake_finished();
        // The certificate is only borrowed from the TLS session. Without one the id stays empty,
        // and the socket gets the priority of a client that is no worker.
        std::optional<std::string> peer = peer_node_id_of(SSL_get0_peer_certificate(stream.native_handle()));
        if (auto marked = set_peer_socket_priority(lowest.socket().native_handle(), peer.has_value()); !marked) {
            data_gateway_logger.debug("could not apply data-gateway socket priority", {{"error", marked.error().message()}});
        }
        // The node id is fixed at the handshake and goes with every request of the connection;
        // each call passes its own copy.
        RequestHandler handler = [context, peer](HttpRequest request) {
            return route_gateway_request(std::move(request), context, peer);
        };
        // A copy, because the admission pointer set below belongs to this connection alone.
        // `standing` lives in this frame and so outlasts the serving that uses it.
        HttpServeOptions serve = settings.serve;
        StandingOnDataToken standing(*permit, *tls->tickets, stream.native_handle(), lowest.socket(),
                                     settings.favoured.get());
        serve.admission = &standing;
        auto serving = detail::serve_http_stream(stream, serve, handler);
        co_await std::move(serving);
        auto closing = stream.shutdown(std::chrono::seconds(2));
        co_await std::move(closing);
    } catch (const std::exception&) {
        // Only this connection ends.
    }
    // Reached after a normal end and after an exception, in both cases with the stream already
    // destroyed. The early returns above leave the permit to the frame.
    permit.reset();
}

// Where the connections of every run of one gateway are served, and the
// engine connections they keep, which belong to those threads' contexts.
struct ConnectionRuntime {
    // Declared before `upstream` and therefore destroyed after it.
    ConnectionThreads threads;
    std::shared_ptr<UpstreamClient> upstream;

    explicit ConnectionRuntime(const DataGatewayOptions& options)
        : threads(options.connection_threads), upstream(make_upstream_client(options.upstream)) {}
    ConnectionRuntime(const ConnectionRuntime&) = delete;
    ConnectionRuntime& operator=(const ConnectionRuntime&) = delete;
    // The idle engine connections go while the contexts they belong to are
    // still there; the suspended client connections go with the contexts.
    ~ConnectionRuntime() {
        threads.stop();
        upstream->close_idle();
    }
};

// Withdraws the published port when the run ends.
struct RunCleanup {
    // Set only once a port has been published.
    bool published = false;
    ~RunCleanup() {
        if (published) publish_gateway_bound_port(0);
    }
};

// Runs the gateway once: the text of a failure, or nothing when serving came to an end by itself.
// All credentials are loaded and parsed before the port is opened, so a bad file never leaves a
// listener behind. The reference parameters must outlive the coroutine.
asio::awaitable<std::optional<std::string>> run_once(const DataGatewayOptions& options,
                                                     const std::filesystem::path& identity_dir, std::uint16_t port,
                                                     ConnectionRuntime& runtime) {
    asio::thread_pool& blocking = *options.blocking;
    // File reads go to the blocking pool so that they do not hold up this coroutine's executor.
    auto load = [&identity_dir] { return load_gateway_credentials(identity_dir); };
    auto credentials = co_await util::run_blocking(blocking, load);
    if (!credentials) co_return "no data-gateway identity on disk";
    auto certified = certified_key_from_pem(credentials->certificate, credentials->key);
    if (!certified) co_return certified.error().display();
    // The cells are shared by pointer with the TLS callbacks, the request context and the reload
    // task, so a value stored in one is seen at its next load.
    GatewayCredentialCells cells;
    cells.certified_key = std::make_shared<CredentialCell<CertifiedKey>>(std::move(*certified));
    cells.data_token = std::make_shared<CredentialCell<std::string>>(credentials->data_token);
    cells.metrics_scrape_token =
        std::make_shared<CredentialCell<std::optional<std::string>>>(credentials->metrics_scrape_token);
    auto load_identity = [&identity_dir] { return node::load_identity(identity_dir); };
    auto identity = co_await util::run_blocking(blocking, load_identity);
    if (!identity) co_return fmt::format("load worker identity: {}", identity.error().display());
    cells.source_node_id = std::make_shared<CredentialCell<std::string>>(identity->meta.worker_id);
    auto roots = build_worker_ca_verifier(identity->ca_pem);
    if (!roots) co_return roots.error().display();
    auto verifier = std::make_shared<ReloadingClientVerifier>(std::move(*roots));
    auto tls = build_tls_server(cells.certified_key, verifier, cells.data_token);
    if (!tls) co_return tls.error();

    const auto executor = co_await asio::this_coro::executor;
    ListeningPort listening(executor);
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
    boost::system::error_code error = listen_on(listening, endpoint, "data_gateway");
    if (error) co_return fmt::format("bind 0.0.0.0:{}: {}", port, error.message());
    // Asked back from the socket: if `port` is 0 the system picks one, and the published number
    // has to be the real one.
    const auto bound = listening.acceptor().local_endpoint(error);
    if (error) co_return fmt::format("inspect bound data gateway address: {}", error.message());
    // From here on, every way out of the run, cancellation included, withdraws the port.
    RunCleanup cleanup;
    publish_gateway_bound_port(bound.port());
    cleanup.published = true;

    // The reload task also gets the certificate and CA texts this run started with, so it begins
    // from what is being served.
    ReloadOptions reload{.identity_dir = identity_dir,
                         .cells = cells,
                         .verifier = verifier,
                         .certificate_in_use = credentials->certificate,
                         .ca_in_use = identity->ca_pem,
                         .blocking = &blocking,
                         .credentials_changed = options.credentials_changed,
                         .pass_period = options.reload_period};
    data_gateway_logger.info("data gateway listening on https://0.0.0.0", {{"port", static_cast<unsigned>(bound.port())}});

    ListenerLimits limits = options.limits ? *options.limits : data_gateway_limits();
    // The two timeouts from the options win even over limits the caller supplied.
    limits.handshake_timeout = options.handshake_timeout;
    limits.header_timeout = options.header_timeout;
    auto context = std::make_shared<GatewayContext>();
    context->manifest_path = options.manifest_path ? options.manifest_path() : node::manifest_path();
    context->data_token = cells.data_token;
    context->metrics_scrape_token = cells.metrics_scrape_token;
    // Taken from the runtime, so idle engine connections survive a restart of the listener.
    context->upstream = runtime.upstream;
    context->source_node_id = cells.source_node_id;
    context->registry = options.registry;
    context->blocking = &blocking;
    context->limits = limits;
    context->scrape_answer_time = options.scrape_answer_time;
    const ConnectionSettings settings{
        .handshake_timeout = limits.handshake_timeout,
        .serve = {.header_timeout = limits.header_timeout,
                  .body_idle_timeout = options.body_idle_timeout,
                  .body_total_timeout = options.body_total_timeout},
        .favoured = listening.favoured()};
    // Filled in above, read-only from here on for all connections.
    std::shared_ptr<const GatewayContext> shared = context;
    // Each connection's coroutine holds this pointer too, which keeps the TLS context and its
    // callbacks' data alive for connections that outlast the run.
    std::shared_ptr<TlsServer> server = *tls;
    auto flood = std::make_shared<FloodMemory>();
    // Each connection is accepted straight onto the next connection thread,
    // admitted and started there.
    auto accepting = accept_connections(
        listening, limits, "data_gateway",
        [shared, server, settings, flood](AcceptedConnection accepted) {
            flood->accepted();
            // Fetched beforehand because `accepted` is moved from in the call below, where the
            // order of evaluating arguments is not fixed.
            auto executor = accepted.socket.get_executor();
            asio::co_spawn(executor, serve_gateway_connection(std::move(accepted), server, shared, settings),
                           asio::detached);
        },
        [&runtime] { return asio::any_io_executor(runtime.threads.next().get_executor()); },
        [server](int socket) { return server->tickets->proof_of(socket); });
    // The reload task and the flood watch run beside the accept loop and stop with the run.
    using namespace asio::experimental::awaitable_operators;
    auto reloading = reload_gateway_credentials(std::move(reload));
    auto watching = flood->watch(blocking);
    // The first of the three to finish normally cancels the other two, and the wait lasts until
    // they have stopped, so the locals they refer to stay valid.
    auto serving = std::move(accepting) || std::move(reloading) || std::move(watching);
    co_await std::move(serving);
    co_return std::nullopt;
}

}  // namespace

// Applies the handshake's id rules to raw DER bytes; no certificate means no id.
std::optional<std::string> peer_node_id_from_certificate(const unsigned char* der, std::size_t size) {
    tls::X509Ptr certificate = tls::parse_certificate(tls::Der(der, der + size));
    return peer_node_id_of(certificate.get());
}

// Takes the options by value so that they live in this frame for as long as the runs that refer to
// them.
asio::awaitable<void> run_data_gateway(DataGatewayOptions options) {
    if (!data_gateway_enabled()) {
        data_gateway_logger.info("data gateway disabled (TMBR_DATA_GATEWAY=off)");
        co_return;
    }
    // Directory and port are read once, before the loop, so a later change to either does not
    // reach a restarted run.
    const std::filesystem::path identity_dir = options.identity_dir ? options.identity_dir() : node::identity_dir();
    const std::uint16_t port = data_gateway_port();
    ConnectionRuntime runtime(options);
    for (;;) {
        // Only asks whether credentials can be loaded; run_once loads them again itself. While
        // they are missing the loop polls quietly, every 3 seconds by default, and logs no
        // failure.
        auto present = [&identity_dir] { return load_gateway_credentials(identity_dir).has_value(); };
        if (!co_await util::run_blocking(*options.blocking, present)) {
            auto pause = sleep_for(options.credential_poll);
            co_await std::move(pause);
            continue;
        }
        auto run = run_once(options, identity_dir, port, runtime);
        std::optional<std::string> failure = co_await std::move(run);
        if (failure) {
            data_gateway_logger.error("data gateway failed \u2014 restarting in 5s", {{"port", static_cast<unsigned>(port)}, {"error", *failure}});
        }
        // Also observed after a run that ended without a failure, so the loop cannot spin.
        auto pause = sleep_for(options.restart_pause);
        co_await std::move(pause);
    }
}

}  // namespace tamber_worker::gateway
