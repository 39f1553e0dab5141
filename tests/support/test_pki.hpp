// A certificate authority made inside a test: roots, intermediates, server and
// client leaves, certificates signed from a CSR, all over OpenSSL 3.
//
// Everything is created in memory and handed out as PEM text; the helpers at the
// end write a set into a directory for code that reads files. Failures of OpenSSL
// while building test material throw std::runtime_error (a broken fixture should
// stop the test loudly); `sign_csr` instead returns an error, because it serves
// untrusted request bodies in the test controller.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamber_worker::testing {

enum class KeyType { rsa_2048, ec_p256 };

struct LeafOptions {
    std::vector<std::string> dns_names;
    std::vector<std::string> ip_addresses;
    // subjectAltName URIs, e.g. "tmbr://worker/node-a?org=1".
    std::vector<std::string> uris;
    // Validity relative to now; a negative not_after makes an expired certificate.
    std::chrono::seconds not_before{-std::chrono::hours(1)};
    std::chrono::seconds not_after{std::chrono::hours(24 * 30)};
    // Both false: no extendedKeyUsage extension at all (any purpose).
    bool server_auth = true;
    bool client_auth = true;
    KeyType key_type = KeyType::ec_p256;
};

// Options for the usual loopback server certificate: localhost, 127.0.0.1, ::1.
LeafOptions loopback_server_options();

struct CertFiles {
    std::filesystem::path cert;        // the certificate alone
    std::filesystem::path key;         // its private key (PKCS#8 "PRIVATE KEY")
    std::filesystem::path chain;       // certificate + issuing intermediates
    std::filesystem::path full_chain;  // certificate + intermediates + root
    std::filesystem::path ca;          // the root certificate
};

struct IssuedCert {
    std::string cert_pem;
    std::string key_pem;         // PKCS#8 "PRIVATE KEY"
    std::string chain_pem;       // cert + intermediates (no root)
    std::string full_chain_pem;  // cert + intermediates + root; what a pinned peer needs to see
    std::string ca_pem;          // root of the issuing hierarchy (the cert itself when self-signed)

    // Writes "<stem>.crt", "<stem>.key", "<stem>-chain.pem", "<stem>-fullchain.pem", "<stem>-ca.pem".
    CertFiles write_to(const std::filesystem::path& dir, std::string_view stem) const;
};

struct KeyAndCsr {
    std::string key_pem;  // PKCS#8 "PRIVATE KEY"
    std::string csr_pem;  // "CERTIFICATE REQUEST"
};

class TestCa {
public:
    // A self-signed root CA.
    static TestCa create(std::string_view common_name, KeyType key_type = KeyType::ec_p256);

    // A CA signed by this one.
    TestCa intermediate(std::string_view common_name, KeyType key_type = KeyType::ec_p256) const;

    // A new key and a certificate for it signed by this CA.
    IssuedCert issue(std::string_view common_name, const LeafOptions& options = {}) const;
    IssuedCert issue_server(std::string_view common_name = "localhost") const {
        return issue(common_name, loopback_server_options());
    }

    // Signs the public key of a PEM CSR. The subject is the CSR's unless a common
    // name is given. The CSR's signature is checked first; the key type in the
    // options is ignored (the key is the requester's).
    [[nodiscard]] std::expected<std::string, std::string> sign_csr(
        std::string_view csr_pem, const LeafOptions& options = {},
        std::string_view common_name = {}) const;

    const std::string& cert_pem() const { return cert_pem_; }
    const std::string& key_pem() const { return key_pem_; }
    // This CA followed by its issuers, root excluded (for a root: the root alone).
    std::string chain_pem() const;
    // The root of this hierarchy.
    const std::string& root_pem() const { return root_pem_; }
    // SPKI pin of this CA: base64url (no padding) of SHA-256 over the SubjectPublicKeyInfo DER.
    std::string spki_pin() const;

    std::filesystem::path write_cert(const std::filesystem::path& dir, std::string_view file_name) const;

private:
    TestCa() = default;

    std::string cert_pem_;
    std::string key_pem_;
    std::vector<std::string> issuers_pem_;  // intermediates above this one, nearest first, root excluded
    std::string root_pem_;
};

// A certificate that signs itself (not a CA), e.g. a leaf that carries its own pin.
IssuedCert self_signed_leaf(std::string_view common_name, const LeafOptions& options = {});

KeyAndCsr make_key_and_csr(std::string_view common_name, KeyType key_type = KeyType::rsa_2048);
// A CSR for an existing private key (any PEM form OpenSSL reads).
std::string make_csr(std::string_view key_pem, std::string_view common_name);

// Inspection helpers for assertions. They throw std::runtime_error on unreadable input.
std::string certificate_spki_pin(std::string_view cert_pem);
std::string certificate_common_name(std::string_view cert_pem);
std::chrono::system_clock::time_point certificate_not_after(std::string_view cert_pem);
// "YYYY-MM-DDTHH:MM:SSZ" (UTC) of the certificate's notAfter, the form the
// enrollment replies carry.
std::string certificate_not_after_text(std::string_view cert_pem);
bool certificate_matches_key(std::string_view cert_pem, std::string_view key_pem);
// Every certificate of a PEM text, in order, each as its own PEM block.
std::vector<std::string> split_pem_certificates(std::string_view pem);

// A fresh directory under the system temporary directory, removed with its
// contents on destruction.
class TempPkiDir {
public:
    TempPkiDir();
    ~TempPkiDir();
    TempPkiDir(const TempPkiDir&) = delete;
    TempPkiDir& operator=(const TempPkiDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace tamber_worker::testing
