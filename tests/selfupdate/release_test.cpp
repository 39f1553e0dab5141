/*
 * Checks the three steps an update goes through: finding the release address, downloading within a
 * byte cap and verifying the signature. Signatures come from the minisign program itself, so the
 * verifier is measured against real key and signature files. Address lookup runs on a real worker
 * context whose settings are changed between expectations, and downloads run against a loopback
 * HTTP server. Failures come back as error text, which the tests compare in full or by prefix. The
 * environment and the announced release base are shared state, so the lookup test sets both before
 * it relies on them.
 */
#include "selfupdate/release.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/process_state.hpp"
#include "support/child_process.hpp"
#include "support/config_fixtures.hpp"
#include "support/loopback_http.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::selfupdate {
namespace {

namespace fs = std::filesystem;
using testing::run_child;

std::string read_text(const fs::path& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), {}};
}

// The child gets PATH and nothing else, so minisign is found while other variables of the test run
// cannot change what it does.
std::map<std::string, std::string> child_env() {
    const char* path = std::getenv("PATH");
    return {{"PATH", path ? path : "/usr/bin:/bin"}};
}

// A key pair made by the real minisign program, and signatures made with it.
class MinisignKey {
public:
    MinisignKey() {
        // -W creates the secret key without a password; otherwise minisign would prompt here and
        // again at signing. A missing program leaves ok_ false, which lets the test skip.
        ok_ = run_child({"minisign", "-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()},
                        {.env = child_env()})
                  .exit_code == 0;
    }
    bool ok() const { return ok_; }
    // The Base64 line of the public key file.
    std::string public_key() const {
        std::istringstream lines(read_text(dir_ / "key.pub"));
        std::string line;
        std::getline(lines, line);
        // The second read overwrites the first: line one of the file is a comment, line two the
        // key.
        std::getline(lines, line);
        return line;
    }
    std::string sign(const std::string& bytes, bool legacy) const {
        // The temporary stream is closed at the end of this statement, so the bytes are on disk
        // before minisign opens the file.
        std::ofstream(dir_ / "artefact", std::ios::binary) << bytes;
        std::vector<std::string> argv{"minisign", "-S", "-s", (dir_ / "key.sec").string(), "-m", (dir_ / "artefact").string(),
                                      "-x", (dir_ / "artefact.minisig").string(), "-t", "tamber-worker 1.2.3"};
        if (legacy) argv.push_back("-l");
        EXPECT_EQ(run_child(argv, {.env = child_env()}).exit_code, 0);
        return read_text(dir_ / "artefact.minisig");
    }

private:
    testing::TempDir dir_;
    bool ok_ = false;
};

TEST(VerifyMinisign, AcceptsOnlyTheKeysSignatureOfTheseBytes) {
    MinisignKey key;
    MinisignKey other;
    if (!key.ok() || !other.ok()) GTEST_SKIP() << "the minisign program is not available";
    const std::string bytes = "new worker executable";
    for (const bool legacy : {false, true}) {
        const auto signature = key.sign(bytes, legacy);
        EXPECT_TRUE(verify_minisign_file(key.public_key(), bytes, signature)) << (legacy ? "legacy" : "prehashed");
        EXPECT_EQ(verify_minisign_file(key.public_key(), bytes + "!", signature).error(), "signature verification failed");
        EXPECT_EQ(verify_minisign_file(other.public_key(), bytes, signature).error(), "signature verification failed");
        // The replacement has the same length and touches only the comment text. That text is
        // signed too, so the file must fail although the signature over the bytes is still right.
        auto changed_comment = signature;
        changed_comment.replace(changed_comment.find("1.2.3"), 5, "9.9.9");
        EXPECT_EQ(verify_minisign_file(key.public_key(), bytes, changed_comment).error(), "signature verification failed");
    }
    EXPECT_TRUE(verify_minisign_file("not base64!", bytes, key.sign(bytes, false)).error().starts_with("embedded public key invalid: "));
    EXPECT_TRUE(verify_minisign_file(key.public_key(), bytes, "just one line").error().starts_with("invalid signature format: "));
}

TEST(ReleaseEndpoint, TheVariableThenTheAnnouncedBaseThenTheControllerAddress) {
    testing::ScopedEnv env;
    test_support::RunningRuntime runtime(1, 1);
    auto queue = router::make_outbound_queue(runtime.executor());
    auto context = *test_support::make_context(runtime, queue.sender);
    // The announced base belongs to the whole process; it is cleared here and again at the end so
    // that no other test inherits it.
    core::release_base().set(std::nullopt);

    // The scheme is mapped (wss to https, ws to http), host and port are kept, and the path is
    // replaced by /api/releases.
    context.config.controller_urls = {"wss://controller.lan:9443/ws/worker"};
    env.unset("TMBR_CONTROLLER_RELEASE_URL");
    EXPECT_EQ(release_endpoint(context), "https://controller.lan:9443/api/releases");
    context.config.controller_urls = {"ws://10.0.0.5:8080/"};
    EXPECT_EQ(release_endpoint(context), "http://10.0.0.5:8080/api/releases");
    context.config.controller_urls = {};
    EXPECT_EQ(release_endpoint(context), std::nullopt);

    core::release_base().set("https://releases.lan/tamber");
    EXPECT_EQ(release_endpoint(context), "https://releases.lan/tamber");
    env.set("TMBR_CONTROLLER_RELEASE_URL", "https://mirror.lan/r//");
    EXPECT_EQ(release_endpoint(context), "https://mirror.lan/r");
    // An empty variable counts as unset, so the announced base applies again.
    env.set("TMBR_CONTROLLER_RELEASE_URL", "");
    EXPECT_EQ(release_endpoint(context), "https://releases.lan/tamber");
    core::release_base().set(std::nullopt);
}

TEST(DownloadToFile, ReturnsTheBodyWithinItsCap) {
    testing::LoopbackHttpServer server({200, std::string(100, 'x')});
    const auto url = fmt::format("http://127.0.0.1:{}/tamber-worker", server.port());
    EXPECT_EQ(download_to_file(url, 100)->size(), 100u) << "a body of exactly the cap";
    // One byte over the cap is refused from the announced length.
    EXPECT_EQ(download_to_file(url, 99).error(), fmt::format("download {}: body announces 100 bytes, cap is 99", url));
    server.set_reply({204, ""});
    EXPECT_EQ(download_to_file(url, 10)->size(), 0u);
    server.set_reply({404, "no"});
    EXPECT_EQ(download_to_file(url, 10).error(), fmt::format("download {}: HTTP 404", url));
    // The rest of the message depends on the system, so the prefix alone is compared.
    EXPECT_TRUE(download_to_file("http://127.0.0.1:1/x", 10).error().starts_with("download http://127.0.0.1:1/x: "));
}

}  // namespace
}  // namespace tamber_worker::selfupdate
