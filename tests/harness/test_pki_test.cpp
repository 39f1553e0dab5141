// The test PKI checked by an independent verifier: the `openssl` command line.
#include "support/test_pki.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace tamber_worker::testing {
namespace {

struct CommandResult {
    int status = -1;
    std::string output;  // stdout and stderr together
};

// Runs a shell command line built only from paths this test created.
CommandResult run_command(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    std::array<char, 4096> buffer{};
    while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) {
        result.output.append(buffer.data(), n);
    }
    int raw = pclose(pipe);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

std::string quoted(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

CommandResult openssl_verify(const CertFiles& files, const std::string& extra = {}) {
    return run_command("openssl verify " + extra + " -CAfile " + quoted(files.ca) + " -untrusted " +
                       quoted(files.chain) + " " + quoted(files.cert));
}

struct ChainCase {
    const char* name;
    int intermediates;
    KeyType ca_key;
    KeyType leaf_key;
};

class ChainVerifies : public ::testing::TestWithParam<ChainCase> {};

TEST_P(ChainVerifies, WithOpensslVerifyIncludingNamesAndPurpose) {
    const auto& param = GetParam();
    TempPkiDir dir;
    TestCa ca = TestCa::create("Test Root", param.ca_key);
    for (int i = 0; i < param.intermediates; ++i) {
        ca = ca.intermediate("Test Intermediate " + std::to_string(i), param.ca_key);
    }
    LeafOptions options = loopback_server_options();
    options.key_type = param.leaf_key;
    IssuedCert leaf = ca.issue("localhost", options);
    CertFiles files = leaf.write_to(dir.path(), "server");

    auto result = openssl_verify(files, "-purpose sslserver -verify_hostname localhost -verify_ip 127.0.0.1");
    EXPECT_EQ(result.status, 0) << result.output;

    EXPECT_EQ(split_pem_certificates(leaf.chain_pem).size(), static_cast<size_t>(1 + param.intermediates));
    auto full = split_pem_certificates(leaf.full_chain_pem);
    ASSERT_EQ(full.size(), static_cast<size_t>(2 + param.intermediates));
    EXPECT_EQ(full.front(), leaf.cert_pem);
    EXPECT_EQ(full.back(), ca.root_pem());
    EXPECT_TRUE(certificate_matches_key(leaf.cert_pem, leaf.key_pem));
    EXPECT_NE(leaf.key_pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

    auto wrong_host = openssl_verify(files, "-verify_hostname example.org");
    EXPECT_NE(wrong_host.status, 0) << wrong_host.output;
}

INSTANTIATE_TEST_SUITE_P(
    Hierarchies, ChainVerifies,
    ::testing::Values(ChainCase{"RootEcLeafEc", 0, KeyType::ec_p256, KeyType::ec_p256},
                      ChainCase{"RootEcLeafRsa", 0, KeyType::ec_p256, KeyType::rsa_2048},
                      ChainCase{"OneIntermediateRsa", 1, KeyType::rsa_2048, KeyType::rsa_2048},
                      ChainCase{"TwoIntermediatesEc", 2, KeyType::ec_p256, KeyType::ec_p256}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TestPki, LeafOfAnotherCaDoesNotVerify) {
    TempPkiDir dir;
    TestCa ca = TestCa::create("Root A");
    TestCa other = TestCa::create("Root B");
    CertFiles files = other.issue_server().write_to(dir.path(), "server");
    ca.write_cert(dir.path(), "server-ca.pem");  // replace the trusted root with the wrong one
    auto result = openssl_verify(files);
    EXPECT_NE(result.status, 0) << result.output;
}

TEST(TestPki, ValidityOffsetsMakeExpiredAndNotYetValidCertificates) {
    TempPkiDir dir;
    TestCa ca = TestCa::create("Root");
    struct Case {
        const char* stem;
        std::chrono::seconds not_before;
        std::chrono::seconds not_after;
        const char* error;
    };
    const Case cases[] = {
        {"expired", -std::chrono::hours(48), -std::chrono::hours(24), "certificate has expired"},
        {"future", std::chrono::hours(24), std::chrono::hours(48), "certificate is not yet valid"},
    };
    for (const auto& c : cases) {
        LeafOptions options = loopback_server_options();
        options.not_before = c.not_before;
        options.not_after = c.not_after;
        IssuedCert leaf = ca.issue("localhost", options);
        auto result = openssl_verify(leaf.write_to(dir.path(), c.stem));
        EXPECT_NE(result.status, 0) << c.stem;
        EXPECT_NE(result.output.find(c.error), std::string::npos) << result.output;
        auto expected = std::chrono::system_clock::now() + c.not_after;
        EXPECT_LT(std::chrono::abs(certificate_not_after(leaf.cert_pem) - expected), std::chrono::minutes(1));
    }
}

TEST(TestPki, ExtendedKeyUsageLimitsThePurpose) {
    TempPkiDir dir;
    TestCa ca = TestCa::create("Root");
    struct Case {
        const char* stem;
        bool server_auth;
        bool client_auth;
        bool server_ok;
        bool client_ok;
    };
    const Case cases[] = {
        {"server", true, false, true, false},
        {"client", false, true, false, true},
        {"both", true, true, true, true},
        {"unrestricted", false, false, true, true},
    };
    for (const auto& c : cases) {
        LeafOptions options;
        options.server_auth = c.server_auth;
        options.client_auth = c.client_auth;
        CertFiles files = ca.issue(c.stem, options).write_to(dir.path(), c.stem);
        EXPECT_EQ(openssl_verify(files, "-purpose sslserver").status == 0, c.server_ok) << c.stem;
        EXPECT_EQ(openssl_verify(files, "-purpose sslclient").status == 0, c.client_ok) << c.stem;
    }
}

TEST(TestPki, SignCsrIssuesForTheRequestersKey) {
    TempPkiDir dir;
    TestCa ca = TestCa::create("Root").intermediate("Issuing CA");
    KeyAndCsr request = make_key_and_csr("worker-placeholder-name");

    auto signed_pem = ca.sign_csr(request.csr_pem);
    ASSERT_TRUE(signed_pem.has_value()) << signed_pem.error();
    EXPECT_TRUE(certificate_matches_key(*signed_pem, request.key_pem));
    EXPECT_EQ(certificate_common_name(*signed_pem), "worker-placeholder-name");

    IssuedCert as_issued{.cert_pem = *signed_pem, .key_pem = request.key_pem,
                         .chain_pem = *signed_pem + ca.chain_pem(), .full_chain_pem = {}, .ca_pem = ca.root_pem()};
    auto result = openssl_verify(as_issued.write_to(dir.path(), "worker"), "-purpose sslclient");
    EXPECT_EQ(result.status, 0) << result.output;

    auto renamed = ca.sign_csr(request.csr_pem, {}, "wk-123");
    ASSERT_TRUE(renamed.has_value());
    EXPECT_EQ(certificate_common_name(*renamed), "wk-123");

    // A renewal CSR made again for the same key certifies that same key.
    auto renewed = ca.sign_csr(make_csr(request.key_pem, "again"));
    ASSERT_TRUE(renewed.has_value());
    EXPECT_TRUE(certificate_matches_key(*renewed, request.key_pem));
}

TEST(TestPki, SignCsrRefusesGarbageAndForgedRequests) {
    TestCa ca = TestCa::create("Root");
    EXPECT_FALSE(ca.sign_csr("").has_value());
    EXPECT_FALSE(ca.sign_csr("not a pem").has_value());
    EXPECT_FALSE(ca.sign_csr(ca.cert_pem()).has_value());

    // Flip one character inside the base64 body: the parse or the signature must fail.
    std::string forged = make_key_and_csr("x", KeyType::ec_p256).csr_pem;
    size_t pos = forged.size() - 60;
    forged[pos] = forged[pos] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(ca.sign_csr(forged).has_value());
}

TEST(TestPki, SpkiPinMatchesOpensslPipeline) {
    TempPkiDir dir;
    for (KeyType key_type : {KeyType::ec_p256, KeyType::rsa_2048}) {
        TestCa ca = TestCa::create("Pinned Root", key_type);
        auto path = ca.write_cert(dir.path(), "ca.pem");
        auto result = run_command("openssl x509 -in " + quoted(path) +
                                  " -pubkey -noout | openssl pkey -pubin -outform DER"
                                  " | openssl dgst -sha256 -binary | openssl base64 -A"
                                  " | tr '+/' '-_' | tr -d '='");
        ASSERT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(ca.spki_pin(), result.output);
        EXPECT_EQ(ca.spki_pin().size(), 43u);
    }
}

TEST(TestPki, SelfSignedLeafIsItsOwnAnchor) {
    TempPkiDir dir;
    IssuedCert leaf = self_signed_leaf("localhost", loopback_server_options());
    EXPECT_EQ(leaf.ca_pem, leaf.cert_pem);
    auto result = openssl_verify(leaf.write_to(dir.path(), "self"));
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(certificate_spki_pin(leaf.cert_pem).size(), 43u);
}

TEST(TestPki, NotAfterTextHasTheEnrollmentForm) {
    TestCa ca = TestCa::create("Root");
    auto text = certificate_not_after_text(ca.issue("leaf").cert_pem);
    ASSERT_EQ(text.size(), 20u) << text;
    EXPECT_EQ(text[4], '-');
    EXPECT_EQ(text[10], 'T');
    EXPECT_EQ(text.back(), 'Z');
}

}  // namespace
}  // namespace tamber_worker::testing
