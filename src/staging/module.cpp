/*
 * Answers the staging commands by looking up the command's name in a table of member functions,
 * and starts the module's two long-running tasks. A stage registers its operation first, then
 * waits for the model's target lock, then stages the model and, when asked, the engine image; the
 * lock wait and the staging are both raced against a cancel request. The cancel command finds the
 * same operation through the shared registry, waits for it to settle, and only then goes on to a
 * purge. The purge takes the same target lock, so it cannot overlap a stage that holds it.
 */
#include "staging/module.hpp"

#include <array>
#include <exception>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "cache/cache_status.hpp"
#include "cache/origin_root.hpp"
#include "cache/primary_cache.hpp"
#include "router/model_inventory.hpp"
#include "util/log.hpp"
#include "node/engine_runtime.hpp"
#include "protocol/white_space.hpp"
#include "router/events.hpp"
#include "staging/helpers.hpp"
#include "staging/pressure.hpp"
#include "util/blocking.hpp"
#include "util/exception_text.hpp"

// GCC 12 misreads the coroutine frame's own operator new/delete pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::staging {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using router::CommandError;
using router::CommandResult;

static const log::Target module_logger{"tamber_worker::staging"};

namespace {

constexpr std::array<std::string_view, 18> kCommands{
    "cmd:stage_resources",        "cmd:cancel_stage_resources", "cmd:list_stage_operations",
    "cmd:update_stage_limits",    "cmd:update_inference_pressure", "cmd:launch_recipe",
    "cmd:refresh_cache_status",   "cmd:describe_model_files",   "cmd:probe_origin",
    "cmd:scan_model_caches",      "cmd:list_unowned_models",    "cmd:delete_unowned_model",
    "cmd:delete_cached_model",    "cmd:delete_cached_model_files", "cmd:delete_origin_model",
    "cmd:evict_stale",            "cmd:seed_model_to_origin",   "cmd:pull_inventory",
};

using Branch = asio::awaitable<CommandResult> (StagingModule::*)(json::Value, const router::ModuleContext&);

// Pairs a command name with the member function that answers it; `handle` calls the function on
// itself through the pointer, so the branches share one signature.
struct DispatchEntry {
    std::string_view command;
    Branch branch;
};

// Tested in this order; the first equal name selects the branch.
const std::array<DispatchEntry, 19> kDispatch{{
    {"cmd:stage_resources", &StagingModule::stage_resources},
    {"cmd:cancel_stage_resources", &StagingModule::cancel_stage_resources},
    {"cmd:list_stage_operations", &StagingModule::list_stage_operations},
    {"cmd:update_stage_limits", &StagingModule::update_stage_limits},
    {"cmd:extend_stage_sources", &StagingModule::extend_stage_sources},
    {"cmd:update_inference_pressure", &StagingModule::update_inference_pressure},
    {"cmd:launch_recipe", &StagingModule::launch_recipe},
    {"cmd:seed_model_to_origin", &StagingModule::seed_model_to_origin},
    {"cmd:refresh_cache_status", &StagingModule::refresh_cache_status},
    {"cmd:describe_model_files", &StagingModule::describe_model_files},
    {"cmd:probe_origin", &StagingModule::probe_origin},
    {"cmd:pull_inventory", &StagingModule::pull_inventory},
    {"cmd:scan_model_caches", &StagingModule::scan_model_caches},
    {"cmd:list_unowned_models", &StagingModule::list_unowned_models},
    {"cmd:evict_stale", &StagingModule::evict_stale},
    {"cmd:delete_unowned_model", &StagingModule::delete_unowned_model},
    {"cmd:delete_cached_model", &StagingModule::delete_cached_model},
    {"cmd:delete_cached_model_files", &StagingModule::delete_cached_model_files},
    {"cmd:delete_origin_model", &StagingModule::delete_origin_model},
}};

// Turns a payload that does not read as `Record` into a bad-payload error carrying the reader's
// own text, so the command returns before it has changed anything.
template <class Record>
std::expected<Record, CommandError> read_payload(const json::Value& payload) {
    auto record = json::read<Record>(payload);
    if (!record) return std::unexpected(CommandError::bad_payload(record.error().text()));
    return std::move(*record);
}

// Clears the operation's activity on the controller.
void clear_activity(const router::ModuleContext& context, const std::string& operation_id) {
    router::emit_activity_event(context.outbound, protocol::ActivityEvent{
                                                      .node_id = context.node_id,
                                                      .operation_id = operation_id,
                                                      .activity = std::nullopt,
                                                  });
}

// Rescans the model inventory so that it shows what the command changed.
asio::awaitable<void> refresh_inventory(const router::ModuleContext& context) {
    if (!context.inventory) co_return;
    co_await util::run_blocking(context.blocking.get(),
                                [&context] { context.inventory->rescan(context.manifest_path); });
}

// Keeps "not given" apart from zero in a reply: nullopt becomes JSON null, while 0 stays the
// number 0.
json::Value optional_number(const std::optional<std::uint64_t>& value) {
    return value ? json::Value(*value) : json::Value(nullptr);
}

// Under the process runtime, workloads left by a previous worker are reaped before the watch
// begins. A failed reaping is only logged, so the watch starts either way. Both pointers are taken
// by value, which keeps the backend and the context alive in the coroutine's frame.
asio::awaitable<void> hub_watch_task(std::shared_ptr<StageBackend> backend,
                                     std::shared_ptr<const router::ModuleContext> context) {
    if (node::engine_runtime_name() == "process") {
        const auto reaped = co_await backend->reap_orphaned_process_workloads(context);
        if (!reaped) {
            module_logger.warn("could not reap process-runtime workloads from a previous worker", {{"error", reaped.error()}});
        }
    }
    co_await backend->watch_primary_hub(context);
}

}  // namespace

// The locks are kept by reference and must outlive the module; the backend and the operations
// registry are shared.
StagingModule::StagingModule(std::shared_ptr<StageBackend> backend, std::shared_ptr<StageOperations> operations,
                             cache::ModelTargetLocks& locks, StagingModuleOptions options)
    : backend_(std::move(backend)), operations_(std::move(operations)), locks_(locks), options_(options) {}

std::span<const std::string_view> StagingModule::commands() const { return kCommands; }

// The payload is moved only into the branch that matches, and the function returns with that
// branch's result, so no later entry sees a moved-from payload. A name absent from the table
// answers capability_unavailable.
asio::awaitable<CommandResult> StagingModule::handle(std::string type, json::Value payload,
                                                     const router::ModuleContext& context) {
    for (const DispatchEntry& entry : kDispatch) {
        if (entry.command != type) continue;
        co_return co_await (this->*entry.branch)(std::move(payload), context);
    }
    co_return std::unexpected(CommandError::capability_unavailable(fmt::format("staging owns no command {}", type)));
}

// The tasks receive the shared context itself, not a reference to it, because they go on running
// after this call returns. The caller owns the handles.
std::vector<core::TaskHandle> StagingModule::spawn_tasks(std::shared_ptr<const router::ModuleContext> context) {
    std::vector<core::TaskHandle> tasks;
    tasks.push_back(core::spawn_task(context->executor, "staging hub watch", hub_watch_task(backend_, context)));
    tasks.push_back(core::spawn_task(context->executor, "staging cache status", backend_->publish_cache_status(context)));
    return tasks;
}

// The capability is reported as available whatever the folder's state; only the detail text tells
// the cases apart. For a folder /data that can be read but not written, the detail is "primary
// cache dir not writable: /data".
router::Capability StagingModule::describe(const router::ModuleContext& context) const {
    const node::CacheRoots roots = load_cache_roots(context.manifest_path);
    const std::string folder = roots.primary.host_path;
    // The folder judged once from `/`, and every probe made of it through
    // the descriptor held; a refused one is said with its refusal (why and
    // the fix) and never probed. The same probe as the cache readiness: a
    // folder the worker cannot write to (a read-only mount) is not ready,
    // however well it lists.
    auto held = cache::open_primary_root(roots, cache::PrimaryMissing::Empty);
    std::string detail;
    if (!held) {
        detail = std::move(held.error());
    } else if (!*held) {
        // A successful result can still hold a null pointer, which is how a missing folder is told
        // from a refused one. This test must come before the probe, which dereferences the
        // pointer.
        detail = fmt::format("primary cache dir missing: {}", folder);
    } else if (const cache::PathAccess access = cache::probe_access_at((*held)->fd.get()); !access.readable) {
        detail = fmt::format("primary cache dir not readable: {}", folder);
    } else if (!access.writable) {
        detail = fmt::format("primary cache dir not writable: {}", folder);
    } else {
        detail = fmt::format("cache ready: {}", folder);
    }
    return router::Capability{.name = "staging", .available = true, .detail = std::move(detail)};
}

std::optional<std::string> StagingModule::unavailable_reason(const router::ModuleContext& /*context*/) const {
    // Nothing is judged before a command: each command that works in the
    // primary cache judges the folder itself when it runs, and acts on that
    // judgement alone.
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// cmd:stage_resources

asio::awaitable<CommandResult> StagingModule::stage_resources(json::Value payload,
                                                              const router::ModuleContext& context) {
    auto request = read_payload<protocol::StageResourcesPayload>(payload);
    if (!request) co_return std::unexpected(std::move(request.error()));
    // Refers into `request`, which stays in the coroutine's frame until the command ends.
    const std::string& id = request->operation_id;
    const cache::ModelTarget target = request->target_storage;

    auto lock = locks_.lock_for(request->model.hf_repo, target);
    if (!lock) co_return std::unexpected(CommandError::message(std::move(lock.error())));

    // An absent connection limit is passed on as 0. The operation carries the limiter and the
    // connection count, so that update_stage_limits can change them while the stage runs.
    auto operation = std::make_shared<StageOperation>(request->model.hf_repo, target,
                                                      backend_->make_limiter(request->max_bytes_per_second),
                                                      request->max_connections.value_or(0));
    // Registered before the lock is waited for, so that a cancel can find a stage that is still
    // queued behind another one. The guard is made only after registration succeeds: a refused
    // registration must not end an operation it did not register.
    if (auto registered = operations_->register_operation(id, operation); !registered) {
        co_return std::unexpected(CommandError::message(std::move(registered.error())));
    }
    StageCommandGuard guard(operations_, id, operation, context.executor);

    // Whichever side finishes first decides the result: index 0 carries the permit, index 1 means
    // a cancel came while the stage was still waiting. In that case nothing has been staged, so
    // the command finishes at once.
    auto granted = co_await ((*lock)->acquire() || operation->wait_cancel());
    if (granted.index() == 1) {
        guard.finish();
        clear_activity(context, id);
        co_return std::unexpected(CommandError::message(std::string(kTransferCancelled)));
    }
    // The permit moves into the operation instead of staying a local here, so the hold on the
    // target follows the operation's lifetime rather than that of the pipeline.
    operation->hold_target(std::move(std::get<0>(granted)));

    // When the pipeline wins, its own success or error is the outcome; when the cancel wins, the
    // outcome is the cancelled message, whatever the pipeline had reached.
    auto staged = co_await (run_stage_pipeline(*request, operation, context) || operation->wait_cancel());
    std::expected<void, CommandError> outcome =
        staged.index() == 0 ? std::move(std::get<0>(staged))
                            : std::unexpected(CommandError::message(std::string(kTransferCancelled)));

    // Work that outlives the dropped pipeline (blocking jobs, detached parts)
    // ends before the target is let go.
    if (operation->cancel_requested()) co_await operation->wait_idle();
    guard.finish();
    clear_activity(context, id);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return json::Value{{"staged", true}};
}

asio::awaitable<std::expected<void, CommandError>> StagingModule::run_stage_pipeline(
    const protocol::StageResourcesPayload& request, std::shared_ptr<StageOperation> operation,
    const router::ModuleContext& context) {
    // Only the primary destination is checked here, and before the model is staged, so a refused
    // folder costs no transfer. A value returned by the check is the refusal.
    if (request.target_storage == cache::ModelTarget::Primary) {
        auto check = [backend = backend_, manifest = context.manifest_path] {
            return backend->check_models_destination(manifest);
        };
        if (auto refusal = co_await util::run_blocking(context.blocking.get(), std::move(check))) {
            co_return std::unexpected(std::move(*refusal));
        }
    }
    auto staged = co_await backend_->stage_model(context, request.model, request.hf_token, request.operation_id,
                                                 request.source_plan, operation, request.direct_download,
                                                 request.target_storage);
    if (!staged) co_return std::unexpected(std::move(staged.error()));
    // A staging that wrote the model rescanned the inventory after it: a
    // second whole scan would only read the same trees again.
    if (!staged->inventory_rescanned) co_await refresh_inventory(context);
    // The image comes after the model: a model that fails to stage returns above and no image is
    // fetched. Only the image's failure matters here; its returned name is not used.
    if (request.engine) {
        auto image = co_await backend_->stage_engine_image(context, request.engine->docker_image,
                                                           request.engine->source, request.operation_id);
        if (!image) co_return std::unexpected(std::move(image.error()));
    }
    co_return std::expected<void, CommandError>{};
}

// ---------------------------------------------------------------------------
// cmd:cancel_stage_resources

asio::awaitable<CommandResult> StagingModule::cancel_stage_resources(json::Value payload,
                                                                     const router::ModuleContext& context) {
    auto command = read_payload<protocol::StageControlCommand>(payload);
    if (!command) co_return std::unexpected(std::move(command.error()));

    bool found = false;
    // An unknown operation id is no error: `found` stays false and a requested purge still goes
    // ahead. For a known one the cleanup state is read only after the operation has settled, since
    // before that it may still change.
    if (auto operation = operations_->find(command->operation_id)) {
        operation->request_cancel();
        co_await operation->wait_settled();
        // A retained target ends the command with an error, even when a purge was asked for,
        // because the stop is not confirmed and files may still be in use.
        if (operation->cleanup_state() == StageCleanupState::Retained) {
            co_return std::unexpected(CommandError::message(fmt::format(
                "Staging stop not confirmed for {}; the target remains retained", command->operation_id)));
        }
        found = true;
    }
    if (!command->purge) co_return cancel_reply(true, true, found, CleanupOutcome::NotRequested);
    // The purge target is checked before `repo_id` is dereferenced below. By this point the cancel
    // has already taken effect, so a bad purge target does not undo it.
    if (auto problem = protocol::purge_target_problem(*command)) {
        co_return std::unexpected(CommandError::bad_payload(std::move(*problem)));
    }

    // The id the purge works on is the one the lock and the registry are
    // asked about: a padded id must not slip past a running stage.
    const std::string repo_id(protocol::trim_white_space(*command->repo_id));
    const cache::ModelTarget target = command->target_storage;
    // Tries the lock instead of waiting for it, with three results: an error, an empty optional
    // when the target is held elsewhere, or the permit. The empty case is answered as Blocked, so
    // the controller gets its reply without waiting for another holder.
    auto held = cache::try_hold_model_target(locks_, repo_id, target);
    if (!held) co_return std::unexpected(CommandError::message(std::move(held.error())));
    std::optional<cache::ModelTargetPermit> permit = std::move(*held);
    if (!permit) co_return cancel_reply(true, true, found, CleanupOutcome::Blocked);
    // Holding the lock is not enough: a stage registers before it acquires, so one may be queued
    // for this model without holding anything. The registry reveals it, and the purge gives way to
    // it.
    const auto staging = operations_->targets(repo_id, target);
    if (!staging) co_return std::unexpected(CommandError::message(staging.error()));
    if (*staging) co_return cancel_reply(true, true, found, CleanupOutcome::Blocked);

    auto load_roots = [manifest = context.manifest_path] { return load_cache_roots(manifest); };
    const node::CacheRoots roots = co_await util::run_blocking(context.blocking.get(), std::move(load_roots));
    PurgeRoot root;
    if (target == cache::ModelTarget::Primary) {
        // The primary is opened from `/` and judged once; the purge works
        // beneath the folder held. A refused primary purges nothing.
        auto open_root = [roots] { return cache::open_primary_root(roots, cache::PrimaryMissing::Empty); };
        auto held = co_await util::run_blocking(context.blocking.get(), std::move(open_root));
        if (!held) {
            module_logger.warn("not purging the staging state of a model in a refused primary cache",
                               {{"model", repo_id}, {"error", held.error()}});
            co_return cancel_reply(true, true, found, CleanupOutcome::Blocked);
        }
        // Nothing is cached without the root.
        if (!*held) co_return cancel_reply(true, true, found, CleanupOutcome::Absent);
        // Normalises the path by its text alone, without touching the disk: "/data/./cache"
        // becomes "/data/cache". The held folder travels with it, so the purge has the folder that
        // was judged.
        root = PurgeRoot{.path = fs::path(roots.primary.host_path).lexically_normal(), .held = std::move(*held)};
    } else {
        // Null both when the node has no shared origin and when its origin is of another kind than
        // a mounted path; the two cases get the same error.
        const auto* mounted = roots.shared_origin ? std::get_if<node::SharedOrigin::Path>(&roots.shared_origin->origin)
                                                  : nullptr;
        if (mounted == nullptr) {
            co_return std::unexpected(
                CommandError::message("shared purge requires a writable mounted-path origin on this node"));
        }
        // Judged as the primary is, and held: a hub others may rename
        // entries in (without the sticky bit) is never purged in.
        const fs::path origin_root = mounted->host_path;
        auto open_origin = [origin_root] { return cache::judge_origin_to_write(origin_root, node::MakeMissing::No); };
        auto opened = co_await util::run_blocking(context.blocking.get(), std::move(open_origin));
        // A missing origin is tested before other failures, because nothing there means nothing to
        // purge: it is answered as Absent, while a refusal is an error.
        if (!opened && opened.error().missing) co_return cancel_reply(true, true, found, CleanupOutcome::Absent);
        if (!opened) {
            co_return std::unexpected(CommandError::message(
                "purge_delete_failed: " + cache::origin_write_refusal(origin_root, opened.error())));
        }
        if (!opened->hub) co_return cancel_reply(true, true, found, CleanupOutcome::Absent);
        root = PurgeRoot{.path = origin_root,
                         .held = std::make_shared<const node::JudgedFolder>(std::move(opened->root))};
    }

    // Captures copies, so the job owns its backend, root and id. The root's shared pointer keeps
    // the judged folder open for as long as the job needs it.
    auto purge = [backend = backend_, root, repo_id] { return backend->purge_repo_staging(root, repo_id); };
    std::expected<PurgeResult, std::string> purged;
    try {
        purged = co_await util::run_blocking(context.blocking.get(), std::move(purge));
    } catch (const boost::system::system_error& error) {
        // An aborted wait is passed on, so that cancelling this coroutine is not reported as a
        // failed purge. Other exceptions become the command's error text.
        if (error.code() == asio::error::operation_aborted) throw;
        purged = std::unexpected(fmt::format("purge task panicked: {}", error.what()));
    } catch (const std::exception& error) {
        purged = std::unexpected(fmt::format("purge task panicked: {}", error.what()));
    }
    if (!purged) co_return std::unexpected(CommandError::message(std::move(purged.error())));

    CleanupOutcome cleanup = CleanupOutcome::Absent;
    // Either removal alone counts as Purged. When neither flag is set, the outcome stays Absent
    // and the inventory is not scanned again.
    if (purged->staging_removed || purged->repository_removed) {
        co_await refresh_inventory(context);
        cleanup = CleanupOutcome::Purged;
    }
    // Released only after the rescan, so a stage waiting for this model cannot start before the
    // inventory shows the removal.
    permit.reset();
    co_return cancel_reply(true, true, found, cleanup);
}

// ---------------------------------------------------------------------------
// Listing, limits, sources, pressure

asio::awaitable<CommandResult> StagingModule::list_stage_operations(json::Value /*payload*/,
                                                                    const router::ModuleContext& /*context*/) {
    json::Value operations = json::Value::array();
    for (const StageOperationSnapshot& snapshot : operations_->list()) {
        json::Value entry = json::Value::object();
        entry["operationId"] = snapshot.operation_id;
        // A rate of 0 in the snapshot is listed as null: an operation with rate 0 shows null, one
        // with 5000000 shows 5000000.
        entry["maxBytesPerSecond"] =
            snapshot.max_bytes_per_second == 0 ? json::Value(nullptr) : json::Value(snapshot.max_bytes_per_second);
        entry["maxConnections"] = snapshot.max_connections;
        entry["state"] = snapshot.state;
        operations.push_back(std::move(entry));
    }
    co_return json::Value{{"operations", std::move(operations)}};
}

asio::awaitable<CommandResult> StagingModule::update_stage_limits(json::Value payload,
                                                                  const router::ModuleContext& /*context*/) {
    auto limits = read_payload<protocol::StageOperationLimits>(payload);
    if (!limits) co_return std::unexpected(std::move(limits.error()));
    bool updated = false;
    if (auto operation = operations_->find(limits->operation_id)) {
        // An absent rate reaches the limiter as 0, the value the listing shows as null, so leaving
        // it out clears an earlier limit instead of keeping it.
        operation->limiter().set_limit(limits->max_bytes_per_second.value_or(0));
        operation->connections().set_largest(limits->max_connections);
        updated = true;
    }
    // Repeats the requested values, even when no operation has the id; `updated` tells whether
    // they were applied.
    json::Value reply = json::Value::object();
    reply["operationId"] = limits->operation_id;
    reply["maxBytesPerSecond"] = optional_number(limits->max_bytes_per_second);
    reply["maxConnections"] = limits->max_connections;
    reply["updated"] = updated;
    co_return reply;
}

asio::awaitable<CommandResult> StagingModule::extend_stage_sources(json::Value payload,
                                                                   const router::ModuleContext& /*context*/) {
    auto extension = read_payload<protocol::ExtendStageSourcesPayload>(payload);
    if (!extension) co_return std::unexpected(std::move(extension.error()));
    std::size_t added = 0;
    // An operation that has ended or never existed is not an error: `added` stays 0.
    if (auto operation = operations_->find(extension->operation_id)) added = operation->extend_sources(extension->sources);
    json::Value reply = json::Value::object();
    reply["operationId"] = extension->operation_id;
    reply["added"] = added;
    co_return reply;
}

asio::awaitable<CommandResult> StagingModule::update_inference_pressure(json::Value payload,
                                                                        const router::ModuleContext& /*context*/) {
    auto pressure = read_payload<protocol::InferencePressure>(payload);
    if (!pressure) co_return std::unexpected(std::move(pressure.error()));
    // The qualification is needed: inside this member the plain name would find the member itself,
    // not the namespace function that applies the reading.
    co_return staging::update_inference_pressure(*pressure);
}

// Gives the module the worker's backend; the constructor's other arguments take the defaults
// declared with the class.
std::unique_ptr<router::Module> make_staging_module() {
    return std::make_unique<StagingModule>(worker_stage_backend());
}

}  // namespace tamber_worker::staging
