// What the benchmark tests share: a runtime with a real outbound queue, a
// context whose runtime directory is a scratch folder and whose GPU backend
// is scripted, minisign keys made by the real minisign program, and readers
// of the events the benchmark queued.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/backend.hpp"
#include "router/module.hpp"
#include "router/outbound_queue.hpp"
#include "support/child_process.hpp"
#include "support/config_fixtures.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::bench_testing {

namespace fs = std::filesystem;

class ScriptedGpu final : public gpu::GpuBackend {
public:
    gpu::GpuResult<std::vector<gpu::GpuDetails>> detail_records = std::unexpected(std::string("no driver"));
    std::optional<gpu::GpuControlState> control;

    std::string name() const override { return "nvidia"; }
    gpu::GpuResult<std::uint32_t> device_count() const override { return 0u; }
    std::optional<std::string> driver_version() const override { return std::nullopt; }
    gpu::GpuResult<std::vector<gpu::GpuStat>> sample_gpus() const override { return std::unexpected("none"); }
    gpu::GpuResult<std::vector<gpu::GpuInfo>> inventory() const override { return std::vector<gpu::GpuInfo>{}; }
    gpu::GpuResult<std::vector<gpu::GpuThrottleState>> throttle_state(std::span<const std::uint32_t>) const override {
        return std::unexpected("none");
    }
    gpu::GpuResult<std::vector<gpu::GpuHealth>> health(std::span<const std::uint32_t>) const override {
        return std::unexpected("none");
    }
    gpu::GpuResult<std::vector<gpu::GpuDetails>> details() const override { return detail_records; }
    std::optional<gpu::PcieLink> pcie_link(std::uint32_t) const override { return std::nullopt; }
    std::optional<gpu::GpuControlState> control_state(std::uint32_t) const override { return control; }
};

// A session's context and queue on a live runtime.
class BenchSession {
public:
    BenchSession() {
        auto channel = router::make_outbound_queue(runtime.executor());
        receiver = std::make_unique<router::OutboundReceiver>(std::move(channel.receiver));
        auto base = test_support::make_context(runtime, std::move(channel.sender));
        router::ModuleContext copy = *base;
        copy.runtime_dir = scratch / "run";
        copy.gpu = gpu;
        context = std::make_shared<const router::ModuleContext>(std::move(copy));
    }

    // Every message queued so far, taken off the queue.
    std::vector<protocol::WsMessage> take() {
        std::vector<protocol::WsMessage> messages;
        while (auto message = receiver->try_receive()) messages.push_back(std::move(*message));
        return messages;
    }
    // The payloads of the taken messages of `type`.
    static std::vector<json::Value> payloads(const std::vector<protocol::WsMessage>& messages, std::string_view type) {
        std::vector<json::Value> found;
        for (const auto& message : messages) {
            if (message.type == type) found.push_back(message.payload);
        }
        return found;
    }

    testing::TempDir scratch;
    test_support::RunningRuntime runtime;
    std::shared_ptr<ScriptedGpu> gpu = std::make_shared<ScriptedGpu>();
    std::unique_ptr<router::OutboundReceiver> receiver;
    std::shared_ptr<const router::ModuleContext> context;
};

// The keys of an object, in order.
inline std::vector<std::string> keys_of(const json::Value& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

inline std::string read_all(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

// A key pair made by the real minisign program, and signatures made with it.
class MinisignSigner {
public:
    MinisignSigner() {
        ok_ = testing::run_child({"minisign", "-G", "-W", "-p", (dir_ / "key.pub").string(), "-s",
                                  (dir_ / "key.sec").string()},
                                 {.env = env()})
                  .exit_code == 0;
    }
    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] std::string public_key() const {
        std::istringstream lines(read_all(dir_ / "key.pub"));
        std::string line;
        std::getline(lines, line);
        std::getline(lines, line);
        return line;
    }
    // Signs the file at `path`, writing "{path}.minisig" (or `signature`).
    void sign(const fs::path& path, bool legacy, std::optional<fs::path> signature = std::nullopt) const {
        const fs::path out = signature.value_or(fs::path(path.string() + ".minisig"));
        std::vector<std::string> argv{"minisign", "-S", "-s", (dir_ / "key.sec").string(), "-m", path.string(),
                                      "-x", out.string(), "-t", "tamber-bench test"};
        if (legacy) argv.push_back("-l");
        EXPECT_EQ(testing::run_child(argv, {.env = env()}).exit_code, 0);
    }
    // The signature text of `bytes`.
    [[nodiscard]] std::string signature_of(const std::string& bytes, bool legacy) const {
        std::ofstream(dir_ / "artefact", std::ios::binary) << bytes;
        sign(dir_ / "artefact", legacy);
        return read_all(dir_ / "artefact.minisig");
    }

private:
    static std::map<std::string, std::string> env() {
        const char* path = std::getenv("PATH");
        return {{"PATH", path ? path : "/usr/bin:/bin"}};
    }
    testing::TempDir dir_;
    bool ok_ = false;
};

}  // namespace tamber_worker::bench_testing
