// The worker's key pairs and certificate signing requests (PKCS#10).
//
// A request carries nothing about the worker: its subject is one fixed
// commonName placeholder, its attribute set is empty (no extensions), and it is
// signed with the key's own algorithm. The controller decides the certificate's
// contents.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <openssl/types.h>

#include "core/worker_error.hpp"

namespace tamber_worker::tls {

// The commonName of every request.
inline constexpr std::string_view kCsrCommonName = "tamber worker identity";

// A private key held by OpenSSL.
class KeyPair {
public:
    explicit KeyPair(EVP_PKEY* key) : key_(key) {}
    ~KeyPair();
    KeyPair(KeyPair&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
    KeyPair& operator=(KeyPair&& other) noexcept;
    KeyPair(const KeyPair&) = delete;
    KeyPair& operator=(const KeyPair&) = delete;

    [[nodiscard]] EVP_PKEY* native() const { return key_; }

private:
    EVP_PKEY* key_;
};

struct KeyAndRequest {
    std::string private_key_pem;  // "PRIVATE KEY" (PKCS#8)
    std::string csr_pem;          // "CERTIFICATE REQUEST"
};

// A new RSA-2048 key (exponent 65537) and its request; nothing is stored.
[[nodiscard]] std::expected<KeyAndRequest, core::WorkerError> generate_key_pair();

// A new RSA-2048 key (exponent 65537) alone, as one PKCS#8 "PRIVATE KEY" PEM
// block; the error is the generator's own message.
[[nodiscard]] std::expected<std::string, std::string> generate_rsa_key_pem();

// The signing request of a key, as PEM.
[[nodiscard]] std::expected<std::string, core::WorkerError> build_csr(const KeyPair& key);

// The signing request of an existing key: the first PEM block of the text,
// whatever its label, read as PKCS#8 of Ed25519, ECDSA P-256/P-384/P-521 or
// RSA (each signing with its usual digest). The key is not rewritten.
[[nodiscard]] std::expected<std::string, core::WorkerError> csr_for_key_pem(std::string_view private_key_pem);

}  // namespace tamber_worker::tls
