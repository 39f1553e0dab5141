/*
 * Answers the controller's handover commands and reports how a running handover goes. The handover
 * record in the runtime directory is the shared state, and the code here reads and seals it
 * through util::run_blocking so that the coroutines do not block on files. Drain and abort act in
 * the replacement process, which is recognised by the generation in its environment; finalising an
 * abort acts in the old process, which is recognised by its pid and start ticks. handle() picks
 * the command's coroutine, while spawn_tasks() starts a polling reporter that runs in a
 * replacement until the commit flag is set.
 */
#include "selfupdate/module.hpp"

#include <array>
#include <mutex>

#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/task.hpp"
#include "gateway/stream_tracker.hpp"
#include "node/engine_runtime.hpp"
#include "node/node_lock.hpp"
#include "router/events.hpp"
#include "selfupdate/handover_command_error.hpp"
#include "selfupdate/host_update.hpp"
#include "selfupdate/release.hpp"
#include "selfupdate/update_marker.hpp"
#include "util/blocking.hpp"
#include "util/log.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::selfupdate {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using router::CommandError;
using router::CommandResult;
using HandoverResult = std::expected<void, node::HandoverError>;

namespace {

const log::Target module_logger{"tamber_worker::selfupdate::module"};

// handle() needs a branch for each name listed here; a name without one passes the generation
// check and ends in the "owns no command" reply.
constexpr std::array<std::string_view, 4> kCommands = {"cmd:handover_drain", "cmd:handover_status", "cmd:handover_abort",
                                                       "cmd:handover_abort_finalize"};
constexpr std::string_view kHandoverMetricType = "worker:handover_metric";

// The latest abort this old generation finalised, so that a repeated
// finalisation starts its task again without touching the sealed record.
struct PendingAbortFinalization {
    // Guards both fields below, which are read and replaced together so that a generation is not
    // paired with another one's replacement.
    std::mutex mutex;
    // Empty until the first finalisation succeeds. An empty optional equals no string, so the
    // first command goes through sealing.
    std::optional<std::string> generation;
    std::optional<node::ProcessIdentity> replacement;
};

// Lives as long as the process and is created on first use. Nothing here is stored on disk, so a
// restarted worker remembers no finalisation.
PendingAbortFinalization& pending_abort_finalization() {
    static PendingAbortFinalization pending;
    return pending;
}

// Needs both values: the kernel reuses pids, so a pid without its start ticks does not identify a
// process. With either one missing the result is none.
std::optional<node::ProcessIdentity> replacement_identity(const node::HandoverRecord& record) {
    if (!record.replacement_pid || !record.replacement_start_ticks) return std::nullopt;
    return node::ProcessIdentity{*record.replacement_pid, *record.replacement_start_ticks};
}

// The old generation seals its aborted handover: abort_finalized, no token,
// no expiry, no claim. Returns the replacement the record knew. Blocking.
std::expected<std::optional<node::ProcessIdentity>, node::HandoverError> seal_aborted_handover(
    const fs::path& runtime_directory, const std::string& generation) {
    const fs::path record_path = runtime_directory / node::kHandoverRecordFile;
    std::optional<node::ProcessIdentity> replacement;
    // Reading, checking and writing happen under one hold of the state lock, so another holder of
    // that lock cannot change the record between the check and the write.
    auto sealed = node::with_handover_state_lock(record_path, [&]() -> HandoverResult {
        auto record = node::read_handover_record(record_path);
        if (!record) return std::unexpected(std::move(record.error()));
        // The pid alone is not enough. If the record names old_pid 4120 from a worker that is gone
        // and this process happens to have received 4120 again, the first two comparisons pass and
        // the start ticks decide.
        if (record->generation != generation || record->old_pid != static_cast<std::uint32_t>(::getpid()) ||
            !node::process_identity_matches(record->old_pid, record->old_start_ticks)) {
            return std::unexpected(node::HandoverError::state("handover abort does not belong to this old generation"));
        }
        // Works on the copy in memory. A refused transition returns before the claim file or the
        // stored record is touched.
        if (auto moved = record->transition(node::HandoverState::AbortFinalized); !moved) return moved;
        record->token.clear();
        record->expires_at_ms = 0;
        std::error_code ignored;
        // The error code keeps a claim file that is absent or cannot be removed from stopping the
        // sealing.
        fs::remove(runtime_directory / node::kHandoverClaimFile, ignored);
        if (auto written = node::write_handover_record(record_path, *record); !written) return written;
        // Filled in only after the write succeeded, through the reference captured by the lambda.
        replacement = replacement_identity(*record);
        return {};
    });
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    // Success with an empty optional means that the record named no replacement, which differs
    // from a failed sealing.
    return replacement;
}

json::Value ok_reply(const std::string& generation) {
    json::Value reply = json::Value::object();
    reply["ok"] = true;
    reply["generation"] = generation;
    return reply;
}

// The replacement's environment for `generation`, or the refusal.
std::expected<node::HandoverEnv, CommandError> replacement_of(const std::string& generation) {
    std::optional<node::HandoverEnv> environment = node::HandoverEnv::from_env();
    if (!environment) return std::unexpected(CommandError::message("this worker is not a handover replacement"));
    // A command for another generation belongs to a different handover and must not move this one.
    if (environment->generation != generation) return std::unexpected(CommandError::message("handover generation mismatch"));
    return std::move(*environment);
}

// Needs no generation and works in either process. An absent or unreadable record shows as a null
// "handover" instead of an error, so the controller can still see the systemd readiness and the
// lock ownership.
asio::awaitable<CommandResult> handover_status(const router::ModuleContext& context) {
    struct Snapshot {
        std::optional<HandoverSummary> summary;
        SystemdHandoverReadiness readiness;
        bool owns_lock = false;
    };
    const fs::path& directory = context.runtime_dir;
    // systemctl and the lock probe block.
    auto reading = [&directory] {
        return Snapshot{read_handover_summary(directory), systemd_handover_readiness(), node::owns_node_lock()};
    };
    // The closure refers to the context's directory, so the context has to stay alive until this
    // await returns.
    const Snapshot snapshot = co_await util::run_blocking(context.blocking.get(), std::move(reading));
    json::Value reply = json::Value::object();
    reply["handover"] = snapshot.summary ? snapshot.summary->to_value() : json::Value(nullptr);
    json::Value systemd = json::Value::object();
    systemd["required"] = snapshot.readiness.required;
    systemd["ready"] = snapshot.readiness.ready;
    systemd["detail"] = snapshot.readiness.detail;
    reply["systemdHandover"] = std::move(systemd);
    // Counted by this process's own tracker, whereas "activeStreams" inside "handover" is the
    // number stored in the record; the two can differ.
    reply["localActiveStreams"] = gateway::gateway_stream_tracker().active_streams();
    reply["ownsKernelLock"] = snapshot.owns_lock;
    co_return reply;
}

// Runs in the old generation. The first command for a generation seals the record and remembers
// the result; a repeat finds the remembered generation, skips the sealing and only starts the task
// again.
asio::awaitable<CommandResult> finalize_abort(const router::ModuleContext& context, const std::string& generation,
                                              const AbortFinalizationTiming& timing) {
    std::optional<node::ProcessIdentity> replacement;
    bool known = false;
    {
        // The lock ends with this block, before the first co_await. A std::mutex must be unlocked
        // by the thread that locked it, and a coroutine may resume on a different one.
        PendingAbortFinalization& pending = pending_abort_finalization();
        const std::lock_guard lock(pending.mutex);
        if (pending.generation == generation) {
            replacement = pending.replacement;
            known = true;
        }
    }
    if (!known) {
        auto sealing = [&context, &generation] { return seal_aborted_handover(context.runtime_dir, generation); };
        auto sealed = co_await util::run_blocking(context.blocking.get(), std::move(sealing));
        // Nothing is remembered after a failure, so the next command for this generation tries the
        // sealing again.
        if (!sealed) co_return std::unexpected(handover_error_to_command_error(sealed.error()));
        replacement = *sealed;
        PendingAbortFinalization& pending = pending_abort_finalization();
        const std::lock_guard lock(pending.mutex);
        // Only the latest generation is kept. After "b" replaced "a" here, a repeat for "a" goes
        // to the sealing again and has to match the record there.
        pending.generation = generation;
        pending.replacement = replacement;
    }
    const fs::path& directory = context.runtime_dir;
    auto summarising = [&directory] { return read_handover_summary(directory); };
    const std::optional<HandoverSummary> summary = co_await util::run_blocking(context.blocking.get(), std::move(summarising));
    // The strings are copied into the input because the task can outlive this coroutine and its
    // references. The reply does not wait for the task: "ok" means that the record is sealed and
    // the task was started, not that the finalisation is done. An unreadable record counts as 0
    // failures.
    AbortFinalizationInput input{.node_id = context.node_id,
                                 .generation = generation,
                                 .replacement = replacement,
                                 .systemd_barrier_failures = summary ? summary->systemd_barrier_failures : 0};
    (void)core::spawn_task(context.executor, "handover abort finalization",
                           finalize_handover_abort(std::move(input), context.to_arc(), timing));
    co_return ok_reply(generation);
}

// The advance below is given no generation, so the check against the environment comes first and
// ties the command to this process's handover.
asio::awaitable<CommandResult> authorise_drain(const router::ModuleContext& context, const std::string& generation) {
    if (auto replacement = replacement_of(generation); !replacement) co_return std::unexpected(replacement.error());
    auto advancing = [] { return node::advance_replacement_handover(node::HandoverState::DrainAuthorized); };
    auto advanced = co_await util::run_blocking(context.blocking.get(), std::move(advancing));
    if (!advanced) co_return std::unexpected(handover_error_to_command_error(advanced.error()));
    module_logger.info("controller authorised the old generation's drain", {{"generation", generation}});
    co_return ok_reply(generation);
}

// Runs in the replacement. The order is commit check, generation check, record transition, then
// the signal; each refusal leaves the later steps undone.
asio::awaitable<CommandResult> request_abort(const router::ModuleContext& context, const std::string& generation) {
    node::HandoverSignals& signals = node::handover_signals();
    if (signals.is_set(node::HandoverSignals::Flag::ReplacementCommitted)) {
        co_return std::unexpected(CommandError::message("handover already committed and cannot be aborted"));
    }
    auto replacement = replacement_of(generation);
    if (!replacement) co_return std::unexpected(replacement.error());
    const node::HandoverEnv& environment = *replacement;
    // The reference points into `replacement`, which stays in this coroutine's frame until the
    // await below has finished.
    auto advancing = [&environment] {
        return node::locked_replacement_transition(environment, node::HandoverState::AbortRequested);
    };
    auto advanced = co_await util::run_blocking(context.blocking.get(), std::move(advancing));
    if (!advanced) co_return std::unexpected(handover_error_to_command_error(advanced.error()));
    // Set only after the transition succeeded, so code woken by the flag finds the abort already
    // recorded, and a refused transition raises no signal.
    signals.set(node::HandoverSignals::Flag::ReplacementAbortRequested, true);
    module_logger.warn("controller aborted the worker handover; the old generation resumes", {{"generation", generation}});
    json::Value reply = ok_reply(generation);
    // A fixed value in the success reply; the old process is not asked here.
    reply["oldResuming"] = true;
    co_return reply;
}

// Suspends the calling coroutine without holding its thread. If the wait is cancelled,
// use_awaitable throws, which also ends a caller that does not catch it.
asio::awaitable<void> wait_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

json::Value HandoverSummary::to_value() const {
    json::Value value = json::Value::object();
    value["generation"] = generation;
    value["state"] = std::string(as_str(state));
    value["oldPid"] = old_pid;
    // The key is present even without a known pid, so readers see null and need not test for a
    // missing field.
    value["replacementPid"] = replacement_pid ? json::Value(*replacement_pid) : json::Value(nullptr);
    value["oldGatewayPort"] = old_gateway_port;
    value["gatewayPort"] = gateway_port;
    value["activeStreams"] = active_streams;
    value["systemdBarrierFailures"] = systemd_barrier_failures;
    value["createdAtMs"] = created_at_ms;
    return value;
}

// Copies only the fields meant for reporting; the record's token and expiry are left out and so do
// not reach the status reply.
std::optional<HandoverSummary> read_handover_summary(const fs::path& runtime_directory) {
    auto record = node::read_handover_record(runtime_directory / node::kHandoverRecordFile);
    if (!record) return std::nullopt;
    return HandoverSummary{.generation = record->generation,
                           .state = record->state,
                           .old_pid = record->old_pid,
                           .replacement_pid = record->replacement_pid,
                           .old_gateway_port = record->old_gateway_port,
                           .gateway_port = record->gateway_port,
                           .active_streams = record->active_streams,
                           .systemd_barrier_failures = record->systemd_barrier_failures,
                           .created_at_ms = record->created_at_ms};
}

std::span<const std::string_view> SelfUpdateModule::commands() const { return kCommands; }

// Status is handled before the payload is looked at, because it takes none. The remaining commands
// share the generation check and differ only in the coroutine they await.
asio::awaitable<CommandResult> SelfUpdateModule::handle(std::string type, json::Value payload,
                                                        const router::ModuleContext& context) {
    if (type == "cmd:handover_status") {
        auto status = handover_status(context);
        co_return co_await std::move(status);
    }
    const auto found = payload.is_object() ? payload.find("generation") : payload.end();
    // A payload that is no object, lacks the key or holds another type gets the same refusal:
    // {"generation": 7} fails because 7 is not a string. An empty string passes here and is left
    // to the later comparisons.
    if (!payload.is_object() || found == payload.end() || !found->is_string()) {
        co_return std::unexpected(CommandError::bad_payload("handover command requires generation"));
    }
    // The coroutines below take this string by reference, so it has to live in this frame until
    // they finish.
    const std::string generation = found->get<std::string>();
    if (type == "cmd:handover_abort_finalize") {
        auto finalizing = finalize_abort(context, generation, options_.finalization);
        co_return co_await std::move(finalizing);
    }
    if (type == "cmd:handover_drain") {
        auto draining = authorise_drain(context, generation);
        co_return co_await std::move(draining);
    }
    if (type == "cmd:handover_abort") {
        auto aborting = request_abort(context, generation);
        co_return co_await std::move(aborting);
    }
    co_return std::unexpected(CommandError::message(fmt::format("selfupdate owns no command {}", type)));
}

std::vector<core::TaskHandle> SelfUpdateModule::spawn_tasks(std::shared_ptr<const router::ModuleContext> context) {
    std::optional<std::string> generation = node::replacement_handover_generation();
    if (!generation) return {};
    // Copied before the call below moves `context`. Argument evaluation order is not fixed, so
    // reading context->executor there could use a pointer that was already moved from.
    const asio::any_io_executor executor = context->executor;
    return {core::spawn_task(executor, "handover metric",
                             report_handover_metric(std::move(*generation), std::move(context), options_.metric_poll))};
}

// The first two checks decide availability. The marker only changes the detail text: a rolled-back
// or unconfirmed update leaves the module available, and an absent marker or another state keeps
// "signing key present".
router::Capability SelfUpdateModule::describe(const router::ModuleContext&) const {
    if (node::engine_runtime_name() == "process") {
        return {.name = "selfupdate", .available = false, .detail = "self-update unavailable in immutable process runtime"};
    }
    if (!options_.public_key) {
        return {.name = "selfupdate", .available = false, .detail = "not configured (no TMBR_UPDATE_PUBKEY embedded)"};
    }
    std::string detail = "signing key present";
    if (const std::optional<UpdateMarker> marker = load_update_marker(options_.marker_path)) {
        if (marker->state == kUpdateMarkerRolledBack) {
            detail = fmt::format("rolled back after crash loop: {}", marker->rollback_reason.value_or(""));
        } else if (marker->state == kUpdateMarkerFresh) {
            detail = "signing key present; update pending confirmation";
        }
    }
    return {.name = "selfupdate", .available = true, .detail = std::move(detail)};
}

// Polls the record until the commit flag is set, which is the loop's only exit of its own. The
// shared pointer is taken by value, so the coroutine itself keeps the context alive between polls.
asio::awaitable<void> report_handover_metric(std::string generation, std::shared_ptr<const router::ModuleContext> context,
                                             std::chrono::milliseconds poll) {
    const fs::path& directory = context->runtime_dir;
    // Passed without std::move below, since each round uses it again.
    auto summarise = [&directory] { return read_handover_summary(directory); };
    std::uint64_t last = 0;
    for (;;) {
        const std::optional<HandoverSummary> summary = co_await util::run_blocking(context->blocking.get(), summarise);
        // Sends the running total, not the increase, and only when it grew: readings of 0, 2, 2, 3
        // give two events, with 2 and 3. A failed read skips the round and keeps `last`.
        if (summary && summary->systemd_barrier_failures > last) {
            last = summary->systemd_barrier_failures;
            json::Value payload = json::Value::object();
            payload["nodeId"] = context->node_id;
            payload["generation"] = generation;
            payload["systemdBarrierFailures"] = last;
            router::send_event(context->outbound, std::string(kHandoverMetricType), std::move(payload));
        }
        if (node::handover_signals().is_set(node::HandoverSignals::Flag::ReplacementCommitted)) {
            // Read again because the count may have risen since the reading above; the completion
            // event then carries the later value, or 0 if the record cannot be read.
            const std::optional<HandoverSummary> final_summary =
                co_await util::run_blocking(context->blocking.get(), summarise);
            router::emit_handover_complete(
                context->outbound,
                {.node_id = context->node_id,
                 .generation = generation,
                 .systemd_barrier_failures = final_summary ? final_summary->systemd_barrier_failures : 0});
            co_return;
        }
        co_await wait_for(poll);
    }
}

// Key and marker path are fixed when the module is built. The finalisation timing and the 100 ms
// metric poll keep their defaults.
std::unique_ptr<router::Module> make_selfupdate_module() {
    return std::make_unique<SelfUpdateModule>(SelfUpdateModuleOptions{
        .public_key = embedded_update_public_key(),
        .marker_path = update_marker_path(default_state_dir()),
    });
}

}  // namespace tamber_worker::selfupdate
