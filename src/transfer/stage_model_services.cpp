// The worker's own services of the staging pipeline.
#include "transfer/stage_model.hpp"

#include "cache/cache_status.hpp"
#include "engine/model_refs.hpp"
#include "router/module.hpp"
#include "router/model_inventory.hpp"
#include "util/blocking.hpp"

namespace tamber_worker::transfer {

namespace {

namespace asio = boost::asio;

asio::awaitable<std::optional<std::vector<std::string>>> running_model_refs(const router::ModuleContext& /*context*/) {
    auto refs = co_await engine::running_engine_model_refs();
    // An unlisted result stays distinct from an empty list: an empty vector here would tell the
    // pipeline that no model is in use.
    if (!refs) co_return std::nullopt;
    co_return std::move(*refs);
}

asio::awaitable<void> rescan_process_inventory(const router::ModuleContext& context, const node::CacheRoots& /*roots*/,
                                               bool local_only) {
    // Without an inventory the rescan is a silent no-op; the caller gets no sign of it.
    if (!context.inventory) co_return;
    // The inventory pointer and the path are copied into the coroutine frame, which stays alive
    // while the blocking job is awaited. The lambda can therefore capture both by reference.
    const std::shared_ptr<router::ModelInventory> inventory = context.inventory;
    const std::filesystem::path manifest_path = context.manifest_path;
    auto rescan = [&inventory, &manifest_path, local_only] {
        if (local_only) {
            inventory->rescan_local(manifest_path);
        } else {
            inventory->rescan(manifest_path);
        }
    };
    co_await util::run_blocking(context.blocking.get(), rescan);
}

}  // namespace

const StageModelServices& default_stage_model_services() {
    // Built once, on the first call, and kept until the program ends, so the reference handed out
    // as a default argument outlives the staging coroutines that hold it. The make_room entry
    // drops its result, so callers must measure the space themselves.
    static const StageModelServices services{
        .models_in_use = running_model_refs,
        .make_room = [](const router::ModuleContext& context,
                        cache::MakeRoomRequest request) -> asio::awaitable<void> {
            (void)co_await cache::make_room(context, std::move(request));
        },
        .list_origin_snapshot = cache::list_origin_snapshots,
        .execute_plan = execute_source_plan,
        .usable_bytes = [](const std::filesystem::path& path) { return cache::usable_bytes(path); },
        .rescan_inventory = rescan_process_inventory,
    };
    return services;
}

}  // namespace tamber_worker::transfer
