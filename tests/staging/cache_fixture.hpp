// The cache commands of the staging module in a played session: the staging
// session of `staging_fixture.hpp` (primary cache and mounted origin in a
// temporary folder), an inventory that lists the primary hub's model folders
// so that models events show what a command removed, and helpers that lay
// out real hub trees, sparse weight files and markers.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "router/model_inventory.hpp"
#include "router/module_session.hpp"
#include "staging/staging_fixture.hpp"
#include "support/config_fixtures.hpp"
#include "support/hub_tree.hpp"

namespace tamber_worker::cache_test {

namespace fs = std::filesystem;

// Lists the primary hub: one entry {"hfRepo"} per "models--" directory.
class HubListingInventory final : public router::ModelInventory {
public:
    explicit HubListingInventory(fs::path hub) : hub_(std::move(hub)) {}
    router::InventorySnapshot latest_snapshot() const override;
    void rescan(const fs::path& manifest_path) override;
    // Replaces the latest inventory, as if an earlier scan had found these repositories.
    void pretend(const std::vector<std::string>& repo_ids);
    int rescans() const;

private:
    fs::path hub_;
    mutable std::mutex mutex_;
    router::InventorySnapshot snapshot_;
    int rescans_ = 0;
};

class CachePlay {
public:
    // Engines run as processes (none running) unless a test points the
    // worker at a Docker Engine.
    explicit CachePlay(staging::StagingModuleOptions options = {});

    ~CachePlay();

    // Runs a command through the module with this play's context.
    router::CommandResult run(const std::string& type, json::Value payload);
    // Starts a command without waiting for it.
    std::future<router::CommandResult> start(const std::string& type, json::Value payload);
    // The payloads of the messages of `type` sent so far, once at least
    // `count` were (waits up to 20 s).
    std::vector<json::Value> wait_for_sent(const std::string& type, std::size_t count);
    // The controller's eviction advice, handed to the real inbound frame handler.
    void answer_advice(const std::string& request_id, json::Value allowed);
    // The display text of a failed command ("" when it succeeded).
    std::string failure(const std::string& type, json::Value payload);

    [[nodiscard]] fs::path hub() const { return session.primary() / "hub"; }
    [[nodiscard]] fs::path origin_hub() const { return session.origin() / "hub"; }
    [[nodiscard]] const fs::path& temp() const { return session.temp.path(); }
    // Payloads of the models events sent so far.
    [[nodiscard]] std::vector<json::Value> models_events();
    // Rewrites the node manifest with `shared_origin` (null: none).
    void set_shared_origin(const json::Value& shared_origin);

    testing::ScopedEnv env;
    staging_test::StagingSession session;
    std::shared_ptr<HubListingInventory> inventory;
    router::ModuleContext context;

private:
    int syncs_ = 0;
    // Reads controller frames; its registry is empty.
    std::optional<router::ModuleSession> frames_;
};

// A file of `size` bytes that occupies no disk space.
void write_sparse_file(const fs::path& path, std::uint64_t size);
// The ownership marker beside a repository directory.
void write_owner_marker(const fs::path& repo_dir);
// Exchanges the names of two entries in one step (renameat2 with
// RENAME_EXCHANGE), as the test's own user.
void exchange_names(const fs::path& first, const fs::path& second);
// The repository directory of `repo_id` under a hub.
[[nodiscard]] fs::path repo_dir_in(const fs::path& hub, const std::string& repo_id);
// Every path beneath `folder`, sorted: what a command must leave as it was.
[[nodiscard]] std::vector<std::string> paths_beneath(const fs::path& folder);

inline constexpr std::uint64_t kGiB = 1ull << 30;

}  // namespace tamber_worker::cache_test
