/*
 * Answers three commands about the host: apply the manifest's application container, update that
 * container or else the worker itself, and patch the manifest. The handler refuses them under the
 * process runtime, reads the manifest afresh from disk, and hands docker and file work to the
 * blocking pool so that its own executor stays free. Jobs report through a command result, and an
 * exception that escapes one is turned into an error result. A successful patch is followed by a
 * rescan of the model inventory, if there is one.
 */
#include "containers/appcontainer_module.hpp"

#include <array>

#include <fmt/format.h>

#include "router/model_inventory.hpp"
#include "containers/app_container.hpp"
#include "containers/docker_cli.hpp"
#include "node/engine_runtime.hpp"
#include "node/manifest.hpp"
#include "node/storage_roots.hpp"
#include "node/worker_state.hpp"
#include "util/blocking.hpp"
#include "util/exception_text.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::containers {

namespace {

using router::CommandError;

// handle compares against these same names, so a new command needs an entry here and a branch
// there.
constexpr std::array<std::string_view, 3> kAppContainerCommands = {"cmd:host_apply", "cmd:host_update",
                                                                   "cmd:host_manifest"};
constexpr std::string_view kProcessRuntimeRefusal = "host application and self-update unavailable in process runtime";

// Runs one of the module's blocking jobs; an exception escaping it fails the
// command with its text. The abort of the awaiting task passes through.
// Callers build the call before awaiting it: GCC 12 destroys the argument
// temporaries of an awaited call twice when a suspended frame is destroyed.
template <class Job>
boost::asio::awaitable<router::CommandResult> run_job(boost::asio::thread_pool& pool, Job job) {
    // Filled by either handler and used after both, so the two kinds of exception end in the same
    // message.
    std::string failure;
    try {
        // The job is moved into the pool's call, so it must own what it uses or refer to things
        // that outlive the await.
        co_return co_await util::run_blocking(pool, std::move(job));
    } catch (const boost::system::system_error& error) {
        // Turned into a result, an abort would look like a failed job and the cancelled command
        // would carry on.
        if (error.code() == boost::asio::error::operation_aborted) throw;
        failure = error.what();
    } catch (...) {
        failure = util::exception_text(std::current_exception());
    }
    co_return std::unexpected(CommandError::message(fmt::format("apply task panicked: {}", failure)));
}

// The manifest's application container with its image pulled anew, applied
// again. Blocking.
router::CommandResult update_app_container(const node::Manifest& manifest, const std::filesystem::path& runtime_dir) {
    // Pulls even when the image is present, because apply_app_container pulls only a missing one
    // and would keep using the old image after its tag has moved. A failed pull returns before any
    // container is touched.
    const auto pulled = run_docker({"pull", manifest.image});
    if (!pulled) return std::unexpected(CommandError::message(pulled.error()));
    if (!pulled->success) {
        return std::unexpected(CommandError::message(
            fmt::format("docker pull failed: {}", util::trim_white_space(pulled->stderr_text))));
    }
    auto applied = apply_app_container(manifest, runtime_dir);
    if (!applied) return std::unexpected(CommandError::message(applied.error()));
    return std::move(*applied);
}

}  // namespace

// Blocking. The lock is taken before the manifest is read and held past the save, so that two
// patches cannot both start from the same text and lose one another's changes.
router::CommandResult patch_node_manifest(const std::filesystem::path& manifest_path, const json::Value& patch) {
    auto lock = node::ManifestUpdateLock::acquire(manifest_path);
    if (!lock) {
        return std::unexpected(
            CommandError::message(fmt::format("cannot persist manifest at {}: {}", manifest_path.string(), lock.error().text)));
    }
    auto manifest = node::Manifest::from_json(manifest_path);
    if (!manifest) {
        // A missing manifest is not created from the patch; it is reported apart from one that
        // exists but cannot be read, because the remedies differ.
        if (manifest.error().not_found()) {
            return std::unexpected(CommandError::message(fmt::format(
                "no manifest to patch at {} ({}); it is written locally at install", manifest_path.string(),
                manifest.error().text)));
        }
        return std::unexpected(CommandError::message(fmt::format(
            "manifest is unreadable at {} ({}); regenerate it with the installer's install-manifest command",
            manifest_path.string(), manifest.error().text)));
    }
    // A refused merge returns before the save, so the file keeps its former content.
    if (auto merged = manifest->merge_patch(patch); !merged) return std::unexpected(CommandError::message(merged.error()));
    if (auto saved = manifest->save(manifest_path); !saved) {
        return std::unexpected(CommandError::message(
            fmt::format("cannot persist manifest at {}: {}", manifest_path.string(), saved.error().text)));
    }
    // The roots are worked out from the merged manifest, so a newly patched cache disk already
    // counts. Local state that cannot be read is treated like state without a remembered path.
    const auto local = node::load_local_models_path(manifest_path);
    const auto roots = node::resolve_storage_roots(*manifest, local ? *local : std::nullopt, false);
    // Only a folder someone chose is remembered, as at start: never the
    // fallback for a disk that is not mounted.
    const bool chosen = roots.primary_source == node::PrimarySource::CacheDisk ||
                        roots.primary_source == node::PrimarySource::CacheHostPath ||
                        roots.primary_source == node::PrimarySource::HfHome;
    // When no folder was chosen, an empty success takes the place of the write. A failure here
    // comes after the manifest was saved, which is why its text says that the patch itself is
    // kept.
    if (auto persisted = chosen ? node::persist_local_models_path(manifest_path, roots.primary.host_path)
                                : std::expected<void, core::IoError>{};
        !persisted) {
        return std::unexpected(CommandError::message(fmt::format(
            "manifest persisted but local worker state could not save models path: {}", persisted.error().text)));
    }
    json::Value reply = json::Value::object();
    reply["ok"] = true;
    reply["manifest"] = manifest->summary();
    return reply;
}

// The span points into an array with static lifetime, so it stays valid after the return.
std::span<const std::string_view> AppContainerModule::commands() const { return kAppContainerCommands; }

// The type and payload are taken by value so that the coroutine frame owns them across
// suspensions. The context is only referred to and must outlive the command.
boost::asio::awaitable<router::CommandResult> AppContainerModule::handle(std::string type, json::Value payload,
                                                                         const router::ModuleContext& context) {
    if (node::engine_runtime_name() == "process") {
        co_return std::unexpected(CommandError::capability_unavailable(std::string(kProcessRuntimeRefusal)));
    }
    if (type == "cmd:host_apply") {
        auto manifest = node::Manifest::from_json(context.manifest_path);
        // An unreadable manifest gets the same answer as one that names no image.
        if (!manifest || !is_nonblank(manifest->image)) {
            co_return std::unexpected(CommandError::message("no app container in manifest (this node runs GPU workloads only)"));
        }
        // The manifest is moved into the job and the runtime folder copied, so the pool thread
        // works on its own data.
        auto job = [manifest = std::move(*manifest), runtime_dir = context.runtime_dir]() -> router::CommandResult {
            auto applied = apply_app_container(manifest, runtime_dir);
            if (!applied) return std::unexpected(CommandError::message(applied.error()));
            return std::move(*applied);
        };
        auto applying = run_job(context.blocking.get(), std::move(job));
        co_return co_await std::move(applying);
    }
    if (type == "cmd:host_update") {
        // A manifest that cannot be read declares no application container.
        auto manifest = node::Manifest::from_json(context.manifest_path);
        // With an image declared, the command updates the application container and the payload is
        // not used; otherwise the payload goes to the worker's own update.
        if (manifest && is_nonblank(manifest->image)) {
            auto job = [manifest = std::move(*manifest), runtime_dir = context.runtime_dir] {
                return update_app_container(manifest, runtime_dir);
            };
            auto updating = run_job(context.blocking.get(), std::move(job));
            co_return co_await std::move(updating);
        }
        co_return co_await selfupdate::run_self_update(std::move(payload), context, self_update_);
    }
    if (type != "cmd:host_manifest") {
        co_return std::unexpected(CommandError::capability_unavailable(fmt::format("appcontainer owns no command {}", type)));
    }
    // Only the presence of "patch" is tested here; its content is left to merge_patch.
    if (!payload.is_object() || !payload.contains("patch")) {
        co_return std::unexpected(CommandError::message("cmd:host_manifest requires a 'patch' object"));
    }
    auto job = [path = context.manifest_path, patch = payload["patch"]]() -> router::CommandResult {
        return patch_node_manifest(path, patch);
    };
    auto patching = run_job(context.blocking.get(), std::move(job));
    auto result = co_await std::move(patching);
    // A failed patch skips the rescan. A failed rescan replaces the patch's reply with its own
    // error, although the manifest has been saved by then.
    if (result && context.inventory) {
        // The next inventory shows the new cache disks without waiting for another scan.
        auto rescan = [&context]() -> router::CommandResult {
            context.inventory->rescan(context.manifest_path);
            return json::Value();
        };
        auto rescanning = run_job(context.blocking.get(), std::move(rescan));
        if (auto rescanned = co_await std::move(rescanning); !rescanned) co_return rescanned;
    }
    co_return result;
}

// Without an image the module still reports itself available, because patching the manifest and
// updating the worker do not need one.
router::Capability AppContainerModule::describe(const router::ModuleContext& context) const {
    if (node::engine_runtime_name() == "process") {
        return {.name = "appcontainer", .available = false, .detail = "host application controls unavailable in process runtime"};
    }
    const auto manifest = node::Manifest::from_json(context.manifest_path);
    const bool configured = manifest && is_nonblank(manifest->image);
    return {.name = "appcontainer",
            .available = true,
            .detail = configured ? "app container configured" : "inert (no app container in manifest)"};
}

std::unique_ptr<router::Module> make_appcontainer_module() { return std::make_unique<AppContainerModule>(); }

}  // namespace tamber_worker::containers
