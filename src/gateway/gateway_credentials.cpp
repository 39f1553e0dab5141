/*
 * Loads the gateway's key, certificate and tokens from disk, turns PEM text into OpenSSL objects,
 * and keeps the running gateway in step with the files. The reload loop wakes on a timer or a
 * signal and runs one pass on the blocking pool. A pass compares what is on disk with what is in
 * use and publishes differences through shared cells, or through the verifier for the client CA.
 * New PEM material is parsed completely before it is published, so a failed parse leaves the
 * previous objects serving.
 */
#include "gateway/gateway_credentials.hpp"

#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "util/log.hpp"
#include "node/identity.hpp"
#include "gateway/credential_files.hpp"
#include "tls/pinned.hpp"
#include "util/blocking.hpp"

namespace tamber_worker::gateway {

namespace asio = boost::asio;

namespace {

const log::Target gateway_credentials_logger{"tamber_worker::gateway::serve"};

// The files whose change makes a reload pass compare tokens and certificate again. A further
// credential handled in that branch must be listed here too, and the array size kept equal to that
// of Fingerprints.
constexpr std::array<std::string_view, 4> kGatewayFiles = {"data_gateway_key.pem", "data_gateway_cert.pem", "data_token",
                                                           "metrics_scrape_token"};

using Fingerprints = std::array<CredentialFingerprint, 4>;

Fingerprints fingerprints_of(const std::filesystem::path& dir) {
    Fingerprints prints;
    for (std::size_t i = 0; i < kGatewayFiles.size(); ++i) prints[i] = credential_fingerprint(dir / kGatewayFiles[i]);
    return prints;
}

}  // namespace

std::optional<std::string> data_gateway_key_path(const std::filesystem::path& identity_dir) {
    return read_credential_text(identity_dir / "data_gateway_key.pem");
}

std::optional<GatewayCredentials> load_gateway_credentials(const std::filesystem::path& identity_dir) {
    auto key = data_gateway_key_path(identity_dir);
    if (!key) return std::nullopt;
    auto certificate = read_credential_text(identity_dir / "data_gateway_cert.pem");
    if (!certificate) return std::nullopt;
    auto token = read_credential_token(identity_dir / "data_token");
    // The three required values end the load when absent, but a missing scrape token is passed on
    // as an empty optional, so removing that file withdraws the token at a later pass.
    if (!token) return std::nullopt;
    return GatewayCredentials{std::move(*certificate), std::move(*key), std::move(*token),
                              read_credential_token(identity_dir / "metrics_scrape_token")};
}

std::expected<CertifiedKey, core::WorkerError> certified_key_from_pem(std::string_view certificate,
                                                                    std::string_view key) {
    const auto chain = tls::pem_certificates(certificate);
    if (chain.empty()) return std::unexpected(core::WorkerError::tls("no server cert in PEM"));
    const auto key_der = tls::pem_private_key(key);
    if (!key_der) return std::unexpected(core::WorkerError::tls("server key not PKCS#8"));

    CertifiedKey certified;
    certified.leaf = tls::parse_certificate(chain.front());
    if (!certified.leaf) return std::unexpected(core::WorkerError::tls("invalid server certificate"));
    certified.intermediates.reset(sk_X509_new_null());
    // Index 0 is the leaf, so a PEM with three certificates gives one leaf and two intermediates;
    // a PEM with one leaves the stack empty.
    for (std::size_t i = 1; i < chain.size(); ++i) {
        tls::X509Ptr extra = tls::parse_certificate(chain[i]);
        if (!extra) return std::unexpected(core::WorkerError::tls("invalid server certificate chain"));
        sk_X509_push(certified.intermediates.get(), extra.release());
    }
    // d2i_AutoPrivateKey advances the pointer it is given, hence a separate cursor rather than the
    // buffer's own pointer.
    const unsigned char* cursor = key_der->data();
    certified.key.reset(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(key_der->size())));
    if (!certified.key) return std::unexpected(core::WorkerError::tls(tls::openssl_error_text("invalid server key")));
    if (X509_check_private_key(certified.leaf.get(), certified.key.get()) != 1) {
        // The error returned here is a fixed text, so OpenSSL's queued entry is dropped; left on
        // this thread, it could be taken for the cause of a later, unrelated failure.
        ERR_clear_error();
        return std::unexpected(core::WorkerError::tls("server certificate does not match its key"));
    }
    return certified;
}

std::expected<tls::X509StorePtr, core::WorkerError> build_worker_ca_verifier(std::string_view ca_pem) {
    const auto certificates = tls::pem_certificates(ca_pem);
    if (certificates.empty()) return std::unexpected(core::WorkerError::tls("no worker CA cert in PEM"));
    tls::X509StorePtr store(X509_STORE_new());
    if (!store) return std::unexpected(core::WorkerError::tls(fmt::format("client verifier: {}", tls::openssl_error_text())));
    for (const auto& der : certificates) {
        tls::X509Ptr certificate = tls::parse_certificate(der);
        if (!certificate) return std::unexpected(core::WorkerError::tls("invalid worker CA: not a certificate"));
        // The store takes its own reference, so the local certificate may be freed at the end of
        // the iteration.
        if (X509_STORE_add_cert(store.get(), certificate.get()) != 1) {
            return std::unexpected(core::WorkerError::tls(fmt::format("invalid worker CA: {}", tls::openssl_error_text())));
        }
    }
    return store;
}

bool ReloadingClientVerifier::verify(X509* leaf, STACK_OF(X509) * chain) const {
    // Held until the chain is checked, because the context only borrows the store: replace() must
    // not free it midway. Handshakes share the lock and do not block one another.
    const std::shared_lock lock(mutex_);
    tls::X509StoreCtxPtr context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), roots_.get(), leaf, chain) != 1) return false;
    // Makes the check also require that the certificate is allowed for TLS client use, not just
    // that it chains to a root.
    X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_CLIENT);
    const bool verified = X509_verify_cert(context.get()) == 1;
    // A rejected chain may leave entries in the thread's error queue, which would confuse later
    // OpenSSL calls on the same thread.
    ERR_clear_error();
    return verified;
}

void ReloadingClientVerifier::replace(tls::X509StorePtr roots) {
    // Waits for verifications in progress; the old store is freed once the new one is moved in.
    const std::unique_lock lock(mutex_);
    roots_ = std::move(roots);
}

asio::awaitable<void> reload_gateway_credentials(ReloadOptions options) {
    // Empty until the first successful load, so that pass compares every value with its cell even
    // if no file has changed since startup.
    std::optional<Fingerprints> stored;
    for (;;) {
        // The wait comes before the pass, so the cells, certificate_in_use and ca_in_use must
        // already hold the startup values when this task begins.
        asio::steady_timer timer(co_await asio::this_coro::executor, options.pass_period);
        if (options.credentials_changed) {
            using namespace asio::experimental::awaitable_operators;
            auto changed = options.credentials_changed();
            // Whichever finishes first cancels the other, and both are made anew on the next
            // round. Without a callback, the timer alone sets the pace.
            auto race = std::move(changed) || timer.async_wait(asio::use_awaitable);
            co_await std::move(race);
        } else {
            co_await timer.async_wait(asio::use_awaitable);
        }
        // Captures by reference work because the options and fingerprints live in the coroutine
        // frame, which stays suspended while the pass is awaited.
        auto pass = [&options, &stored] {
            const std::filesystem::path& dir = options.identity_dir;
            // Taken before the files are read: if one is rewritten in between, the stored
            // fingerprints are the older ones and the next pass sees a difference and loads again.
            const Fingerprints prints = fingerprints_of(dir);
            auto credentials = load_gateway_credentials(dir);
            // An incomplete set of files ends the whole pass, including the identity checks below,
            // and leaves everything in use as it was.
            if (!credentials) return;
            if (!stored || *stored != prints) {
                stored = prints;
                GatewayCredentialCells& cells = options.cells;
                if (credentials->data_token != *cells.data_token->load()) {
                    cells.data_token->store(credentials->data_token);
                    gateway_credentials_logger.info("data gateway: data token rotated");
                }
                if (credentials->metrics_scrape_token != *cells.metrics_scrape_token->load()) {
                    cells.metrics_scrape_token->store(credentials->metrics_scrape_token);
                    gateway_credentials_logger.info("data gateway: metrics-scrape token updated");
                }
                // Compared as text, so a change of a token alone does not cause the key pair to be
                // parsed again.
                if (credentials->certificate != options.certificate_in_use) {
                    auto certified = certified_key_from_pem(credentials->certificate, credentials->key);
                    if (certified) {
                        cells.certified_key->store(std::move(*certified));
                        // Updated only after the new pair is published, so it keeps naming the
                        // certificate that handshakes really present.
                        options.certificate_in_use = credentials->certificate;
                        gateway_credentials_logger.info("data gateway: server leaf reloaded");
                    } else {
                        gateway_credentials_logger.error("data gateway: leaf reload failed", {{"error", certified.error().display()}});
                    }
                }
            }
            // Outside the fingerprint check, since the CA and worker id come from the loaded
            // identity and not from the listed files; they are compared by value on each pass that
            // gets here.
            auto identity = node::load_identity(dir);
            if (!identity) {
                gateway_credentials_logger.error("data gateway: worker identity reload failed", {{"error", identity.error().display()}});
                return;
            }
            if (identity->ca_pem != options.ca_in_use) {
                auto roots = build_worker_ca_verifier(identity->ca_pem);
                if (roots) {
                    options.verifier->replace(std::move(*roots));
                    // Left unchanged when the CA cannot be built, so the next pass finds the same
                    // difference and tries again, while the old roots go on verifying clients.
                    options.ca_in_use = identity->ca_pem;
                    gateway_credentials_logger.info("data gateway: worker client CA reloaded");
                } else {
                    gateway_credentials_logger.error("data gateway: worker client CA reload failed", {{"error", roots.error().display()}});
                }
            }
            if (identity->meta.worker_id != *options.cells.source_node_id->load()) {
                options.cells.source_node_id->store(identity->meta.worker_id);
                gateway_credentials_logger.info("data gateway: source node identity reloaded");
            }
        };
        // File reads and PEM parsing run on the pool to keep the executor free for connections;
        // awaiting the pass puts the next wait after it.
        co_await util::run_blocking(*options.blocking, std::move(pass));
    }
}

}  // namespace tamber_worker::gateway
