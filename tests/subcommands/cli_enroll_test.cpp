// The `enroll` subcommand of the real binary: its texts, exit statuses and the
// identity it leaves, against the test controller.
#include <fstream>

#include <gtest/gtest.h>

#include "node/identity.hpp"
#include "support/child_process.hpp"
#include "support/enrollment_env.hpp"
#include "support/final_line.hpp"
#include "support/test_controller.hpp"

namespace tamber_worker {
namespace {

using testing::ChildOptions;
using testing::ChildResult;
using testing::EnrollmentEnv;
using testing::HttpReply;
using testing::TestController;

// Runs the worker as a child process against a controller owned by the fixture. GoogleTest builds
// a new fixture for each test, so runs inside one test share the identity directory and the
// request log, while separate tests share neither.
class EnrollCommand : public ::testing::Test {
protected:
    EnrollmentEnv env_;
    TestController controller_;

    std::string address() const { return "wss://" + controller_.authority(); }

    // Takes the arguments by value because the subcommand is inserted at the front:
    // {"--controller", X} becomes {"enroll", "--controller", X}, and the caller's list stays as it
    // was. Without input no text is set for standard input, which the "empty standard input" case
    // below relies on.
    ChildResult run(std::vector<std::string> arguments, std::optional<std::string> input = std::nullopt) const {
        ChildOptions options;
        options.env = env_.child_env();
        options.stdin_text = std::move(input);
        options.timeout = std::chrono::seconds(60);
        arguments.insert(arguments.begin(), "enroll");
        ChildResult result = testing::run_worker(arguments, options);
        // The end-of-run line is a JSON event here (TMBR_LOG_FORMAT=json); compared as its text.
        result.err = testing::with_plain_final_lines(result.err);
        return result;
    }

    // Builds the whole expected standard output of a successful run, so comparing with it also
    // fails on any extra line. The address is the one passed on the command line.
    std::string enrolled_lines(std::string_view shown_address) const {
        return fmt::format(
            "[worker] enrolling against {} ...\n[worker] enrolled. Identity persisted under {}. Start the worker with "
            "`systemctl restart tamber-worker` (or run `tamber-worker` by hand).\n",
            shown_address, env_.identity_dir().string());
    }

    // Counts over the controller's whole request log, so the result covers all earlier runs in the
    // same test, not just the last one.
    std::size_t enroll_requests() const {
        std::size_t count = 0;
        for (const auto& request : controller_.http_requests()) {
            count += request.target == "/enroll" ? 1 : 0;
        }
        return count;
    }
};

// Covers both spellings of an option, with the value as a separate argument and attached with "=",
// and both orders of the two options.
TEST_F(EnrollCommand, EnrollsWithATokenOption) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--controller", address(), "--token", controller_.enrollment_token()},
          std::vector<std::string>{"--token=" + controller_.enrollment_token(), "--controller=" + address()}}) {
        // The first pass leaves an identity behind. Without this removal the second pass would
        // keep it and print nothing, and the output comparison would fail.
        std::filesystem::remove_all(env_.identity_dir());
        const ChildResult result = run(arguments);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, enrolled_lines(address()));
        // Loading through the node code shows that the files form a usable identity, not merely
        // that they exist. The assertion has to come before the dereferences below.
        auto identity = node::load_identity(env_.identity_dir());
        ASSERT_TRUE(identity.has_value()) << identity.error().display();
        EXPECT_EQ(identity->meta.controller_url, controller_.ws_url());
        EXPECT_EQ(testing::file_mode(env_.identity_dir()), 0700);
        EXPECT_EQ(testing::file_mode(env_.identity_file("key.pem")), 0600);
        // The secret never reaches the output.
        EXPECT_EQ(result.err.find(controller_.enrollment_token()), std::string::npos);
    }
}

TEST_F(EnrollCommand, ReadsTheTokenFromStandardInputTrimmed) {
    // "--token-stdin" wins over "--token".
    const ChildResult result = run({"--controller", address(), "--token", "ignored", "--token-stdin"},
                                   "  \t" + controller_.enrollment_token() + "\r\n\n");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, enrolled_lines(address()));
    auto request = controller_.wait_for_request_to("/enroll");
    ASSERT_TRUE(request);
    // The input had blanks and a tab in front and "\r\n\n" behind. Equality with the bare token
    // shows that both ends were trimmed before sending and that "ignored" was not used.
    EXPECT_EQ(request->json_body()["token"], controller_.enrollment_token());
}

TEST_F(EnrollCommand, AlreadyEnrolledHostKeepsItsIdentity) {
    ASSERT_EQ(run({"--controller", address(), "--token", controller_.enrollment_token()}).exit_code, 0);
    const std::string certificate = testing::read_file(env_.identity_file("cert.pem"));

    // No token needed, nothing printed, nothing asked.
    const ChildResult result = run({"--controller", address()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("already enrolled; keeping the persisted identity"), std::string::npos) << result.err;
    // The single request belongs to the first run, so the second run sent none.
    EXPECT_EQ(enroll_requests(), 1u);
    EXPECT_EQ(testing::read_file(env_.identity_file("cert.pem")), certificate);
}

TEST_F(EnrollCommand, DamagedIdentityIsEnrolledAnew) {
    std::filesystem::create_directories(env_.identity_dir());
    // The directory exists and the file is present but is not valid JSON. This must not count as
    // already enrolled, or the run would keep an identity that cannot be loaded.
    std::ofstream(env_.identity_file("identity.json")) << "{ damaged";
    const ChildResult result = run({"--controller", address(), "--token", controller_.enrollment_token()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(node::load_identity(env_.identity_dir()).has_value());
}

TEST_F(EnrollCommand, RefusedInvocations) {
    const std::string token = controller_.enrollment_token();
    const std::string needs_token =
        "[worker] config: enroll needs --token-stdin (or --token for interactive compatibility)\n";
    // One refused command line. The err field is the expected end of standard error, and an input
    // of nullopt means no text is supplied.
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        std::optional<std::string> input;
        std::string err;
    };
    const std::vector<Case> cases{
        {"no controller", {"--token", token}, std::nullopt,
         "[worker] config: enroll needs --controller wss://host:port\n"},
        {"controller as last argument", {"--token", token, "--controller"}, std::nullopt,
         "[worker] config: enroll needs --controller wss://host:port\n"},
        {"controller with a path", {"--controller", address() + "/api", "--token", token}, std::nullopt,
         fmt::format("[worker] config: controller URL {}/api carries a path (/api) \u2014 expected authority only "
                     "(scheme://host:port; the worker adds /ws/worker itself)\n",
                     address())},
        {"no token", {"--controller", address()}, std::nullopt, needs_token},
        {"empty attached token", {"--controller", address(), "--token="}, std::nullopt, needs_token},
        {"blank standard input", {"--controller", address(), "--token-stdin"}, " \n\t",
         "[worker] config: enroll --token-stdin: the token read from standard input was empty\n"},
        {"empty standard input", {"--controller", address(), "--token-stdin"}, std::nullopt,
         "[worker] config: enroll --token-stdin: the token read from standard input was empty\n"},
        {"standard input not UTF-8", {"--controller", address(), "--token-stdin"}, std::string("tb_\xff\xfe"),
         "[worker] io: stream did not contain valid UTF-8\n"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        const ChildResult result = run(item.arguments, item.input);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        // Only the end is compared, so other log lines may come before the final one.
        EXPECT_TRUE(result.err.ends_with(item.err)) << result.err;
    }
    // Checked once after the loop, which covers every case: the log and the directory would keep
    // traces of any run that got as far as contacting the controller or storing something.
    EXPECT_TRUE(controller_.http_requests().empty());
    EXPECT_FALSE(std::filesystem::exists(env_.identity_dir()));
}

TEST_F(EnrollCommand, EnrollmentFailuresAreReportedWithStatusOne) {
    const ChildResult malformed = run({"--controller", address(), "--token", "tb_enroll_abc"});
    EXPECT_EQ(malformed.exit_code, 1);
    // The progress line is printed before the token is rejected, so standard output holds the
    // first line of a successful run without the second.
    EXPECT_EQ(malformed.out, fmt::format("[worker] enrolling against {} ...\n", address()));
    EXPECT_TRUE(malformed.err.ends_with("[worker] enrollment token malformed: wrong length\n")) << malformed.err;
    // This must stay ahead of the second run, which does send a request. It shows that the
    // malformed token is turned down locally.
    EXPECT_TRUE(controller_.http_requests().empty());

    // The reply has to be set before the run that receives it. Its status and body both reappear
    // in the message: 409 and "already used" give "enroll HTTP 409: already used".
    controller_.script_reply(testing::Endpoint::enroll, HttpReply{.status = 409, .body = "already used"});
    const ChildResult refused = run({"--controller", address(), "--token", controller_.enrollment_token()});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(refused.err.ends_with("[worker] enroll HTTP 409: already used\n")) << refused.err;
    // Looks only for the identity file, so an empty identity directory left by the failed run
    // would still pass.
    EXPECT_FALSE(std::filesystem::exists(env_.identity_file("identity.json")));
}

}  // namespace
}  // namespace tamber_worker
