// Key pairs and signing requests, checked with the openssl command line.
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "support/test_pki.hpp"
#include "tls/pinned.hpp"
#include "tls/key_pair.hpp"

namespace tamber_worker {
namespace {

struct CommandResult {
    int status = -1;
    std::string output;
};

CommandResult run(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    while (const std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe)) {
        result.output.append(buffer, count);
    }
    result.status = ::pclose(pipe);
    return result;
}

std::string write(const testing::TempPkiDir& dir, const std::string& name, const std::string& text) {
    const auto path = dir / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
}

// The PEM form every writer here must produce: 64-character lines, "\n" only,
// a final line end, no headers.
void expect_plain_pem(const std::string& pem, const std::string& label) {
    EXPECT_TRUE(pem.starts_with("-----BEGIN " + label + "-----\n")) << pem;
    EXPECT_TRUE(pem.ends_with("-----END " + label + "-----\n")) << pem;
    EXPECT_EQ(pem.find('\r'), std::string::npos);
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < pem.size();) {
        const auto end = pem.find('\n', start);
        lines.push_back(pem.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_GE(lines.size(), 3u);
    for (std::size_t i = 1; i + 2 < lines.size(); ++i) {
        EXPECT_EQ(lines[i].size(), 64u) << "line " << i;
    }
    EXPECT_LE(lines[lines.size() - 2].size(), 64u);
    EXPECT_EQ(lines[1].find(':'), std::string::npos) << "no headers";
}

TEST(GenerateKeyPair, MakesAFreshRsaKeyAndAMinimalSignedRequest) {
    testing::TempPkiDir dir;
    const auto first = tls::generate_key_pair();
    const auto second = tls::generate_key_pair();
    ASSERT_TRUE(first.has_value()) << first.error().display();
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(first->private_key_pem, second->private_key_pem);
    expect_plain_pem(first->private_key_pem, "PRIVATE KEY");
    expect_plain_pem(first->csr_pem, "CERTIFICATE REQUEST");

    const auto key_path = write(dir, "key.pem", first->private_key_pem);
    const auto csr_path = write(dir, "req.pem", first->csr_pem);
    const auto key_text = run("openssl pkey -in " + key_path + " -noout -text");
    EXPECT_EQ(key_text.status, 0) << key_text.output;
    EXPECT_NE(key_text.output.find("Private-Key: (2048 bit"), std::string::npos) << key_text.output;
    EXPECT_NE(key_text.output.find("publicExponent: 65537"), std::string::npos);

    const auto verified = run("openssl req -in " + csr_path + " -verify -noout");
    EXPECT_EQ(verified.status, 0) << verified.output;

    const auto text = run("openssl req -in " + csr_path + " -noout -text -nameopt multiline,show_type");
    EXPECT_NE(text.output.find("Version: 1 (0x0)"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("commonName                = UTF8STRING:tamber worker identity"), std::string::npos)
        << text.output;
    EXPECT_NE(text.output.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
    EXPECT_NE(text.output.find("Attributes:\n            (none)"), std::string::npos) << text.output;

    // The subject holds exactly one attribute, and the attribute set is encoded
    // even though it is empty ([0] with length 0).
    const auto subject = run("openssl req -in " + csr_path + " -noout -subject -nameopt RFC2253");
    EXPECT_EQ(subject.output, "subject=CN=tamber worker identity\n");
    const auto structure = run("openssl asn1parse -in " + csr_path);
    EXPECT_NE(structure.output.find("l=   0 cons: cont [ 0 ]"), std::string::npos) << structure.output;

    // The request carries the key's own public key.
    const auto request_key = run("openssl req -in " + csr_path + " -noout -pubkey");
    const auto public_key = run("openssl pkey -in " + key_path + " -pubout");
    EXPECT_EQ(request_key.output, public_key.output);
}

TEST(CsrForKeyPem, SignsWithEachSupportedKeyType) {
    testing::TempPkiDir dir;
    struct Case {
        const char* generate;
        const char* algorithm;
    };
    const std::vector<Case> cases{
        {"-algorithm ED25519", "ED25519"},
        {"-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "ecdsa-with-SHA256"},
        {"-algorithm EC -pkeyopt ec_paramgen_curve:P-384", "ecdsa-with-SHA384"},
        {"-algorithm EC -pkeyopt ec_paramgen_curve:P-521", "ecdsa-with-SHA512"},
        {"-algorithm RSA -pkeyopt rsa_keygen_bits:2048", "sha256WithRSAEncryption"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algorithm);
        const auto key_path = (dir / "key.pem").string();
        ASSERT_EQ(run(std::string("openssl genpkey ") + c.generate + " -out " + key_path).status, 0);
        std::ifstream in(key_path);
        const std::string key_pem{std::istreambuf_iterator<char>(in), {}};

        const auto request = tls::csr_for_key_pem(key_pem);
        ASSERT_TRUE(request.has_value()) << request.error().display();
        expect_plain_pem(*request, "CERTIFICATE REQUEST");
        const auto csr_path = write(dir, "req.pem", *request);
        const auto verified = run("openssl req -in " + csr_path + " -verify -noout -text");
        EXPECT_EQ(verified.status, 0) << verified.output;
        EXPECT_NE(verified.output.find(std::string("Signature Algorithm: ") + c.algorithm), std::string::npos)
            << verified.output;
        EXPECT_EQ(run("openssl req -in " + csr_path + " -noout -pubkey").output,
                  run("openssl pkey -in " + key_path + " -pubout").output);
    }
}

TEST(CsrForKeyPem, AcceptsTheKeyEnrollmentWroteAndRefusesAnythingElse) {
    const auto generated = tls::generate_key_pair();
    ASSERT_TRUE(generated.has_value());
    EXPECT_TRUE(tls::csr_for_key_pem(generated->private_key_pem).has_value());
    // Any label will do for the first block, as long as the content is PKCS#8.
    std::string relabelled = generated->private_key_pem;
    for (std::size_t at; (at = relabelled.find("PRIVATE KEY")) != std::string::npos;) {
        relabelled.replace(at, 11, "WORKER KEY");
    }
    EXPECT_TRUE(tls::csr_for_key_pem(relabelled).has_value());

    const auto ca = testing::TestCa::create("ca");
    const std::vector<std::string> unusable{
        "",
        "no pem here",
        ca.cert_pem(),
        "-----BEGIN PRIVATE KEY-----\nQUJD\n-----END PRIVATE KEY-----\n",
        "-----BEGIN PRIVATE KEY-----\nQUJD\n-----END OTHER KEY-----\n",
    };
    for (const std::string& text : unusable) {
        const auto request = tls::csr_for_key_pem(text);
        ASSERT_FALSE(request.has_value()) << text;
        EXPECT_EQ(request.error().kind, core::WorkerError::Kind::CertificateGeneration);
        EXPECT_TRUE(request.error().display().starts_with("certificate/key generation: load key: "))
            << request.error().display();
    }
}

TEST(CsrForKeyPem, RequestIsSignableByTheController) {
    const auto ca = testing::TestCa::create("controller CA");
    const auto generated = tls::generate_key_pair();
    ASSERT_TRUE(generated.has_value());
    const auto certificate = ca.sign_csr(generated->csr_pem, {}, "worker-1");
    ASSERT_TRUE(certificate.has_value()) << certificate.error();
    EXPECT_TRUE(testing::certificate_matches_key(*certificate, generated->private_key_pem));
    // And the pair works as a client identity.
    auto key = tls::pem_private_key(generated->private_key_pem);
    ASSERT_TRUE(key.has_value());
    EXPECT_TRUE(tls::pinned_client_config(ca.spki_pin(), tls::ClientIdentity{tls::pem_certificates(*certificate), *key})
                    .has_value());
}

}  // namespace
}  // namespace tamber_worker
