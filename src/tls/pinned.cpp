/*
 * Builds TLS client contexts that judge a server by its pinned key, and reads the PEM material
 * they need. identity_client_config takes pin, chain and key out of stored PEM and passes them to
 * pinned_client_config, which installs verify_server_chain as the context's verification callback.
 * During a handshake that callback turns the presented certificates into DER and asks
 * PinVerifier::verify_chain for a verdict. A refusal's text is kept on the connection's SSL
 * object, where verification_failure finds it afterwards, so it must be read before that object is
 * freed.
 */
#include "tls/pinned.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "tls/openssl.hpp"
#include "util/hashing.hpp"

namespace tamber_worker::tls {

namespace {

// OpenSSL configures TLS 1.3 suites and older cipher suites through separate calls, hence two
// lists. Each list, like the groups below, is in order of preference.
constexpr std::string_view kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr std::string_view kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr std::string_view kGroups = "X25519:P-256:P-384";

// A 32-byte SHA-256 digest encodes to 44 characters with one "=" at the end; dropping it leaves
// the 43 characters of a pin.
std::string base64url_unpadded(std::span<const unsigned char> bytes) {
    std::string text = base64_encode(bytes.data(), bytes.size());
    while (text.ends_with('=')) {
        text.pop_back();
    }
    for (char& c : text) {
        if (c == '+') {
            c = '-';
        } else if (c == '/') {
            c = '_';
        }
    }
    return text;
}

// Only the public key structure is hashed, so a certificate reissued for the same key keeps its
// pin. The digest is taken before the buffer it views is freed.
std::optional<std::string> spki_pin_of(X509* certificate) {
    unsigned char* spki = nullptr;
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &spki);
    if (length <= 0) {
        ERR_clear_error();
        return std::nullopt;
    }
    const auto digest = util::sha256(std::string_view(reinterpret_cast<const char*>(spki), static_cast<std::size_t>(length)));
    OPENSSL_free(spki);
    return base64url_unpadded(digest);
}

// Length of a white-space character at the start of `text` (ASCII white space
// and the other Unicode White_Space code points in UTF-8), 0 when none.
std::size_t whitespace_length(std::string_view text) {
    // Reading past the end gives 0, so a sequence cut short matches nothing: a text that is just
    // the byte 0xC2 yields length 0.
    const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    switch (byte(0)) {
        case ' ':
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r': return 1;
        case 0xC2: return byte(1) == 0x85 || byte(1) == 0xA0 ? 2 : 0;
        case 0xE1: return byte(1) == 0x9A && byte(2) == 0x80 ? 3 : 0;
        case 0xE2:
            if (byte(1) == 0x80 && ((byte(2) >= 0x80 && byte(2) <= 0x8A) || byte(2) == 0xA8 || byte(2) == 0xA9 ||
                                    byte(2) == 0xAF)) {
                return 3;
            }
            return byte(1) == 0x81 && byte(2) == 0x9F ? 3 : 0;
        case 0xE3: return byte(1) == 0x80 && byte(2) == 0x80 ? 3 : 0;
        default: return 0;
    }
}

std::string without_whitespace(std::string_view text) {
    std::string compact;
    compact.reserve(text.size());
    while (!text.empty()) {
        if (const std::size_t skip = whitespace_length(text)) {
            text.remove_prefix(skip);
        } else {
            // Other bytes are kept one at a time, even those of a multi-byte character, so that
            // the Base64 decoder sees them and refuses the block.
            compact += text.front();
            text.remove_prefix(1);
        }
    }
    return compact;
}

// Ex-data slots: the verifier lives in its SSL_CTX (freed with it), the
// refusal text in the connection's SSL.
void free_verifier(void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<PinVerifier*>(pointer);
}
void free_text(void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(pointer); }

int verifier_slot() {
    // The static registers the index once per process. A new index on each call would make values
    // stored earlier impossible to find, and the same holds for failure_slot.
    static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_verifier);
    return slot;
}
int failure_slot() {
    static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_text);
    return slot;
}

void record_failure(SSL* ssl, std::string text) {
    if (ssl == nullptr) {
        return;
    }
    // Setting a slot does not free the pointer it held, so an earlier text is deleted first.
    delete static_cast<std::string*>(SSL_get_ex_data(ssl, failure_slot()));
    SSL_set_ex_data(ssl, failure_slot(), new std::string(std::move(text)));
}

// Replaces OpenSSL's own chain verification for the connections of a config.
int verify_server_chain(X509_STORE_CTX* store_context, void* argument) {
    // The argument is the pointer registered with the callback; the context owns it, so it
    // outlives the handshakes made over that context.
    const auto* verifier = static_cast<const PinVerifier*>(argument);
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_context, SSL_get_ex_data_X509_STORE_CTX_idx()));
    X509* leaf = X509_STORE_CTX_get0_cert(store_context);
    std::vector<Der> chain;
    // verify_chain expects the leaf at index 0. One that cannot be encoded still takes that place
    // as an empty entry, which will not parse.
    chain.push_back(certificate_der(leaf));
    if (STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(store_context)) {
        for (int i = 0; i < sk_X509_num(presented); ++i) {
            X509* certificate = sk_X509_value(presented, i);
            // The presented stack starts with the leaf itself.
            if (i == 0 && certificate == leaf) {
                continue;
            }
            chain.push_back(certificate_der(certificate));
        }
    }
    auto verdict = verifier->verify_chain(chain);
    if (verdict) {
        X509_STORE_CTX_set_error(store_context, X509_V_OK);
        return 1;
    }
    record_failure(ssl, std::move(verdict.error()));
    // Returning 0 refuses the server. The generic code set here cannot carry the verdict's text,
    // which is why it was recorded on the connection just before.
    X509_STORE_CTX_set_error(store_context, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

core::WorkerError tls_error(std::string_view what) { return core::WorkerError::tls(openssl_error_text(what)); }

}  // namespace

std::optional<std::string> certificate_spki_pin(std::span<const unsigned char> der) {
    X509Ptr certificate = parse_certificate(Der(der.begin(), der.end()));
    if (!certificate) {
        return std::nullopt;
    }
    return spki_pin_of(certificate.get());
}

std::optional<std::string> pem_first_certificate_pin(std::string_view pem) {
    const auto blocks = pem_blocks(pem, "CERTIFICATE");
    if (blocks.empty()) {
        return std::nullopt;
    }
    return certificate_spki_pin(blocks.front());
}

std::vector<Der> pem_blocks(std::string_view pem, std::string_view label) {
    const std::string begin = fmt::format("-----BEGIN {}-----", label);
    const std::string end = fmt::format("-----END {}-----", label);
    std::vector<Der> blocks;
    std::size_t position = 0;
    for (;;) {
        // The marker includes the dashes and the whole label, so a search for "PRIVATE KEY" does
        // not stop at "BEGIN RSA PRIVATE KEY".
        const auto begin_at = pem.find(begin, position);
        if (begin_at == std::string_view::npos) {
            break;
        }
        const auto content_at = begin_at + begin.size();
        const auto end_at = pem.find(end, content_at);
        if (end_at == std::string_view::npos) {
            break;
        }
        // PEM header lines contain characters such as ":" that are not Base64, so a block with
        // them fails to decode and is passed over. A block with nothing between its markers yields
        // an empty entry.
        if (auto der = base64_decode_canonical(without_whitespace(pem.substr(content_at, end_at - content_at)))) {
            blocks.push_back(std::move(*der));
        }
        position = end_at + end.size();
    }
    return blocks;
}

std::vector<Der> pem_certificates(std::string_view pem) { return pem_blocks(pem, "CERTIFICATE"); }

std::optional<Der> pem_private_key(std::string_view pem) {
    auto blocks = pem_blocks(pem, "PRIVATE KEY");
    if (blocks.empty()) {
        return std::nullopt;
    }
    return std::move(blocks.front());
}

std::expected<void, std::string> PinVerifier::verify_chain(std::span<const Der> chain) const {
    std::optional<std::size_t> anchor_index;
    X509Ptr anchor;
    // The first match in sending order becomes the anchor, and entries that do not parse are
    // passed over. An empty chain ends as kPinNotFound, so later code may use chain.front().
    for (std::size_t i = 0; i < chain.size() && !anchor_index; ++i) {
        X509Ptr candidate = parse_certificate(chain[i]);
        if (!candidate) {
            continue;
        }
        if (spki_pin_of(candidate.get()) == pin_) {
            anchor_index = i;
            anchor = std::move(candidate);
        }
    }
    if (!anchor_index) {
        return std::unexpected(std::string(kPinNotFound));
    }

    // The new store holds the pinned certificate and nothing else, so no system authority can
    // complete a chain. The store takes its own reference, and anchor keeps its own.
    X509StorePtr store(X509_STORE_new());
    if (!store || X509_STORE_add_cert(store.get(), anchor.get()) != 1) {
        return std::unexpected(fmt::format("invalid pinned CA: {}", openssl_error_text("cannot be a trust anchor")));
    }

    X509StackPtr intermediates(sk_X509_new_null());
    for (std::size_t i = 1; i < chain.size(); ++i) {
        // Compares bytes and not positions, so repeated copies of the anchor are left out too. The
        // remaining certificates only help to build a path and are not trusted by themselves.
        if (chain[i] == chain[*anchor_index]) {
            continue;
        }
        if (X509Ptr certificate = parse_certificate(chain[i])) {
            // The push returns the new count, or 0 on failure. Ownership moves to the stack only
            // on success; otherwise the smart pointer still frees the certificate.
            if (sk_X509_push(intermediates.get(), certificate.get()) > 0) {
                (void)certificate.release();
            }
        }
    }

    // With the anchor at index 2, the leaf is parsed again from index 0. It may be an entry the
    // search passed over as unreadable, so null is possible here.
    X509Ptr leaf = *anchor_index == 0 ? X509Ptr(X509_dup(anchor.get())) : parse_certificate(chain.front());
    if (!leaf) {
        return std::unexpected(std::string("server certificate does not parse"));
    }

    X509StoreCtxPtr context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), intermediates.get()) != 1) {
        return std::unexpected(openssl_error_text("cannot set up certificate verification"));
    }
    X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context.get());
    // Index 0 means the server's own certificate has the pin. Partial chains stay off in that
    // case, so a pinned leaf issued by another authority is refused.
    if (*anchor_index == 0) {
        // The leaf is its own anchor: it must sign itself.
        X509_VERIFY_PARAM_set_flags(parameters, X509_V_FLAG_CHECK_SS_SIGNATURE);
    } else {
        // The anchor need not be a self-signed root; the leaf must chain to it.
        X509_VERIFY_PARAM_set_flags(parameters, X509_V_FLAG_PARTIAL_CHAIN);
    }
    if (X509_verify_cert(context.get()) != 1) {
        // The verdict is read from the context, not from the error queue; the queue is emptied so
        // that its entries do not leak into a later message.
        const int error = X509_STORE_CTX_get_error(context.get());
        ERR_clear_error();
        return std::unexpected(std::string(X509_verify_cert_error_string(error)));
    }
    return {};
}

std::string PinVerifier::describe() const {
    return fmt::format("PinVerifier {{ pin: \"{}\", provider: \"{}\" }}", pin_, OpenSSL_version(OPENSSL_VERSION));
}

// Drops one reference only. The context and its verifier live on while a reference from
// acquire_native is held.
ClientConfig::~ClientConfig() { SSL_CTX_free(context_); }

SSL_CTX* ClientConfig::acquire_native() const {
    SSL_CTX_up_ref(context_);
    return context_;
}

std::expected<SharedClientConfig, core::WorkerError> pinned_client_config(std::string_view pin,
                                                                    std::optional<ClientIdentity> identity) {
    SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
    if (!context) {
        return std::unexpected(tls_error("cannot create a TLS context"));
    }
    // A string_view does not promise a terminating NUL, so each list is copied into a string that
    // lives until its call returns.
    if (SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_ciphersuites(context.get(), std::string(kTls13Suites).c_str()) != 1 ||
        SSL_CTX_set_cipher_list(context.get(), std::string(kTls12Suites).c_str()) != 1 ||
        SSL_CTX_set1_groups_list(context.get(), std::string(kGroups).c_str()) != 1) {
        return std::unexpected(tls_error("cannot configure TLS versions and suites"));
    }

    // Once the slot is set, the context owns the verifier and frees it on the early returns below.
    // Only when setting fails must it be deleted by hand.
    auto* verifier = new PinVerifier(std::string(pin));
    if (SSL_CTX_set_ex_data(context.get(), verifier_slot(), verifier) != 1) {
        delete verifier;
        return std::unexpected(tls_error("cannot install the pin verifier"));
    }
    // With SSL_VERIFY_PEER a refusal by the callback ends the handshake.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(context.get(), verify_server_chain, verifier);

    if (identity) {
        if (identity->chain.empty()) {
            return std::unexpected(core::WorkerError::tls("client certificate chain is empty"));
        }
        // The client's own certificate must go in first, because added chain certificates attach
        // to the current one. Both calls take their own reference, so the local pointer may free
        // its own.
        for (std::size_t i = 0; i < identity->chain.size(); ++i) {
            X509Ptr certificate = parse_certificate(identity->chain[i]);
            if (!certificate) {
                // parse_certificate has emptied the error queue, so this fallback is the text
                // reported; it counts from 1, so index 0 is "client certificate 1".
                return std::unexpected(tls_error(fmt::format("client certificate {} does not parse", i + 1)));
            }
            const bool installed = i == 0 ? SSL_CTX_use_certificate(context.get(), certificate.get()) == 1
                                          : SSL_CTX_add1_chain_cert(context.get(), certificate.get()) == 1;
            if (!installed) {
                return std::unexpected(tls_error("cannot install the client certificate"));
            }
        }
        const unsigned char* cursor = identity->private_key.data();
        Pkcs8Ptr pkcs8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(identity->private_key.size())));
        EvpPkeyPtr key(pkcs8 ? EVP_PKCS82PKEY(pkcs8.get()) : nullptr);
        if (!key) {
            return std::unexpected(tls_error("client private key is not a usable PKCS#8 key"));
        }
        // The key comes after the certificate so that the two can be compared.
        if (SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1 || SSL_CTX_check_private_key(context.get()) != 1) {
            return std::unexpected(tls_error("client private key does not match the certificate"));
        }
    }
    // The context leaves its smart pointer only here, after the last step that can fail. The
    // constructor is private, so make_shared could not call it.
    return SharedClientConfig(new ClientConfig(context.release(), verifier));
}

std::expected<SharedClientConfig, core::WorkerError> identity_client_config(const node::WorkerIdentity& identity) {
    const auto pin = pem_first_certificate_pin(identity.ca_pem);
    if (!pin) {
        return std::unexpected(core::WorkerError::identity_store("persisted CA has no SPKI"));
    }
    auto key = pem_private_key(identity.key_pem);
    if (!key) {
        return std::unexpected(core::WorkerError::identity_store("persisted key not PKCS#8"));
    }
    // If cert_pem has no decodable certificate, the chain is empty and pinned_client_config
    // refuses it.
    return pinned_client_config(*pin, ClientIdentity{pem_certificates(identity.cert_pem), std::move(*key)});
}

bool set_server_name(SSL* ssl, std::string_view host) {
    std::string name(host);
    in6_addr address{};
    // The buffer has room for either address family, and only the parse result matters. For an IP
    // literal, sending no name counts as success.
    if (::inet_pton(AF_INET, name.c_str(), &address) == 1 || ::inet_pton(AF_INET6, name.c_str(), &address) == 1) {
        return true;
    }
    // The server name extension carries a host name without the root's dot;
    // a server may refuse "controller.lan." where "controller.lan" is meant.
    if (name.ends_with('.')) {
        name.pop_back();
    }
    return SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
}

std::optional<std::string> verification_failure(const SSL* ssl) {
    const auto* text = static_cast<const std::string*>(SSL_get_ex_data(ssl, failure_slot()));
    if (text == nullptr) {
        return std::nullopt;
    }
    // Returns a copy, because the stored text is freed with the connection.
    return *text;
}

}  // namespace tamber_worker::tls
