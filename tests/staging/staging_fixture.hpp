// The staging module in a played controller session: the real router and
// module session on a real runtime, the outbound queue drained through the
// real frame text, a node manifest in a temporary folder whose primary cache
// and mounted shared origin are real directories, and a stand-in backend that
// stages by writing a tiny hub layout and can be held on demand.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "router/model_inventory.hpp"
#include "router/module_session.hpp"
#include "staging/backend.hpp"
#include "staging/module.hpp"
#include "support/session_harness.hpp"
#include "util/wake_all.hpp"

namespace tamber_worker::staging_test {

namespace fs = std::filesystem;

// A temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The hub layout of a staged repository: refs/main and one snapshot file.
void write_hub_repo(const fs::path& root, const std::string& repo_id);
// A repository left half way: a folder without a resolvable snapshot.
void write_incomplete_repo(const fs::path& root, const std::string& repo_id);

// Counts rescans; keeps nothing.
class CountingInventory final : public router::ModelInventory {
public:
    router::InventorySnapshot latest_snapshot() const override { return {}; }
    void rescan(const fs::path& /*manifest_path*/) override { ++rescans; }
    std::atomic<int> rescans{0};
};

class StandInBackend final : public staging::StageBackend {
public:
    // Holds every stage of `repo_id` inside `stage_model` until `release`.
    void hold(const std::string& repo_id);
    void release(const std::string& repo_id);
    // A held stage also leaves a piece of counted work running that ends only
    // at `end_background_work` (like a download part still writing).
    void keep_background_work(bool keep) { keep_background_work_ = keep; }
    void end_background_work();

    // Repositories inside `stage_model` right now, and the limits seen when a held stage resumed.
    [[nodiscard]] std::set<std::string> staging_now() const;
    [[nodiscard]] std::vector<std::uint64_t> resumed_limits() const;
    [[nodiscard]] std::vector<std::string> staged_images() const;
    [[nodiscard]] int background_work_running() const { return background_running_.load(); }

    std::optional<router::CommandError> destination_refusal;
    // Session tasks: what the reaping answers, and how often each ran.
    std::optional<std::string> reap_failure;
    std::atomic<int> reaps{0};
    std::atomic<int> hub_watches{0};
    std::atomic<int> status_publications{0};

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
    boost::asio::awaitable<std::expected<void, std::string>> reap_orphaned_process_workloads(
        std::shared_ptr<const router::ModuleContext> context) override;
    boost::asio::awaitable<void> watch_primary_hub(std::shared_ptr<const router::ModuleContext> context) override;
    boost::asio::awaitable<void> publish_cache_status(std::shared_ptr<const router::ModuleContext> context) override;

private:
    mutable std::mutex mutex_;
    std::set<std::string> held_;
    std::set<std::string> staging_now_;
    std::vector<std::uint64_t> resumed_limits_;
    std::vector<std::string> images_;
    bool background_open_ = false;
    std::atomic<bool> keep_background_work_{false};
    std::atomic<int> background_running_{0};
    util::WakeAll changed_;
};

// One played session with the staging module as its only module.
class StagingSession {
public:
    explicit StagingSession(staging::StagingModuleOptions options = {});
    ~StagingSession();

    // Sends a command through the router and waits for its reply's payload.
    json::Value reply_to(const std::string& type, const std::string& request_id, json::Value payload = {});
    // Sends a command without waiting.
    void send(const std::string& type, const std::string& request_id, json::Value payload = {});
    // Waits for the reply of an earlier `send`.
    json::Value reply_for(const std::string& request_id);
    [[nodiscard]] bool has_reply(const std::string& request_id);
    [[nodiscard]] std::vector<protocol::WsMessage> messages();
    // Calls the module directly, as the benchmark pipeline does.
    router::CommandResult call_directly(const std::string& type, json::Value payload);
    // Ends the session the way the controller connection's end does.
    void end_session();

    [[nodiscard]] const fs::path& primary() const { return primary_; }
    [[nodiscard]] const fs::path& origin() const { return origin_; }

    TempDir temp;
    fs::path primary_;
    fs::path origin_;
    test_support::RunningRuntime runtime;
    std::shared_ptr<StandInBackend> backend = std::make_shared<StandInBackend>();
    std::shared_ptr<staging::StageOperations> operations = std::make_shared<staging::StageOperations>();
    cache::ModelTargetLocks locks;
    std::shared_ptr<CountingInventory> inventory = std::make_shared<CountingInventory>();
    std::shared_ptr<const router::ModuleContext> context;
    staging::StagingModule* module = nullptr;

private:
    router::OutboundChannel channel_;
    std::unique_ptr<test_support::FrameDrain> writer_;
    std::unique_ptr<router::ModuleSession> session_;
    bool ended_ = false;
};

// The payload of a stage command for `repo` into `target` under `id`.
[[nodiscard]] json::Value stage_payload(const std::string& id, const std::string& repo,
                                        const std::string& target = "primary");

}  // namespace tamber_worker::staging_test
