// Token enrollment against the test controller: the request, the reply
// checks, and the identity it leaves behind.
#include <gtest/gtest.h>

#include "enrollment/enroll_flow.hpp"
#include "node/host_facts.hpp"
#include "node/identity.hpp"
#include "support/enrollment_env.hpp"
#include "support/test_controller.hpp"

namespace tamber_worker {
namespace {

using testing::EnrollmentEnv;
using testing::HttpReply;
using testing::TestCa;
using testing::TestController;
using testing::read_file;
using testing::run_to_end;
using Outcome = std::expected<void, core::WorkerError>;

// Builds a well-formed token around a made-up secret of 43 S characters, so that the pin is the
// only part under test. The prefix takes the first 10 characters, which is why other tests cut
// tokens at 10.
std::string token_with_pin(std::string_view pin) {
    return "tb_enroll_" + std::string(43, 'S') + "_" + std::string(pin);
}

// Runs the enrollment to its end and hands failures back as a value, so tests can look at the
// error's kind, status and text.
Outcome enroll(std::string address, std::string token) {
    return run_to_end(enrollment::enroll_with_token(std::move(address), std::move(token)));
}

// Tests enroll over a real connection to a test controller and then check the reply's effect
// through the error value and the identity directory. A token's pin must belong to the controller
// being addressed, or the attempt ends at the TLS check before any HTTP reply counts.
class TokenEnrollment : public ::testing::Test {
protected:
    EnrollmentEnv env_;
    TestController controller_;

    Outcome enroll_here(std::string token) {
        return enroll("wss://" + controller_.authority(), std::move(token));
    }
    // Looks for the directory itself, so even an empty one left by a failed enrollment counts as
    // written. Tests that enroll successfully first must remove it before using this.
    bool nothing_written() const { return !std::filesystem::exists(env_.identity_dir()); }
};

TEST_F(TokenEnrollment, PersistsTheIdentityTheControllerIssues) {
    const std::string token = controller_.enrollment_token();
    const Outcome outcome = enroll_here(token);
    // gtest evaluates the streamed part only when the assertion fails, so error() is not called on
    // an outcome that holds a value.
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();

    auto request = controller_.wait_for_request_to("/enroll");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->header("Content-Type"), "application/json");
    const auto body = request->json_body();
    ASSERT_TRUE(body.is_object()) << request->body;
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items()) {
        keys.push_back(key);
    }
    // Compares the names in the order they were sent, and rules out extra fields. Sorted keys
    // would put installation_id before token and fail.
    EXPECT_EQ(keys, (std::vector<std::string>{"csr", "token", "installation_id"}));
    EXPECT_EQ(body["token"], token);
    // If the machine id cannot be read, the fallback makes this a failed comparison instead of an
    // access to a missing value.
    EXPECT_EQ(body["installation_id"], node::read_machine_id(env_.machine_id_file()).value_or("?"));
    // Enrollment is what earns the worker its certificate, so none is presented on this
    // connection.
    EXPECT_TRUE(request->client_certificate_pem.empty());

    // Loading from disk checks what was persisted, not what the reply held.
    auto identity = node::load_identity(env_.identity_dir());
    ASSERT_TRUE(identity.has_value()) << identity.error().display();
    EXPECT_EQ(identity->meta.worker_id, "wk-test-0001");
    EXPECT_EQ(identity->meta.org_id, "org-test");
    EXPECT_EQ(identity->meta.role, "worker");
    EXPECT_EQ(identity->meta.spki_pin, controller_.spki_pin());
    // The stored expiry has to agree with the certificate that came back.
    EXPECT_EQ(identity->meta.not_after, testing::certificate_not_after_text(identity->cert_pem));
    EXPECT_EQ(identity->meta.controller_url, controller_.ws_url());
    EXPECT_EQ(identity->ca_pem, controller_.ca_pem());
    EXPECT_TRUE(testing::certificate_matches_key(identity->cert_pem, identity->key_pem));
    // The raw file must equal the text rendered from the parsed metadata, so loading and writing
    // again would change no byte.
    EXPECT_EQ(read_file(env_.identity_file("identity.json")), node::identity_meta_text(identity->meta));

    // The directory is open to its owner alone, and so are the files, the certificate and metadata
    // included as well as the key.
    EXPECT_EQ(testing::file_mode(env_.identity_dir()), 0700);
    for (const char* name : {"key.pem", "cert.pem", "identity.json"}) {
        EXPECT_EQ(testing::file_mode(env_.identity_file(name)), 0600) << name;
    }
}

TEST_F(TokenEnrollment, AddressFormsGiveTheSameSessionAddress) {
    // Three spellings are covered: a WebSocket scheme without a path, an https address with a
    // trailing slash, and no scheme but the full path. All must be stored as the one session
    // address.
    for (const std::string& address : {"wss://" + controller_.authority(), "https://" + controller_.authority() + "/",
                                       controller_.authority() + "/ws/worker"}) {
        SCOPED_TRACE(address);
        // Without this, a pass that wrote nothing could still load the identity from the pass
        // before.
        std::filesystem::remove_all(env_.identity_dir());
        const Outcome outcome = enroll(address, controller_.enrollment_token());
        ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
        auto identity = node::load_identity(env_.identity_dir());
        ASSERT_TRUE(identity.has_value());
        EXPECT_EQ(identity->meta.controller_url, controller_.ws_url());
    }
}

TEST_F(TokenEnrollment, MalformedTokenFailsBeforeAnyRequestOrFile) {
    const std::string good = controller_.enrollment_token();
    // A trailing newline, an upper-case prefix before an otherwise good token, and an empty token.
    // Trimming is the job of whoever reads the token from a file; here one extra newline is
    // already malformed.
    for (const std::string& token : {good + "\n", std::string("TB_ENROLL_") + good.substr(10), std::string()}) {
        const Outcome outcome = enroll_here(token);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().kind, core::WorkerError::Kind::EnrollmentTokenMalformed);
        // The token is a secret: it never appears in an error.
        EXPECT_EQ(outcome.error().display().find(good.substr(10, 20)), std::string::npos);
    }
    EXPECT_TRUE(controller_.http_requests().empty());
    // The machine id has its own file outside the identity check, so its absence shows that the
    // token is parsed before that file is created.
    EXPECT_FALSE(std::filesystem::exists(env_.machine_id_file()));
    EXPECT_TRUE(nothing_written());
}

TEST_F(TokenEnrollment, StatusOtherThan200Or201IsAnEnrollHttpError) {
    // 201 is accepted like 200.
    controller_.set_handler(testing::Endpoint::enroll, [&](const testing::HttpRequestRecord& request) {
        // Signing the CSR from the request gives a certificate that fits the worker's fresh key,
        // which the reply checks demand.
        auto certificate = controller_.sign_worker_csr(request.json_body()["csr"].get<std::string>(), "wk");
        return HttpReply::json(201, controller_.enroll_response(*certificate));
    });
    const Outcome created = enroll_here(controller_.enrollment_token());
    ASSERT_TRUE(created.has_value()) << created.error().display();

    // 202 is here because belonging to the 2xx range is not enough to be accepted.
    for (unsigned status : {202u, 409u, 500u}) {
        SCOPED_TRACE(status);
        // The accepted 201 above left an identity behind, which would make the nothing_written
        // check below fail.
        std::filesystem::remove_all(env_.identity_dir());
        TestController refusing;
        refusing.script_reply(testing::Endpoint::enroll, HttpReply{.status = status, .body = "no luck"});
        // The token comes from the refusing controller as well, so its pin matches and the attempt
        // gets as far as the HTTP status.
        const Outcome outcome = enroll("wss://" + refusing.authority(), refusing.enrollment_token());
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().kind, core::WorkerError::Kind::EnrollHttp);
        EXPECT_EQ(outcome.error().status, status);
        EXPECT_EQ(outcome.error().text, "no luck");
        EXPECT_TRUE(nothing_written());
    }
}

TEST_F(TokenEnrollment, RepliesThatFailTheChecksLeaveNothingBehind) {
    const TestCa other = TestCa::create("another controller CA");
    const std::string other_pin = other.spki_pin();
    struct Case {
        std::string name;
        // Edits a reply that would otherwise be accepted, so each case breaks one field and the
        // error can be traced to it.
        std::function<void(nlohmann::ordered_json&)> change;
        core::WorkerError::Kind kind;
        std::string text_start;
    };
    // A CA that is no certificate gets the same error as a foreign one, since neither hashes to
    // the pin. The certificate for another key is a real one, so it passes as a certificate and
    // fails on the key comparison.
    const std::vector<Case> cases{
        {"reply pin differs", [&](auto& reply) { reply["spki_pin"] = other_pin; }, core::WorkerError::Kind::PinVerification,
         "controller returned a different CA than the enrollment pin"},
        {"reply CA is another CA", [&](auto& reply) { reply["ca"] = other.cert_pem(); },
         core::WorkerError::Kind::PinVerification, "returned CA PEM does not hash to the enrollment pin"},
        {"reply CA holds no certificate", [](auto& reply) { reply["ca"] = "not a PEM"; },
         core::WorkerError::Kind::PinVerification, "returned CA PEM does not hash to the enrollment pin"},
        {"field missing", [](auto& reply) { reply.erase("org_id"); }, core::WorkerError::Kind::IdentityStore,
         "enroll response: missing field `org_id`"},
        {"field of the wrong type", [](auto& reply) { reply["role"] = 7; }, core::WorkerError::Kind::IdentityStore,
         "enroll response: invalid type: integer `7`"},
        {"certificate for another key",
         [&](auto& reply) { reply["certificate"] = controller_.issue_worker_cert("someone else").cert_pem; },
         core::WorkerError::Kind::IdentityStore, "enroll response: returned certificate is not for the worker's key"},
        {"certificate that is no certificate", [](auto& reply) { reply["certificate"] = "garbage"; },
         core::WorkerError::Kind::IdentityStore, "enroll response: returned certificate holds no certificate block"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // The handler refers to this pass's case, and each pass installs its own before enrolling.
        controller_.set_handler(testing::Endpoint::enroll, [&](const testing::HttpRequestRecord& request) {
            auto certificate = controller_.sign_worker_csr(request.json_body()["csr"].get<std::string>(), "wk");
            auto reply = controller_.enroll_response(*certificate);
            item.change(reply);
            return HttpReply::json(200, reply);
        });
        const Outcome outcome = enroll_here(controller_.enrollment_token());
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().kind, item.kind);
        EXPECT_TRUE(outcome.error().text.starts_with(item.text_start)) << outcome.error().text;
        // No cleanup is needed between cases: none of them may create the directory, so a leftover
        // would show up here at once.
        EXPECT_TRUE(nothing_written());
    }
}

TEST_F(TokenEnrollment, UnreadableReplyQuotesTheBody) {
    controller_.script_reply(testing::Endpoint::enroll, HttpReply{.status = 200, .body = "<html>oops</html>"});
    const Outcome outcome = enroll_here(controller_.enrollment_token());
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, core::WorkerError::Kind::IdentityStore);
    EXPECT_TRUE(outcome.error().text.starts_with("enroll response: ")) << outcome.error().text;
    // Only the start and the end of the text are fixed; the parser's own message stands between
    // them and is left open.
    EXPECT_TRUE(outcome.error().text.ends_with(" \u2014 body=<html>oops</html>")) << outcome.error().text;
}

TEST_F(TokenEnrollment, OnlyTheTokensPinIsTrusted) {
    // The pin belongs to a real CA, just not one in the server's chain. The failure is a Tls
    // error, not an HTTP one, so it comes before the controller can judge the made-up secret.
    const Outcome outcome = enroll_here(token_with_pin(TestCa::create("not the controller").spki_pin()));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, core::WorkerError::Kind::Tls);
    EXPECT_NE(outcome.error().text.find("SPKI pin not found in server chain"), std::string::npos)
        << outcome.error().text;
    EXPECT_TRUE(nothing_written());
}

TEST_F(TokenEnrollment, ReEnrollmentReplacesTheWholeIdentity) {
    ASSERT_TRUE(enroll_here(controller_.enrollment_token()).has_value());
    auto first = node::load_identity(env_.identity_dir());
    ASSERT_TRUE(first.has_value());

    TestController second_controller;
    // The first identity is deliberately left in place, so this enrollment has to replace it
    // rather than write into an empty directory.
    ASSERT_TRUE(enroll("wss://" + second_controller.authority(), second_controller.enrollment_token()).has_value());
    auto second = node::load_identity(env_.identity_dir());
    ASSERT_TRUE(second.has_value());
    // A new key is made for each enrollment; the old one is not carried over.
    EXPECT_NE(second->key_pem, first->key_pem);
    EXPECT_EQ(second->ca_pem, second_controller.ca_pem());
    EXPECT_EQ(second->meta.controller_url, second_controller.ws_url());
    // Catches a mixed result, such as the new certificate stored next to the first key.
    EXPECT_TRUE(testing::certificate_matches_key(second->cert_pem, second->key_pem));
}

}  // namespace
}  // namespace tamber_worker
