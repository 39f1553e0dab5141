// Discovery enrollment against the test controller: automatic and approval
// modes, the claim polling with its waits, and every refusal.
#include <gtest/gtest.h>

#include "enrollment/enroll_flow.hpp"
#include "node/host_facts.hpp"
#include "node/identity.hpp"
#include "support/enrollment_env.hpp"
#include "support/session_harness.hpp"
#include "support/test_controller.hpp"

namespace tamber_worker {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ClaimDecision;
using testing::DiscoveryMode;
using testing::Endpoint;
using testing::EnrollmentEnv;
using testing::HttpReply;
using testing::TestController;
using testing::run_to_end;
using Outcome = std::expected<void, core::WorkerError>;
using ordered_json = nlohmann::ordered_json;

// Sent unchanged in the enrollment request; AutomaticControllerEnrollsAtOnce compares its
// serialised form, so a change here has to be made there too.
const enrollment::EnrollmentMetadata kMetadata{"gpu-host-7", "Rack 3 / slot 7", "4 GPU(s)"};

// Runs the whole enrollment flow against a test controller owned by the fixture. announce()
// describes that controller, enroll() drives the coroutine to its end with the sleeps replaced,
// and the controller answers from scripted replies, handlers or its own logic. No directory is
// passed to the flow, yet expect_identity reads the result from env_, so the environment has to be
// in place before enroll() is called. gtest builds a new fixture for each test, but loops inside a
// test share one.
class DiscoveryEnrollment : public ::testing::Test {
protected:
    EnrollmentEnv env_;
    TestController controller_;
    // The waits the flow asked for, in order; they pile up over several enroll() calls in one test
    // unless cleared.
    std::vector<std::chrono::milliseconds> waits_;
    // Called with the number of the wait (from 1) before each claim.
    std::function<void(std::size_t)> on_wait_;

    // Takes host, port and pin from the running controller, so the announce is right by default
    // and a test spoils single fields to provoke a refusal.
    protocol::Announce announce(protocol::EnrollmentMode mode = protocol::EnrollmentMode::Approval) const {
        protocol::Announce announce;
        announce.cluster = "lab";
        announce.host = controller_.host();
        announce.mtls_port = controller_.port();
        announce.spki_pin = controller_.spki_pin();
        announce.enrollment_mode = mode;
        return announce;
    }

    Outcome enroll(protocol::Announce controller) {
        enrollment::ClaimPolling polling;
        // Stands in for the real sleep: the wait is recorded and the coroutine returns at once.
        // The polling test would otherwise take 1+2+4+8+10+10 = 35 seconds.
        polling.sleep = [this](std::chrono::milliseconds wait) -> asio::awaitable<void> {
            waits_.push_back(wait);
            // The wait is stored before the callback runs, so the first call gets 1. The claim
            // goes out only after this returns, which lets a test change the controller's state
            // for exactly that claim.
            if (on_wait_) {
                on_wait_(waits_.size());
            }
            // co_return is what makes this lambda a coroutine, although it awaits nothing.
            co_return;
        };
        return run_to_end(enrollment::enroll_via_discovery(kMetadata, std::move(controller), "lab", std::move(polling)));
    }
    Outcome enroll() { return enroll(announce()); }

    // Stricter than an empty directory: a refused enrollment must not even create the identity
    // directory.
    bool nothing_written() const { return !std::filesystem::exists(env_.identity_dir()); }

    // Counts over all requests the controller has recorded, so after a loop the number covers the
    // cases together.
    std::size_t requests_to(std::string_view prefix) const {
        std::size_t count = 0;
        for (const auto& request : controller_.http_requests()) {
            count += request.target.starts_with(prefix) ? 1 : 0;
        }
        return count;
    }

    // A failed ASSERT leaves only this helper, and the calling test goes on. The last check ties
    // the stored certificate to the stored key, since one without the other would be useless for
    // TLS.
    void expect_identity() const {
        auto identity = node::load_identity(env_.identity_dir());
        ASSERT_TRUE(identity.has_value()) << identity.error().display();
        EXPECT_EQ(identity->meta.controller_url, controller_.ws_url());
        EXPECT_EQ(identity->meta.spki_pin, controller_.spki_pin());
        EXPECT_TRUE(testing::certificate_matches_key(identity->cert_pem, identity->key_pem));
    }
};

// The 403 is made by the worker itself: the controller has seen no request. The refusal also comes
// before a machine id is written, as the missing file shows.
TEST_F(DiscoveryEnrollment, DisabledControllerIsNotAsked) {
    const Outcome outcome = enroll(announce(protocol::EnrollmentMode::Disabled));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, core::WorkerError::Kind::EnrollHttp);
    EXPECT_EQ(outcome.error().status, 403);
    EXPECT_EQ(outcome.error().text, "controller discovery enrollment is disabled");
    EXPECT_TRUE(controller_.http_requests().empty());
    EXPECT_FALSE(std::filesystem::exists(env_.machine_id_file()));
}

TEST_F(DiscoveryEnrollment, AutomaticControllerEnrollsAtOnce) {
    controller_.set_discovery_mode(DiscoveryMode::automatic);
    test_support::LogCapture capture;
    const Outcome outcome = enroll(announce(protocol::EnrollmentMode::Automatic));
    const auto lines = capture.finish();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    expect_identity();
    EXPECT_TRUE(waits_.empty());
    EXPECT_TRUE(test_support::lines_with_message(lines, "LAN enrollment is awaiting administrator approval").empty());

    auto request = controller_.wait_for_request_to("/enroll/discovery");
    ASSERT_TRUE(request);
    // ordered_json keeps the keys as sent; plain nlohmann::json sorts them and would hide a
    // changed order.
    const ordered_json body = request->json_body();
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"csr", "cluster", "installation_id", "metadata"}));
    EXPECT_EQ(body["cluster"], "lab");
    EXPECT_EQ(body["installation_id"], node::read_machine_id(env_.machine_id_file()).value_or("?"));
    EXPECT_EQ(body["metadata"].dump(),
              R"json({"hostname":"gpu-host-7","display_name":"Rack 3 / slot 7","gpu_summary":"4 GPU(s)"})json");
}

TEST_F(DiscoveryEnrollment, ApprovalIsPolledWithGrowingWaits) {
    controller_.set_discovery_mode(DiscoveryMode::approval);
    // Five undecided answers ("approved" still means: not issued yet), then the identity.
    for (const char* status : {"pending", "pending", "approved", "pending", "approved"}) {
        // Scripted replies are used up one per claim, in order, so these cover claims one to five
        // and the sixth reaches the controller's own logic.
        controller_.script_reply(Endpoint::claim, HttpReply::json(202, {{"status", status}}));
    }
    on_wait_ = [&](std::size_t count) {
        // The sixth wait precedes the first unscripted claim, so approving the request here makes
        // that claim return the identity.
        if (count == 6) {
            auto id = controller_.wait_for_pending_enrollment(1s);
            ASSERT_TRUE(id);
            ASSERT_TRUE(controller_.decide_enrollment(*id, ClaimDecision::approved));
        }
    };
    test_support::LogCapture capture;
    const Outcome outcome = enroll();
    const auto lines = capture.finish();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    expect_identity();
    // The wait doubles from one second and is capped: after 8 the next would be 16, but 10 is used
    // and kept. Six waits for six claims also show that the flow waits before the first claim.
    EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 10s, 10s}));
    EXPECT_EQ(requests_to("/enroll/requests/"), 6u);

    const auto awaiting = test_support::lines_with_message(lines, "LAN enrollment is awaiting administrator approval");
    // Five undecided answers still give a single line: the message belongs to the request, not to
    // each poll.
    ASSERT_EQ(awaiting.size(), 1u);
    EXPECT_EQ(awaiting[0]["fields"]["request_id"], "enr-1");
    EXPECT_TRUE(awaiting[0]["fields"]["expires_at"].is_string());

    // Every claim carries the secret of the pending reply, and nothing else.
    auto claim = controller_.wait_for_request_to("/enroll/requests/");
    ASSERT_TRUE(claim);
    EXPECT_EQ(claim->target, "/enroll/requests/enr-1/claim");
    const ordered_json body = claim->json_body();
    ASSERT_EQ(body.size(), 1u);
    EXPECT_TRUE(body["claim_secret"].is_string());
}

TEST_F(DiscoveryEnrollment, FirstReplyRefusals) {
    struct Case {
        std::string name;
        HttpReply reply;
        core::WorkerError::Kind kind;
        std::uint16_t status;
        std::string text;
    };
    const std::string blocked = R"({"error":{"code":"discovery_ip_blocked","message":"no"}})";
    const std::string other_code = R"({"error":{"code":"discovery_disabled"}})";
    // The error code in the body decides, not the status: discovery_ip_blocked gives the same
    // refusal for 403 and 429, with the status left at 0. With another code, a code that is not
    // text or a body that is not JSON, the status and the raw body are passed on.
    const std::vector<Case> cases{
        {"blocked source address", HttpReply{.status = 403, .body = blocked},
         core::WorkerError::Kind::TokenlessEnrollmentRefused, 0, "this source IP was rejected by the controller"},
        {"blocked, any status", HttpReply{.status = 429, .body = blocked}, core::WorkerError::Kind::TokenlessEnrollmentRefused,
         0, "this source IP was rejected by the controller"},
        {"another code", HttpReply{.status = 403, .body = other_code}, core::WorkerError::Kind::EnrollHttp, 403, other_code},
        {"code not a text", HttpReply{.status = 403, .body = R"({"error":{"code":7}})"}, core::WorkerError::Kind::EnrollHttp,
         403, R"({"error":{"code":7}})"},
        {"body not JSON", HttpReply{.status = 403, .body = "forbidden"}, core::WorkerError::Kind::EnrollHttp, 403,
         "forbidden"},
        {"server error", HttpReply{.status = 500, .body = "boom"}, core::WorkerError::Kind::EnrollHttp, 500, "boom"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        controller_.script_reply(Endpoint::discovery, item.reply);
        const Outcome outcome = enroll();
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().kind, item.kind);
        EXPECT_EQ(outcome.error().status, item.status);
        EXPECT_EQ(outcome.error().text, item.text);
        EXPECT_TRUE(nothing_written());
    }
    EXPECT_EQ(requests_to("/enroll/requests/"), 0u);
}

TEST_F(DiscoveryEnrollment, PendingReplyChecks) {
    const std::string pin = controller_.spki_pin();
    // Builds a complete pending reply, so that a case goes wrong only through the argument it
    // changes.
    auto pending = [&](std::string_view request_id, std::string_view status, std::string_view spki_pin) {
        return ordered_json{{"request_id", request_id}, {"claim_secret", "s3cret"}, {"status", status},
                            {"expires_at", "2030-01-01T00:00:00Z"}, {"spki_pin", spki_pin}};
    };
    struct Case {
        std::string name;
        std::string body;
        core::WorkerError::Kind kind;
        std::string text_start;
    };
    // Status and pin share one error, so "approved" in a first reply is reported as a changed pin.
    // Expected texts that end after a colon are prefixes, with the detail left open. The last two
    // cases show that the id is vetted before any claim is sent.
    const std::vector<Case> cases{
        {"status approved", pending("r1", "approved", pin).dump(), core::WorkerError::Kind::PinVerification,
         "pending enrollment response changed the discovery CA pin"},
        {"another pin", pending("r1", "pending", std::string(43, 'A')).dump(), core::WorkerError::Kind::PinVerification,
         "pending enrollment response changed the discovery CA pin"},
        {"no claim secret", R"({"request_id":"r1","status":"pending","expires_at":"x","spki_pin":")" + pin + "\"}",
         core::WorkerError::Kind::IdentityStore, "pending enrollment response: missing field `claim_secret`"},
        {"not JSON", "accepted", core::WorkerError::Kind::IdentityStore, "pending enrollment response: "},
        {"id with a control character", pending("r1\n../x", "pending", pin).dump(), core::WorkerError::Kind::IdentityStore,
         "pending enrollment response: request_id holds control characters"},
        {"id naming a parent", pending("..", "pending", pin).dump(), core::WorkerError::Kind::IdentityStore,
         "pending enrollment response: request_id cannot name a claim path"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        controller_.script_reply(Endpoint::discovery, HttpReply{.status = 202, .body = item.body});
        const Outcome outcome = enroll();
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().kind, item.kind);
        EXPECT_TRUE(outcome.error().text.starts_with(item.text_start)) << outcome.error().text;
    }
    EXPECT_EQ(requests_to("/enroll/requests/"), 0u);
    EXPECT_TRUE(waits_.empty());

    // The positional form of the pending reply reads too.
    controller_.script_reply(
        Endpoint::discovery,
        HttpReply::json(202, ordered_json::array({"r2", "s3cret", "pending", "2030-01-01T00:00:00Z", pin})));
    controller_.script_reply(Endpoint::claim, HttpReply::json(202, {{"status", "rejected"}}));
    EXPECT_EQ(enroll().error().kind, core::WorkerError::Kind::TokenlessEnrollmentRefused);
    auto claim = controller_.wait_for_request_to("/enroll/requests/");
    ASSERT_TRUE(claim);
    // "r2" in the path shows that the first position was read as the request id.
    EXPECT_EQ(claim->target, "/enroll/requests/r2/claim");
}

TEST_F(DiscoveryEnrollment, RequestIdIsOnePercentEncodedSegment) {
    controller_.set_discovery_mode(DiscoveryMode::approval);
    controller_.script_reply(Endpoint::discovery,
                             HttpReply::json(202, {{"request_id", "a/b c?d#e%f\u00e9"},
                                                   {"claim_secret", "s"},
                                                   {"status", "pending"},
                                                   {"expires_at", "soon"},
                                                   {"spki_pin", controller_.spki_pin()}}));
    controller_.script_reply(Endpoint::claim, HttpReply::json(202, {{"status", "expired"}}));
    const Outcome outcome = enroll();
    ASSERT_FALSE(outcome.has_value());
    auto claim = controller_.wait_for_request_to("/enroll/requests/");
    ASSERT_TRUE(claim);
    // The slash becomes %2F, so the id cannot add a path segment, and the percent sign becomes
    // %25, so the id's own text is not taken for an escape. The accented letter is encoded per
    // UTF-8 byte, giving %C3%A9.
    EXPECT_EQ(claim->target, "/enroll/requests/a%2Fb%20c%3Fd%23e%25f%C3%A9/claim");
}

TEST_F(DiscoveryEnrollment, ClaimOutcomes) {
    struct Case {
        std::string name;
        HttpReply reply;
        core::WorkerError::Kind kind;
        std::uint16_t status;
        std::string text_start;
    };
    // An expired request is reported as status 403 although the HTTP reply was 202, and a
    // rejection as a refusal with status 0. A reason replaces the bare status word as the text;
    // null counts as absent. 201 is not taken as success, so its status and body are passed on as
    // a failed request.
    const std::vector<Case> cases{
        {"rejected without reason", HttpReply::json(202, {{"status", "rejected"}}),
         core::WorkerError::Kind::TokenlessEnrollmentRefused, 0, "rejected"},
        {"rejected with reason", HttpReply::json(202, {{"status", "rejected"}, {"reason", "unknown host"}}),
         core::WorkerError::Kind::TokenlessEnrollmentRefused, 0, "unknown host"},
        {"expired with reason", HttpReply::json(202, {{"status", "expired"}, {"reason", "nobody approved"}}),
         core::WorkerError::Kind::EnrollHttp, 403, "nobody approved"},
        {"expired, null reason", HttpReply::json(202, {{"status", "expired"}, {"reason", nullptr}}),
         core::WorkerError::Kind::EnrollHttp, 403, "expired"},
        {"unknown status", HttpReply::json(202, {{"status", "limbo"}}), core::WorkerError::Kind::IdentityStore, 0,
         "unknown enrollment claim status: limbo"},
        {"unreadable claim", HttpReply{.status = 202, .body = "[]"}, core::WorkerError::Kind::IdentityStore, 0,
         "claim response: "},
        {"201 is not accepted", HttpReply{.status = 201, .body = "{}"}, core::WorkerError::Kind::EnrollHttp, 201, "{}"},
        {"not found", HttpReply{.status = 404, .body = "gone"}, core::WorkerError::Kind::EnrollHttp, 404, "gone"},
    };
    controller_.set_discovery_mode(DiscoveryMode::approval);
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // The loop shares one fixture, so the waits of the previous case have to go.
        waits_.clear();
        // A pending claim comes first, so the reply under test arrives on the second poll. The
        // waits of 1 s and 2 s in each round also show that the growth starts afresh for each
        // enrollment.
        controller_.script_reply(Endpoint::claim, HttpReply::json(202, {{"status", "pending"}}));
        controller_.script_reply(Endpoint::claim, item.reply);
        const Outcome outcome = enroll();
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().kind, item.kind);
        EXPECT_EQ(outcome.error().status, item.status);
        EXPECT_TRUE(outcome.error().text.starts_with(item.text_start)) << outcome.error().text;
        EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{1s, 2s}));
        EXPECT_TRUE(nothing_written());
    }
}

TEST_F(DiscoveryEnrollment, ApprovedIdentityMustCarryTheAnnouncedCa) {
    controller_.set_discovery_mode(DiscoveryMode::approval);
    // Approves the request during the wait. The wrong pin fails before any wait, and in the later
    // parts the claim handlers decide what comes back.
    on_wait_ = [&](std::size_t) {
        auto id = controller_.wait_for_pending_enrollment(1s);
        ASSERT_TRUE(id);
        controller_.decide_enrollment(*id, ClaimDecision::approved);
    };
    // Announced by a relay that names another pin than the controller's CA: the
    // TLS connection already fails.
    protocol::Announce wrong = announce();
    wrong.spki_pin = testing::TestCa::create("other").spki_pin();
    Outcome outcome = enroll(wrong);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, core::WorkerError::Kind::Tls);

    // The identity reply at the claim is checked like the automatic one.
    controller_.set_handler(Endpoint::claim, [&](const testing::HttpRequestRecord&) {
        // This certificate is not for the worker's key either, as the next part shows, yet the
        // error names the pin: the pin check comes before the key check.
        auto reply = controller_.enroll_response(controller_.issue_worker_cert().cert_pem);
        reply["spki_pin"] = std::string(43, 'B');
        return HttpReply::json(200, reply);
    });
    outcome = enroll();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, core::WorkerError::Kind::PinVerification);
    EXPECT_EQ(outcome.error().text, "controller returned a different CA than the discovery pin");
    EXPECT_TRUE(nothing_written());

    // A certificate for a key other than the one of the request is refused.
    controller_.set_handler(Endpoint::claim, [&](const testing::HttpRequestRecord&) {
        // The certificate is issued without the worker's certificate request, so it belongs to
        // some other key, while the pin in the reply is left as it should be.
        return HttpReply::json(200, controller_.enroll_response(controller_.issue_worker_cert().cert_pem));
    });
    outcome = enroll();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, core::WorkerError::Kind::IdentityStore);
    EXPECT_EQ(outcome.error().text, "enroll response: returned certificate is not for the worker's key");
    EXPECT_TRUE(nothing_written());
}

TEST_F(DiscoveryEnrollment, TransportFailureWhilePollingEndsTheFlow) {
    std::optional<TestController> vanishing(std::in_place, testing::TestControllerOptions{
                                                               .discovery_mode = DiscoveryMode::approval});
    protocol::Announce target = announce();
    // Port and pin both have to be those of the second controller: the fixture's pin would already
    // fail the TLS connection, and its port would reach a controller that stays up.
    target.mtls_port = vanishing->port();
    target.spki_pin = vanishing->spki_pin();
    on_wait_ = [&](std::size_t) { vanishing.reset(); };  // the controller goes away while we wait
    const Outcome outcome = enroll(target);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, core::WorkerError::Kind::Io) << outcome.error().display();
    // One wait only: a claim that fails in transport is not retried, unlike an undecided answer.
    EXPECT_EQ(waits_.size(), 1u);
    EXPECT_TRUE(nothing_written());
}

TEST(ClaimPath, EscapesTheIdAsOneSegment) {
    // Letters, digits and the marks - . _ ~ stay as they are. "../x" is allowed since its slash is
    // escaped, which leaves one segment, and three dots have no special meaning in a path.
    const std::vector<std::pair<std::string, std::string>> encoded{
        {"enr-1", "/enroll/requests/enr-1/claim"},
        {"A.b_c~d", "/enroll/requests/A.b_c~d/claim"},
        {"../x", "/enroll/requests/..%2Fx/claim"},
        {"...", "/enroll/requests/.../claim"},
        {"a b", "/enroll/requests/a%20b/claim"},
    };
    for (const auto& [id, path] : encoded) {
        EXPECT_EQ(enrollment::claim_path(id), path) << id;
    }
    // "." and ".." are refused because escaping cannot help: dots are unreserved, so an escaped
    // dot means the same and the segment may be resolved away. An empty id would leave the segment
    // empty. Control characters are refused instead of escaped, DEL included.
    for (const std::string id : {"", ".", "..", "\x01a", "tab\t", "del\x7f", "line\r\n"}) {
        EXPECT_FALSE(enrollment::claim_path(id).has_value()) << id;
    }
}

}  // namespace
}  // namespace tamber_worker
