// A running model transfer listener for tests: a worker identity made with a
// test CA, a model transfer token, a node manifest whose cache disk is a
// temporary hub, and grants minted apart from the worker's code (Python's
// hmac and base64) to fetch with curl as a peer would.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/task.hpp"
#include "node/identity.hpp"
#include "gateway/model_transfer_listener.hpp"
#include "support/child_process.hpp"
#include "support/hub_tree.hpp"
#include "support/loopback_port.hpp"
#include "support/session_harness.hpp"
#include "support/test_pki.hpp"

namespace tamber_worker::gateway_test {

namespace fs = std::filesystem;

inline constexpr std::string_view kSourceNode = "node-src";
inline constexpr std::string_view kTransferToken = "transfer-secret-of-this-worker";
inline constexpr std::string_view kRevision = "89abcdef0123456789abcdef0123456789abcdef";

// "payload.signature" for the JSON text `payload`, signed with `key`, made
// by python3 so that it shares nothing with the worker's code.
std::string mint_grant_text(std::string_view key, std::string_view payload);
// A "models" grant for org/model at kRevision from kSourceNode, valid for an hour.
std::string mint_models_grant(std::string_view dest = "node-dst", std::string_view kind = "models",
                              std::string_view repo = "org/model");
std::uint64_t now_ms();

struct CurlResult {
    int exit_code = -1;
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    // curl's standard error: the heads it received, and its messages.
    std::string trace;
};

// One GET with curl; `extra` are further curl arguments.
CurlResult curl_get(const std::string& url, const std::vector<std::string>& extra = {});

void write_identity(const fs::path& dir, std::string_view worker_id);

class TransferBench {
public:
    explicit TransferBench(std::string manifest_extra = "");
    ~TransferBench();

    [[nodiscard]] test_support::RunningRuntime& runtime() { return runtime_; }
    [[nodiscard]] const fs::path& root() const { return root_.path(); }
    [[nodiscard]] fs::path identity_dir() const { return root_ / "identity"; }
    [[nodiscard]] fs::path manifest() const { return root_ / "manifest.json"; }
    [[nodiscard]] fs::path hub() const { return root_ / "cache" / "hub"; }
    [[nodiscard]] test_support::HubRepo& repo() { return repo_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::string url(std::string_view path) const;
    [[nodiscard]] std::string file_url(std::string_view relative) const;
    void write_manifest(std::string_view extra) const;

    // Before `start`: connection limits (with their time limits) of its own.
    void use_limits(gateway::ListenerLimits limits) { limits_ = std::move(limits); }
    void start(bool write_token = true);
    void stop();

private:
    test_support::RunningRuntime runtime_;
    testing::TempPkiDir root_;
    std::uint16_t port_ = 0;
    test_support::HubRepo repo_;
    std::optional<gateway::ListenerLimits> limits_;
    core::TaskHandle listener_;
};

}  // namespace tamber_worker::gateway_test
