// The pinned server verification over real TLS handshakes on loopback, and
// the client configurations built for it.
#include <csignal>

#include <gtest/gtest.h>

#include "loopback_tls_server.hpp"
#include "support/test_controller_session_extra.hpp"
#include "support/test_pki.hpp"
#include "tls/pinned.hpp"

namespace tamber_worker {
namespace {

using testing::IssuedCert;
using testing::LeafOptions;
using testing::LoopbackTlsServer;
using testing::pinned_handshake;
using testing::SniRecorder;
using testing::TestCa;

std::optional<std::string> handshake_with(const std::string& chain_pem, const std::string& key_pem,
                                          const std::string& pin, const std::string& server_name = "localhost") {
    LoopbackTlsServer server({chain_pem, key_pem});
    auto config = tls::pinned_client_config(pin);
    EXPECT_TRUE(config.has_value());
    return pinned_handshake(*config, server.port(), server_name);
}

LeafOptions options_for(std::vector<std::string> dns_names) {
    LeafOptions options;
    options.dns_names = std::move(dns_names);
    return options;
}

class PinnedVerification : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new TestCa(TestCa::create("controller root"));
        intermediate_ = new TestCa(root_->intermediate("controller issuing CA"));
        unrelated_ = new TestCa(TestCa::create("somebody else's CA"));
    }
    static void TearDownTestSuite() {
        delete root_;
        delete intermediate_;
        delete unrelated_;
    }
    static TestCa* root_;
    static TestCa* intermediate_;
    static TestCa* unrelated_;
};
TestCa* PinnedVerification::root_ = nullptr;
TestCa* PinnedVerification::intermediate_ = nullptr;
TestCa* PinnedVerification::unrelated_ = nullptr;

TEST_F(PinnedVerification, AcceptsAChainToThePinnedCaUnderAnyNameOrAddress) {
    // The certificate names only "controller.lan"; the client connects by other
    // names and by address, and the pin alone decides.
    const IssuedCert leaf = root_->issue("controller", options_for({"controller.lan"}));
    for (const std::string name : {"controller.lan", "localhost", "other.example", "127.0.0.1", "::1"}) {
        EXPECT_EQ(handshake_with(leaf.full_chain_pem, leaf.key_pem, root_->spki_pin(), name), std::nullopt) << name;
    }
}

TEST_F(PinnedVerification, FindsThePinAnywhereInTheChain) {
    const IssuedCert leaf = intermediate_->issue("controller", options_for({"controller.lan"}));
    // Root pinned, root sent; intermediate pinned (it need not be self-signed);
    // root pinned but only leaf + intermediate sent: the pin is not in the chain.
    EXPECT_EQ(handshake_with(leaf.full_chain_pem, leaf.key_pem, root_->spki_pin()), std::nullopt);
    EXPECT_EQ(handshake_with(leaf.chain_pem, leaf.key_pem, intermediate_->spki_pin()), std::nullopt);
    EXPECT_EQ(handshake_with(leaf.chain_pem, leaf.key_pem, root_->spki_pin()), std::string(tls::kPinNotFound));
    // The pinned CA twice among the intermediates verifies as with one copy.
    const IssuedCert direct = root_->issue("controller", options_for({"controller.lan"}));
    EXPECT_EQ(handshake_with(direct.full_chain_pem + root_->cert_pem(), direct.key_pem, root_->spki_pin()),
              std::nullopt);
}

TEST_F(PinnedVerification, RefusesWhatThePinDoesNotVouchFor) {
    LeafOptions expired_options = options_for({"controller.lan"});
    expired_options.not_before = -std::chrono::hours(48);
    expired_options.not_after = -std::chrono::hours(1);
    const IssuedCert expired = root_->issue("controller", expired_options);

    LeafOptions client_only = options_for({"controller.lan"});
    client_only.server_auth = false;
    client_only.client_auth = true;
    const IssuedCert wrong_purpose = root_->issue("controller", client_only);

    const IssuedCert leaf = root_->issue("controller", options_for({"controller.lan"}));

    struct Case {
        const char* what;
        std::string chain;
        std::string key;
        std::string pin;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"expired leaf", expired.full_chain_pem, expired.key_pem, root_->spki_pin(), "certificate has expired"},
        {"another CA", leaf.full_chain_pem, leaf.key_pem, unrelated_->spki_pin(), std::string(tls::kPinNotFound)},
        {"a pinned leaf that another CA issued", leaf.full_chain_pem, leaf.key_pem, testing::certificate_spki_pin(leaf.cert_pem),
         "self-signed certificate in certificate chain"},
        {"a leaf not for servers", wrong_purpose.full_chain_pem, wrong_purpose.key_pem, root_->spki_pin(),
         "unsuitable certificate purpose"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(handshake_with(c.chain, c.key, c.pin), c.reason) << c.what;
    }
}

TEST(ServerNameIndication, NamesTheHostWithoutTheRootDotAndNeverAnAddress) {
    // The recorder hangs up after each handshake, before its session tickets are
    // written; the worker process ignores SIGPIPE too.
    std::signal(SIGPIPE, SIG_IGN);
    const TestCa ca = TestCa::create("server name CA");
    SniRecorder recorder(ca);
    const auto config = tls::pinned_client_config(ca.spki_pin());
    ASSERT_TRUE(config.has_value());
    struct Case {
        std::string host;
        std::optional<std::string> sent;
    };
    const std::vector<Case> cases{
        {"controller.lan", "controller.lan"},
        {"controller.lan.", "controller.lan"},
        {"127.0.0.1", std::nullopt},
        {"::1", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pinned_handshake(*config, recorder.port(), c.host), std::nullopt) << c.host;
    }
    const auto names = recorder.wait_for_names(cases.size());
    ASSERT_EQ(names.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(names[i], cases[i].sent) << cases[i].host;
    }
}

TEST_F(PinnedVerification, AcceptsASelfSignedLeafThatCarriesThePin) {
    const IssuedCert leaf = testing::self_signed_leaf("controller", options_for({"controller.lan"}));
    EXPECT_EQ(handshake_with(leaf.cert_pem, leaf.key_pem, testing::certificate_spki_pin(leaf.cert_pem)), std::nullopt);
}

TEST_F(PinnedVerification, MatchesThePinAsExactText) {
    const IssuedCert leaf = root_->issue("controller", options_for({"controller.lan"}));
    const std::string pin = root_->spki_pin();
    std::string standard_alphabet = pin;
    for (char& c : standard_alphabet) {
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    }
    std::string other_case = pin;
    for (char& c : other_case) {
        if (std::isalpha(static_cast<unsigned char>(c))) {
            c = static_cast<char>(c ^ 0x20);
            break;
        }
    }
    const std::vector<std::string> near_misses{pin + "=", " " + pin, other_case,
                                               standard_alphabet != pin ? standard_alphabet : pin + "+"};
    for (const std::string& wrong : near_misses) {
        EXPECT_EQ(handshake_with(leaf.full_chain_pem, leaf.key_pem, wrong), std::string(tls::kPinNotFound)) << wrong;
    }
}

TEST_F(PinnedVerification, IdentityConfigPresentsTheWorkerCertificate) {
    const IssuedCert server_leaf = root_->issue("controller", options_for({"controller.lan"}));
    const IssuedCert worker = intermediate_->issue("worker-7", {});
    LoopbackTlsServer server({server_leaf.full_chain_pem, server_leaf.key_pem, root_->cert_pem(), {}});

    const node::WorkerIdentity identity{{}, worker.key_pem, worker.chain_pem, root_->cert_pem() + unrelated_->cert_pem()};
    auto config = tls::identity_client_config(identity);
    ASSERT_TRUE(config.has_value()) << config.error().display();
    EXPECT_EQ((*config)->verifier().pin(), root_->spki_pin());
    EXPECT_EQ(pinned_handshake(*config, server.port(), "controller.lan"), std::nullopt);
    server.stop();
    const auto subjects = server.client_subjects();
    ASSERT_FALSE(subjects.empty());
    EXPECT_NE(subjects.front().find("CN=worker-7"), std::string::npos) << subjects.front();
}

TEST_F(PinnedVerification, IdentityConfigReportsUnusableFiles) {
    const IssuedCert worker = root_->issue("worker", {});
    const std::string pkcs1_key = "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n";
    const IssuedCert other = root_->issue("other", {});

    struct Case {
        node::WorkerIdentity identity;
        core::WorkerError::Kind kind;
        std::string text;
    };
    const std::vector<Case> cases{
        {{{}, worker.key_pem, worker.cert_pem, "no certificate here"}, core::WorkerError::Kind::IdentityStore,
         "persisted CA has no SPKI"},
        {{{}, pkcs1_key, worker.cert_pem, root_->cert_pem()}, core::WorkerError::Kind::IdentityStore,
         "persisted key not PKCS#8"},
        {{{}, other.key_pem, worker.cert_pem, root_->cert_pem()}, core::WorkerError::Kind::Tls, ""},
        {{{}, worker.key_pem, "", root_->cert_pem()}, core::WorkerError::Kind::Tls, "client certificate chain is empty"},
    };
    for (const Case& c : cases) {
        auto config = tls::identity_client_config(c.identity);
        ASSERT_FALSE(config.has_value()) << c.text;
        EXPECT_EQ(config.error().kind, c.kind) << config.error().display();
        if (!c.text.empty()) {
            EXPECT_EQ(config.error().text, c.text);
        }
    }
}

TEST_F(PinnedVerification, ChecksAPresentedChainWithoutAHandshake) {
    const IssuedCert leaf = root_->issue("controller", options_for({"controller.lan"}));
    const auto leaf_der = tls::pem_certificates(leaf.cert_pem).at(0);
    const auto root_der = tls::pem_certificates(root_->cert_pem()).at(0);
    const tls::PinVerifier verifier(root_->spki_pin());

    // A certificate that does not parse does not stop the search.
    const std::vector<tls::Der> with_garbage{leaf_der, tls::Der{0x30, 0x03, 0x02, 0x01, 0x00}, root_der};
    EXPECT_TRUE(verifier.verify_chain(with_garbage).has_value());
    EXPECT_EQ(verifier.verify_chain(std::vector<tls::Der>{leaf_der}).error(), tls::kPinNotFound);
    EXPECT_EQ(verifier.verify_chain(std::vector<tls::Der>{}).error(), tls::kPinNotFound);
    EXPECT_NE(verifier.describe().find(root_->spki_pin()), std::string::npos);
}

}  // namespace
}  // namespace tamber_worker
