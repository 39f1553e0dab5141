/*
 * Mints grants, fetches over HTTP with curl and runs the model transfer listener that the tests
 * talk to. A bench lays out an identity and a manifest under its temporary root when constructed;
 * start() then adds the token file, publishes the port through the environment and spawns the
 * listener on the bench's runtime. Grants are signed with the same token that start() writes.
 * Python and curl run as child processes, so a test checks the listener from outside its own code.
 */
#include "gateway/transfer_bench.hpp"

#include <sstream>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "util/white_space.hpp"

namespace tamber_worker::gateway_test {

// The signature covers the base64url text of the payload, not the raw JSON, and both parts lose
// their '=' padding. The payload travels by stdin and the key as an argument. A failing child only
// records a test failure, and whatever it printed is still returned.
std::string mint_grant_text(std::string_view key, std::string_view payload) {
    static constexpr std::string_view kScript = R"(import base64, hmac, hashlib, sys
key = sys.argv[1].encode()
payload = base64.urlsafe_b64encode(sys.stdin.buffer.read()).rstrip(b'=')
sig = base64.urlsafe_b64encode(hmac.new(key, payload, hashlib.sha256).digest()).rstrip(b'=')
sys.stdout.write((payload + b'.' + sig).decode())
)";
    testing::ChildOptions options;
    options.stdin_text = std::string(payload);
    const auto result = testing::run_child({"python3", "-c", std::string(kScript), std::string(key)}, options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
}

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string mint_models_grant(std::string_view dest, std::string_view kind, std::string_view repo) {
    // Doubled braces are fmt's escape for literal ones. The arguments go in without JSON escaping,
    // so they must hold no quotes or backslashes.
    return mint_grant_text(
        kTransferToken,
        fmt::format(R"({{"sourceNodeId":"{}","destNodeId":"{}","kind":"{}","hfRepo":"{}","revision":"{}","expiresAt":{}}})",
                    kSourceNode, dest, kind, repo, kRevision, now_ms() + 3'600'000));
}

CurlResult curl_get(const std::string& url, const std::vector<std::string>& extra) {
    // The heads go to stderr so that stdout carries the body alone.
    std::vector<std::string> argv = {"curl", "-sS", "-D", "/dev/stderr", "--max-time", "30", "-o", "-", url};
    argv.insert(argv.end(), extra.begin(), extra.end());
    testing::ChildOptions options;
    // Longer than curl's own 30 seconds, so that a stalled transfer ends with curl's exit code.
    options.timeout = std::chrono::milliseconds(40000);
    const auto child = testing::run_child(argv, options);
    CurlResult result;
    result.exit_code = child.exit_code;
    result.body = child.out;
    result.trace = child.err;
    std::istringstream heads(child.err);
    std::string line;
    while (std::getline(heads, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("HTTP/")) {
            // Each status line starts a new head, so after several responses only the last one's
            // status and headers remain.
            result.headers.clear();
            // For "HTTP/1.1 206 Partial Content" the first space is at 8, and the three characters
            // from 9 give 206.
            result.status = static_cast<unsigned>(std::stoul(line.substr(line.find(' ') + 1, 3)));
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        result.headers[name] = std::string(util::trim_white_space(line.substr(colon + 1)));
    }
    return result;
}

void write_identity(const fs::path& dir, std::string_view worker_id) {
    const auto ca = testing::TestCa::create("worker CA");
    const auto leaf = ca.issue(worker_id);
    node::IdentityFiles files;
    files.key_pem = leaf.key_pem;
    files.cert_pem = leaf.cert_pem;
    files.ca_pem = ca.cert_pem();
    files.meta.worker_id = std::string(worker_id);
    files.meta.org_id = "org";
    files.meta.role = "worker";
    files.meta.not_after = "2099-01-01T00:00:00Z";
    files.meta.spki_pin = ca.spki_pin();
    files.meta.controller_url = "wss://127.0.0.1:1/ws/worker";
    // ASSERT_TRUE leaves only this function; the caller carries on after a failure.
    ASSERT_TRUE(node::write_identity_files(dir, files));
}

TransferBench::TransferBench(std::string manifest_extra)
    : port_(test_support::unused_loopback_port()), repo_(root_ / "cache" / "hub", "models--org--model", std::string(kRevision)) {
    write_identity(identity_dir(), kSourceNode);
    write_manifest(manifest_extra);
}

TransferBench::~TransferBench() { stop(); }

void TransferBench::write_manifest(std::string_view extra) const {
    // `extra` lands right after the cacheDisks array, so when not empty it must begin with a
    // comma, as in `,"name":1`.
    test_support::write_text_file(
        manifest(), fmt::format(R"({{"image":"x","dataRoot":"{}","cacheDisks":[{{"hostPath":"{}"}}]{}}})",
                                (root_ / "data").string(), (root_ / "cache").string(), extra));
}

std::string TransferBench::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

std::string TransferBench::file_url(std::string_view relative) const {
    return url(fmt::format("/files/models/models--org--model/{}", relative));
}

void TransferBench::start(bool write_token) {
    if (write_token) test_support::write_text_file(identity_dir() / "model_transfer_token", std::string(kTransferToken) + "\n");
    ::setenv("TMBR_MODEL_TRANSFER_PORT", std::to_string(port_).c_str(), 1);
    gateway::ModelTransferListenerOptions options;
    options.blocking = &runtime_.blocking();
    // The lambdas hold their own copies of the paths, not a reference to the bench.
    options.identity_dir = [dir = identity_dir()] { return dir; };
    options.manifest_path = [path = manifest()] { return path; };
    options.token_poll = std::chrono::milliseconds(50);
    options.bind_retry = std::chrono::milliseconds(200);
    options.credential_pass = std::chrono::milliseconds(200);
    options.limits = limits_;
    listener_ = core::spawn_task(runtime_.executor(), "test transfer listener",
                                 gateway::run_model_transfer_listener(std::move(options)));
    // Without a token start() returns at once, with no wait for readiness.
    if (write_token) {
        test_support::wait_until([this] {
            const auto state = gateway::read_listener_state(port_);
            return state.state == "ready" && state.bound_port == port_;
        });
    }
}

void TransferBench::stop() {
    listener_.abort();
    if (listener_.valid()) runtime_.run(listener_.wait());
}

}  // namespace tamber_worker::gateway_test
