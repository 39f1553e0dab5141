// Staging one model — a hub repository at an exact revision — into a storage
// root of the node so that an engine can mount it. The one routine behind the
// model half of cmd:stage_resources and cmd:launch_recipe.
//
// The model is taken from the first of these that applies: an intact copy
// already in the destination (re-verified); a copy on one of the node's
// read-only cache disks, linked in; the controller's per-file source plan;
// the shared origin, copied as a whole repository. Before a transfer room is
// made on the primary disk with the controller's advice; after it the whole
// model is verified again, the ownership marker written and the models
// inventory rescanned.
//
// A copy is never served at a revision other than the one the request names,
// and a copy the worker does not own is never deleted or replaced.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "cache/make_room.hpp"
#include "cache/origin_listing.hpp"
#include "node/storage_roots.hpp"
#include "protocol/launch_recipe.hpp"
#include "protocol/source_plan.hpp"
#include "router/module.hpp"
#include "transfer/context.hpp"
#include "transfer/errors.hpp"
#include "util/bandwidth_limiter.hpp"
#include "transfer/source_plan.hpp"

namespace tamber_worker::transfer {

class StageAdmission;

struct StageModelRequest {
    // The controller session: node id, manifest path, outbound queue, blocking pool.
    std::shared_ptr<const router::ModuleContext> context;
    protocol::ModelRef model;
    std::optional<std::string> hf_token;
    // Present for cmd:stage_resources, absent for a recipe launch.
    std::optional<std::string> operation_id;
    std::optional<protocol::ModelSourcePlan> source_plan;
    // The stage operation's pacer, connection slots, added sources and
    // admission gate (its cancellation); all none for a recipe launch.
    std::shared_ptr<util::BandwidthLimiter> limiter;
    std::shared_ptr<ConnectionBudget> connection_budget;
    std::shared_ptr<FetchContext::ExtraSources> extra_sources;
    std::shared_ptr<StageAdmission> stage;
    bool direct_download = false;
    // "targetStorage" "shared": into the mounted shared origin.
    bool shared_target = false;
};

// Where the staged model lies: the storage root holding it, and the primary
// root's container path (also for the shared target).
struct StagedModelRoot {
    std::string host_path;
    std::string container_path;
    // The models inventory was rescanned after the model was written: it
    // lists the model as staged.
    bool inventory_rescanned = false;
};

// What the pipeline asks of the model cache, the engine runtimes and the plan
// executor. `default_stage_model_services` gives the worker's own; tests may
// replace single entries.
struct StageModelServices {
    // Texts naming models the running engines use; none when they cannot be listed.
    std::function<boost::asio::awaitable<std::optional<std::vector<std::string>>>(const router::ModuleContext&)>
        models_in_use;
    std::function<boost::asio::awaitable<void>(const router::ModuleContext&, cache::MakeRoomRequest)> make_room;
    std::function<boost::asio::awaitable<std::expected<std::optional<cache::OriginSnapshot>, std::string>>(
        const node::SharedOrigin&, std::string, boost::asio::thread_pool&)>
        list_origin_snapshot;
    std::function<boost::asio::awaitable<std::expected<std::string, FetchError>>(SourcePlanRequest)> execute_plan;
    // Blocking: bytes a new model may use on the path's file system.
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> usable_bytes;
    // Rescans the models inventory so that the stored one includes the model;
    // `local_only`: the staging wrote into the local caches, not the shared
    // origin (what the inventory keeps of the origin may serve again).
    std::function<boost::asio::awaitable<void>(const router::ModuleContext&, const node::CacheRoots&, bool local_only)>
        rescan_inventory;
};

[[nodiscard]] const StageModelServices& default_stage_model_services();

// The model's "revision", else its manifest's "root_sha256", else none.
[[nodiscard]] std::optional<std::string> model_exact_revision(const protocol::ModelRef& model);

[[nodiscard]] boost::asio::awaitable<std::expected<StagedModelRoot, router::CommandError>> stage_model(
    StageModelRequest request, const StageModelServices& services = default_stage_model_services());

}  // namespace tamber_worker::transfer
