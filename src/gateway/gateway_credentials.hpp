// The data gateway's credentials: the server key and certificate, the data
// token and the optional metrics-scrape token in the identity directory; the
// certified key that handshakes present, the verifier of client certificates
// against the current worker CA, and the task that applies changes of these
// files while the gateway runs.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/worker_error.hpp"
#include "gateway/credential_cell.hpp"
#include "tls/openssl.hpp"

namespace tamber_worker::gateway {

struct GatewayCredentials {
    std::string certificate;
    std::string key;
    std::string data_token;
    std::optional<std::string> metrics_scrape_token;
};

// Nothing while the key, the certificate or the data token is absent.
[[nodiscard]] std::optional<GatewayCredentials> load_gateway_credentials(const std::filesystem::path& identity_dir);
// The text of "data_gateway_key.pem" when present and not blank.
[[nodiscard]] std::optional<std::string> data_gateway_key_path(const std::filesystem::path& identity_dir);

// The server's chain (leaf first) and its private key.
struct CertifiedKey {
    tls::X509Ptr leaf;
    tls::X509StackPtr intermediates;
    tls::EvpPkeyPtr key;
};

// "tls: no server cert in PEM", "tls: server key not PKCS#8", the library's
// reason for a key it cannot load, and "tls: server certificate does not
// match its key": a pair that cannot complete a handshake is never used.
[[nodiscard]] std::expected<CertifiedKey, core::WorkerError> certified_key_from_pem(std::string_view certificate,
                                                                                  std::string_view key);

// The roots of client certificates: the worker CA's certificates.
[[nodiscard]] std::expected<tls::X509StorePtr, core::WorkerError> build_worker_ca_verifier(std::string_view ca_pem);

// Checks client chains against the current worker CA; the CA is replaced
// while handshakes run (those in progress finish with the old one).
class ReloadingClientVerifier {
public:
    explicit ReloadingClientVerifier(tls::X509StorePtr roots) : roots_(std::move(roots)) {}
    // Whether `leaf` with the untrusted `chain` leads to a worker CA
    // certificate and may authenticate a client.
    [[nodiscard]] bool verify(X509* leaf, STACK_OF(X509) * chain) const;
    void replace(tls::X509StorePtr roots);

private:
    mutable std::shared_mutex mutex_;
    tls::X509StorePtr roots_;
};

struct GatewayCredentialCells {
    std::shared_ptr<CredentialCell<CertifiedKey>> certified_key;
    std::shared_ptr<CredentialCell<std::string>> data_token;
    std::shared_ptr<CredentialCell<std::optional<std::string>>> metrics_scrape_token;
    std::shared_ptr<CredentialCell<std::string>> source_node_id;
};

struct ReloadOptions {
    std::filesystem::path identity_dir;
    GatewayCredentialCells cells;
    std::shared_ptr<ReloadingClientVerifier> verifier;
    std::string certificate_in_use;
    std::string ca_in_use;
    boost::asio::thread_pool* blocking = nullptr;
    // Completes when the controller session stored new gateway credentials.
    std::function<boost::asio::awaitable<void>()> credentials_changed;
    std::chrono::steady_clock::duration pass_period = std::chrono::seconds(30);
};

// The task body: a pass every period or at once on `credentials_changed`.
[[nodiscard]] boost::asio::awaitable<void> reload_gateway_credentials(ReloadOptions options);

}  // namespace tamber_worker::gateway
