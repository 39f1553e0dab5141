// Recipe launches in a played controller session: the real controller
// session over mutual TLS against the test controller, the real router and
// the staging module, with a stand-in backend whose model staging hands out a
// prepared model folder (and checks that the launch holds the model's target
// lock while it stages). The session's manifest and runtime folder are
// scratch folders, so a process engine's state file stays in the test.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connection/session.hpp"
#include "staging/backend.hpp"
#include "support/config_fixtures.hpp"
#include "support/session_harness.hpp"
#include "support/test_controller.hpp"

namespace tamber_worker::launch_test {

namespace fs = std::filesystem;

// Stages nothing: the model folder is prepared by the test.
class PreparedModelBackend final : public staging::StageBackend {
public:
    PreparedModelBackend(fs::path host_path, std::string container_path)
        : host_path_(std::move(host_path)), container_path_(std::move(container_path)) {}

    // Images staged under another reference, as a LAN registry copy would be.
    std::map<std::string, std::string> image_aliases;
    std::optional<router::CommandError> model_failure;
    std::optional<router::CommandError> destination_refusal;

    [[nodiscard]] std::vector<std::string> staged_images() const;
    [[nodiscard]] int models_staged() const { return models_staged_.load(); }
    // Whether every model staging found the model's primary target lock held.
    [[nodiscard]] bool target_held_while_staging() const { return target_held_.load(); }
    // Whether the lock was free again when the engine image was staged.
    [[nodiscard]] bool target_free_for_image() const { return target_free_for_image_.load(); }

    boost::asio::awaitable<std::expected<staging::StagedModel, router::CommandError>> stage_model(
        const router::ModuleContext& context, const protocol::ModelRef& model, std::optional<std::string> hf_token,
        std::optional<std::string> operation_id, std::optional<protocol::ModelSourcePlan> source_plan,
        std::shared_ptr<staging::StageOperation> operation, bool direct_download, cache::ModelTarget target) override;
    boost::asio::awaitable<std::expected<std::string, router::CommandError>> stage_engine_image(
        const router::ModuleContext& context, std::string image, std::optional<protocol::LanRegistrySource> source,
        std::optional<std::string> operation_id) override;
    std::optional<router::CommandError> check_models_destination(const fs::path& manifest_path) override;
    std::expected<staging::PurgeResult, std::string> purge_repo_staging(const staging::PurgeRoot& root,
                                                                        const std::string& repo_id) override;

private:
    fs::path host_path_;
    std::string container_path_;
    mutable std::mutex mutex_;
    std::vector<std::string> images_;
    std::atomic<int> models_staged_{0};
    std::atomic<bool> target_held_{true};
    std::atomic<bool> target_free_for_image_{true};
    std::string last_repo_;
};

// One controller session with the staging module as its only module.
class LaunchSession {
public:
    // Set the runtime's environment before building the session.
    explicit LaunchSession(std::shared_ptr<PreparedModelBackend> backend);
    ~LaunchSession();

    // Sends cmd:launch_recipe and waits for its "worker:command_response" payload.
    std::optional<json::Value> launch(const json::Value& payload,
                                      std::chrono::milliseconds wait = std::chrono::seconds(60));
    // The payloads of the "worker:activity" frames so far.
    [[nodiscard]] std::vector<json::Value> activity_payloads() const;
    // The types of every frame after "worker:register", in order.
    [[nodiscard]] std::vector<std::string> frame_types() const;

    testing::TempDir scratch;
    testing::ScopedEnv env;

private:
    std::shared_ptr<PreparedModelBackend> backend_;

public:
    // The worker's runtime.
    test_support::RunningRuntime runtime{4, 2};

private:
    testing::TestController controller_;
    connection::SessionSettings settings_;
    std::optional<connection::SessionServices> services_;
    std::future<std::expected<connection::SessionOutcome, core::WorkerError>> finished_;
    std::shared_ptr<testing::WsSession> session_;
};

}  // namespace tamber_worker::launch_test
