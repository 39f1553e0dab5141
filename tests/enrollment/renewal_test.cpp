// Certificate renewal: the expiry form, the waits, one renewal against the
// test controller, and the task's cycle with its refusals and retries.
#include <gtest/gtest.h>

#include "enrollment/enroll_flow.hpp"
#include "node/identity.hpp"
#include "enrollment/controller_url.hpp"
#include "enrollment/renewal.hpp"
#include "support/enrollment_env.hpp"
#include "support/session_harness.hpp"
#include "support/test_controller.hpp"

namespace tamber_worker {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Endpoint;
using testing::EnrollmentEnv;
using testing::HttpReply;
using testing::TestController;
using testing::read_file;
using testing::run_to_end;
using ordered_json = nlohmann::ordered_json;

// The result is in whole Unix seconds: a fraction has to have exactly three digits and is then
// dropped, so the forms with and without .123 give the same 1893456000. Everything else is refused
// and not adjusted.
TEST(CertExpiry, ReadsTheTwoFormsAndRefusesTheRest) {
    // The February dates cover the leap year rule: 2024 and 2000 have a 29th, 2023 and 2100 do
    // not. "+030" is as long as a year and would pass a number reader that accepts a sign. Hour 24
    // and second 60 are refused although other readers of such dates may take them.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases{
        {"1970-01-01T00:00:00Z", 0},
        {"2030-01-01T00:00:00Z", 1893456000},
        {"2030-01-01T00:00:00.123Z", 1893456000},
        {"2024-02-29T23:59:59Z", 1709251199},
        {"2000-02-29T00:00:00Z", 951782400},
        {"2030-01-01 00:00:00Z", std::nullopt},
        {"2030-02-30T00:00:00Z", std::nullopt},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2100-02-29T00:00:00Z", std::nullopt},
        {"2030-01-01T24:00:00Z", std::nullopt},
        {"2030-01-01T00:60:00Z", std::nullopt},
        {"2030-01-01T00:00:60Z", std::nullopt},
        {"2030-13-01T00:00:00Z", std::nullopt},
        {"2030-00-01T00:00:00Z", std::nullopt},
        {"2030-01-00T00:00:00Z", std::nullopt},
        {"2030-01-01T00:00:00.12Z", std::nullopt},
        {"2030-01-01T00:00:00.1a3Z", std::nullopt},
        {"2030-01-01T00:00:00,123Z", std::nullopt},
        {"2030-01-01T00:00:00+00", std::nullopt},
        {"+030-01-01T00:00:00Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(enrollment::parse_cert_expiry(text), expected) << text;
    }
}

// The division rounds down: 3 s left give 2 s, and 2 s left give 4/3, so 1 s. With 1 s left the
// result would be 0, and after the expiry it would be negative; both are raised to 1 s, so the
// task never spins without a pause. For 30 days the wait is 20 days.
TEST(RenewalWait, TwoThirdsOfWhatIsLeftAtLeastOneSecond) {
    const std::int64_t now = 1'800'000'000;
    EXPECT_EQ(enrollment::renewal_wait(now + 3, now), 2s);
    EXPECT_EQ(enrollment::renewal_wait(now + 2, now), 1s);
    EXPECT_EQ(enrollment::renewal_wait(now + 1, now), 1s);
    EXPECT_EQ(enrollment::renewal_wait(now, now), 1s);
    EXPECT_EQ(enrollment::renewal_wait(now - 100, now), 1s);
    EXPECT_EQ(enrollment::renewal_wait(now + 30 * 86400, now), std::chrono::seconds(20 * 86400));
}

// An enrolled worker and its controller.
class Renewal : public ::testing::Test {
protected:
    void SetUp() override {
        auto enrolled = run_to_end(enrollment::enroll_with_token("wss://" + controller_.authority(), controller_.enrollment_token()));
        // A fatal failure in SetUp makes the test framework skip the test body, so no test runs
        // with an empty before_.
        ASSERT_TRUE(enrolled.has_value()) << enrolled.error().display();
        auto identity = node::load_identity(env_.identity_dir());
        ASSERT_TRUE(identity.has_value());
        before_ = std::move(*identity);
    }

    // Reads the files anew on every call, so it shows what was really stored and not what a call
    // returned. A function with a result cannot use ASSERT, so a failed load is recorded and an
    // empty identity is returned.
    node::WorkerIdentity current() const {
        auto identity = node::load_identity(env_.identity_dir());
        EXPECT_TRUE(identity.has_value());
        return identity.value_or(node::WorkerIdentity{});
    }

    // Loads the identity just before renewing, as stored on disk, so a renewal that follows
    // another one presents the newer certificate.
    std::expected<std::string, enrollment::RenewalFailure> renew_once() {
        return run_to_end(enrollment::renew_certificate(env_.identity_dir(), current()));
    }

    // The identity files are as enrollment left them.
    void expect_unchanged() const {
        const node::WorkerIdentity now = current();
        EXPECT_EQ(now.cert_pem, before_.cert_pem);
        EXPECT_EQ(now.key_pem, before_.key_pem);
        EXPECT_EQ(now.meta, before_.meta);
    }

    // enroll_with_token is given no directory, yet the identity ends up in this one, so the
    // environment has to exist before SetUp enrolls.
    EnrollmentEnv env_;
    TestController controller_;
    node::WorkerIdentity before_;
};

TEST_F(Renewal, RenewsTheCertificateForTheSameKey) {
    // Let the new certificate differ visibly from the old one.
    controller_.set_handler(Endpoint::renew, [&](const testing::HttpRequestRecord& request) {
        // Signing the request that the worker sent ties the certificate to the worker's key. A
        // certificate for another key would be refused, as the foreign certificate case further
        // down shows. The common name serves only to recognise the new certificate.
        auto certificate = controller_.sign_worker_csr(request.json_body()["csr"].get<std::string>(), "renewed");
        return HttpReply::json(200, {{"certificate", *certificate},
                                     {"not_after", "2031-05-06T07:08:09.123Z"},
                                     {"extra", "ignored"}});
    });
    const std::string record_before = read_file(env_.identity_file("identity.json"));
    auto renewed = renew_once();
    ASSERT_TRUE(renewed.has_value()) << renewed.error().error.display();
    EXPECT_EQ(*renewed, "2031-05-06T07:08:09.123Z");

    const node::WorkerIdentity after = current();
    EXPECT_EQ(after.key_pem, before_.key_pem);
    EXPECT_EQ(after.ca_pem, before_.ca_pem);
    EXPECT_NE(after.cert_pem, before_.cert_pem);
    EXPECT_EQ(testing::certificate_common_name(after.cert_pem), "renewed");
    EXPECT_TRUE(testing::certificate_matches_key(after.cert_pem, after.key_pem));
    // Only the expiry may change. Every other field of the record has to survive the renewal, so
    // the expectation starts from the old record.
    node::IdentityMeta expected = before_.meta;
    expected.not_after = "2031-05-06T07:08:09.123Z";
    EXPECT_EQ(after.meta, expected);
    EXPECT_EQ(read_file(env_.identity_file("identity.json")), node::identity_meta_text(expected));
    EXPECT_NE(read_file(env_.identity_file("identity.json")), record_before);
    for (const char* name : {"cert.pem", "identity.json"}) {
        EXPECT_EQ(testing::file_mode(env_.identity_file(name)), 0600) << name;
    }
    // A name that starts with a dot would be a leftover from replacing the two files; a finished
    // renewal must not leave one behind.
    std::size_t hidden = 0;
    for (const auto& entry : std::filesystem::directory_iterator(env_.identity_dir())) {
        hidden += entry.path().filename().string().starts_with(".") ? 1 : 0;
    }
    EXPECT_EQ(hidden, 0u);

    // The request went over mutual TLS with the old certificate, asking for the existing key.
    auto request = controller_.wait_for_request_to("/renew");
    ASSERT_TRUE(request);
    // The stored PEM text may hold more than one certificate, while the controller records just
    // the one that the client presented, so only the first is compared.
    EXPECT_EQ(request->client_certificate_pem, testing::split_pem_certificates(before_.cert_pem).front());
    const ordered_json body = request->json_body();
    ASSERT_EQ(body.size(), 1u);
    // The request is not taken apart to find its key. It is signed once more, and the resulting
    // certificate is matched against the old private key, which works only if the request was made
    // with that key.
    auto certificate = controller_.sign_worker_csr(body["csr"].get<std::string>(), "check");
    ASSERT_TRUE(certificate.has_value());
    EXPECT_TRUE(testing::certificate_matches_key(*certificate, before_.key_pem));
}

TEST_F(Renewal, UnreadableExpiryInTheReplyTakesTheCertificatesOwn) {
    controller_.set_handler(Endpoint::renew, [&](const testing::HttpRequestRecord& request) {
        auto certificate = controller_.sign_worker_csr(request.json_body()["csr"].get<std::string>(), "w");
        return HttpReply::json(200, ordered_json::array({*certificate, "next tuesday"}));  // positional form
    });
    auto renewed = renew_once();
    ASSERT_TRUE(renewed.has_value()) << renewed.error().error.display();
    const node::WorkerIdentity after = current();
    // An expiry that cannot be read does not fail the renewal. The certificate's own date is
    // stored instead, and the caller gets the same text that was stored.
    EXPECT_EQ(after.meta.not_after, testing::certificate_not_after_text(after.cert_pem));
    EXPECT_EQ(*renewed, after.meta.not_after);
}

TEST_F(Renewal, RefusalsAndTransientFailuresLeaveTheIdentityAlone) {
    // Issued by the worker's own controller, so the issuer gives no reason to refuse it; what does
    // not fit is the key.
    const std::string foreign_certificate = controller_.issue_worker_cert("intruder").cert_pem;
    struct Case {
        std::string name;
        HttpReply reply;
        bool transient;
        core::WorkerError::Kind kind;
        std::string text_start;
    };
    // The transient flag decides whether the task tries again or ends the process. Among the HTTP
    // statuses only the 503 is transient; 429 counts as a refusal like the 403. The error kind
    // alone does not settle it: the oversized reply, 2 MiB against a limit of 1 MiB, is an Io
    // error but final, while a failed connection is an Io error that may be retried.
    const std::vector<Case> cases{
        {"201 is not 200", HttpReply{.status = 201, .body = "{}"}, false, core::WorkerError::Kind::EnrollHttp, "{}"},
        {"client error", HttpReply{.status = 403, .body = "revoked"}, false, core::WorkerError::Kind::EnrollHttp, "revoked"},
        {"too many requests", HttpReply{.status = 429, .body = "slow down"}, false, core::WorkerError::Kind::EnrollHttp,
         "slow down"},
        {"server error", HttpReply{.status = 503, .body = "maintenance"}, true, core::WorkerError::Kind::EnrollHttp,
         "maintenance"},
        {"unreadable reply", HttpReply{.status = 200, .body = R"({"certificate":"x"})"}, false,
         core::WorkerError::Kind::IdentityStore, "renew response: missing field `not_after`"},
        {"foreign certificate",
         HttpReply::json(200, {{"certificate", foreign_certificate}, {"not_after", "2031-01-01T00:00:00Z"}}), false,
         core::WorkerError::Kind::IdentityStore, "renew response: returned certificate is not for the worker's key"},
        {"oversized reply", HttpReply{.status = 200, .body = std::string(2 << 20, ' ')}, false, core::WorkerError::Kind::Io,
         "enrollment HTTPS response exceeds 1 MiB"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // Each scripted reply serves one request, so every case queues its own just before its
        // single renewal.
        controller_.script_reply(Endpoint::renew, item.reply);
        auto renewed = renew_once();
        ASSERT_FALSE(renewed.has_value());
        EXPECT_EQ(renewed.error().transient, item.transient);
        EXPECT_FALSE(renewed.error().persisting);
        EXPECT_EQ(renewed.error().error.kind, item.kind);
        EXPECT_TRUE(renewed.error().error.text.starts_with(item.text_start)) << renewed.error().error.text;
        // Checked after every case and not once at the end, so a failure points at the reply that
        // changed the files.
        expect_unchanged();
    }
}

TEST_F(Renewal, UnreachableControllerIsTransient) {
    // The controller lives only inside this lambda. Its port was open a moment ago and is closed
    // once the lambda returns, so connecting to it fails at once and not by a timeout.
    const std::uint16_t closed_port = [] {
        TestController gone;
        return gone.port();
    }();
    node::WorkerIdentity identity = current();
    // Only the copy in memory points at the closed port. The stored record keeps its URL, which is
    // why expect_unchanged can still compare it with the one from enrollment.
    identity.meta.controller_url = enrollment::controller_ws_url("127.0.0.1", closed_port);
    auto renewed = run_to_end(enrollment::renew_certificate(env_.identity_dir(), identity));
    ASSERT_FALSE(renewed.has_value());
    EXPECT_TRUE(renewed.error().transient);
    EXPECT_EQ(renewed.error().error.kind, core::WorkerError::Kind::Io);
    expect_unchanged();
}

// A controller that restarts in the middle of a renewal cuts the TLS stream
// short: that is a broken connection, worth another try, not a refusal.
TEST_F(Renewal, ConnectionCutMidRequestIsTransient) {
    // The raw reply is set but empty, so the worker gets no status line to judge, only the end of
    // the connection.
    controller_.script_reply(Endpoint::renew, HttpReply{.raw = std::string()});
    auto renewed = renew_once();
    ASSERT_FALSE(renewed.has_value());
    EXPECT_TRUE(renewed.error().transient) << renewed.error().error.display();
    expect_unchanged();
}

TEST_F(Renewal, LocalProblemsAreRefusals) {
    struct Case {
        std::string name;
        std::function<void(node::WorkerIdentity&)> change;
        std::string text;
    };
    // The damage is done to the identity in memory, and the files stay intact. These failures are
    // not transient, because a second try would meet the same unusable CA or key.
    const std::vector<Case> cases{
        {"CA without a certificate", [](node::WorkerIdentity& identity) { identity.ca_pem = "no PEM here"; },
         "identity store: persisted CA has no SPKI"},
        {"key not PKCS#8", [](node::WorkerIdentity& identity) { identity.key_pem = "-----BEGIN X-----\n-----END X-----\n"; },
         "identity store: persisted key not PKCS#8"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        node::WorkerIdentity identity = current();
        item.change(identity);
        auto renewed = run_to_end(enrollment::renew_certificate(env_.identity_dir(), identity));
        ASSERT_FALSE(renewed.has_value());
        EXPECT_FALSE(renewed.error().transient);
        EXPECT_EQ(renewed.error().error.display(), item.text);
    }
    // Both problems have to be found before anything is sent. A wait of 0 ms is enough, since the
    // renewals have already finished and a request would have been recorded.
    EXPECT_FALSE(controller_.wait_for_request_to("/renew", 0ms));
}

// Thrown by the test's sleep to end the task at a chosen wait.
struct StopTask {};

// Runs the renewal task with a recording sleep and a fake clock that the
// sleeps advance. The task is stopped at the `stop_at`-th wait, or ends by
// asking for the process to end.
class RenewalTask : public Renewal {
protected:
    // The waits include the one at which the task was stopped. The exit status stays empty unless
    // the task asked for the process to end, so a test can tell the two endings apart.
    struct Run {
        std::vector<std::chrono::milliseconds> waits;
        std::optional<int> exit_status;
        std::vector<json::Value> lines;
    };

    Run run_task(std::size_t stop_at, std::chrono::milliseconds retry_first = 1s,
                 std::chrono::milliseconds retry_limit = 4s) {
        Run run;
        enrollment::RenewalOptions options;
        options.now_ms = [this] { return clock_ms_; };
        // A coroutine lambda reads its captures through the closure object, not through a copy in
        // the coroutine. The closure lives in the options, which therefore have to stay alive
        // inside the task while a wait is pending.
        options.sleep = [&run, this, stop_at](std::chrono::milliseconds wait) -> asio::awaitable<void> {
            run.waits.push_back(wait);
            clock_ms_ += wait.count();
            // The wait is recorded and the clock moved before the throw, so a run stopped at 2 has
            // exactly two waits. Tests that expect the task to end by itself pass 10, which also
            // stops a task that would otherwise go on forever.
            if (run.waits.size() == stop_at) {
                throw StopTask{};
            }
            co_return;
        };
        options.retry_first = retry_first;
        options.retry_limit = retry_limit;
        // Unlike a real exit, this returns to the task. The task has to finish on its own
        // afterwards, and tests confirm that by counting the waits.
        options.exit = [&run](int status) { run.exit_status = status; };

        test_support::LogCapture capture;
        // Only StopTask is swallowed; any other exception leaves the function and fails the test.
        try {
            run_to_end(enrollment::renew_certificate_task(env_.identity_dir(), std::move(options)));
        } catch (const StopTask&) {
        }
        run.lines = capture.finish();
        return run;
    }

    // The controller also records the enrollment request from SetUp, so the requests are filtered
    // by target.
    std::size_t renew_requests() const {
        std::size_t count = 0;
        for (const auto& request : controller_.http_requests()) {
            count += request.target == "/renew" ? 1 : 0;
        }
        return count;
    }

    // Starts at the real time, which suits the certificate the controller has just issued. Tests
    // that need a certain time left set it relative to the stored expiry before run_task.
    std::int64_t clock_ms_ = system_now_ms();

    static std::int64_t system_now_ms() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
};

// The result refers to storage that the next call on the same thread overwrites, so copy it if it
// has to last beyond that. A wrong number of lines is recorded as a failure but does not stop the
// test.
const json::Value& single(const std::vector<json::Value>& lines, std::string_view message) {
    static thread_local std::vector<json::Value> found;
    found = test_support::lines_with_message(lines, message);
    EXPECT_EQ(found.size(), 1u) << message;
    static const json::Value empty = json::Value::object();
    return found.empty() ? empty : found[0];
}

TEST_F(RenewalTask, SleepsTwoThirdsOfTheLifetimeThenRenews) {
    // The enrolled certificate has 30 days left.
    const std::int64_t expiry = *enrollment::parse_cert_expiry(before_.meta.not_after);
    // The expiry is in seconds and the clock in milliseconds. Exactly 30 days left make the first
    // wait exactly 20 days, whatever the time spent on enrolling.
    clock_ms_ = (expiry - 30 * 86400) * 1000;
    // Stopping at the second wait lets one whole cycle pass: sleep, renew, then work out the next
    // sleep.
    const Run run = run_task(2);
    ASSERT_EQ(run.waits.size(), 2u);
    EXPECT_EQ(run.waits[0], std::chrono::seconds(20 * 86400));
    EXPECT_FALSE(run.exit_status);
    EXPECT_EQ(renew_requests(), 1u);
    const auto renewed = single(run.lines, "client cert renewed");
    EXPECT_EQ(renewed["fields"]["not_after"], current().meta.not_after);
    EXPECT_NE(current().cert_pem, before_.cert_pem);
    // The next cycle waits on the new expiry (30 days from the controller's
    // real now, which the fake clock is 20 days ahead of) instead of renewing at once.
    EXPECT_GT(run.waits[1], std::chrono::seconds(86400));
}

TEST_F(RenewalTask, DefinitiveRefusalEndsTheProcess) {
    controller_.script_reply(Endpoint::renew, HttpReply{.status = 403, .body = "certificate revoked"});
    const Run run = run_task(10);
    EXPECT_EQ(run.exit_status, 1);
    // The only wait is the one before the renewal. After a refusal the task neither retries nor
    // goes back to sleep, even though the replaced exit returned.
    EXPECT_EQ(run.waits.size(), 1u);
    const auto& line = single(run.lines, "cert renewal refused \u2014 exiting, re-enroll required");
    EXPECT_EQ(line["level"], "ERROR");
    EXPECT_EQ(line["fields"]["error"], "enroll HTTP 403: certificate revoked");
    expect_unchanged();
}

TEST_F(RenewalTask, TransientFailuresAreRetriedWithGrowingWaits) {
    for (int i = 0; i < 4; ++i) {
        // Four failures are queued. The fifth request finds none left and gets the controller's
        // normal reply, so the renewal then succeeds.
        controller_.script_reply(Endpoint::renew, HttpReply{.status = 502, .body = "bad gateway"});
    }
    const std::int64_t expiry = *enrollment::parse_cert_expiry(before_.meta.not_after);
    // With 3000 s left, the first wait is 2000 s and 1000 s remain. The retries take 11 s
    // together, so the expiry does not shorten any of them.
    clock_ms_ = (expiry - 3000) * 1000;
    const Run run = run_task(6);
    EXPECT_FALSE(run.exit_status);
    ASSERT_EQ(run.waits.size(), 6u);
    EXPECT_EQ(run.waits[0], 2000s);
    // The wait doubles from 1 s until it reaches the limit of 4 s and then stays there. The sixth
    // wait already belongs to the next cycle and is left out of the comparison.
    EXPECT_EQ(std::vector(run.waits.begin() + 1, run.waits.begin() + 5),
              (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 4s}));
    EXPECT_EQ(renew_requests(), 5u);
    const auto retries = test_support::lines_with_message(run.lines, "cert renewal failed; retrying before the certificate expires");
    ASSERT_EQ(retries.size(), 4u);
    EXPECT_EQ(retries[0]["level"], "WARN");
    EXPECT_EQ(retries[0]["fields"]["error"], "enroll HTTP 502: bad gateway");
    EXPECT_EQ(retries[0]["fields"]["retry_in_ms"], 1000);
    single(run.lines, "client cert renewed");
}

TEST_F(RenewalTask, RetriesNeverWaitPastTheExpiry) {
    // A standing handler and not scripted replies, because here no request may ever succeed,
    // however many the task sends.
    controller_.set_handler(Endpoint::renew,
                            [](const testing::HttpRequestRecord&) { return HttpReply{.status = 500, .body = "down"}; });
    const std::int64_t expiry = *enrollment::parse_cert_expiry(before_.meta.not_after);
    clock_ms_ = (expiry - 3) * 1000;
    // After the failure that follows the 800 ms wait, doubling would give 1600 ms, far below the
    // limit of 10 s. It is the expiry, 200 ms away, that cuts the wait.
    const Run run = run_task(10, 800ms, 10s);
    // 2 s to renewal, then 800 ms, then only the 200 ms that are left; at the
    // expiry the failure is final.
    EXPECT_EQ(run.waits, (std::vector<std::chrono::milliseconds>{2s, 800ms, 200ms}));
    EXPECT_EQ(run.exit_status, 1);
    // One request follows each of the three waits. The last is sent at the expiry itself, and its
    // 500, otherwise worth a retry, then ends the process like a refusal.
    EXPECT_EQ(renew_requests(), 3u);
    single(run.lines, "cert renewal refused \u2014 exiting, re-enroll required");
}

TEST_F(RenewalTask, UnreadableStoredExpiryRenewsAfterOneSecond) {
    node::IdentityMeta meta = before_.meta;
    meta.not_after = "soon";
    // Written straight to disk before the task starts, because the task loads the identity itself
    // and is given only the directory.
    ASSERT_TRUE(node::write_private_file(env_.identity_file("identity.json"), node::identity_meta_text(meta)).has_value());
    const Run run = run_task(2);
    ASSERT_EQ(run.waits.size(), 2u);
    EXPECT_EQ(run.waits[0], 1s);
    const auto& warning = single(run.lines, "invalid certificate expiry from controller; renewing immediately");
    EXPECT_EQ(warning["fields"]["not_after"], "soon");
    EXPECT_EQ(warning["fields"]["expected"], "YYYY-MM-DDTHH:MM:SS[.SSS]Z");
    // The renewal replaces the unreadable text with a date that parses, so the one-second wait
    // happens once and the next one is longer.
    EXPECT_TRUE(enrollment::parse_cert_expiry(current().meta.not_after).has_value());
    EXPECT_GT(run.waits[1], 1s);
}

TEST_F(RenewalTask, UnreadableExpiryFromTheControllerDoesNotLoop) {
    controller_.set_handler(Endpoint::renew, [&](const testing::HttpRequestRecord& request) {
        auto certificate = controller_.sign_worker_csr(request.json_body()["csr"].get<std::string>(), "w");
        // The date has the right form but names a day that does not exist. A check of the form
        // alone would accept it.
        return HttpReply::json(200, {{"certificate", *certificate}, {"not_after", "2030-02-30T00:00:00Z"}});
    });
    // Stopping at the third wait gives two full renewals, so a loop that only begins after the
    // first bad reply would show as well.
    const Run run = run_task(3);
    ASSERT_EQ(run.waits.size(), 3u);
    EXPECT_EQ(renew_requests(), 2u);
    // Stored verbatim, the expiry would have made the next wait 1 s.
    EXPECT_EQ(current().meta.not_after, testing::certificate_not_after_text(current().cert_pem));
    EXPECT_GT(run.waits[1], std::chrono::seconds(86400));
    EXPECT_TRUE(test_support::lines_with_message(run.lines, "invalid certificate expiry from controller; renewing immediately")
                    .empty());
}

TEST_F(RenewalTask, IdentityThatCannotBeLoadedEndsTheProcess) {
    std::filesystem::remove(env_.identity_file("cert.pem"));
    // The identity is loaded before the first sleep, so the task ends without a single wait.
    Run run = run_task(10);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_TRUE(run.waits.empty());
    // Searching backwards from position 0 can only match at the start, so this compares a prefix.
    // The system's reason after the path is left open.
    EXPECT_EQ(single(run.lines, "renewal watchdog: cannot load identity")["fields"]["error"].get<std::string>().rfind(
                  "identity store: " + env_.identity_file("cert.pem").string() + ": ", 0),
              0u);

    // Gone during the sleep: the reload fails.
    EnrollmentEnv other;
    // The newer environment is now in force, so this enrollment goes to its directory and leaves
    // the damaged identity of the first half alone.
    ASSERT_TRUE(run_to_end(enrollment::enroll_with_token(controller_.ws_url(), controller_.enrollment_token())).has_value());
    enrollment::RenewalOptions options;
    std::optional<int> status;
    options.sleep = [&](std::chrono::milliseconds) -> asio::awaitable<void> {
        // The first load has succeeded by now. Removing the record during the wait shows that the
        // task reads the files again before renewing and does not use what it loaded earlier.
        std::filesystem::remove(other.identity_file("identity.json"));
        co_return;
    };
    options.exit = [&](int code) { status = code; };
    test_support::LogCapture capture;
    run_to_end(enrollment::renew_certificate_task(other.identity_dir(), std::move(options)));
    const auto lines = capture.finish();
    EXPECT_EQ(status, 1);
    // A missing identity.json is reported as not being enrolled, whereas the missing cert.pem
    // above is a store error that names the file.
    EXPECT_EQ(single(lines, "renewal watchdog: cannot reload identity")["fields"]["error"],
              core::WorkerError::not_enrolled().display());
}

// No options are passed, so this is the one test here that goes through the task's default exit;
// the others record the status. It needs a child process, since the call really ends the one it
// runs in.
TEST(RenewalTaskExit, EndsTheProcessWithStatusOne) {
    // In this style the child starts the test program afresh and does not continue from a fork,
    // which matters when other threads may be running at that moment.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A directory that cannot exist: the child creates nothing it would leave behind.
    EXPECT_EXIT(run_to_end(enrollment::renew_certificate_task("/proc/self/no-identity-here")), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace tamber_worker
