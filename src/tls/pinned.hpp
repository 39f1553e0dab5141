// Pinned TLS: the worker never trusts a controller through the system's
// certificate authorities. Every connection to a controller accepts the server
// only when some certificate of the presented chain has the expected SPKI pin
// and the leaf verifies up to that certificate. No host name check is made.
//
// The SPKI pin is SHA-256 of the DER SubjectPublicKeyInfo of a certificate in
// unpadded base64url (43 characters), compared as exact text.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "node/identity.hpp"
#include "core/worker_error.hpp"

namespace tamber_worker::tls {

using Der = std::vector<unsigned char>;

// The pin of a DER certificate; nothing when the bytes are not a certificate.
[[nodiscard]] std::optional<std::string> certificate_spki_pin(std::span<const unsigned char> der);
// The pin of the first decodable "CERTIFICATE" block of a PEM text; nothing
// when there is none or that block is not a certificate (later blocks are not tried).
[[nodiscard]] std::optional<std::string> pem_first_certificate_pin(std::string_view pem);

// The DER contents of every block labelled exactly `label`, in order. White
// space inside a block is ignored; a block that is not canonical Base64 (or
// carries headers) is skipped, as is an unterminated one. Never fails.
[[nodiscard]] std::vector<Der> pem_blocks(std::string_view pem, std::string_view label);
// Every "CERTIFICATE" block (not otherwise checked).
[[nodiscard]] std::vector<Der> pem_certificates(std::string_view pem);
// The first "PRIVATE KEY" (PKCS#8) block; "RSA PRIVATE KEY" and "EC PRIVATE
// KEY" are not looked at. The key is not validated here.
[[nodiscard]] std::optional<Der> pem_private_key(std::string_view pem);

// The texts a failed pin check reports.
inline constexpr std::string_view kPinNotFound = "SPKI pin not found in server chain";

// Accepts a server chain when one of its certificates (leaf first, then the
// intermediates as sent) has the pin and the leaf verifies up to that
// certificate: signatures, validity at the current time, and the
// server-authentication purpose where the leaf restricts its key usage.
class PinVerifier {
public:
    explicit PinVerifier(std::string pin) : pin_(std::move(pin)) {}

    [[nodiscard]] const std::string& pin() const { return pin_; }

    // `chain` is the leaf followed by the intermediates as the server sent
    // them. The error is the text the handshake fails with: kPinNotFound,
    // "invalid pinned CA: {}", or the verification error.
    [[nodiscard]] std::expected<void, std::string> verify_chain(std::span<const Der> chain) const;

    // "PinVerifier { pin: \"…\", provider: \"OpenSSL …\" }", for debug logs.
    [[nodiscard]] std::string describe() const;

private:
    std::string pin_;
};

// A client certificate chain (own certificate first) and its PKCS#8 key.
struct ClientIdentity {
    std::vector<Der> chain;
    Der private_key;
};

// An immutable TLS client configuration: TLS 1.2 and 1.3 with modern AEAD
// suites, the pin verifier as the only server check, no ALPN, and optionally
// a client certificate. Shared by concurrent handshakes; each call of
// `pinned_client_config` makes a new one (so no session cache is shared).
class ClientConfig {
public:
    ~ClientConfig();
    ClientConfig(const ClientConfig&) = delete;
    ClientConfig& operator=(const ClientConfig&) = delete;

    // A new reference to the OpenSSL context (the caller frees it, or hands it to
    // `boost::asio::ssl::context`, which takes ownership). The verifier lives
    // in the context, so the context stays valid after this object is gone.
    // Streams over it must keep the verify mode it sets (never verify_none:
    // OpenSSL would then ignore the verifier's refusal).
    [[nodiscard]] SSL_CTX* acquire_native() const;
    [[nodiscard]] const PinVerifier& verifier() const { return *verifier_; }

private:
    friend std::expected<std::shared_ptr<const ClientConfig>, core::WorkerError> pinned_client_config(
        std::string_view pin, std::optional<ClientIdentity> identity);
    ClientConfig(SSL_CTX* context, const PinVerifier* verifier) : context_(context), verifier_(verifier) {}

    SSL_CTX* context_;
    const PinVerifier* verifier_;
};

using SharedClientConfig = std::shared_ptr<const ClientConfig>;

// `Tls` with OpenSSL's text when the configuration cannot be assembled (a key
// that does not fit the certificate, an unloadable key, an empty chain).
[[nodiscard]] std::expected<SharedClientConfig, core::WorkerError> pinned_client_config(
    std::string_view pin, std::optional<ClientIdentity> identity = std::nullopt);

// The mutual-TLS configuration of an enrolled worker: the pin of the first
// certificate of "ca.pem" (never the record's `spki_pin`), the chain of
// "cert.pem" and the key of "key.pem".
[[nodiscard]] std::expected<SharedClientConfig, core::WorkerError> identity_client_config(const node::WorkerIdentity& identity);

// Per connection, before the handshake: server name indication for a DNS host
// name (none for an IP literal, as TLS forbids it).
[[nodiscard]] bool set_server_name(SSL* ssl, std::string_view host);

// Why the pin verifier refused this connection's server, when it did. OpenSSL
// reports every refusal as "certificate verify failed"; callers use this text
// instead so that, for example, kPinNotFound reaches the operator.
[[nodiscard]] std::optional<std::string> verification_failure(const SSL* ssl);

}  // namespace tamber_worker::tls
