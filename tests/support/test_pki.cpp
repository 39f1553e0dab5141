/*
 * Builds X.509 test material with OpenSSL and passes it around as PEM text. Roots, intermediates,
 * issued leaves, self-signed leaves and signed CSRs all go through build_certificate, which takes
 * a CertTemplate of borrowed pointers and returns a signed certificate. A TestCa holds only PEM
 * strings, so each signing call parses its certificate and key again, and the OpenSSL objects live
 * no longer than that call. A CA whose certificate text equals its root text is treated as the
 * root, and this comparison decides what goes into the chains. OpenSSL failures end in fail(),
 * which empties the thread's error queue into the exception text, so paths that tolerate an error
 * clear the queue themselves.
 */
#include "support/test_pki.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

namespace tamber_worker::testing {
namespace {

// Each deleter pairs one OpenSSL type with its own free function, so the smart pointers below
// release objects on early throws as well as on normal return.
struct BioFree { void operator()(BIO* p) const { BIO_free(p); } };
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct ReqFree { void operator()(X509_REQ* p) const { X509_REQ_free(p); } };
struct NameFree { void operator()(X509_NAME* p) const { X509_NAME_free(p); } };
struct BnFree { void operator()(BIGNUM* p) const { BN_free(p); } };
struct ExtFree { void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); } };

using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using ReqPtr = std::unique_ptr<X509_REQ, ReqFree>;
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, ExtFree>;

// Both offsets are in seconds from the moment of building. Starting an hour in the past keeps a
// new CA valid for a peer whose clock runs slightly behind.
constexpr std::chrono::seconds kCaNotBefore = -std::chrono::hours(1);
constexpr std::chrono::seconds kCaNotAfter = std::chrono::hours(24 * 365 * 10);

// ERR_get_error removes the oldest entry from the calling thread's queue, so the loop both
// collects the errors and leaves the queue empty for the next failure.
std::string openssl_errors() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) {
            text += "; ";
        }
        text += buffer;
    }
    return text.empty() ? "unknown OpenSSL error" : text;
}

// Never returns, so callers can use a pointer right after their failed check without an else
// branch.
[[noreturn]] void fail(std::string_view what) {
    throw std::runtime_error(fmt::format("test PKI: {}: {}", what, openssl_errors()));
}

// The BIO reads the caller's bytes in place without copying them, so the text must outlive the
// BIO. The length is passed explicitly, so the view needs no terminating NUL.
BioPtr memory_bio(std::string_view text) {
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) {
        fail("BIO_new_mem_buf");
    }
    return bio;
}

// The data pointer refers to the BIO's own buffer, which is not NUL-terminated. Copying by length
// gives a string that remains valid after the BIO is freed.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(size));
}

PkeyPtr generate_key(KeyType type) {
    PkeyPtr key(type == KeyType::rsa_2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
    if (!key) {
        fail("key generation");
    }
    return key;
}

// No cipher or passphrase is given, so the key is written unencrypted and key_from_pem can read it
// back without one.
std::string key_to_pem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // PEM_write_bio_PrivateKey writes PKCS#8 ("PRIVATE KEY"), the form the worker reads.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        fail("writing private key");
    }
    return bio_text(bio.get());
}

std::string cert_to_pem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
        fail("writing certificate");
    }
    return bio_text(bio.get());
}

PkeyPtr key_from_pem(std::string_view pem) {
    auto bio = memory_bio(pem);
    PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        fail("reading private key");
    }
    return key;
}

// Reads only the first certificate in the text. Given a chain with the leaf first, the inspection
// helpers therefore report on the leaf.
X509Ptr cert_from_pem(std::string_view pem) {
    auto bio = memory_bio(pem);
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        fail("reading certificate");
    }
    return cert;
}

// OpenSSL limits a common name to between 1 and 64 characters, so an empty or longer one throws
// here.
NamePtr name_with_cn(std::string_view common_name) {
    NamePtr name(X509_NAME_new());
    if (!name || X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                            reinterpret_cast<const unsigned char*>(common_name.data()),
                                            static_cast<int>(common_name.size()), -1, 0) != 1) {
        fail("building subject name");
    }
    return name;
}

// The value uses OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. X509_add_ext stores a copy, so the local extension is still freed here.
void add_extension(X509* cert, X509V3_CTX* context, int nid, const std::string& value) {
    ExtPtr extension(X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str()));
    if (!extension || X509_add_ext(cert, extension.get(), -1) != 1) {
        fail(fmt::format("extension {}={}", OBJ_nid2sn(nid), value));
    }
}

// Owns nothing: whatever it points to must stay alive until build_certificate returns. The leaf
// pointer must be set whenever is_ca is false, because it is then dereferenced without a check.
// For a self-signed certificate, issuer_key is the private half of public_key.
struct CertTemplate {
    const X509_NAME* subject = nullptr;
    EVP_PKEY* public_key = nullptr;
    X509* issuer = nullptr;  // nullptr: self-signed
    EVP_PKEY* issuer_key = nullptr;
    bool is_ca = false;
    const LeafOptions* leaf = nullptr;  // SANs, validity and EKU of a leaf
};

X509Ptr build_certificate(const CertTemplate& shape) {
    X509Ptr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
        fail("X509_new");
    }

    // A random serial keeps certificates distinct without a shared counter. With at most 127 bits
    // the number is positive and fits in 16 bytes, within the 20 that X.509 allows.
    BnPtr serial(BN_new());
    if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
        fail("serial number");
    }

    auto not_before = shape.is_ca ? kCaNotBefore : shape.leaf->not_before;
    auto not_after = shape.is_ca ? kCaNotAfter : shape.leaf->not_after;
    // X509_gmtime_adj adds the offset to the current time. The leaf defaults of -3600 and 2592000
    // seconds give a window from one hour ago to 30 days ahead.
    if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(not_before.count())) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(not_after.count())) == nullptr) {
        fail("validity");
    }

    // The issuer field must equal the signer's subject, or verifiers cannot link the chain.
    // Without an issuer, the certificate's own subject fills both fields.
    if (X509_set_subject_name(cert.get(), shape.subject) != 1 ||
        X509_set_issuer_name(cert.get(),
                             shape.issuer ? X509_get_subject_name(shape.issuer) : shape.subject) != 1 ||
        X509_set_pubkey(cert.get(), shape.public_key) != 1) {
        fail("subject, issuer or key");
    }

    // The context tells the extension builders which certificates to take key identifiers from. A
    // self-signed certificate acts as its own issuer.
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, shape.issuer ? shape.issuer : cert.get(), cert.get(), nullptr, nullptr, 0);

    // "hash" is computed from the certificate's public key, so the key must already be set.
    add_extension(cert.get(), &context, NID_subject_key_identifier, "hash");
    // Copies the issuer's subject key identifier, and "always" makes a missing one an error. CAs
    // built here have that identifier, because it is added above for every certificate.
    if (shape.issuer) {
        add_extension(cert.get(), &context, NID_authority_key_identifier, "keyid:always");
    }
    if (shape.is_ca) {
        // No path length is given, so intermediates can be nested to any depth.
        add_extension(cert.get(), &context, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), &context, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    } else {
        const LeafOptions& leaf = *shape.leaf;
        add_extension(cert.get(), &context, NID_basic_constraints, "critical,CA:FALSE");
        // Only RSA keys can encrypt a session key for the peer, so keyEncipherment is added for
        // them alone. An EC key gets just the signing usage.
        bool is_rsa = EVP_PKEY_get_base_id(shape.public_key) == EVP_PKEY_RSA;
        add_extension(cert.get(), &context, NID_key_usage,
                      is_rsa ? "critical,digitalSignature,keyEncipherment" : "critical,digitalSignature");
        std::vector<std::string> purposes;
        if (leaf.server_auth) {
            purposes.emplace_back("serverAuth");
        }
        if (leaf.client_auth) {
            purposes.emplace_back("clientAuth");
        }
        if (!purposes.empty()) {
            add_extension(cert.get(), &context, NID_ext_key_usage, fmt::format("{}", fmt::join(purposes, ",")));
        }
        std::vector<std::string> names;
        for (const auto& dns : leaf.dns_names) {
            names.push_back("DNS:" + dns);
        }
        for (const auto& ip : leaf.ip_addresses) {
            names.push_back("IP:" + ip);
        }
        for (const auto& uri : leaf.uris) {
            names.push_back("URI:" + uri);
        }
        if (!names.empty()) {
            add_extension(cert.get(), &context, NID_subject_alt_name, fmt::format("{}", fmt::join(names, ",")));
        }
    }

    // Signing comes last because the signature covers every field and extension set above; a later
    // change would invalidate it. The call returns the signature's size, so 0 means failure.
    if (X509_sign(cert.get(), shape.issuer_key, EVP_sha256()) == 0) {
        fail("signing certificate");
    }
    return cert;
}

// PEM blocks written by OpenSSL end with a newline, so they can be joined without a separator.
std::string join_pem(const std::string& first, const std::vector<std::string>& rest) {
    std::string text = first;
    for (const auto& pem : rest) {
        text += pem;
    }
    return text;
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing before the check flushes buffered data, so a write that fails only at that point,
    // such as on a full disk, is still reported.
    out.close();
    if (!out) {
        throw std::runtime_error(fmt::format("test PKI: cannot write {}", path.string()));
    }
}

std::string base64url_unpadded(const unsigned char* data, size_t size) {
    // Base64 turns every started group of 3 bytes into 4 characters, and EVP_EncodeBlock also
    // writes a NUL. A 32-byte digest needs 4 * 11 + 1 = 45 bytes, encodes to 44 characters, and is
    // 43 long once its single "=" is removed.
    std::string encoded(4 * ((size + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), data, static_cast<int>(size));
    encoded.resize(static_cast<size_t>(length));
    while (!encoded.empty() && encoded.back() == '=') {
        encoded.pop_back();
    }
    for (char& c : encoded) {
        if (c == '+') {
            c = '-';
        } else if (c == '/') {
            c = '_';
        }
    }
    return encoded;
}

std::string spki_pin_of(X509* cert) {
    unsigned char* der = nullptr;
    // With a null output pointer, OpenSSL allocates the DER buffer itself, and the caller must
    // release it with OPENSSL_free.
    int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    if (length <= 0) {
        fail("encoding SubjectPublicKeyInfo");
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    int ok = EVP_Digest(der, static_cast<size_t>(length), digest, &digest_length, EVP_sha256(), nullptr);
    // Freed before the result is checked, because fail() throws and the raw pointer has no owner.
    OPENSSL_free(der);
    if (ok != 1) {
        fail("SHA-256");
    }
    return base64url_unpadded(digest, digest_length);
}

}  // namespace

LeafOptions loopback_server_options() {
    LeafOptions options;
    options.dns_names = {"localhost"};
    options.ip_addresses = {"127.0.0.1", "::1"};
    options.client_auth = false;
    return options;
}

// The directory must already exist, since nothing here creates it. Existing files of the same
// names are overwritten.
CertFiles IssuedCert::write_to(const std::filesystem::path& dir, std::string_view stem) const {
    CertFiles files{
        .cert = dir / fmt::format("{}.crt", stem),
        .key = dir / fmt::format("{}.key", stem),
        .chain = dir / fmt::format("{}-chain.pem", stem),
        .full_chain = dir / fmt::format("{}-fullchain.pem", stem),
        .ca = dir / fmt::format("{}-ca.pem", stem),
    };
    write_file(files.cert, cert_pem);
    write_file(files.key, key_pem);
    // Replaces the mode outright, so the key ends up readable and writable by its owner only,
    // whatever the umask.
    std::filesystem::permissions(files.key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    write_file(files.chain, chain_pem);
    write_file(files.full_chain, full_chain_pem);
    write_file(files.ca, ca_pem);
    return files;
}

TestCa TestCa::create(std::string_view common_name, KeyType key_type) {
    auto key = generate_key(key_type);
    auto subject = name_with_cn(common_name);
    auto cert = build_certificate({.subject = subject.get(), .public_key = key.get(), .issuer = nullptr,
                                   .issuer_key = key.get(), .is_ca = true});
    TestCa ca;
    ca.cert_pem_ = cert_to_pem(cert.get());
    ca.key_pem_ = key_to_pem(key.get());
    // Equal certificate and root texts mark this CA as a root for the chain logic in the other
    // methods.
    ca.root_pem_ = ca.cert_pem_;
    return ca;
}

TestCa TestCa::intermediate(std::string_view common_name, KeyType key_type) const {
    auto key = generate_key(key_type);
    auto subject = name_with_cn(common_name);
    auto issuer = cert_from_pem(cert_pem_);
    auto issuer_key = key_from_pem(key_pem_);
    auto cert = build_certificate({.subject = subject.get(), .public_key = key.get(), .issuer = issuer.get(),
                                   .issuer_key = issuer_key.get(), .is_ca = true});
    TestCa ca;
    ca.cert_pem_ = cert_to_pem(cert.get());
    ca.key_pem_ = key_to_pem(key.get());
    ca.root_pem_ = root_pem_;
    // Keeps the issuer list nearest first and without the root. For root R, then A, B and C, the
    // list is empty for A, holds B's issuer A for B, and is B, A for C.
    if (cert_pem_ != root_pem_) {
        ca.issuers_pem_.push_back(cert_pem_);
        ca.issuers_pem_.insert(ca.issuers_pem_.end(), issuers_pem_.begin(), issuers_pem_.end());
    }
    return ca;
}

IssuedCert TestCa::issue(std::string_view common_name, const LeafOptions& options) const {
    auto key = generate_key(options.key_type);
    auto subject = name_with_cn(common_name);
    auto issuer = cert_from_pem(cert_pem_);
    auto issuer_key = key_from_pem(key_pem_);
    auto cert = build_certificate({.subject = subject.get(), .public_key = key.get(), .issuer = issuer.get(),
                                   .issuer_key = issuer_key.get(), .is_ca = false, .leaf = &options});
    IssuedCert issued;
    issued.cert_pem = cert_to_pem(cert.get());
    issued.key_pem = key_to_pem(key.get());
    // Intermediates travel with the leaf; a root never needs to, except for pinned peers.
    issued.chain_pem = issued.cert_pem + (cert_pem_ == root_pem_ ? std::string() : chain_pem());
    // chain_pem() already returns the root when this CA is one, so the root is appended only for
    // intermediates. A leaf from A under R gets leaf, A, R; a leaf issued directly by R gets leaf,
    // R.
    issued.full_chain_pem = issued.cert_pem + chain_pem() + (cert_pem_ == root_pem_ ? std::string() : root_pem_);
    issued.ca_pem = root_pem_;
    return issued;
}

// A malformed or badly signed CSR comes back as an error value, while trouble with this CA's own
// material or with building the certificate throws. Extensions requested inside the CSR are not
// read: names, validity and purposes come from the options.
std::expected<std::string, std::string> TestCa::sign_csr(std::string_view csr_pem, const LeafOptions& options,
                                                         std::string_view common_name) const {
    ERR_clear_error();
    auto bio = memory_bio(csr_pem);
    ReqPtr request(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
    if (!request) {
        ERR_clear_error();
        return std::unexpected("no certificate signing request in the body");
    }
    // This pointer belongs to the request, which must stay alive until the certificate is built.
    EVP_PKEY* public_key = X509_REQ_get0_pubkey(request.get());
    // The CSR is signed with the key it carries, so a valid signature shows that the requester
    // holds the private half.
    if (public_key == nullptr || X509_REQ_verify(request.get(), public_key) != 1) {
        ERR_clear_error();
        return std::unexpected("certificate signing request signature does not verify");
    }
    // The request owns its subject name, so it is duplicated to give the smart pointer something
    // of its own to free.
    NamePtr subject = common_name.empty() ? NamePtr(X509_NAME_dup(X509_REQ_get_subject_name(request.get())))
                                          : name_with_cn(common_name);
    if (!subject) {
        fail("copying subject");
    }
    auto issuer = cert_from_pem(cert_pem_);
    auto issuer_key = key_from_pem(key_pem_);
    auto cert = build_certificate({.subject = subject.get(), .public_key = public_key, .issuer = issuer.get(),
                                   .issuer_key = issuer_key.get(), .is_ca = false, .leaf = &options});
    return cert_to_pem(cert.get());
}

std::string TestCa::chain_pem() const {
    if (cert_pem_ == root_pem_) {
        return cert_pem_;
    }
    return join_pem(cert_pem_, issuers_pem_);
}

std::string TestCa::spki_pin() const {
    return certificate_spki_pin(cert_pem_);
}

std::filesystem::path TestCa::write_cert(const std::filesystem::path& dir, std::string_view file_name) const {
    auto path = dir / file_name;
    write_file(path, cert_pem_);
    return path;
}

// Having no issuer makes the leaf its own trust anchor, so the chain, full chain and CA fields all
// hold the same certificate, and callers can use the result like an issued one.
IssuedCert self_signed_leaf(std::string_view common_name, const LeafOptions& options) {
    auto key = generate_key(options.key_type);
    auto subject = name_with_cn(common_name);
    auto cert = build_certificate({.subject = subject.get(), .public_key = key.get(), .issuer = nullptr,
                                   .issuer_key = key.get(), .is_ca = false, .leaf = &options});
    IssuedCert issued;
    issued.cert_pem = cert_to_pem(cert.get());
    issued.key_pem = key_to_pem(key.get());
    issued.chain_pem = issued.cert_pem;
    issued.full_chain_pem = issued.cert_pem;
    issued.ca_pem = issued.cert_pem;
    return issued;
}

std::string make_csr(std::string_view key_pem, std::string_view common_name) {
    auto key = key_from_pem(key_pem);
    ReqPtr request(X509_REQ_new());
    auto subject = name_with_cn(common_name);
    // Version 0 encodes v1, the version PKCS#10 defines. Signing with the request's own key is
    // what lets sign_csr verify it.
    if (!request || X509_REQ_set_version(request.get(), 0) != 1 ||
        X509_REQ_set_subject_name(request.get(), subject.get()) != 1 ||
        X509_REQ_set_pubkey(request.get(), key.get()) != 1 ||
        X509_REQ_sign(request.get(), key.get(), EVP_sha256()) == 0) {
        fail("building CSR");
    }
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509_REQ(bio.get(), request.get()) != 1) {
        fail("writing CSR");
    }
    return bio_text(bio.get());
}

KeyAndCsr make_key_and_csr(std::string_view common_name, KeyType key_type) {
    auto key = generate_key(key_type);
    std::string key_pem = key_to_pem(key.get());
    // The CSR must be made before the key text is moved into the result below.
    std::string csr_pem = make_csr(key_pem, common_name);
    return {std::move(key_pem), std::move(csr_pem)};
}

std::string certificate_spki_pin(std::string_view cert_pem) {
    auto cert = cert_from_pem(cert_pem);
    return spki_pin_of(cert.get());
}

std::string certificate_common_name(std::string_view cert_pem) {
    auto cert = cert_from_pem(cert_pem);
    char buffer[256] = {};
    int length = X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, buffer, sizeof buffer);
    // A subject without a common name yields -1, which becomes an empty string instead of an
    // exception.
    return length < 0 ? std::string() : std::string(buffer, static_cast<size_t>(length));
}

std::chrono::system_clock::time_point certificate_not_after(std::string_view cert_pem) {
    auto cert = cert_from_pem(cert_pem);
    std::tm parts{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &parts) != 1) {
        fail("reading notAfter");
    }
    // The certificate's time is in UTC, so timegm is used; mktime would shift it by the local time
    // zone.
    return std::chrono::system_clock::from_time_t(timegm(&parts));
}

std::string certificate_not_after_text(std::string_view cert_pem) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(certificate_not_after(cert_pem));
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return buffer;
}

// A mismatched pair returns false, while unreadable input throws. The mismatch leaves an error in
// OpenSSL's queue, which is cleared so that a later failure does not report it.
bool certificate_matches_key(std::string_view cert_pem, std::string_view key_pem) {
    auto cert = cert_from_pem(cert_pem);
    auto key = key_from_pem(key_pem);
    bool matches = X509_check_private_key(cert.get(), key.get()) == 1;
    ERR_clear_error();
    return matches;
}

std::vector<std::string> split_pem_certificates(std::string_view pem) {
    std::vector<std::string> certificates;
    auto bio = memory_bio(pem);
    // Each read continues where the last one stopped, and the first that yields no certificate
    // ends the loop. Encoding each certificate again drops any text around the blocks.
    while (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
        certificates.push_back(cert_to_pem(cert.get()));
    }
    ERR_clear_error();  // the read past the last block leaves a "no start line" error
    return certificates;
}

TempPkiDir::TempPkiDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tamber-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place with a unique suffix, so it needs a writable
    // buffer, and the final name is read back from it.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = pattern;
}

TempPkiDir::~TempPkiDir() {
    // The error_code overload keeps a failed removal from throwing, which in a destructor would
    // terminate the test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace tamber_worker::testing
