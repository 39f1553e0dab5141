// Re-enrollment from the controller's local token file.
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "node/health.hpp"
#include "node/identity.hpp"
#include "enrollment/self_enroll.hpp"
#include "support/enrollment_env.hpp"
#include "support/session_harness.hpp"
#include "support/test_controller.hpp"

namespace tamber_worker {
namespace {

using testing::EnrollmentEnv;
using testing::TestController;

// Each test puts a token file under the environment's root, or leaves it out, and runs one
// enrollment attempt with a config that names it. The outcome is judged from four sides: the
// returned flag, the captured log lines, the health mode and the requests the controller recorded.
// A configured file that cannot enroll leaves the mode at AwaitingEnrollment; success brings it
// back to Worker.
class LocalTokenFile : public ::testing::Test {
protected:
    // Health mode is reached through free functions, not through the fixture, so it outlives a
    // test. Resetting it on both sides keeps an attempt that ended in AwaitingEnrollment from
    // colouring the next test.
    void SetUp() override { node::set_health_enrollment_mode(false); }
    void TearDown() override { node::set_health_enrollment_mode(false); }

    EnrollmentEnv env_;
    TestController controller_;

    std::filesystem::path token_file() const { return env_.root() / "enroll-token"; }
    // Opening truncates an existing file but keeps its owner and mode, and on a FIFO it would
    // block without a reader, so the table loops remove the path first. The temporary stream
    // closes at the end of the statement, so the text is on disk before an attempt reads it.
    void publish(std::string_view text) const { std::ofstream(token_file(), std::ios::binary) << text; }

    core::WorkerConfig settings() const {
        core::WorkerConfig config;
        config.self_enroll_file = token_file().string();
        return config;
    }

    struct Attempt {
        bool enrolled;
        std::vector<json::Value> lines;
    };
    // Capturing starts before the call and ends after it has run through, so the lines belong to
    // this attempt alone. A dead pin is the CA pin that the caller no longer wants to enroll
    // against.
    Attempt attempt(const core::WorkerConfig& config, std::optional<std::string> dead_pin = std::nullopt) {
        test_support::LogCapture capture;
        const bool enrolled =
            testing::run_to_end(enrollment::read_local_enroll_token(config, controller_.ws_url(), std::move(dead_pin)));
        return {enrolled, capture.finish()};
    }

    std::size_t enroll_requests() const { return controller_.http_requests().size(); }
};

// Gives null both when the message is absent and when it was logged more than once. The pointer
// leads into per-thread storage that the next call on the same thread replaces, so copy out what
// must last longer.
const json::Value* only_line(const std::vector<json::Value>& lines, std::string_view message) {
    static thread_local std::vector<json::Value> found;
    found = test_support::lines_with_message(lines, message);
    return found.size() == 1 ? &found[0] : nullptr;
}

// Without a configured path the attempt is silent and leaves the mode at Worker, unlike a
// configured file that turns out to be missing.
TEST_F(LocalTokenFile, NoFileConfiguredDoesNothing) {
    const Attempt result = attempt(core::WorkerConfig{});
    EXPECT_FALSE(result.enrolled);
    EXPECT_TRUE(result.lines.empty());
    EXPECT_EQ(node::health_state().mode(), node::HealthMode::Worker);
    EXPECT_EQ(enroll_requests(), 0u);
}

TEST_F(LocalTokenFile, PublishedTokenEnrollsAndRestoresWorkerMode) {
    // The blanks and the newline around the token are there to be stripped; the last check
    // compares the sent token with the bare one.
    publish("  " + controller_.enrollment_token() + "\n");
    const Attempt result = attempt(settings());
    EXPECT_TRUE(result.enrolled);
    EXPECT_EQ(node::health_state().mode(), node::HealthMode::Worker);
    // This has to be an ASSERT, because the next statement dereferences the same lookup.
    ASSERT_TRUE(only_line(result.lines, "trying controller-managed local re-enrollment"));
    EXPECT_EQ((*only_line(result.lines, "trying controller-managed local re-enrollment"))["fields"]["path"],
              token_file().string());
    EXPECT_TRUE(only_line(result.lines, "local worker re-enrolled; reconnecting with the replacement certificate"));
    EXPECT_TRUE(node::load_identity(env_.identity_dir()).has_value());

    // The token travels trimmed.
    auto request = controller_.wait_for_request_to("/enroll");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->json_body()["token"], controller_.enrollment_token());
}

TEST_F(LocalTokenFile, AttemptsThatCannotEnrollStayInAwaitingMode) {
    const std::string token = controller_.enrollment_token();
    // The controller's own token carries this pin, so passing it as the dead pin makes a
    // well-formed token one to wait on. The malformed token gets the same pin and must still be
    // reported as malformed.
    const std::string pin = controller_.spki_pin();
    struct Case {
        std::string name;
        std::optional<std::string> content;  // nothing: no file
        std::optional<std::string> dead_pin;
        std::string level;
        std::string message;
    };
    const std::vector<Case> cases{
        {"missing file", std::nullopt, std::nullopt, "WARN", "cannot read local enrollment file"},
        {"blank file", " \n\t\n", std::nullopt, "WARN", "local enrollment file is empty"},
        {"token with the dead pin", token + "\n", pin, "INFO",
         "the published local token still carries the dead CA pin \u2014 waiting for the controller to republish it"},
        {"malformed token", "tb_enroll_short", pin, "WARN", "local re-enrollment is not ready; retrying after backoff"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // Clears what the previous case published; without this a case with no content would read
        // the old file. Removing a path that does not exist is no error.
        std::filesystem::remove(token_file());
        if (item.content) {
            publish(*item.content);
        }
        // The previous case ended in AwaitingEnrollment. Going back to Worker first proves that
        // this attempt switched the mode itself.
        node::set_health_enrollment_mode(false);
        const Attempt result = attempt(settings(), item.dead_pin);
        EXPECT_FALSE(result.enrolled);
        EXPECT_EQ(node::health_state().mode(), node::HealthMode::AwaitingEnrollment);
        const json::Value* line = only_line(result.lines, item.message);
        ASSERT_TRUE(line);
        EXPECT_EQ((*line)["level"], item.level);
    }
    EXPECT_EQ(enroll_requests(), 0u);
    EXPECT_FALSE(std::filesystem::exists(env_.identity_dir()));

    // The malformed token's error is named in the warning.
    publish("tb_enroll_short");
    // The text is 15 characters long, while the prefix, secret and separator before a pin already
    // take 10 + 43 + 1 = 54, hence the wrong length.
    const Attempt malformed = attempt(settings());
    const json::Value* line = only_line(malformed.lines, "local re-enrollment is not ready; retrying after backoff");
    ASSERT_TRUE(line);
    EXPECT_EQ((*line)["fields"]["error"], "enrollment token malformed: wrong length");
}

// A FIFO at the path would hold the attempt up forever; a huge file is no
// token; another user's file, or one others may write, is a token they chose:
// each is read as the worker's trusted files are, and refused.
TEST_F(LocalTokenFile, AFileThatIsNoTrustedFileIsWarnedAbout) {
    struct Case {
        std::string name;
        // Returns void because the gtest ASSERT macros need that. A failed ASSERT inside leaves
        // only the lambda, and the loop still goes on to the attempt.
        std::function<void()> arrange;
        std::string error;  // within the problem, after the path
    };
    // The content is a token that would enroll, so a refusal can only come from the owner or the
    // mode. Both are captured by value because the inner lambda runs after this call has returned.
    // Giving the file to another uid needs the privilege to do so, and the explicit chmod makes
    // the mode independent of the umask.
    const auto valid_token = [this](uid_t owner, mode_t mode) {
        return [this, owner, mode] {
            publish(controller_.enrollment_token());
            ASSERT_EQ(::chown(token_file().c_str(), owner, owner), 0);
            ASSERT_EQ(::chmod(token_file().c_str(), mode), 0);
        };
    };
    const std::vector<Case> cases{
        {"a FIFO", [this] { ASSERT_EQ(::mkfifo(token_file().c_str(), 0600), 0); }, " is a FIFO, not a regular file"},
        {"a huge file", [this] { publish(std::string(100'000, 'x')); }, " is 100000 bytes, more than the 65536 bytes"},
        {"another user's token", valid_token(65534, 0644), " is owned by uid 65534"},
        {"a token others may write", valid_token(::geteuid(), 0666), " is writable by others (mode 0666)"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // mkfifo fails on an existing path, and publishing into a leftover FIFO would block, so
        // every case starts with the path free.
        std::filesystem::remove(token_file());
        item.arrange();
        // Said as the setting that cannot serve, once; a later attempt only notes it.
        const Attempt result = attempt(settings());
        EXPECT_FALSE(result.enrolled);
        const json::Value* line = only_line(result.lines, "a setting cannot serve as set");
        ASSERT_TRUE(line);
        EXPECT_EQ((*line)["level"], "WARN");
        EXPECT_EQ((*line)["fields"]["setting"], "TMBR_SELF_ENROLL_FILE");
        // Taken as a copy, since the later lookups replace the storage that the line points into.
        // The second attempt must report this very text.
        const std::string problem = (*line)["fields"]["problem"].get<std::string>();
        EXPECT_TRUE(problem.starts_with(token_file().string() + item.error)) << problem;
        const Attempt again = attempt(settings());
        EXPECT_FALSE(again.enrolled);
        // The warning is not repeated for an unchanged problem. The next case uses the same
        // setting and path but has a different problem, and is warned about afresh.
        EXPECT_EQ(only_line(again.lines, "a setting cannot serve as set"), nullptr);
        line = only_line(again.lines, "cannot read local enrollment file");
        ASSERT_TRUE(line);
        EXPECT_EQ((*line)["level"], "INFO");
        EXPECT_EQ((*line)["fields"]["error"], problem);
    }
    std::filesystem::remove(token_file());
    EXPECT_EQ(enroll_requests(), 0u);
}

TEST_F(LocalTokenFile, TokenWithAnotherPinIsTriedDespiteTheDeadPin) {
    publish(controller_.enrollment_token());
    // 43 times D is not the controller's pin, so the token is not held back and exactly one
    // request goes out.
    const Attempt result = attempt(settings(), std::string(43, 'D'));
    EXPECT_TRUE(result.enrolled);
    EXPECT_EQ(enroll_requests(), 1u);
}

TEST_F(LocalTokenFile, RefusedEnrollmentIsReportedAndRetriedLater) {
    // The scripted 401 serves a single request: the second attempt below succeeds without the
    // script being changed.
    controller_.script_reply(testing::Endpoint::enroll, testing::HttpReply{.status = 401, .body = "stale token"});
    publish(controller_.enrollment_token());
    const Attempt refused = attempt(settings());
    EXPECT_FALSE(refused.enrolled);
    const json::Value* line = only_line(refused.lines, "local re-enrollment is not ready; retrying after backoff");
    ASSERT_TRUE(line);
    EXPECT_EQ((*line)["fields"]["error"], "enroll HTTP 401: stale token");
    EXPECT_EQ(node::health_state().mode(), node::HealthMode::AwaitingEnrollment);

    // The next call reads the file again and succeeds.
    EXPECT_TRUE(attempt(settings()).enrolled);
    // Nothing reset the mode after the refusal, so it was the successful attempt that moved it
    // from AwaitingEnrollment back to Worker.
    EXPECT_EQ(node::health_state().mode(), node::HealthMode::Worker);
}

}  // namespace
}  // namespace tamber_worker
