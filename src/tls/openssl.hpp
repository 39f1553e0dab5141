// Small OpenSSL helpers shared by the TLS and key-pair code: owning pointers,
// the error queue as text, DER conversion and Base64.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace tamber_worker::tls {

using Der = std::vector<unsigned char>;

template <auto Free>
struct OpenSslDeleter {
    template <class T>
    void operator()(T* pointer) const {
        Free(pointer);
    }
};

using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OpenSslDeleter<X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OpenSslDeleter<X509_STORE_CTX_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, OpenSslDeleter<X509_REQ_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, OpenSslDeleter<X509_NAME_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSslDeleter<EVP_PKEY_CTX_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpenSslDeleter<PKCS8_PRIV_KEY_INFO_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO_free_all>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslDeleter<SSL_CTX_free>>;

void free_x509_stack(STACK_OF(X509) * stack);
using X509StackPtr = std::unique_ptr<STACK_OF(X509), OpenSslDeleter<free_x509_stack>>;

// The reasons queued in OpenSSL's error queue (oldest first, joined by ": "),
// which empties it; `fallback` when the queue holds nothing.
[[nodiscard]] std::string openssl_error_text(std::string_view fallback = "unknown OpenSSL error");

// The DER bytes of a certificate; empty when it cannot be encoded.
[[nodiscard]] Der certificate_der(X509* certificate);
// A certificate from DER; null when the bytes are not exactly one certificate.
[[nodiscard]] X509Ptr parse_certificate(const Der& der);

// Standard Base64, one line, "=" fill.
[[nodiscard]] std::string base64_encode(const unsigned char* bytes, std::size_t size);
// Standard Base64 in canonical form only (length a multiple of 4, exact "="
// fill, unused bits zero); nothing for anything else.
[[nodiscard]] std::optional<Der> base64_decode_canonical(std::string_view text);

// The contents of a memory BIO as text.
[[nodiscard]] std::string bio_text(BIO* bio);

}  // namespace tamber_worker::tls
