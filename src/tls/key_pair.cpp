/*
 * Makes RSA keys and PKCS#10 signing requests with OpenSSL and returns them as PEM text. A newly
 * generated key and one read from PEM both end up in a KeyPair and pass through build_csr, which
 * asks signing_digest how that kind of key signs. Errors name their stage, such as "csr sign" or
 * "load key", except those of generate_rsa_key_pem, which are bare message text.
 */
#include "tls/key_pair.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include "tls/openssl.hpp"

namespace tamber_worker::tls {

namespace {

core::WorkerError generation_error(std::string_view stage, std::string_view fallback) {
    return core::WorkerError::certificate_generation(fmt::format("{}: {}", stage, openssl_error_text(fallback)));
}

core::WorkerError load_key_error(std::string_view reason) {
    // The fixed reason replaces OpenSSL's text, so the queued entries are dropped here; left
    // behind, they would turn up in the next message built by openssl_error_text.
    ERR_clear_error();
    return core::WorkerError::certificate_generation(fmt::format("load key: {}", reason));
}

// The digest a request is signed with: none for Ed25519 (it hashes itself),
// the curve's own size for ECDSA, SHA-256 for RSA. Nothing for other keys.
std::expected<const EVP_MD*, std::string> signing_digest(EVP_PKEY* key) {
    // A null digest is a success value, so callers must test the expected itself and not the
    // pointer in it.
    switch (EVP_PKEY_get_base_id(key)) {
        case EVP_PKEY_ED25519: return nullptr;
        case EVP_PKEY_RSA: return EVP_sha256();
        case EVP_PKEY_EC: {
            char group[64] = {};
            if (EVP_PKEY_get_group_name(key, group, sizeof group, nullptr) != 1) {
                return std::unexpected(std::string("EC key without a named curve"));
            }
            // The group name may be an OpenSSL short name such as prime256v1 or a NIST name such
            // as P-256; the second lookup covers the NIST form.
            const int nid = OBJ_sn2nid(group) != NID_undef ? OBJ_sn2nid(group) : EC_curve_nist2nid(group);
            if (nid == NID_X9_62_prime256v1) return EVP_sha256();
            if (nid == NID_secp384r1) return EVP_sha384();
            if (nid == NID_secp521r1) return EVP_sha512();
            return std::unexpected(fmt::format("unsupported EC curve {}", group));
        }
        default: return std::unexpected(fmt::format("unsupported key type {}", EVP_PKEY_get0_type_name(key)));
    }
}

// EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t, so the cast must stay: a plain
// int would have the wrong type.
EVP_PKEY* new_rsa_key() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048)); }

// The key as PKCS#8 PEM, or the OpenSSL error text.
std::expected<std::string, std::string> pkcs8_pem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return std::unexpected(openssl_error_text("cannot serialise the private key"));
    }
    return bio_text(bio.get());
}

std::expected<std::string, core::WorkerError> private_key_pem(EVP_PKEY* key) {
    auto pem = pkcs8_pem(key);
    if (!pem) return std::unexpected(core::WorkerError::certificate_generation(fmt::format("keypair: {}", pem.error())));
    return std::move(*pem);
}

}  // namespace

KeyPair::~KeyPair() { EVP_PKEY_free(key_); }

KeyPair& KeyPair::operator=(KeyPair&& other) noexcept {
    // Without this test a self-move would free the key and then keep the dangling pointer.
    if (this != &other) {
        EVP_PKEY_free(key_);
        key_ = std::exchange(other.key_, nullptr);
    }
    return *this;
}

std::expected<KeyAndRequest, core::WorkerError> generate_key_pair() {
    KeyPair key(new_rsa_key());
    if (key.native() == nullptr) {
        return std::unexpected(generation_error("keypair", "RSA key generation failed"));
    }
    // The request and the PEM come from the same key object, so they match; if either step fails,
    // neither is returned.
    auto request = build_csr(key);
    if (!request) {
        return std::unexpected(std::move(request.error()));
    }
    auto pem = private_key_pem(key.native());
    if (!pem) {
        return std::unexpected(std::move(pem.error()));
    }
    return KeyAndRequest{std::move(*pem), std::move(*request)};
}

std::expected<std::string, std::string> generate_rsa_key_pem() {
    KeyPair key(new_rsa_key());
    if (key.native() == nullptr) return std::unexpected(openssl_error_text("RSA key generation failed"));
    return pkcs8_pem(key.native());
}

std::expected<std::string, core::WorkerError> build_csr(const KeyPair& key) {
    const auto digest = signing_digest(key.native());
    if (!digest) {
        return std::unexpected(core::WorkerError::certificate_generation(fmt::format("csr sign: {}", digest.error())));
    }
    X509ReqPtr request(X509_REQ_new());
    X509NamePtr subject(X509_NAME_new());
    // The chain stops at the first failure, so a null object is not passed on. Version 0 is how
    // PKCS#10 encodes version 1. The request copies the name, so subject still frees its own.
    const bool built =
        request && subject && X509_REQ_set_version(request.get(), 0) == 1 &&
        X509_NAME_add_entry_by_NID(subject.get(), NID_commonName, V_ASN1_UTF8STRING,
                                   reinterpret_cast<const unsigned char*>(kCsrCommonName.data()),
                                   static_cast<int>(kCsrCommonName.size()), -1, 0) == 1 &&
        X509_REQ_set_subject_name(request.get(), subject.get()) == 1 &&
        X509_REQ_set_pubkey(request.get(), key.native()) == 1;
    // Signing comes last because the signature covers the subject and public key set above.
    // X509_REQ_sign returns the signature's size, so failure is zero or less.
    if (!built || X509_REQ_sign(request.get(), key.native(), *digest) <= 0) {
        return std::unexpected(generation_error("csr sign", "signing the request failed"));
    }
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509_REQ(bio.get(), request.get()) != 1) {
        return std::unexpected(generation_error("csr sign", "cannot encode the request"));
    }
    return bio_text(bio.get());
}

std::expected<std::string, core::WorkerError> csr_for_key_pem(std::string_view private_key_pem) {
    BioPtr bio(BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())));
    char* label = nullptr;
    char* header = nullptr;
    unsigned char* content = nullptr;
    long length = 0;
    if (!bio || PEM_read_bio(bio.get(), &label, &header, &content, &length) != 1) {
        return std::unexpected(load_key_error("no PEM block"));
    }
    const unsigned char* cursor = content;
    Pkcs8Ptr pkcs8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, length));
    // The decoder moves cursor past what it read: a 100-byte structure in a 102-byte block stops
    // at content + 100 and is refused. The comparison uses content, so it must precede the frees.
    const bool whole = cursor == content + length;
    OPENSSL_free(label);
    OPENSSL_free(header);
    OPENSSL_free(content);
    if (!pkcs8 || !whole) {
        return std::unexpected(load_key_error("not a PKCS#8 private key"));
    }
    KeyPair key(EVP_PKCS82PKEY(pkcs8.get()));
    if (key.native() == nullptr) {
        return std::unexpected(load_key_error("the PKCS#8 key cannot be loaded"));
    }
    // build_csr makes the same check, but doing it here first reports an unsupported key as "load
    // key" and not as "csr sign".
    if (auto digest = signing_digest(key.native()); !digest) {
        return std::unexpected(load_key_error(digest.error()));
    }
    return build_csr(key);
}

}  // namespace tamber_worker::tls
