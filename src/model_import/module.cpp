/*
 * Serves the commands that probe a model folder, import it, delete its units and cancel an import.
 * An import lives in a registry guarded by a mutex and runs as a detached task, so the command
 * that started it, a repeat of that command, a cancel and the shutdown all find the same operation
 * and wait for its one outcome. The task takes its own entry out of the registry. Probe and delete
 * keep no entry there; they do their disk work in blocking jobs, and delete first takes the locks
 * that keep imports away.
 */
#include "model_import/module.hpp"

#include <array>
#include <atomic>
#include <set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include "model_import/cleanup.hpp"
#include "model_import/engine.hpp"
#include "model_import/probe.hpp"
#include "model_import/source_reads.hpp"
#include "model_import/validation.hpp"
#include "node/engine_runtime.hpp"
#include "node/manifest.hpp"
#include "cache/target_locks.hpp"
#include "util/blocking.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::model_import {

namespace asio = boost::asio;
using router::CommandError;
using router::CommandResult;

namespace {

constexpr std::string_view kProbeStoppedText = "model folder probe stopped by shutdown";

// The order matters: handle() picks the method by position in this array.
constexpr std::array<std::string_view, 4> kCommands = {
    "cmd:probe_model_folder",
    "cmd:import_model_folder",
    "cmd:delete_model_folder_units",
    "cmd:cancel_model_import",
};

// The reason for a failed read is dropped; callers go on as if there were no manifest.
std::optional<node::Manifest> read_manifest_or_none(const std::filesystem::path& path) {
    auto manifest = node::Manifest::from_json(path);
    if (!manifest) return std::nullopt;
    return std::move(*manifest);
}

// Tells a repeated command, which joins the running import, from another plan under the same id,
// which is refused. Every field a request gains has to be compared here, or a differing request
// would silently receive the other one's outcome.
bool same_request(const protocol::ImportModelFolderPayload& a, const protocol::ImportModelFolderPayload& b) {
    return a.operation_id == b.operation_id && a.path == b.path && a.mode == b.mode && a.slug == b.slug &&
           a.expected_root_sha256 == b.expected_root_sha256 && a.selected_unit_ids == b.selected_unit_ids &&
           a.expected.to_value() == b.expected.to_value();
}

CommandResult outcome_result(const ImportOutcomeValue& outcome) {
    if (outcome) return *outcome;
    // An empty error is a third state besides an outcome and an import error: the operation ended
    // and left neither.
    if (!outcome.error()) return std::unexpected(CommandError::message("model import ended without an outcome"));
    return std::unexpected(outcome.error()->to_command_error());
}

}  // namespace

// One cleanup lock for the module's whole life, so deletions run one after another.
ModelImportModule::ModelImportModule()
    : operations_(std::make_shared<ImportOperations>()), cleanup_lock_(std::make_shared<cache::ModelTargetLock>()) {}

std::span<const std::string_view> ModelImportModule::commands() const { return kCommands; }

router::Capability ModelImportModule::describe(const router::ModuleContext&) const {
    if (node::engine_runtime_name() == "process") {
        return {"model_import", false, "local model import unavailable in process runtime"};
    }
    return {"model_import", true, "local model-folder import available"};
}

asio::awaitable<CommandResult> ModelImportModule::handle(std::string type, json::Value payload,
                                                         const router::ModuleContext& context) {
    if (type == kCommands[0]) co_return co_await probe(payload, context);
    if (type == kCommands[1]) co_return co_await import(payload, context);
    if (type == kCommands[2]) co_return co_await delete_units(payload, context);
    if (type == kCommands[3]) co_return co_await cancel(payload);
    co_return std::unexpected(CommandError::capability_unavailable(fmt::format("model_import owns no command {}", type)));
}

asio::awaitable<CommandResult> ModelImportModule::probe(const json::Value& payload, const router::ModuleContext& context) {
    auto request = protocol::ProbeModelFolderPayload::from_value(payload);
    if (!request) co_return std::unexpected(CommandError::bad_payload(request.error()));
    // Raised when the awaiting task is cancelled: the probe's walks end at
    // their next entry, as they do once the worker shuts down.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // Captures copies and the shared flag, not references to the request or context, because the
    // job runs on another thread and must not depend on this coroutine's frame.
    auto job = [path = request->path, manifest_path = context.manifest_path, stop]() -> CommandResult {
        if (auto valid = validate_import_path(path); !valid) return std::unexpected(std::move(valid.error()));
        auto primary = judged_primary(read_manifest_or_none(manifest_path), node::MakeMissing::No);
        if (!primary) return std::unexpected(std::move(primary.error()));
        // The walk of the folder waits on its file system at most as long as
        // every read of an import source does.
        auto held = std::make_shared<const JudgedPrimary>(std::move(*primary));
        // The walk owns all it reads (the shared primary, its own path and flag), so it does not
        // lean on the locals of the job that waits for it.
        auto walk = [primary = std::move(held), path, stop]() -> CommandResult {
            // The cancelled flag is looked at before the shutdown, so a probe stopped by both
            // reports the first.
            const ImportCheck check = [stop, shutdown = until_shutdown()]() -> std::expected<void, CommandError> {
                if (stop->load()) return std::unexpected(CommandError::message(std::string(kProbeStoppedText)));
                return shutdown();
            };
            auto probe = probe_model_folder(*primary, path, check);
            if (!probe) return std::unexpected(std::move(probe.error()));
            return probe->response.to_value();
        };
        // The flag is given to the wait as well as to the check above: the check is reached only
        // between entries, while the wait can end when a single read does not return.
        auto walked = walk_source<CommandResult>(std::move(walk), SourceWait{[stop] { return stop->load(); }});
        // The walk came to its own end, with a response or with the probe's error. The errors
        // below are those of the wait itself.
        if (walked) return std::move(*walked);
        // ECANCELED stands for both a cancelled probe and a shutdown; the flag tells which text
        // applies.
        if (walked.error() == ECANCELED) {
            const std::string_view why = stop->load() ? kProbeStoppedText : kShutdownStopText;
            return std::unexpected(CommandError::message(std::string(why)));
        }
        return std::unexpected(CommandError::message(fmt::format("{}: {}", path, source_error_text(walked.error()))));
    };
    co_return co_await util::run_blocking(context.blocking.get(), stop, std::move(job));
}

asio::awaitable<CommandResult> ModelImportModule::import(const json::Value& payload,
                                                         const router::ModuleContext& context) {
    auto request = protocol::ImportModelFolderPayload::from_value(payload);
    if (!request) co_return std::unexpected(CommandError::bad_payload(request.error()));
    // Refused before the registry is touched, so an invalid request leaves no entry behind that
    // would block later imports.
    if (auto valid = validate_import_request(*request); !valid) co_return std::unexpected(std::move(valid.error()));

    std::shared_ptr<ImportOperation> operation;
    bool started = false;
    {
        // Lookup and insertion share one lock, so two commands arriving together cannot both start
        // an import. The block ends before the first co_await, because a std::mutex must not be
        // held while the coroutine is suspended and perhaps resumed on another thread.
        std::lock_guard lock(operations_->mutex);
        const auto found = operations_->entries.find(request->operation_id);
        if (found != operations_->entries.end()) {
            // The same id with the same request is a repeat and joins the running operation; it
            // starts nothing new.
            if (!same_request(found->second->request(), *request)) {
                co_return std::unexpected(CommandError::message(fmt::format(
                    "model import operation {} is already running with a different plan", request->operation_id)));
            }
            operation = found->second;
        } else if (!operations_->entries.empty()) {
            // One import runs at a time: while "a" is registered, a request for "b" is refused and
            // told that "a" is active. An entry is added only to an empty registry, so the first
            // one is the running one.
            co_return std::unexpected(CommandError::message(fmt::format(
                "model import operation {} is already active on this node", operations_->entries.begin()->first)));
        } else {
            // The operation outlives this call when the command is cancelled, so it takes to_arc()
            // of the context and not the reference.
            operation = std::make_shared<ImportOperation>(*request, context.to_arc());
            operations_->entries.emplace(request->operation_id, operation);
            started = true;
        }
    }
    // Only the command that made the entry spawns the task, and a registered entry must get one:
    // the task is what removes the entry and stores the outcome that others wait for. Detached, it
    // goes on when this command stops waiting.
    if (started) asio::co_spawn(asio::make_strand(context.executor), run_import_operation(operation, operations_), asio::detached);
    const ImportOutcomeValue outcome = co_await operation->wait_outcome();
    co_return outcome_result(outcome);
}

asio::awaitable<CommandResult> ModelImportModule::cancel(const json::Value& payload) {
    auto request = protocol::CancelModelImportPayload::from_value(payload);
    if (!request) co_return std::unexpected(CommandError::bad_payload(request.error()));
    if (auto refusal = protocol::validate_operation_id(request->operation_id)) {
        co_return std::unexpected(CommandError::bad_payload(refusal->text));
    }
    std::shared_ptr<ImportOperation> operation;
    {
        std::lock_guard lock(operations_->mutex);
        const auto found = operations_->entries.find(request->operation_id);
        if (found != operations_->entries.end()) operation = found->second;
    }
    // Stays false when no operation with this id is registered, be it unknown or already ended;
    // that is an answer, not an error.
    protocol::CancelModelImportResponse response{request->operation_id, false};
    if (operation) {
        // The wait makes `stopped` mean that the operation has ended, not merely that it was asked
        // to. Its outcome is ignored, so the answer is also true when the import finished before
        // the cancel took effect.
        operation->cancel();
        (void)co_await operation->wait_outcome();
        response.stopped = true;
    }
    co_return response.to_value();
}

asio::awaitable<CommandResult> ModelImportModule::delete_units(const json::Value& payload,
                                                               const router::ModuleContext& context) {
    auto request = protocol::DeleteModelFolderUnitsPayload::from_value(payload);
    if (!request) co_return std::unexpected(CommandError::bad_payload(request.error()));
    if (auto valid = validate_delete_request(*request); !valid) co_return std::unexpected(std::move(valid.error()));
    // Taken before the model locks and held to the end of this coroutine, so two deletions never
    // compete for the model locks.
    const cache::ModelTargetPermit permit = co_await cleanup_lock_->acquire();
    // Each repository's model lock too, so an import or a staging of one of
    // them cannot be working on it while its files are removed. Taken in one
    // order; the holders of these locks never wait for a second one.
    std::set<std::string> repositories;
    // The set sorts the names and drops duplicates: "b", "a", "b" gives the locks of "a" and "b",
    // each asked for once. A repeated name would otherwise wait for a permit this call already
    // holds.
    for (const auto& repository : request->expected.repositories) repositories.insert(repository.hf_repo);
    std::vector<cache::ModelTargetPermit> models;
    for (const std::string& repository : repositories) {
        auto held = co_await cache::hold_model_target(cache::model_target_locks(), repository,
                                                        cache::ModelTarget::Primary);
        if (!held) co_return std::unexpected(CommandError::message(held.error()));
        // The permits live in the vector until the coroutine ends, which keeps the repositories
        // locked while the job is awaited.
        models.push_back(std::move(*held));
    }
    // The request is moved into the job and must not be read here afterwards; that is why the
    // repository names were copied out first.
    auto job = [request = std::move(*request), manifest_path = context.manifest_path]() -> CommandResult {
        auto outcome = cleanup_model_folder_units(request.path, request.expected, request.selected_unit_ids,
                                                  read_manifest_or_none(manifest_path));
        if (!outcome) return std::unexpected(std::move(outcome.error()));
        return outcome->to_value();
    };
    co_return co_await util::run_blocking(context.blocking.get(), std::move(job));
}

asio::awaitable<void> ModelImportModule::shutdown() {
    std::vector<std::shared_ptr<ImportOperation>> running;
    {
        std::lock_guard lock(operations_->mutex);
        // Copied under the lock, because the waits below cannot hold it and the ending tasks
        // remove their entries meanwhile. The shared pointers keep the operations alive after
        // that.
        for (const auto& [id, operation] : operations_->entries) running.push_back(operation);
    }
    // All are cancelled before the first wait, so they wind down together and not one after
    // another.
    for (const auto& operation : running) operation->cancel();
    for (const auto& operation : running) (void)co_await operation->wait_outcome();
}

std::unique_ptr<router::Module> make_model_import_module() { return std::make_unique<ModelImportModule>(); }

}  // namespace tamber_worker::model_import
